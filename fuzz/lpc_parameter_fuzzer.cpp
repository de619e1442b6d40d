// The updater's call parameters as the LPC runtime hands them over: received
// text (UTF-16LE, as on the wire) made into a Parameter by the object factory,
// then read as every type a call reads. A read either gives a value or raises
// one of the LPC layer's exceptions; a value read back is the value a
// Parameter made from it carries again, on this side and across the wire.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_parameter.h"
#include "platform/text.h"

namespace {

namespace LPC = corvane_com::KV::LPC;
namespace vp = vexa::platform;

struct Received {
  LPC::Parameter* parameter = nullptr;
  explicit Received(const std::wstring& text) {
    const LPC::CvnLpcText data{static_cast<std::uint32_t>(text.size() * 2), text.c_str()};
    LPC::ICvnLpcServicesObject* made = LPC::ServicesCrossObjectFactory::instance().create(1, &data);
    parameter = dynamic_cast<LPC::Parameter*>(made);
    VEXA_FUZZ_CHECK(made == nullptr || parameter != nullptr);
  }
  ~Received() {
    LPC::ICvnLpcServicesObject* object = parameter;
    if (object != nullptr) LPC::ServicesCrossObjectFactory::instance().release(object);
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
};

// The text the runtime carries for `parameter`, as the receiving side gets it.
std::wstring CarriedText(const LPC::Parameter& parameter) {
  const std::uint32_t size = parameter.textSize();
  std::wstring text(size / 2, L'\0');
  VEXA_FUZZ_CHECK(parameter.copyText(text.data(), size));
  VEXA_FUZZ_CHECK(text == parameter.text());
  // Through UTF-16 as the wire moves it.
  return vp::Utf16LeBytesToWide(vp::WideToUtf16LeBytes(text));
}

// Reads `value` from `parameter`; false when the read raised the layer's error.
template <typename T>
bool TryRead(LPC::Parameter& parameter, T& value) {
  try {
    parameter.read(value);
    return true;
  } catch (const LPC::SerializationError&) {
    return false;
  } catch (const LPC::UnknownError&) {
    return false;
  }
}

// A value read back: a Parameter made from it carries the same value, here
// and after the text crossed the wire.
template <typename T, typename... Extra>
void CheckRoundTrip(const T& value, int tag, Extra... extra) {
  LPC::Parameter made(value, extra...);
  T again{};
  VEXA_FUZZ_CHECK(TryRead(made, again));
  VEXA_FUZZ_CHECK(again == value);
  VEXA_FUZZ_CHECK(sizeof...(Extra) == 0 || made.tag() == tag);
  Received carried(CarriedText(made));
  VEXA_FUZZ_CHECK(carried.parameter != nullptr);
  VEXA_FUZZ_CHECK(carried.parameter->tag() == made.tag());
  T received{};
  VEXA_FUZZ_CHECK(TryRead(*carried.parameter, received));
  VEXA_FUZZ_CHECK(received == value);
}

template <typename T>
void ReadAs(const std::wstring& text) {
  Received received(text);
  if (received.parameter == nullptr) return;
  T value{};
  if (!TryRead(*received.parameter, value)) return;
  // Only texts travel with a tag of their own choosing.
  if constexpr (std::is_same_v<T, std::string>) {
    CheckRoundTrip(value, received.parameter->tag(), received.parameter->tag());
  } else {
    CheckRoundTrip(value, received.parameter->tag());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("lpc_parameter");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = vp::Utf16LeBytesToWide(vexa::fuzz::Bytes(data, size));
  {
    Received received(text);
    if (received.parameter != nullptr) {
      VEXA_FUZZ_CHECK(received.parameter->textSize() == text.size() * 2);
      (void)received.parameter->boolValue();  // never raises
    }
  }
  ReadAs<std::int32_t>(text);
  ReadAs<std::uint32_t>(text);
  ReadAs<bool>(text);
  ReadAs<std::wstring>(text);
  ReadAs<std::string>(text);
  return 0;
}
