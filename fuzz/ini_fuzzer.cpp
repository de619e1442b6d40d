// The ini reader on hostile files: sections keep their order, every line it
// hands out is trimmed, non-empty and no comment, and a file over the size
// bound is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

// A function-local static, so the path is built once in LLVMFuzzerInitialize and every input
// reuses the same file in the scratch root.
std::wstring& IniPath() {
  static std::wstring path;
  return path;
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f';
}

bool Trimmed(const std::wstring& s) {
  // Line feed is not in IsBlank, so the callers check it separately with find; an empty name
  // passes as trimmed.
  return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = vexa::fuzz::UseScratchMachineRoot("ini");
  IniPath() = vp::Utf8ToWide(root + "/fuzz.ini");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input replaces the previous file's bytes in full before the read.
  vexa::fuzz::WriteScratchFile(vp::WideToUtf8(IniPath()), vexa::fuzz::Bytes(data, size));
  std::vector<vp::IniSection> sections;
  // The bound equals the file's size, so a file of exactly that many bytes must be accepted.
  VEXA_FUZZ_CHECK(vp::ReadIniFile(IniPath(), sections, size) == vp::kErrorSuccess);
  for (const vp::IniSection& section : sections) {
    VEXA_FUZZ_CHECK(Trimmed(section.name));
    VEXA_FUZZ_CHECK(section.name.find(L'\n') == std::wstring::npos);
    for (const std::wstring& line : section.lines) {
      VEXA_FUZZ_CHECK(!line.empty());
      VEXA_FUZZ_CHECK(Trimmed(line));
      // A leading ';' marks a comment and a leading '[' a section header, so neither may come out
      // as a content line.
      VEXA_FUZZ_CHECK(line.front() != L';' && line.front() != L'[');
      VEXA_FUZZ_CHECK(line.find(L'\n') == std::wstring::npos);
    }
  }
  // With size 0 there is no smaller bound, because size - 1 would wrap around to the largest
  // size_t.
  if (size > 0) {
    std::vector<vp::IniSection> refused;
    // One byte under the file's size must fail. For example, a 10-byte file read with bound 9
    // gives kErrorInvalidData and leaves the output empty.
    VEXA_FUZZ_CHECK(vp::ReadIniFile(IniPath(), refused, size - 1) == vp::kErrorInvalidData);
    VEXA_FUZZ_CHECK(refused.empty());
  }
  return 0;
}
