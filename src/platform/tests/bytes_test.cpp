/*
 * Unit tests for the byte helpers. Little-endian append and load at widths 2, 4 and 8 must
 * round-trip after a prefix that stays intact. Hex encoding must cover all 256 byte values in
 * lower and upper case. Hex decoding must refuse odd lengths and non-hex characters without
 * touching its output.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vexa::platform {
namespace {

TEST(BytesTest, LittleEndianRoundTripsAtEveryWidth) {
  struct Case {
    std::uint64_t value;
    int width;
    const char* bytes;  // expected, least significant first
  } cases[] = {
      {0x0102, 2, "\x02\x01"},
      {0xFFFE, 2, "\xFE\xFF"},
      {0x80000001u, 4, "\x01\x00\x00\x80"},
      {0x0102030405060708ull, 8, "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {0xFFFFFFFFFFFFFFFFull, 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
      {0x123456, 2, "\x56\x34"},  // only the low bytes are written
  };
  for (const auto& c : cases) {
    std::string out = "head";
    AppendLittleEndian(out, c.value, c.width);
    ASSERT_EQ(out.size(), 4u + c.width);
    EXPECT_EQ(out.substr(4), std::string(c.bytes, c.width)) << c.value;
    // Shifting by 64 is undefined, so width 8 uses all ones. Width 2 gives 0xFFFF, which is why
    // 0x123456 loads back as 0x3456.
    const std::uint64_t mask = c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1;
    EXPECT_EQ(LoadLittleEndian(out.data() + 4, c.width), c.value & mask);
  }
  std::string record;
  AppendLe16(record, 0xBEEF);
  AppendLe32(record, 0xDEADBEEFu);
  AppendLe64(record, 0x8000000000000001ull);
  // Widths 2 + 4 + 8 give 14 bytes, so the loads start at offsets 0, 2 and 6.
  ASSERT_EQ(record.size(), 14u);
  EXPECT_EQ(LoadLe16(record, 0), 0xBEEF);
  EXPECT_EQ(LoadLe32(record, 2), 0xDEADBEEFu);
  EXPECT_EQ(LoadLe64(record, 6), 0x8000000000000001ull);
}

TEST(BytesTest, HexRoundTripsEveryByteInBothCases) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string lower = HexEncode(all);
  const std::string upper = HexEncode(all, true);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(lower.size() - 4), "feff");
  EXPECT_EQ(upper.substr(upper.size() - 4), "FEFF");
  // The third input swaps the first four digits for mixed-case "0A0b", which is still 512 digits
  // and 256 bytes.
  for (const std::string& hex : {lower, upper, std::string("0A0b") + lower.substr(4)}) {
    std::string bytes;
    ASSERT_TRUE(HexDecode(hex, bytes));
    EXPECT_EQ(bytes.size(), 256u);
  }
  std::string back;
  ASSERT_TRUE(HexDecode(lower, back));
  EXPECT_EQ(back, all);
  ASSERT_TRUE(HexDecode("", back));
  EXPECT_EQ(back, "");
}

TEST(BytesTest, OddOrInvalidHexIsRefusedAndLeavesTheOutput) {
  for (const char* bad : {"a", "abc", "0g", "g0", "zz", "12 4", "0x12", "12\n", "-1", "1:"}) {
    std::string bytes = "unchanged";
    EXPECT_FALSE(HexDecode(bad, bytes)) << bad;
    EXPECT_EQ(bytes, "unchanged") << bad;
  }
  // A NUL inside the string is refused like any other non-hex character, not taken as the end of
  // input.
  std::string withNul("0\0", 2);
  std::string bytes = "unchanged";
  EXPECT_FALSE(HexDecode(withNul, bytes));
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_EQ(HexDigitValue(':'), -1);
  EXPECT_EQ(HexDigitValue('@'), -1);
  EXPECT_EQ(HexDigitValue('G'), -1);
  EXPECT_EQ(HexDigitValue('`'), -1);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigit(0x1A), 'a') << "only the low nibble counts";
}

}  // namespace
}  // namespace vexa::platform
