// The updater's command-line parser on hostile text: names and values stay
// within their limits, every entry's text comes from the input, and finding a
// switch never reads past the entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/CmdLine.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace vp = vexa::platform;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("updater_command_line");
  vexa::fuzz::SilenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = vp::Utf8ToWide(vexa::fuzz::Bytes(data, size));
  Telemetry::CCmdLine cmd;
  cmd.parse(text);
  VEXA_FUZZ_CHECK(cmd.commandLine() == text);
  VEXA_FUZZ_CHECK(cmd.switches().size() <= text.size());
  for (const auto& entry : cmd.switches()) {
    VEXA_FUZZ_CHECK(entry->switchName.size() <= Telemetry::CCmdLine::kMaxNameLength);
    VEXA_FUZZ_CHECK(entry->switchValue.size() <= Telemetry::CCmdLine::kMaxValueLength);
    VEXA_FUZZ_CHECK(entry->switchName.find(L' ') == std::wstring::npos);
    if (!entry->switchName.empty()) VEXA_FUZZ_CHECK(cmd.findSwitch(entry->switchName) != nullptr);
  }
  for (const wchar_t* name : {L"start", L"stop", L"softwareid", L"updchecktimeout"}) {
    (void)cmd.findSwitch(name);  // must not crash
  }
  return 0;
}
