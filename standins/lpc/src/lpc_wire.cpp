/*
 * Encodes and decodes the broker's length-prefixed frames and carries them over a stream socket. A
 * Writer reserves four length bytes and the type byte at construction, appends little-endian
 * fields, and Finish back-fills the length. A Reader walks a payload with an offset that every
 * getter checks against the remaining bytes before reading. FrameSize judges a partial buffer;
 * ParseFrame and ReadFrame both rely on it, and ReadFrame calls it twice, first on the bare length
 * and again once the type byte has arrived.
 */
#include "lpc_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serving/serving.h"

namespace vexa::lpcwire {

namespace vp = vexa::platform;
namespace sv = vexa::serving;

const char* TypeName(Type type) {
  switch (type) {
    case Type::kHello:
      return "HELLO";
    case Type::kWelcome:
      return "WELCOME";
    case Type::kRefuse:
      return "REFUSE";
    case Type::kBye:
      return "BYE";
    case Type::kByeAck:
      return "BYE-ACK";
    case Type::kRegister:
      return "REGISTER";
    case Type::kUnregister:
      return "UNREGISTER";
    case Type::kLookup:
      return "LOOKUP";
    case Type::kRoute:
      return "ROUTE";
    case Type::kAnswer:
      return "ANSWER";
    case Type::kCall:
      return "CALL";
    case Type::kReply:
      return "REPLY";
    case Type::kEcho:
      return "ECHO";
  }
  // Reached for any value no case names, since the enum is only a byte underneath.
  return "?";
}

namespace {

void PutLe32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Builds from the highest byte down, shifting earlier ones up: bytes 01 02 00 00 give 0x0201,
// which is 513.
std::uint32_t GetLe32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

Writer& Writer::U32(std::uint32_t value) {
  PutLe32(bytes_, value);
  return *this;
}

Writer& Writer::Text(const std::wstring& text) {
  const std::string utf16 = vp::WideToUtf16LeBytes(text);
  PutLe32(bytes_, static_cast<std::uint32_t>(utf16.size() / 2));
  bytes_ += utf16;
  return *this;
}

Writer& Writer::Bytes(const std::string& bytes) {
  PutLe32(bytes_, static_cast<std::uint32_t>(bytes.size()));
  bytes_ += bytes;
  return *this;
}

Writer& Writer::Raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

bool Writer::Finish(std::string& frame) {
  // The constructor's five header bytes keep this from wrapping; the length counts the type byte,
  // so an empty payload gives 1.
  const std::size_t length = bytes_.size() - 4;
  if (length > kMaxLpcFrameBytes) return false;
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame = bytes_;
  return true;
}

bool Reader::U32(std::uint32_t& value) {
  // offset_ never passes the payload's size, so the difference cannot wrap.
  if (payload_.size() - offset_ < 4) return false;
  value = GetLe32(payload_.data() + offset_);
  offset_ += 4;
  return true;
}

bool Reader::Text(std::wstring& text) {
  std::uint32_t units = 0;
  // Dividing the remainder by two avoids a short odd tail: with 5 bytes left and 3 units
  // announced, 5/2 = 2 < 3 fails.
  if (!U32(units) || units > kMaxTextUnits || (payload_.size() - offset_) / 2 < units) return false;
  text = vp::Utf16LeBytesToWide(std::string_view(payload_).substr(offset_, units * 2u));
  offset_ += units * 2u;
  return true;
}

bool Reader::Bytes(std::string& bytes, std::uint32_t maxBytes) {
  std::uint32_t size = 0;
  // On failure the offset has already moved past the length field.
  if (!U32(size) || size > maxBytes || payload_.size() - offset_ < size) return false;
  bytes = payload_.substr(offset_, size);
  offset_ += size;
  return true;
}

bool Reader::Texts(std::vector<std::wstring>& texts) {
  std::uint32_t count = 0;
  if (!U32(count) || count > kMaxCallTexts) return false;
  // On a failing text, `texts` keeps those read before it.
  texts.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::wstring text;
    if (!Text(text)) return false;
    texts.push_back(std::move(text));
  }
  return true;
}

bool AddTexts(Writer& writer, const std::vector<std::wstring>& texts) {
  if (texts.size() > kMaxCallTexts) return false;
  writer.U32(static_cast<std::uint32_t>(texts.size()));
  for (const std::wstring& text : texts) {
    // Counted as UTF-16 units, not wide characters, because one wide character may need two units.
    // By this point the count and earlier texts are already written.
    if (vp::WideToUtf16(text).size() > kMaxTextUnits) return false;
    writer.Text(text);
  }
  return true;
}

std::int64_t FrameSize(const std::string& bytes, std::uint32_t maxBytes) {
  // Asks for the whole header, even the type byte, before anything can be judged.
  if (bytes.size() < 4) return 5;
  const std::uint32_t length = GetLe32(bytes.data());
  // A zero length could not hold the type byte.
  if (length == 0 || length > maxBytes || length > kMaxLpcFrameBytes) return -1;
  if (bytes.size() < 5) return 5;
  const auto type = static_cast<std::uint8_t>(bytes[4]);
  if (type < static_cast<std::uint8_t>(Type::kHello) ||
      type > static_cast<std::uint8_t>(Type::kEcho))
    return -1;
  // For example, a length of 9 gives 13 bytes in all.
  return 4 + static_cast<std::int64_t>(length);
}

bool ParseFrame(const std::string& bytes, Frame& out) {
  // Equality holds only for exactly one complete frame. A short buffer yields 5 or a total larger
  // than its size.
  if (FrameSize(bytes, kMaxLpcFrameBytes) != static_cast<std::int64_t>(bytes.size())) return false;
  out.type = static_cast<Type>(static_cast<std::uint8_t>(bytes[4]));
  out.payload = bytes.substr(5);
  return true;
}

ReadStatus ReadFrame(int fd, Frame& out) {
  std::string header;
  switch (sv::ReadAppend(fd, 4, header)) {
    case sv::ReadStatus::kOk:
      break;
    case sv::ReadStatus::kClosed:
      return ReadStatus::kClosed;
    case sv::ReadStatus::kTruncated:
      // A peer closing mid-header is a broken frame, not a clean close.
      return ReadStatus::kMalformed;
    default:
      return ReadStatus::kIoError;
  }
  // The length is judged before the type byte is waited for.
  if (FrameSize(header, kMaxLpcFrameBytes) < 0 ||
      sv::ReadAppend(fd, 1, header) != sv::ReadStatus::kOk)
    return ReadStatus::kMalformed;
  // Now with five bytes, this call also checks the type byte and gives the total.
  const std::int64_t size = FrameSize(header, kMaxLpcFrameBytes);
  if (size < 0) return ReadStatus::kMalformed;
  out.type = static_cast<Type>(static_cast<std::uint8_t>(header[4]));
  // The payload grows as its bytes arrive: a peer that announces the largest
  // frame and sends nothing more costs one chunk, not the announced length.
  out.payload.clear();
  // The payload length is the total minus the header; it is zero for an empty payload.
  if (sv::ReadAppend(fd, static_cast<std::size_t>(size - 5), out.payload) != sv::ReadStatus::kOk)
    return ReadStatus::kMalformed;
  return ReadStatus::kOk;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Only EINTR retries; a zero return or any other error ends with false.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

std::string LpcSocketPath() {
  // Joined under the machine root, then turned into a native UTF-8 path.
  return vp::NativePathUtf8(vp::JoinPath(vp::MachineRoot(), L"run/agent/lpc.sock"));
}

}  // namespace vexa::lpcwire
