// The event log's parsers of outside text: the XPath subset of event queries
// (evaluated on a fixed event) and the event XML parser on hostile event XML
// (bookmark texts have their own harness, bookmark). Nothing may crash, and a
// location that finds nothing leaves the output as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/EvtXmlParser.h"
#include "event_filter.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

vexa::evtlog::EventRecord SampleEvent() {
  vexa::evtlog::EventRecord e;
  e.channel = "Application";
  e.recordId = 7;
  e.hasProvider = true;
  e.provider = "Vexa-Test";
  e.eventId = 100;
  e.keywords = 0x80;
  e.hasTime = true;
  e.time = vexa::evtlog::CurrentSystemTime();
  e.computer = "HOST";
  e.userId = "S-1-5-18";
  e.data = {{"n", "1"}, {"User", "alice"}};
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("event_record");
  vexa::fuzz::SilenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::evtlog::EventRecord event = SampleEvent();
  FuzzedDataProvider in(data, size);
  const std::string xpath = in.ConsumeRandomLengthString(256);
  const std::wstring location = vp::Utf8ToWide(in.ConsumeRandomLengthString(64));
  const std::wstring xml = vp::Utf8ToWide(in.ConsumeRemainingBytesAsString());

  vexa::evtlog::EventFilter filter;
  if (vexa::evtlog::ParseEventFilter(xpath, filter)) (void)filter(event, event.time);

  std::wstring value = L"\x1F";  // a text no event holds
  Telemetry::GetXmlNodeValue(xml, value, location);
  std::wstring element = L"\x1F";
  Telemetry::GetElementText(element, xml, location);
  VEXA_FUZZ_CHECK(location.find(L"/@") != std::wstring::npos ||
                  location.find(L"[@") != std::wstring::npos || value == element);
  return 0;
}
