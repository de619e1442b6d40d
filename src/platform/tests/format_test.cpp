// The printf-style formatter: Windows string rules in both directions, sizes,
// truncation at capacity, %n and unknown conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/text.h"

namespace vp = vexa::platform;

namespace {

const char kNarrowUmlaut[] = "\xC3\xA4";  // ä in UTF-8

// Each Case stores the formatted result when the table is built, so all formats run before any
// check. With a narrow format string, %s and %hs take a narrow argument, while %ls, %S and %ws
// take a wide one that is converted to UTF-8. %C and %lc encode a wint_t as UTF-8, and a null
// string prints as "(null)". A negative * width left-justifies, so -5 gives the same result as the
// '-' flag with width 5.
TEST(Format, NarrowFormatStringRules) {
  const wchar_t* wide = L"W\u00E4";
  const char* narrow = "N\xC3\xA4";
  struct Case {
    std::string expected;
    std::string actual;
  };
  // "N\xC3\xA4" is 3 bytes but 2 characters, so %5s adds 3 spaces, not 2. %.2s keeps N and the
  // whole two-byte character.
  const Case cases[] = {
      {"[N\xC3\xA4]", vp::FormatString("[%s]", narrow)},
      {"[N\xC3\xA4]", vp::FormatString("[%hs]", narrow)},
      {"[W\xC3\xA4]", vp::FormatString("[%ls]", wide)},
      {"[W\xC3\xA4]", vp::FormatString("[%S]", wide)},
      {"[W\xC3\xA4]", vp::FormatString("[%ws]", wide)},
      {"[x]", vp::FormatString("[%c]", 'x')},
      {"[\xE2\x82\xAC]", vp::FormatString("[%C]", static_cast<wint_t>(0x20AC))},
      {"[\xE2\x82\xAC]", vp::FormatString("[%lc]", static_cast<wint_t>(0x20AC))},
      {"[(null)]", vp::FormatString("[%s]", static_cast<const char*>(nullptr))},
      {"[(null)]", vp::FormatString("[%ls]", static_cast<const wchar_t*>(nullptr))},
      // Width and precision count characters, not bytes.
      {"[   N\xC3\xA4]", vp::FormatString("[%5s]", narrow)},
      {"[N\xC3\xA4   ]", vp::FormatString("[%-5s]", narrow)},
      {"[N\xC3\xA4]", vp::FormatString("[%.2s]", "N\xC3\xA4xyz")},
      {"[   W\xC3\xA4]", vp::FormatString("[%5ls]", wide)},
      {"[W]", vp::FormatString("[%.1S]", wide)},
      {"[ab   ]", vp::FormatString("[%-*.2s]", 5, "abc")},
      {"[ab   ]", vp::FormatString("[%*.2s]", -5, "abc")},
      {"[   ab]", vp::FormatString("[%*.*s]", 5, 2, "abc")},
      {"[100%]", vp::FormatString("[100%%]")},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports every failing row.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Format, WideFormatStringRules) {
  const wchar_t* wide = L"W\u00E4";
  const char* narrow = "N\xC3\xA4";
  struct Case {
    std::wstring expected;
    std::wstring actual;
  };
  // With a wide format string the roles swap. %s and %ls take a wide argument, while %hs and %S
  // take a narrow UTF-8 one. %c takes a wint_t, and %C and %hc take a narrow char.
  const Case cases[] = {
      {L"[W\u00E4]", vp::FormatString(L"[%s]", wide)},
      {L"[W\u00E4]", vp::FormatString(L"[%ls]", wide)},
      {L"[N\u00E4]", vp::FormatString(L"[%hs]", narrow)},
      {L"[N\u00E4]", vp::FormatString(L"[%S]", narrow)},
      {L"[\u20AC]", vp::FormatString(L"[%c]", static_cast<wint_t>(0x20AC))},
      {L"[x]", vp::FormatString(L"[%C]", 'x')},
      {L"[x]", vp::FormatString(L"[%hc]", 'x')},
      {L"[(null)]", vp::FormatString(L"[%s]", static_cast<const wchar_t*>(nullptr))},
      {L"[(null)]", vp::FormatString(L"[%S]", static_cast<const char*>(nullptr))},
      // A narrow argument is decoded from UTF-8; invalid bytes become U+FFFD.
      {L"[a\uFFFDb]", vp::FormatString(L"[%hs]",
                                       "a\xFF"
                                       "b")},
      {L"[   N\u00E4]", vp::FormatString(L"[%5S]", narrow)},
      {L"[N\u00E4]", vp::FormatString(L"[%.2hs]", "N\xC3\xA4xyz")},
      {L"[    7|ff|0X1F]", vp::FormatString(L"[%5d|%x|%#X]", 7, 255u, 31u)},
      {L"[1.50]", vp::FormatString(L"[%.2f]", 1.5)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Format, SizePrefixesReadArgumentsAtWindowsWidths) {
  EXPECT_EQ(vp::FormatString("%I64d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(vp::FormatString("%I64u", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(vp::FormatString("%llu", 18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(vp::FormatString("%lld", -5ll), "-5");
  // long is 32 bits here: %lu and %ld take 32-bit values, and the next
  // argument is still read correctly.
  EXPECT_EQ(vp::FormatString("%lu %d", std::uint32_t{4294967295u}, 42), "4294967295 42");
  // %lx reads 32 bits, so -1 prints as eight f digits and not sixteen.
  EXPECT_EQ(vp::FormatString("%ld|%lx", std::int32_t{-7}, std::int32_t{-1}), "-7|ffffffff");
  EXPECT_EQ(vp::FormatString("%I32d %I32x", std::int32_t{-2}, std::uint32_t{0xABCDu}), "-2 abcd");
  EXPECT_EQ(vp::FormatString("%x", -1), "ffffffff");
  // %hd and %hu keep the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(vp::FormatString("%hd %hu", 70000, 70000), "4464 4464");
  // %hh keeps the low 8 bits. 255 read as a signed char is -1, and 257 mod 256 is 1.
  EXPECT_EQ(vp::FormatString("%hhd %hhu", 255, 257), "-1 1");
  EXPECT_EQ(
      vp::FormatString("%Iu %zu %Id", std::size_t{1} << 40, std::size_t{3}, std::ptrdiff_t{-4}),
      "1099511627776 3 -4");
  EXPECT_EQ(vp::FormatString("%jd %td", std::intmax_t{-9}, std::ptrdiff_t{8}), "-9 8");
  // For %08.3f, 3.14159 rounds to "3.142" and is zero-padded to width 8, giving "0003.142".
  EXPECT_EQ(vp::FormatString("%08.3f|%+d|% d|%-4d|", 3.14159, 5, 5, 5), "0003.142|+5| 5|5   |");
  EXPECT_EQ(vp::FormatString("%Lf", 2.5L), "2.500000");
  EXPECT_EQ(vp::FormatString("%e", 12345.0), "1.234500e+04");
  // The '#' flag adds a leading 0 to octal: 8 becomes "10", and with '#' it becomes "010".
  EXPECT_EQ(vp::FormatString("%o %#o", 8u, 8u), "10 010");
  EXPECT_EQ(vp::FormatString("%02u/%02u/%04u", 12u, 9u, 2026u), "12/09/2026");
  // %p prints 16 uppercase hex digits with zero padding, and no 0x prefix.
  EXPECT_EQ(vp::FormatString("%p", reinterpret_cast<void*>(0xABCDEF)), "0000000000ABCDEF");
}

TEST(Format, PercentNConsumesItsArgumentAndWritesNothing) {
  int count = -1;
  // %n takes the int* from the argument list, so %d still reads 7, and nothing is stored through
  // the pointer.
  EXPECT_EQ(vp::FormatString("ab%nc%d", &count, 7), "abc7");
  EXPECT_EQ(count, -1);
  wchar_t buffer[16];
  // Format returns the number of characters written, not counting the terminator.
  EXPECT_EQ(vp::Format(buffer, 16, L"x%ny%s", &count, L"z"), 3u);
  EXPECT_STREQ(buffer, L"xyz");
  EXPECT_EQ(count, -1);
}

TEST(Format, UnknownAndUnfinishedConversionsStayLiteral) {
  // An unknown conversion is copied as text and uses no argument, so %d still gets 1.
  EXPECT_EQ(vp::FormatString("a%qb%d", 1), "a%qb1");
  // The width digits in front of an unknown letter are copied along with it.
  EXPECT_EQ(vp::FormatString("a%5kb"), "a%5kb");
  EXPECT_EQ(vp::FormatString("end%"), "end%");
  // Flags with no conversion letter after them at the end of the string are kept as text.
  EXPECT_EQ(vp::FormatString("end%-0"), "end%-0");
  EXPECT_EQ(vp::FormatString(L"a%Q"), L"a%Q");
}

TEST(Format, BoundedOutputIsTerminatedAndCutAtCapacity) {
  char narrow[8];
  // With a capacity of 8, seven characters plus the terminator fit, and the return value counts
  // only those seven.
  EXPECT_EQ(vp::Format(narrow, sizeof narrow, "%s", "0123456789"), 7u);
  EXPECT_STREQ(narrow, "0123456");
  EXPECT_EQ(vp::Format(narrow, sizeof narrow, "%d%s", 12, "345"), 5u);
  EXPECT_STREQ(narrow, "12345");
  // A capacity of 1 leaves room for only the terminator.
  EXPECT_EQ(vp::Format(narrow, 1, "abc"), 0u);
  EXPECT_STREQ(narrow, "");
  // Capacity 0 writes nothing at all.
  narrow[0] = 'Q';
  EXPECT_EQ(vp::Format(narrow, 0, "abc"), 0u);
  EXPECT_EQ(narrow[0], 'Q');
  // Width padding and numbers are cut too.
  EXPECT_EQ(vp::Format(narrow, sizeof narrow, "%20d", 1), 7u);
  EXPECT_STREQ(narrow, "       ");
  // The number is cut after its first seven characters, sign included.
  EXPECT_EQ(vp::Format(narrow, sizeof narrow, "%I64d", INT64_MIN), 7u);
  EXPECT_STREQ(narrow, "-922337");

  wchar_t wide[4];
  // "abcd" needs five wide slots, but only four exist, so 'd' is dropped.
  EXPECT_EQ(vp::Format(wide, 4, L"%s%hs", L"ab", "cd"), 3u);
  EXPECT_STREQ(wide, L"abc");
}

TEST(Format, CutNeverSplitsAUtf8Character) {
  // "ab€" is 5 bytes; with room for 4 the euro sign is dropped whole.
  for (const char* format : {"ab\xE2\x82\xAC", "%s"}) {
    char buffer[5];
    const std::size_t n = vp::Format(buffer, sizeof buffer, format, "ab\xE2\x82\xAC");
    EXPECT_EQ(n, 2u) << format;
    EXPECT_STREQ(buffer, "ab");
  }
  // A wide argument converted to UTF-8 is cut the same way.
  char buffer[5];
  // "a" takes 1 byte and each ä takes 2, for 5 in all. With 4 bytes of room, the second ä is
  // dropped whole and the result is 3 bytes.
  EXPECT_EQ(vp::Format(buffer, sizeof buffer, "%ls", L"a\u00E4\u00E4"), 3u);
  EXPECT_STREQ(buffer, (std::string("a") + kNarrowUmlaut).c_str());
}

TEST(Format, LongMessageIsCutToCapacityMinusOne) {
  const std::string big(5000, 'x');
  char narrow[2048];
  EXPECT_EQ(vp::Format(narrow, sizeof narrow, "%s", big.c_str()), 2047u);
  EXPECT_EQ(std::string(narrow).size(), 2047u);
  wchar_t wide[2048];
  const std::wstring wbig(5000, L'y');
  // The 5002-character result is cut to 2047, so the closing ']' is lost.
  EXPECT_EQ(vp::Format(wide, 2048, L"[%s]", wbig.c_str()), 2047u);
  EXPECT_EQ(std::wstring(wide).size(), 2047u);
  // Unbounded forms grow as needed.
  EXPECT_EQ(vp::FormatString("%s%s", big.c_str(), big.c_str()).size(), 10000u);
  // A width of 5000 is more than any fixed buffer above, and it is still fully padded.
  EXPECT_EQ(vp::FormatString("%5000d", 1).size(), 5000u);
}

// Each flag, width and value is checked against snprintf. The wide format is checked only for the
// signed conversions.
TEST(Format, IntegersMatchTheCLibraryForEveryFlagAndWidth) {
  const char* const flags[] = {"", "-", "0", "-0", "+", " ", "#", "+0"};
  const char* const widths[] = {"", "1", "5", "12", ".3", "8.2"};
  const int signedValues[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1};
  const unsigned unsignedValues[] = {0u, 1u, 42u, 0xDEADBEEFu, 4294967295u};
  for (const char* flag : flags) {
    for (const char* width : widths) {
      for (const char conversion : {'d', 'i'}) {
        for (const int value : signedValues) {
          const std::string format = std::string("[%") + flag + width + conversion + "]";
          char expected[128];
          // 128 bytes is enough, because the widest result is an 11-character value or a width of
          // 12, plus brackets.
          std::snprintf(expected, sizeof expected, format.c_str(), value);
          EXPECT_EQ(vp::FormatString(format.c_str(), value), expected) << format << " " << value;
          // A plain char-by-char widen is exact here, because the built format string is pure
          // ASCII.
          const std::wstring wide(format.begin(), format.end());
          EXPECT_EQ(vp::FormatString(wide.c_str(), value), vp::Utf8ToWide(expected)) << format;
        }
      }
      for (const char conversion : {'u', 'x', 'X', 'o'}) {
        for (const unsigned value : unsignedValues) {
          const std::string format = std::string("[%") + flag + width + conversion + "]";
          char expected[128];
          std::snprintf(expected, sizeof expected, format.c_str(), value);
          EXPECT_EQ(vp::FormatString(format.c_str(), value), expected) << format << " " << value;
        }
      }
    }
  }
}

}  // namespace
