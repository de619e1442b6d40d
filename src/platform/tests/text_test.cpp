// Conversions between UTF-8, UTF-16 and wide text, and comparison without case.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vp = vexa::platform;

namespace {

// U+FFFD, the replacement character that invalid input decodes to throughout these tables.
constexpr wchar_t kR = 0xFFFD;

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, GivesExpectedCodePoints) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(vp::Utf8ToWide(c.utf8), c.wide);
  // The UTF-16 path decodes the same way.
  EXPECT_EQ(vp::Utf16ToWide(vp::Utf8ToUtf16(c.utf8)), c.wide);
}

// The name field becomes each test's name. Every case checks both Utf8ToWide and the route through
// UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decode,
    ::testing::Values(Utf8Case{"ascii", "abc", L"abc"}, Utf8Case{"two_byte", "\xC3\xA4", L"\u00E4"},
                      Utf8Case{"three_byte", "\xE2\x82\xAC", L"\u20AC"},
                      Utf8Case{"four_byte", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
                      Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF",
                               std::wstring(1, wchar_t(0x10FFFF))},
                      Utf8Case{"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
                      // Overlong forms: each byte is its own invalid sequence.
                      Utf8Case{"overlong_two",
                               "\xC0\xAF"
                               "x",
                               std::wstring{kR, kR, L'x'}},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", std::wstring{kR, kR, kR}},
                      Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", std::wstring{kR, kR, kR, kR}},
                      // Encoded UTF-16 surrogates are not characters.
                      Utf8Case{"surrogate",
                               "\xED\xA0\x80"
                               "z",
                               std::wstring{kR, kR, kR, L'z'}},
                      Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", std::wstring{kR, kR, kR, kR}},
                      Utf8Case{"f5_lead", "\xF5\x80", std::wstring{kR, kR}},
                      Utf8Case{"stray_continuation",
                               "a\x80"
                               "b",
                               std::wstring{L'a', kR, L'b'}},
                      // A truncated sequence is one replacement, and what follows survives.
                      Utf8Case{"truncated_mid",
                               "\xE2\x82"
                               "A",
                               std::wstring{kR, L'A'}},
                      Utf8Case{"truncated_end", "A\xF0\x9F\x98", std::wstring{L'A', kR}},
                      Utf8Case{"lone_lead_end", "\xC3", std::wstring{kR}}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x1F600 is above 0xFFFF, so it needs four UTF-8 bytes, and it survives the round trip as a
// single wchar_t.
TEST(TextConversion, WideToUtf8RoundTripsAndReplacesNonCharacters) {
  const std::wstring text = L"A\u00E4\u20AC" + std::wstring(1, wchar_t(0x1F600));
  EXPECT_EQ(vp::WideToUtf8(text), "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(vp::Utf8ToWide(vp::WideToUtf8(text)), text);
  // wchar_t values that are no Unicode scalar values.
  const std::wstring bad{wchar_t(0xD800), wchar_t(0x110000), wchar_t(-1)};
  // Each invalid value (a surrogate, a value above 0x10FFFF and -1) becomes one U+FFFD, encoded as
  // EF BF BD, so three values give nine bytes.
  EXPECT_EQ(vp::WideToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(vp::WideToUtf16(bad), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
}

// File names are bytes: every byte string survives the trip through wide
// text, valid UTF-8 reads as Utf8ToWide reads it, and a stray byte never
// becomes the same text as U+FFFD.
TEST(TextConversion, FileNameBytesRoundTripThroughWideText) {
  // Bytes that are not valid UTF-8 map one by one to 0xDC00 plus the byte, so 0xFF becomes 0xDCFF
  // and 0xE9 becomes 0xDCE9, and WidePathToBytes turns them back. The encoded surrogate ED B3 BF
  // is escaped byte by byte because decoding it would give 0xDCFF, the same as a stray 0xFF.
  struct Case {
    const char* label;
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"ascii", "a.log", L"a.log"},
      {"valid", "\xC3\xA9\xF0\x9F\x98\x80", std::wstring{wchar_t(0xE9), wchar_t(0x1F600)}},
      {"replacement itself", "\xEF\xBF\xBD", std::wstring{wchar_t(0xFFFD)}},
      {"stray byte", "a\xFF", std::wstring{L'a', wchar_t(0xDCFF)}},
      {"latin-1", "caf\xE9", std::wstring{L'c', L'a', L'f', wchar_t(0xDCE9)}},
      {"cut short", "\xE2\x82x", std::wstring{wchar_t(0xDCE2), wchar_t(0xDC82), L'x'}},
      {"overlong slash", "\xC0\xAF", std::wstring{wchar_t(0xDCC0), wchar_t(0xDCAF)}},
      {"encoded surrogate", "\xED\xB3\xBF",
       std::wstring{wchar_t(0xDCED), wchar_t(0xDCB3), wchar_t(0xDCBF)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vp::BytesToWidePath(c.bytes), c.wide) << c.label;
    EXPECT_EQ(vp::WidePathToBytes(c.wide), c.bytes) << c.label;
  }
  // Every one- and two-byte string comes back as it went in.
  for (int a = 1; a < 256; ++a) {
    // No string contains a NUL byte: a starts at 1, and b equal to 0 stands for a one-byte string,
    // giving 255 × 256 cases.
    for (int b = 0; b < 256; ++b) {
      std::string bytes{static_cast<char>(a)};
      if (b != 0) bytes.push_back(static_cast<char>(b));
      ASSERT_EQ(vp::WidePathToBytes(vp::BytesToWidePath(bytes)), bytes) << a << " " << b;
    }
  }
  // Other lone surrogates are no bytes of a name: they write as U+FFFD.
  EXPECT_EQ(vp::WidePathToBytes(std::wstring{wchar_t(0xDC2F), wchar_t(0xD800)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextConversion, Utf16SurrogatePairsAndLoneSurrogates) {
  // The pair 0xD83D, 0xDE00 combines as (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
  const std::u16string pair{u'a', 0xD83D, 0xDE00, u'b'};
  EXPECT_EQ(vp::Utf16ToWide(pair), (std::wstring{L'a', wchar_t(0x1F600), L'b'}));
  EXPECT_EQ(vp::Utf16ToUtf8(pair),
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(vp::WideToUtf16(std::wstring{wchar_t(0x1F600)}), (std::u16string{0xD83D, 0xDE00}));

  struct Case {
    std::u16string in;
    std::wstring out;
  };
  // A high surrogate not followed by a low one, and any low surrogate alone, each give one U+FFFD.
  // In the last case the first 0xD83D is lone because another high surrogate follows it, and the
  // next two units still form a pair.
  const Case lone[] = {
      {{0xD83D}, {kR}},              // high at end
      {{0xD83D, u'x'}, {kR, L'x'}},  // high then non-low
      {{0xDE00, u'x'}, {kR, L'x'}},  // low alone
      {{0xDE00, 0xD83D}, {kR, kR}},  // reversed pair
      {{0xD83D, 0xD83D, 0xDE00}, {kR, wchar_t(0x1F600)}},
  };
  for (const Case& c : lone) {
    EXPECT_EQ(vp::Utf16ToWide(c.in), c.out);
    // Utf16ToUtf8 must agree with decoding to wide text and then encoding that as UTF-8.
    EXPECT_EQ(vp::Utf16ToUtf8(c.in), vp::WideToUtf8(c.out));
  }
}

TEST(TextConversion, Utf16LittleEndianBytes) {
  const std::wstring text = L"A\u00E4" + std::wstring(1, wchar_t(0x1F600));
  // Each UTF-16 unit is written low byte first: 'A' is 41 00, U+00E4 is E4 00, and 0x1F600 becomes
  // the units D83D DE00, written as 3D D8 00 DE.
  const std::string bytes("A\0\xE4\0\x3D\xD8\x00\xDE", 8);
  EXPECT_EQ(vp::WideToUtf16LeBytes(text), bytes);
  EXPECT_EQ(vp::Utf8ToUtf16LeBytes(vp::WideToUtf8(text)), bytes);
  EXPECT_EQ(vp::Utf16LeBytesToWide(bytes), text);
  // An odd trailing byte becomes a replacement character.
  EXPECT_EQ(vp::Utf16LeBytesToWide(bytes + "\x41"), text + kR);
  EXPECT_EQ(vp::Utf16LeBytesToWide(std::string()), L"");
  EXPECT_EQ(vp::WideToUtf16LeBytes(L""), "");
}

TEST(TextConversion, Utf8PrefixLengthCutsAtCharacterBoundary) {
  const std::string text =
      "ab\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80";  // a b € c 😀 (10 bytes)
  // Byte positions: a is at 0, b at 1, the euro sign at 2–4, c at 5 and the emoji at 6–9. A limit
  // inside a character cuts before it, so 3 or 4 gives 2 and 7 to 9 give 6, while limits of 10 or
  // more give all 10.
  struct Case {
    std::size_t max;
    std::size_t expected;
  };
  const Case cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 2},   {5, 5},  {6, 6},
                        {7, 6}, {8, 6}, {9, 6}, {10, 10}, {50, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(vp::Utf8PrefixLength(text, c.max), c.expected) << "max " << c.max;
  }
  // Invalid bytes are cut like single characters, never backing up far.
  const std::string junk(10, '\x80');
  // Each stray continuation byte counts as one character, so a limit of 7 keeps 7 bytes rather
  // than backing up to look for a lead byte.
  EXPECT_EQ(vp::Utf8PrefixLength(junk, 7), 7u);
}

TEST(TextCase, FoldsAsciiAndNonAscii) {
  EXPECT_EQ(vp::FoldCase(L'A'), L'a');
  EXPECT_EQ(vp::FoldCase(L'['), L'[');
  EXPECT_EQ(vp::FoldCase(L'\u00C4'), L'\u00E4');  // Ä
  EXPECT_EQ(vp::FoldCase(L'\u0394'), L'\u03B4');  // Δ
  // A value beyond U+10FFFF comes back unchanged.
  EXPECT_EQ(vp::FoldCase(wchar_t(0x110000)), wchar_t(0x110000));
  EXPECT_EQ(vp::ToLower(L"ÄBc\u0416"), L"äbc\u0436");
  EXPECT_EQ(vp::ToUpper(L"äbC\u0436"), L"ÄBC\u0416");
  // ToLowerAscii changes only ASCII letters and leaves the non-ASCII bytes as they are.
  EXPECT_EQ(vp::ToLowerAscii("AbC\xC3\x84"), "abc\xC3\x84");
}

TEST(TextCase, CompareNoCase) {
  EXPECT_EQ(vp::CompareNoCase(L"ÄB", L"äb"), 0);
  EXPECT_TRUE(vp::EqualsNoCase(L"ÄB", L"äb"));
  // The std::string overloads read the input as UTF-8 and fold non-ASCII letters as well.
  EXPECT_TRUE(vp::EqualsNoCase(std::string("\xC3\x84"
                                           "B"),
                               std::string("\xC3\xA4"
                                           "b")));
  EXPECT_TRUE(vp::EqualsNoCase(std::string("Software"), std::string("SOFTWARE")));
  EXPECT_FALSE(vp::EqualsNoCase(L"abc", L"abcd"));
  EXPECT_FALSE(vp::EqualsNoCase(std::string("abc"), std::string("abd")));
  EXPECT_LT(vp::CompareNoCase(L"abc", L"ABD"), 0);
  EXPECT_GT(vp::CompareNoCase(L"ABD", L"abc"), 0);
  // When one string is a prefix of the other, ignoring case, the shorter one sorts first.
  EXPECT_LT(vp::CompareNoCase(L"ab", L"ABC"), 0);
  EXPECT_GT(vp::CompareNoCase(std::string("abc"), std::string("AB")), 0);
  // Like _wcsicmp, letters compare as lower case: '_' (0x5F) sorts before 'a'
  // but after 'A'.
  EXPECT_LT(vp::CompareNoCase(L"_", L"A"), 0);
  EXPECT_TRUE(vp::StartsWithNoCase(L"HKEY_Local", L"hkey_"));
  EXPECT_FALSE(vp::StartsWithNoCase(L"HK", L"hkey"));
  EXPECT_TRUE(vp::StartsWithNoCase(std::string("\xC3\x84pfel"), std::string("\xC3\xA4P")));
  EXPECT_FALSE(vp::StartsWithNoCase(std::string("ab"), std::string("abc")));
  // An empty prefix matches any string, and a prefix longer than the text never matches.
  EXPECT_TRUE(vp::StartsWithNoCase(std::string("ab"), std::string()));
}

// With LessNoCase, keys that differ only in case are the same key, so the second assignment
// replaces the value 1 and the map holds two entries.
TEST(TextCase, LessNoCaseKeysAMap) {
  std::map<std::wstring, int, vp::LessNoCase> map;
  map[L"Telemetry"] = 1;
  map[L"TELEMETRY"] = 2;
  map[L"Älter"] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(L"telemetry"), 2);
  EXPECT_EQ(map.count(L"äLTER"), 1u);
}

}  // namespace
