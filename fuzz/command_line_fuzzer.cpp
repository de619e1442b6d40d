// The service program's switch scan on hostile command lines: each switch is
// found just behind a switch character, and a "RunDLL=" text is split into
// library, entry and arguments and the library looked up. The library is
// looked up below a folder that does not exist, so no input loads and runs
// a library's code.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"
#include "service/ServiceProgram.h"

namespace {

namespace vp = vexa::platform;

constexpr wchar_t kNoFolder[] = L"/nonexistent-vexa-fuzz-folder/";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("command_line");
  vexa::fuzz::SilenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the program joins its arguments (each one UTF-8 text).
  const std::wstring commandLine = vp::Utf8ToWide(vexa::fuzz::Bytes(data, size));
  const wchar_t* const begin = commandLine.c_str();
  const wchar_t* const end = begin + std::wcslen(begin);
  const wchar_t* text = begin;
  while ((text = Telemetry::FindNextSwitch(text, L"-/")) != nullptr) {
    VEXA_FUZZ_CHECK(text > begin && text <= end);
    VEXA_FUZZ_CHECK(text[-1] == L'-' || text[-1] == L'/');
    if (vp::StartsWithNoCase(std::wstring_view(text), L"RunDLL=")) {
      const std::wstring rest(text + 7);
      VEXA_FUZZ_CHECK(!Telemetry::RunDLL((kNoFolder + rest).c_str()));
      VEXA_FUZZ_CHECK(Telemetry::WideEntryName(rest).size() == rest.size() + 1);
    }
  }
  (void)Telemetry::FindNextSwitch(nullptr, L"-/");
  return 0;
}
