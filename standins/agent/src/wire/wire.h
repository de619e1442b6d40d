// The agent's socket protocol, shared by the agent and its client libraries.
//
// A frame is: u32 LE header length, the header (a UTF-8 JSON object), u32 LE
// payload length, the payload bytes. Header and payload together are at most
// kMaxFrameBytes. A call header carries "call" (operation) and "id"; a reply
// carries "reply" (the id it answers) and its results; either side may call.
#pragma once

#include <cjson/cJSON.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_tree.h"
#include "platform/sync.h"
#include "platform/unique_fd.h"
#include "serving/serving.h"

namespace vexa::agentwire {

constexpr std::uint32_t kMaxFrameBytes = 16u * 1024 * 1024;

// The platform's owner of a file descriptor.
using UniqueFd = vexa::platform::UniqueFd;

using JsonPtr = TelemetryCommonUtils::JsonTree;

// Reading values from a header; missing or mistyped entries give the fallback,
// and so does a number that is not a whole number within the int64 range.
std::string JsonString(const cJSON* object, const char* key, const std::string& fallback = "");
std::int64_t JsonInt(const cJSON* object, const char* key, std::int64_t fallback = 0);
// A whole number within [low, high] (`fallback` when the entry is missing);
// false when the entry is there but is no such number.
[[nodiscard]] bool JsonIntIn(const cJSON* object, const char* key, std::int64_t low,
                             std::int64_t high, std::int64_t fallback, std::int64_t& out);
bool JsonBool(const cJSON* object, const char* key, bool fallback = false);
std::string JsonPrint(const cJSON* object);  // compact, "" on failure

struct Frame {
  JsonPtr header;
  std::string payload;
};

enum class FrameStatus {
  kOk,
  kClosed,     // orderly end before a frame started
  kTruncated,  // the peer closed inside a frame
  kTooLarge,   // a length beyond kMaxFrameBytes
  kBadHeader,  // not UTF-8, not JSON, or not a JSON object
  kIoError,
  kTimedOut,   // the deadline passed first
};
const char* FrameStatusText(FrameStatus status);

// Encodes a frame; false when it would exceed kMaxFrameBytes.
[[nodiscard]] bool EncodeFrame(const std::string& header, const std::string& payload,
                               std::string& out);
// Blocking read of one frame from a stream socket, waiting no longer than
// `deadline`. Buffers grow as bytes arrive, never ahead of them to the length
// a peer announced.
[[nodiscard]] FrameStatus ReadFrame(int fd, Frame& out,
                                    serving::SteadyTime deadline = serving::kNoDeadline);
// How much of a frame `bytes` holds, as a serving::RequestSize: its size when
// complete, the total to read next, or -1 when a length is too large.
std::int64_t FrameSize(const std::string& bytes);
// Parses a complete frame (as FrameSize delimits it).
[[nodiscard]] FrameStatus DecodeFrame(const std::string& bytes, Frame& out);
// Blocking write of all bytes (no SIGPIPE).
[[nodiscard]] bool WriteAll(int fd, const std::string& bytes);
// Strict UTF-8 check (no overlongs, surrogates or values above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(const std::string& text);

// Socket path of the agent's framework role: <root>/run/agent/agent.sock.
std::string AgentSocketPath();
// Makes `folder` (its parent must exist) or checks the existing one: a folder
// of ours, mode 0700. false with a message.
[[nodiscard]] bool MakePrivateFolder(const std::string& folder, std::string& error);
// Makes <root>/run/agent (0700, owned by us); false with a message.
[[nodiscard]] bool PrepareSocketFolder(std::string& error);
// A peer may talk to the agent when it runs as the agent's user or as root.
[[nodiscard]] bool PeerUidAllowed(uid_t peer, uid_t self);
// The uid of a connected peer (SO_PEERCRED); false when it cannot be read.
[[nodiscard]] bool PeerUid(int fd, uid_t& out);
// Connects to a Unix socket; an invalid fd and a message on failure (a path
// longer than sun_path included).
UniqueFd ConnectUnix(const std::string& path, std::string& error);
// Binds and listens; an invalid fd and a message on failure.
UniqueFd ListenUnix(const std::string& path, std::string& error);

// A connection on which both sides call and reply. Inbound calls run on the
// given worker pool (which outlives the channel); one the pool cannot take is
// answered "busy". Call blocks until its reply arrives or the connection ends.
class RpcChannel : public std::enable_shared_from_this<RpcChannel> {
 public:
  // Fills `reply` (a JSON object to which "reply" is added) and `payload`.
  using Handler = std::function<void(const Frame& call, cJSON* reply, std::string& replyPayload)>;

  // `onClosed` runs on the reader thread once the connection has ended.
  using ClosedNotice = std::function<void(RpcChannel* channel)>;
  // Null when the reader thread cannot start (the descriptor is closed).
  static std::shared_ptr<RpcChannel> Start(UniqueFd fd, serving::WorkerPool& calls,
                                           Handler handler, ClosedNotice onClosed);
  ~RpcChannel();

  // Sends `call` (its "id" is set here) and waits for the reply; false when
  // the channel is or becomes closed, or the frame is too large.
  [[nodiscard]] bool Call(JsonPtr call, const std::string& payload, Frame& reply);
  // Bounds every later Call: a write that makes no progress, or a reply that
  // does not come, within `ms` closes the channel (the peer is stopped or
  // hung; a frame cut part-way would spoil the stream) and fails the call.
  // 0 (the default) waits as long as the connection lasts. Set before the
  // channel is shared.
  void SetCallTimeout(int ms);
  // A call ran out of its time and closed the channel.
  bool timedOut() const { return timedOut_.load(); }
  // Ends the connection: pending calls fail, the reader stops.
  void Close();
  // Waits until every inbound call has returned and sent its reply, then
  // closes and waits for the reader. Must not run on the channel's threads.
  void Join();
  bool closed() const { return closed_.load(); }
  int fd() const { return fd_.Get(); }

 private:
  RpcChannel(UniqueFd fd, serving::WorkerPool& calls, Handler handler, ClosedNotice onClosed);
  void ReadLoop();
  void Dispatch(Frame frame);
  [[nodiscard]] bool Send(const cJSON* header, const std::string& payload);

  UniqueFd fd_;
  serving::WorkerPool& calls_;
  Handler handler_;
  ClosedNotice onClosed_;
  std::atomic<bool> closed_{false};
  std::atomic<int> callTimeoutMs_{0};
  std::atomic<bool> timedOut_{false};
  std::thread reader_;
  vexa::platform::Mutex writeMu_;  // one frame at a time on the socket

  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  std::int64_t nextId_ VEXA_GUARDED_BY(mu_) = 1;
  std::map<std::int64_t, Frame*> waiting_ VEXA_GUARDED_BY(mu_);  // id -> where its reply goes
  std::map<std::int64_t, bool> answered_ VEXA_GUARDED_BY(mu_);
  int inbound_ VEXA_GUARDED_BY(mu_) = 0;
  bool readerDone_ VEXA_GUARDED_BY(mu_) = false;
};

}  // namespace vexa::agentwire
