/*
 * Frames messages for a Unix-socket link and runs a two-way call channel over it. A frame is a
 * 4-byte little-endian header length, a UTF-8 JSON object header, a 4-byte payload length and the
 * payload, with both parts together capped at kMaxFrameBytes. RpcChannel's reader thread reads
 * frames one at a time. A header with a numeric "reply" completes the waiting Call with that id,
 * and a header with a string "call" goes to the worker pool, whose reply carries the caller's id
 * back. mu_ guards waiting_, answered_, inbound_ and readerDone_, and writeMu_ keeps whole frames
 * from interleaving.
 */
#include "wire.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::agentwire {

namespace vp = vexa::platform;

std::string JsonString(const cJSON* object, const char* key, const std::string& fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  // An absent key, a non-string value or a string with no text all give the fallback.
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : fallback;
}

namespace {

// A whole number that an int64 holds exactly (a double beyond 2^63 does not).
bool WholeNumber(const cJSON* item, std::int64_t& out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // 2^63 is the first double outside int64, so the upper bound is exclusive. NaN fails both
  // comparisons and is rejected. trunc rejects fractions: 3.0 gives 3, but 3.5 gives false.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::trunc(v) != v)
    return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

std::int64_t JsonInt(const cJSON* object, const char* key, std::int64_t fallback) {
  std::int64_t value;
  // A present key whose value is fractional, too large or not a number also gives the fallback.
  return WholeNumber(cJSON_GetObjectItemCaseSensitive(object, key), value) ? value : fallback;
}

bool JsonIntIn(const cJSON* object, const char* key, std::int64_t low, std::int64_t high,
               std::int64_t fallback, std::int64_t& out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  // Only an absent key counts as success with the fallback. A present value of the wrong type or
  // outside the inclusive range fails and leaves out untouched: with low 1 and high 10, a value of
  // 11 returns false.
  if (item == nullptr) {
    out = fallback;
    return true;
  }
  std::int64_t value;
  if (!WholeNumber(item, value) || value < low || value > high) return false;
  out = value;
  return true;
}

bool JsonBool(const cJSON* object, const char* key, bool fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsBool(item) ? cJSON_IsTrue(item) : fallback;
}

std::string JsonPrint(const cJSON* object) {
  char* text = cJSON_PrintUnformatted(object);
  // A print failure becomes an empty string rather than an error.
  if (text == nullptr) return "";
  std::string out(text);
  cJSON_free(text);
  return out;
}

const char* FrameStatusText(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kClosed:
      return "connection closed";
    case FrameStatus::kTruncated:
      return "connection closed inside a message";
    case FrameStatus::kTooLarge:
      return "message larger than 16 MiB";
    case FrameStatus::kBadHeader:
      return "message header is not a UTF-8 JSON object";
    case FrameStatus::kIoError:
      return "socket error";
    case FrameStatus::kTimedOut:
      return "timed out";
  }
  return "unknown";
}

bool IsValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // 0xC0 and 0xC1 can only start overlong two-byte forms, and 0xF5 and above would exceed
    // U+10FFFF, so such leads, and stray continuation bytes, fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead plus extra continuation bytes must fit. A two-byte lead as the last byte leaves n -
    // i = 1 <= 1 and fails.
    if (n - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points above U+10FFFF and UTF-16
    // surrogates.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool EncodeFrame(const std::string& header, const std::string& payload, std::string& out) {
  // The subtraction avoids overflow when adding the sizes. The combined header and payload may not
  // exceed kMaxFrameBytes.
  if (header.size() > kMaxFrameBytes || payload.size() > kMaxFrameBytes - header.size())
    return false;
  out.clear();
  out.reserve(8 + header.size() + payload.size());
  vp::AppendLe32(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  vp::AppendLe32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return true;
}

namespace {

FrameStatus StatusOf(serving::ReadStatus status, bool started) {
  switch (status) {
    case serving::ReadStatus::kOk:
      return FrameStatus::kOk;
    case serving::ReadStatus::kClosed:
      // A close before any byte is a clean end between frames. A close after some bytes means a
      // frame was cut off.
      return started ? FrameStatus::kTruncated : FrameStatus::kClosed;
    case serving::ReadStatus::kTruncated:
      return FrameStatus::kTruncated;
    case serving::ReadStatus::kTimedOut:
      return FrameStatus::kTimedOut;
    case serving::ReadStatus::kIoError:
      break;
  }
  return FrameStatus::kIoError;
}

std::uint32_t LengthAt(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(vp::LoadLittleEndian(bytes.data() + at, 4));
}

}  // namespace

std::int64_t FrameSize(const std::string& bytes) {
  // Returns how many bytes are needed so far: 4 to learn the header length, then 8 + header length
  // to learn the payload length, then the full size. With a 10-byte header and a 5-byte payload,
  // it asks for 4, then 18, then 23. It returns -1 past the limit.
  if (bytes.size() < 4) return 4;
  const std::uint32_t headerLength = LengthAt(bytes, 0);
  if (headerLength > kMaxFrameBytes) return -1;
  const std::size_t lengthEnd = 8 + static_cast<std::size_t>(headerLength);
  if (bytes.size() < lengthEnd) return static_cast<std::int64_t>(lengthEnd);
  const std::uint32_t payloadLength = LengthAt(bytes, 4 + headerLength);
  // The same combined limit as EncodeFrame, written as a subtraction so it cannot overflow.
  if (payloadLength > kMaxFrameBytes - headerLength) return -1;
  return static_cast<std::int64_t>(lengthEnd + payloadLength);
}

FrameStatus DecodeFrame(const std::string& bytes, Frame& out) {
  const std::int64_t size = FrameSize(bytes);
  if (size < 0) return FrameStatus::kTooLarge;
  // The buffer must hold exactly one frame, so trailing bytes also report kTruncated.
  if (static_cast<std::uint64_t>(size) != bytes.size()) return FrameStatus::kTruncated;
  const std::uint32_t headerLength = LengthAt(bytes, 0);
  const std::string header = bytes.substr(4, headerLength);
  // UTF-8 is checked before parsing, so a header with invalid bytes is rejected even if the parser
  // would accept it.
  if (!IsValidUtf8(header)) return FrameStatus::kBadHeader;
  JsonPtr json(cJSON_ParseWithLength(header.data(), header.size()));
  if (!cJSON_IsObject(json.get())) return FrameStatus::kBadHeader;
  out.payload = bytes.substr(8 + headerLength);
  out.header = std::move(json);
  return FrameStatus::kOk;
}

FrameStatus ReadFrame(int fd, Frame& out, serving::SteadyTime deadline) {
  // The frame's bytes, read as far as FrameSize asks each time.
  std::string bytes;
  for (;;) {
    const std::int64_t size = FrameSize(bytes);
    if (size < 0) return FrameStatus::kTooLarge;
    // Each read asks only for the missing byte count, so no bytes of the next frame are consumed
    // from the socket.
    if (static_cast<std::uint64_t>(size) == bytes.size()) break;
    const bool started = !bytes.empty();
    const serving::ReadStatus status =
        serving::ReadAppend(fd, static_cast<std::size_t>(size) - bytes.size(), bytes, deadline);
    if (status != serving::ReadStatus::kOk) return StatusOf(status, started);
  }
  return DecodeFrame(bytes, out);
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a vanished peer produce an EPIPE error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string AgentSocketPath() {
  return vp::NativePathUtf8(vp::JoinPath(vp::MachineRoot(), L"run/agent/agent.sock"));
}

bool MakePrivateFolder(const std::string& folder, std::string& error) {
  // An existing folder is accepted here, then checked below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow symlinks, so a link to a folder fails S_ISDIR. The folder must also
  // belong to the effective user.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = folder + " is not a folder of this user";
    return false;
  }
  // chmod runs only when the permission bits differ from 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    error = "cannot restrict " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PrepareSocketFolder(std::string& error) {
  const std::wstring runtime = vp::KnownFolderPath(vp::KnownFolder::Runtime);
  return MakePrivateFolder(vp::NativePathUtf8(vp::JoinPath(runtime, L"agent")), error);
}

// Accepts the same user or root.
bool PeerUidAllowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

bool PeerUid(int fd, uid_t& out) { return serving::PeerUid(fd, out); }

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL. On Linux, where it is 108 bytes, a path may have
  // at most 107.
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path is longer than " + std::to_string(sizeof address.sun_path - 1) +
            " bytes: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd NewUnixSocket(const std::string& path, sockaddr_un& address, std::string& error) {
  if (!FillAddress(path, address, error)) return UniqueFd();
  // SOCK_CLOEXEC keeps the socket out of child processes started with exec.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) error = std::string("socket: ") + std::strerror(errno);
  return fd;
}

}  // namespace

