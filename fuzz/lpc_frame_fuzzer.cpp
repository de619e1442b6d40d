// The frames of the LPC runtime's protocol, as the runtime and the agent's
// broker read them from their socket: the input is the byte stream a peer
// sends. Every frame read is decoded by its type's layout as the readers do;
// a frame that decodes is written again from its fields, and that frame reads
// back to the same fields. A read never looks past its frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lpc_wire.h"

namespace {

namespace lw = vexa::lpcwire;

// What a frame's payload holds, in the order of its layout.
struct Fields {
  std::vector<std::uint32_t> numbers;
  std::vector<std::wstring> texts;
  std::vector<std::wstring> callTexts;
  std::string bytes;
  std::size_t filler = 0;

  bool operator==(const Fields& o) const {
    return numbers == o.numbers && texts == o.texts && callTexts == o.callTexts &&
           bytes == o.bytes && filler == o.filler;
  }
};

// Decodes a payload by its type's layout; false for a malformed payload.
bool Decode(lw::Type type, const std::string& payload, Fields& out) {
  lw::Reader r(payload);
  std::uint32_t n = 0;
  std::wstring text, other;
  auto number = [&] { return r.U32(n) && (out.numbers.push_back(n), true); };
  auto oneText = [&] { return r.Text(text) && (out.texts.push_back(text), true); };
  bool ok = false;
  switch (type) {
    case lw::Type::kHello:
      ok = oneText() && r.Bytes(out.bytes, 64);
      break;
    case lw::Type::kWelcome:
    case lw::Type::kBye:
    case lw::Type::kByeAck:
      ok = true;
      break;
    case lw::Type::kRefuse:
      ok = oneText();
      break;
    case lw::Type::kRegister:
    case lw::Type::kUnregister:
    case lw::Type::kLookup:
      ok = number() && oneText();
      break;
    case lw::Type::kRoute:
      ok = number() && oneText() && oneText();
      break;
    case lw::Type::kAnswer:
      ok = number() && number() && oneText();
      break;
    case lw::Type::kCall:
      ok = number() && oneText() && oneText() && r.Texts(out.callTexts);
      break;
    case lw::Type::kReply:
      ok = number() && number() && r.Texts(out.callTexts);
      break;
    case lw::Type::kEcho:
      // The filler is whatever follows the size.
      if (!number()) return false;
      out.filler = payload.size() - 4;
      return true;
  }
  for (const std::wstring& t : out.texts) VEXA_FUZZ_CHECK(t.size() <= lw::kMaxTextUnits);
  VEXA_FUZZ_CHECK(out.callTexts.size() <= lw::kMaxCallTexts);
  return ok && r.AtEnd();
}

// Writes a frame of `type` from its fields; false past the limits.
bool Encode(lw::Type type, const Fields& f, std::string& frame) {
  lw::Writer w(type);
  std::size_t number = 0, text = 0;
  auto next = [&] { w.U32(f.numbers.at(number++)); };
  auto nextText = [&] { w.Text(f.texts.at(text++)); };
  switch (type) {
    case lw::Type::kHello:
      nextText();
      w.Bytes(f.bytes);
      break;
    case lw::Type::kWelcome:
    case lw::Type::kBye:
    case lw::Type::kByeAck:
      break;
    case lw::Type::kRefuse:
      nextText();
      break;
    case lw::Type::kRegister:
    case lw::Type::kUnregister:
    case lw::Type::kLookup:
      next();
      nextText();
      break;
    case lw::Type::kRoute:
      next();
      nextText();
      nextText();
      break;
    case lw::Type::kAnswer:
      next();
      next();
      nextText();
      break;
    case lw::Type::kCall:
      next();
      nextText();
      nextText();
      if (!lw::AddTexts(w, f.callTexts)) return false;
      break;
    case lw::Type::kReply:
      next();
      next();
      if (!lw::AddTexts(w, f.callTexts)) return false;
      break;
    case lw::Type::kEcho:
      next();
      w.Raw(std::string(f.filler, '\0'));
      break;
  }
  return w.Finish(frame);
}

// Within a socket's default buffer: the harness writes all before it reads.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("lpc_frame");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  vexa::fuzz::SentStream stream(vexa::fuzz::Bytes(data, size));
  for (;;) {
    lw::Frame frame;
    const lw::ReadStatus status = lw::ReadFrame(stream.fd(), frame);
    if (status != lw::ReadStatus::kOk) {
      VEXA_FUZZ_CHECK(status != lw::ReadStatus::kIoError);
      break;
    }
    VEXA_FUZZ_CHECK(frame.payload.size() < lw::kMaxLpcFrameBytes);
    VEXA_FUZZ_CHECK(lw::TypeName(frame.type)[0] != '?');
    Fields fields;
    if (!Decode(frame.type, frame.payload, fields)) continue;

    // What a peer writes from the fields reads back to them.
    std::string again;
    if (!Encode(frame.type, fields, again)) continue;
    vexa::fuzz::SentStream echo(again);
    lw::Frame reread;
    VEXA_FUZZ_CHECK(lw::ReadFrame(echo.fd(), reread) == lw::ReadStatus::kOk);
    VEXA_FUZZ_CHECK(reread.type == frame.type);
    Fields decoded;
    VEXA_FUZZ_CHECK(Decode(reread.type, reread.payload, decoded));
    VEXA_FUZZ_CHECK(decoded == fields);
    lw::Frame end;
    VEXA_FUZZ_CHECK(lw::ReadFrame(echo.fd(), end) == lw::ReadStatus::kClosed);
  }
  return 0;
}
