#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/CmdLine.h"
#include "platform/text.h"

namespace {

using Telemetry::CCmdLine;
using Entries = std::vector<std::pair<std::wstring, std::wstring>>;  // name, value

Entries Parse(const std::wstring& text) {
  CCmdLine cmd;
  cmd.parse(text);
  EXPECT_EQ(cmd.commandLine(), text);
  Entries out;
  for (const auto& s : cmd.switches()) out.emplace_back(s->switchName, s->switchValue);
  return out;
}

TEST(CmdLine, TokensByTheParserRules) {
  struct Case {
    std::wstring text;
    Entries expected;
  } cases[] = {
      {L"\"C:\\Program Files\\x\\vexarefresh.exe\" /start /softwareid=VEXACONT1000",
       {{L"", L"C:\\Program Files\\x\\vexarefresh.exe"},
        {L"start", L""},
        {L"softwareid", L"VEXACONT1000"}}},
      {L"prog -Stop", {{L"", L"prog"}, {L"Stop", L""}}},
      {L"prog /a = b", {{L"", L"prog"}, {L"a", L"b"}}},
      {L"prog /a= \"one two\" /b", {{L"", L"prog"}, {L"a", L"one two"}, {L"b", L""}}},
      {L"prog /a=one two", {{L"", L"prog"}, {L"a", L"one"}, {L"", L"two"}}},
      {L"prog /a /b", {{L"", L"prog"}, {L"a", L""}, {L"b", L""}}},
      {L"prog /a -b=1", {{L"", L"prog"}, {L"a", L""}, {L"b", L"1"}}},
      // '=' at the very end, also after blanks: an empty value.
      {L"prog /softwareid=", {{L"", L"prog"}, {L"softwareid", L""}}},
      {L"prog /softwareid = ", {{L"", L"prog"}, {L"softwareid", L""}}},
      {L"prog /id=\"\"", {{L"", L"prog"}, {L"id", L""}}},
      // Trailing and repeated blanks make no tokens.
      {L"prog  /start ", {{L"", L"prog"}, {L"start", L""}}},
      {L"   ", {}},
      {L"", {}},
      // Only the blank separates: a tab stays inside its token.
      {L"prog /a\tb=c\td", {{L"", L"prog"}, {L"a\tb", L"c\td"}}},
      // Quotes inside an unquoted token stay; an unterminated quote runs to the end.
      {L"pr\"og\" x", {{L"", L"pr\"og\""}, {L"", L"x"}}},
      {L"prog /a=\"open value", {{L"", L"prog"}, {L"a", L"open value"}}},
      {L"\"open path /start", {{L"", L"open path /start"}}},
      // A value that starts with '/' after '=' is a value, not a switch.
      {L"prog /a=/b", {{L"", L"prog"}, {L"a", L"/b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vexa::platform::WideToUtf8(c.text));
    EXPECT_EQ(Parse(c.text), c.expected);
  }
}

TEST(CmdLine, FindSwitchIgnoresCaseAndTakesTheFirst) {
  CCmdLine cmd;
  cmd.parse(L"\"prog\" /SoftWareID=first /softwareid=second /Start");
  const Telemetry::CSwitch* id = cmd.findSwitch(L"softwareid");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->switchValue, L"first");
  ASSERT_NE(cmd.findSwitch(L"START"), nullptr);
  EXPECT_EQ(cmd.findSwitch(L"stop"), nullptr);
  EXPECT_EQ(cmd.findSwitch(L"sta"), nullptr);
}

// Names are cut at 259 and values at 1039 characters; the rest of the token
// is skipped, not turned into another token.
TEST(CmdLine, LongNamesAndValuesAreCut) {
  const std::wstring name(300, L'n');
  const std::wstring value(2000, L'v');
  for (const std::wstring& text : {L"prog /" + name + L"=" + value + L" /next",
                                   L"prog /" + name + L"=\"" + value + L"\" /next"}) {
    const Entries e = Parse(text);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].first, std::wstring(CCmdLine::kMaxNameLength, L'n'));
    EXPECT_EQ(e[1].second, std::wstring(CCmdLine::kMaxValueLength, L'v'));
    EXPECT_EQ(e[2].first, L"next");
  }
  const Entries positional = Parse(L"\"" + value + L"\" " + value);
  ASSERT_EQ(positional.size(), 2u);
  EXPECT_EQ(positional[0].second.size(), CCmdLine::kMaxValueLength);
  EXPECT_EQ(positional[1].second.size(), CCmdLine::kMaxValueLength);
}

}  // namespace