UniqueFd ConnectUnix(const std::string& path, std::string& error) {
  sockaddr_un address;
  UniqueFd fd = NewUnixSocket(path, address, error);
  if (!fd.Valid()) return fd;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

UniqueFd ListenUnix(const std::string& path, std::string& error) {
  sockaddr_un address;
  UniqueFd fd = NewUnixSocket(path, address, error);
  if (!fd.Valid()) return fd;
  const mode_t previous = ::umask(0177);  // the socket file is 0600
  const int bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  // errno is saved right after bind, so the message reports bind's failure.
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + std::strerror(bindErrno);
    return UniqueFd();
  }
  // 64 is the backlog of pending connections.
  if (::listen(fd.Get(), 64) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

// ---- RpcChannel ----

RpcChannel::RpcChannel(UniqueFd fd, serving::WorkerPool& calls, Handler handler,
                       ClosedNotice onClosed)
    : fd_(std::move(fd)),
      calls_(calls),
      handler_(std::move(handler)),
      onClosed_(std::move(onClosed)) {}

std::shared_ptr<RpcChannel> RpcChannel::Start(UniqueFd fd, serving::WorkerPool& calls,
                                              Handler handler, ClosedNotice onClosed) {
  std::shared_ptr<RpcChannel> channel(
      new RpcChannel(std::move(fd), calls, std::move(handler), std::move(onClosed)));
  try {
    // The thread holds a raw pointer, so the reader does not keep the channel alive. The
    // destructor joins it, or detaches it when the last reference is dropped on the reader itself.
    // Dispatch calls shared_from_this, so the channel must be owned by a shared_ptr.
    channel->reader_ = std::thread([raw = channel.get()] { raw->ReadLoop(); });
  } catch (const std::system_error&) {
    channel->readerDone_ = true;  // no reader: the channel is closed from the start
    channel->Close();
    return nullptr;
  }
  return channel;
}

RpcChannel::~RpcChannel() {
  Close();
  if (reader_.joinable()) {
    // Joining the current thread would throw, which can happen when onClosed_ releases the last
    // reference on the reader thread.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

bool RpcChannel::Send(const cJSON* header, const std::string& payload) {
  std::string bytes;
  // The frame is encoded before taking the lock, so only the socket write is serialized.
  if (!EncodeFrame(JsonPrint(header), payload, bytes)) return false;
  // writeMu_ keeps the frames of concurrent replies and calls from interleaving on the socket.
  vp::MutexLock lock(writeMu_);
  if (WriteAll(fd_.Get(), bytes)) return true;
  // Part of the frame may be on its way: nothing after it would be read right.
  if (errno == EAGAIN || errno == EWOULDBLOCK) timedOut_.store(true);
  Close();
  return false;
}

void RpcChannel::SetCallTimeout(int ms) {
  // A zero or negative value means no limit. For example, 2500 ms becomes 2 s and 500000 µs.
  callTimeoutMs_.store(ms > 0 ? ms : 0);
  // Sends only: the reader waits for the peer's calls as long as it likes.
  timeval limit{};
  limit.tv_sec = ms > 0 ? ms / 1000 : 0;
  limit.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
  (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // best effort
}

bool RpcChannel::Call(JsonPtr call, const std::string& payload, Frame& reply) {
  std::int64_t id;
  {
    vp::MutexLock lock(mu_);
    // No new call starts once the channel is closed or the reader has ended.
    if (closed_.load() || readerDone_) return false;
    id = nextId_++;
    // The waiter is registered before sending, so a fast reply already finds it.
    waiting_[id] = &reply;
  }
  // The id travels as a double and is exact up to 2^53.
  cJSON_AddNumberToObject(call.get(), "id", static_cast<double>(id));
  const bool sent = Send(call.get(), payload);
  vp::MutexLock lock(mu_);
  if (!sent) {
    waiting_.erase(id);
    return false;
  }
  // The wait ends on a stored reply or on the reader's exit, whichever comes first.
  const auto settled = [&]() VEXA_REQUIRES(mu_) { return answered_.count(id) != 0 || readerDone_; };
  const int timeoutMs = callTimeoutMs_.load();
  if (timeoutMs == 0) {
    cv_.Wait(lock, settled);
  } else if (!cv_.WaitFor(lock, std::chrono::milliseconds(timeoutMs), settled)) {
    // A late reply finds no waiter; the channel goes, so none comes.
    timedOut_.store(true);
    Close();
  }
  // Both entries for this id are cleared on every path. The result is true only if a reply was
  // stored.
  waiting_.erase(id);
  const bool answered = answered_.erase(id) != 0;
  return answered;
}

void RpcChannel::Close() {
  // exchange makes shutdown run only once. Shutting down both directions wakes the reader's
  // blocked read, so ReadLoop exits.
  if (!closed_.exchange(true)) (void)::shutdown(fd_.Get(), SHUT_RDWR);  // ends the reader
}

void RpcChannel::Join() {
  {
    // Calls still running send their replies before the connection ends.
    vp::MutexLock lock(mu_);
    // inbound_ can rise again until the reader stops, so a second wait follows the join.
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return inbound_ == 0; });
  }
  Close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  vp::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return inbound_ == 0 && readerDone_; });
}

void RpcChannel::ReadLoop() {
  for (;;) {
    Frame frame;
    // Any status other than kOk, including a clean close, ends the loop.
    if (ReadFrame(fd_.Get(), frame) != FrameStatus::kOk) break;
    const cJSON* replyTo = cJSON_GetObjectItemCaseSensitive(frame.header.get(), "reply");
    // A reply for an unknown id, or a second reply to an answered id, is dropped.
    if (cJSON_IsNumber(replyTo)) {
      vp::MutexLock lock(mu_);
      const std::int64_t id = JsonInt(frame.header.get(), "reply", -1);
      auto it = waiting_.find(id);
      if (it != waiting_.end() && answered_.count(id) == 0) {
        *it->second = std::move(frame);
        answered_[id] = true;
        cv_.NotifyAll();
      }
      continue;
    }
    // A frame that is neither a reply nor a call ends the channel.
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(frame.header.get(), "call"))) break;
    Dispatch(std::move(frame));
  }
  // Closing, then setting readerDone_, wakes every pending Call and Join. onClosed_ runs last,
  // outside the lock.
  Close();
  {
    vp::MutexLock lock(mu_);
    readerDone_ = true;
    cv_.NotifyAll();
  }
  if (onClosed_) onClosed_(this);
}

