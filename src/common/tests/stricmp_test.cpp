// _stricmp: ASCII letters compare without regard to case, every other byte
// by its value.
#include <gtest/gtest.h>

#include "common/stricmp.h"

namespace {

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

TEST(StricmpTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"getCREVersion", "GETCREVERSION", 0},
      {"echo", "echo ", -1},
      {"", "", 0},
      {"a", "", 1},
      {"[", "a", -1},               // letters fold to lower case: 0x5B sorts below 0x61
      {"\xC3\xA9", "\xC3\x89", 1},  // no folding beyond ASCII
      {"Z", "a", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(TelemetryCommonUtils::_stricmp(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  }
}

}  // namespace
