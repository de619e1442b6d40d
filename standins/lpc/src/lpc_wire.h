// The protocol between the LPC runtime and the agent's broker on
// <root>/run/agent/lpc.sock.
//
// A frame is [u32 LE length][u8 type][payload]; the length counts the type
// and the payload and is at most kMaxLpcFrameBytes. Payload fields: u32 LE
// numbers; texts as [u32 LE UTF-16 unit count][UTF-16LE]; byte strings as
// [u32 LE length][bytes]. A call carries at most kMaxCallTexts texts of at
// most kMaxTextUnits units each. Anything else is a malformed frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::lpcwire {

constexpr std::uint32_t kMaxLpcFrameBytes = 1024 * 1024;
constexpr std::uint32_t kMaxCallTexts = 64;
constexpr std::uint32_t kMaxTextUnits = 65536;

// The identity under which the broker sends the agent's own calls: those of
// its updater to a product's update callbacks among them. The broker admits
// no runtime under it.
constexpr char kAgentIdentity[] = "MQRKBHEO5744:vexa-agent:0001";

enum class Type : std::uint8_t {
  kHello = 1,       // text identity, bytes passphrase
  kWelcome = 2,     // (empty)
  kRefuse = 3,      // text reason
  kBye = 4,         // (empty)
  kByeAck = 5,      // (empty)
  kRegister = 6,    // u32 request, text interface
  kUnregister = 7,  // u32 request, text interface
  kLookup = 8,      // u32 request, text software id
  kRoute = 9,       // u32 request, text identity, text interface
  kAnswer = 10,     // u32 request, u32 code, text value
  kCall = 11,       // u32 call, text identity, text interface, u32 count, texts
  kReply = 12,      // u32 call, u32 status, u32 count, texts
  kEcho = 13,       // u32 reply size, filler: answered with an echo of that size
};
const char* TypeName(Type type);

// Codes of answers and reply statuses.
enum Code : std::uint32_t {
  kOk = 0,
  kBadFrame = 1,
  kDispatchRefused = 3,
  kTimedOut = 4,
  kPeerGone = 5,
  kNotConnected = 6,
  kFaultInjected = 7,
  kBrokerUnreachable = 8,
  kNotServed = 12,
};

class Writer {
 public:
  explicit Writer(Type type) { bytes_.assign(5, '\0'), bytes_[4] = static_cast<char>(type); }
  Writer& U32(std::uint32_t value);
  Writer& Text(const std::wstring& text);  // stored as UTF-16LE
  Writer& Bytes(const std::string& bytes);
  Writer& Raw(const std::string& bytes);  // without a length
  // The whole frame; false when it exceeds the frame limit.
  [[nodiscard]] bool Finish(std::string& frame);

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(const std::string& payload) : payload_(payload) {}
  [[nodiscard]] bool U32(std::uint32_t& value);
  [[nodiscard]] bool Text(std::wstring& text);
  [[nodiscard]] bool Bytes(std::string& bytes, std::uint32_t maxBytes);
  // Texts of a call: the count, then that many texts.
  [[nodiscard]] bool Texts(std::vector<std::wstring>& texts);
  bool AtEnd() const { return offset_ == payload_.size(); }

 private:
  const std::string& payload_;
  std::size_t offset_ = 0;
};

struct Frame {
  Type type = Type::kHello;
  std::string payload;
};

// The size of the frame `bytes` begins with: 5 while its header is not all
// there, else the whole frame's, or -1 when the header is malformed or the
// frame longer than `maxBytes`.
std::int64_t FrameSize(const std::string& bytes, std::uint32_t maxBytes);
// One whole frame's bytes (no more, no less) into `out`.
[[nodiscard]] bool ParseFrame(const std::string& bytes, Frame& out);

enum class ReadStatus { kOk, kClosed, kMalformed, kIoError };
// Blocking read of one frame: kMalformed for a length of 0 or above the limit,
// an unknown type or a peer that closed inside a frame. The payload grows
// with the bytes that arrive, never ahead of them to the announced length.
ReadStatus ReadFrame(int fd, Frame& out);
// Blocking write of all bytes without SIGPIPE.
[[nodiscard]] bool WriteAll(int fd, const std::string& bytes);

// Writes the texts of a call (count first); false past the limits.
[[nodiscard]] bool AddTexts(Writer& writer, const std::vector<std::wstring>& texts);

// <root>/run/agent/lpc.sock.
std::string LpcSocketPath();

}  // namespace vexa::lpcwire