void RpcChannel::Dispatch(Frame frame) {
  {
    vp::MutexLock lock(mu_);
    // Counting before the task is queued lets Join wait for it. done balances the count on both
    // paths.
    ++inbound_;
  }
  // A call without a usable id is answered with reply -1.
  const double id = static_cast<double>(JsonInt(frame.header.get(), "id", -1));
  auto done = [this] {
    vp::MutexLock lock(mu_);
    --inbound_;
    cv_.NotifyAll();
  };
  // self keeps the channel alive until the queued task has sent its reply.
  auto self = shared_from_this();
  auto shared = std::make_shared<Frame>(std::move(frame));
  const bool queued = calls_.Submit([self, shared, id, done] {
    JsonPtr reply(cJSON_CreateObject());
    std::string payload;
    try {
      self->handler_(*shared, reply.get(), payload);
    } catch (const std::exception& e) {
      cJSON_AddStringToObject(reply.get(), "error", e.what());
    }
    // Any "reply" the handler set is replaced, so the reply always carries the caller's id.
    cJSON_DeleteItemFromObjectCaseSensitive(reply.get(), "reply");
    cJSON_AddNumberToObject(reply.get(), "reply", id);
    if (!self->Send(reply.get(), payload)) self->Close();
    done();
  });
  if (!queued) {
    // Every worker busy and the queue full: the caller hears so at once.
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddNumberToObject(reply.get(), "reply", id);
    cJSON_AddStringToObject(reply.get(), "error", "busy");
    if (!Send(reply.get(), "")) Close();
    done();
  }
}

}  // namespace vexa::agentwire
