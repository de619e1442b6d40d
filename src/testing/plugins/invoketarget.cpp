// Exports for the library invoker's tests. Each records its name and its
// arguments ("f_is|7|text") to the file VEXA_TEST_RECORD names; wide text is
// recorded as UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Encodes each wide character by its code value as one to four UTF-8 bytes. A null pointer is
// recorded as "(null)" rather than read.
std::string Utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return "(null)";
  for (; *text != 0; ++text) {
    const auto c = static_cast<std::uint32_t>(*text);
    // For example, 0xE9 is below 0x800 and takes two bytes: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 |
    // (0xE9 & 0x3F) = 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Nothing is recorded when VEXA_TEST_RECORD is unset or empty. The file is opened in append mode
// and closed after each line, so lines from several calls and libraries accumulate in call order.
void Record(const std::string& line) {
  const char* file = std::getenv("VEXA_TEST_RECORD");
  if (file == nullptr || *file == '\0') return;
  if (FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

}  // namespace

// Each export gets C linkage and default visibility, so the invoker can look it up by its plain
// name, such as "f_is".
#define INVOKE_TARGET extern "C" __attribute__((visibility("default"))) void

INVOKE_TARGET f0() { Record("f0"); }
INVOKE_TARGET f_i(int a) { Record("f_i|" + std::to_string(a)); }
INVOKE_TARGET f_s(wchar_t* a) { Record("f_s|" + Utf8(a)); }
INVOKE_TARGET f_ii(int a, int b) { Record("f_ii|" + std::to_string(a) + "|" + std::to_string(b)); }
INVOKE_TARGET f_is(int a, wchar_t* b) { Record("f_is|" + std::to_string(a) + "|" + Utf8(b)); }
INVOKE_TARGET f_si(wchar_t* a, int b) { Record("f_si|" + Utf8(a) + "|" + std::to_string(b)); }
INVOKE_TARGET f_ss(wchar_t* a, wchar_t* b) { Record("f_ss|" + Utf8(a) + "|" + Utf8(b)); }
