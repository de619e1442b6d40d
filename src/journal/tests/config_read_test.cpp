// Reading the per-topic configuration and the logging switches.
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/registry.h"

namespace vexa::testkit {
namespace {

using namespace LogUtils::ConfigOptions;
using LogUtils::GetLogConfigForTopic;

// Reads topics through the public getters but writes registry values directly, so a test can store
// value types and byte layouts that the typed setters would never produce.
class ConfigReadTest : public JournalTest {
 protected:
  // Creates or opens the key under LocalMachine and stores the bytes exactly as given, with the
  // given type; a failed assertion returns from this helper only.
  void SetRaw(const std::wstring& key, const std::wstring& name, platform::Dword type,
              const std::string& bytes) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::LocalMachine, key,
                                            platform::RegistryAccess::ReadWrite,
                                            platform::RegistryView::Default, k),
              0);
    ASSERT_EQ(k.SetValue(name, type, bytes.data(), static_cast<platform::Dword>(bytes.size())), 0);
  }
  // Topic keys sit directly below kLogKey, joined to it with a backslash.
  std::wstring TopicKey(const std::wstring& topic) { return std::wstring(kLogKey) + L"\\" + topic; }
};

// The topic is written as "t" but every read below asks for "T", so each case also shows that the
// lookup ignores case; the odd-length "odd" value stored beside the real ones must not disturb
// reading them.
TEST_F(ConfigReadTest, TextOptions) {
  WriteTopic(L"t", {{L"filter", std::wstring(L"*.*.Info")},
                    {L"type", std::wstring(L"syslog")},
                    {L"format", std::wstring(L"")},
                    {L"filename", std::wstring(L"%DEFLOGDIR%\\t.txt")}});
  SetRaw(TopicKey(L"t"), L"odd", platform::kRegSz, std::string("a\0b", 3));
  struct Case {
    CONFIG_OPTION option;
    std::uint32_t size;
    std::int32_t result;
    std::uint32_t sizeOut;
    std::wstring text;
  };
  const std::wstring expanded = LogFolder() + L"\\t.txt";
  const auto expandedSize = static_cast<std::uint32_t>(expanded.size() + 1);
  // Sizes count wide characters including the terminator: "*.*.Info" is 8 plus 1, so 9; a size of
  // 4 fails with 234 and reports 9, while exactly 9 succeeds. The stored name "%DEFLOGDIR%\t.txt"
  // is 17 plus 1, so 18: with 10 the stored text is already too long and 18 comes back; with 18
  // the stored text fits but its expansion does not, so the expanded size comes back.
  const std::vector<Case> cases = {
      {FILTER, 4, 234, 9, L""},
      {FILTER, 9, 0, 9, L"*.*.Info"},
      {FILTER, 100, 0, 9, L"*.*.Info"},
      {TYPE, 100, 0, 7, L"syslog"},
      {FORMAT, 100, 0, 1, L""},
      {FILENAME, 100, 0, expandedSize, expanded},
      {FILENAME, 10, 234, 18, L""},            // the stored text does not fit
      {FILENAME, 18, 234, expandedSize, L""},  // the expanded text does not fit
      {ENCODING, 100, 0, 100, L"unchanged"},   // not a text option
  };
  for (const auto& c : cases) {
    // The buffer starts with "unchanged" so that an option the text getter does not handle,
    // ENCODING, can be seen to leave both the buffer and the size as they were.
    std::vector<wchar_t> buffer(300, L'\0');
    const std::wstring marker = L"unchanged";
    std::copy(marker.begin(), marker.end(), buffer.begin());
    std::uint32_t size = c.size;
    EXPECT_EQ(GetLogConfigForTopic(L"T", c.option, buffer.data(), size), c.result) << c.option;
    EXPECT_EQ(size, c.sizeOut) << c.option;
    // The text is compared only on success; for failures these cases define just the reported
    // size.
    if (c.result == 0) {
      EXPECT_EQ(std::wstring(buffer.data()), c.text) << c.option;
    }
  }
}

// With no buffer the call only reports sizes. From 0 the expanded size comes back with 234; from
// 1000, which holds the stored text, the call succeeds but reports the stored 18. "C:\logs\p.txt"
// has no variables, so it is 13 plus 1, 14, and succeeds even from 0.
TEST_F(ConfigReadTest, FilenameSizeQueryWithoutBuffer) {
  WriteTopic(L"t", {{L"filename", std::wstring(L"%DEFLOGDIR%\\t.txt")}});
  WriteTopic(L"plain", {{L"filename", std::wstring(L"C:\\logs\\p.txt")}});
  const auto expandedSize = static_cast<std::uint32_t>((LogFolder() + L"\\t.txt").size() + 1);
  std::uint32_t size = 0;
  EXPECT_EQ(GetLogConfigForTopic(L"t", FILENAME, nullptr, size), 234);
  EXPECT_EQ(size, expandedSize);
  size = 1000;
  EXPECT_EQ(GetLogConfigForTopic(L"t", FILENAME, nullptr, size), 0);
  EXPECT_EQ(size, 18u);
  size = 0;
  EXPECT_EQ(GetLogConfigForTopic(L"plain", FILENAME, nullptr, size), 0);
  EXPECT_EQ(size, 14u);
}

// Each "filter" value that is not a terminated text of even byte length makes the read fail with
// 13: a DWORD, an odd byte count, text without a terminator, and binary data.
TEST_F(ConfigReadTest, MalformedTextValues) {
  struct Case {
    platform::Dword type;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {platform::kRegDword, std::string("\1\0\0\0", 4)},
      {platform::kRegSz, std::string("a\0b", 3)},    // odd length
      {platform::kRegSz, std::string("a\0b\0", 4)},  // no terminator
      {platform::kRegBinary, std::string("a\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    SetRaw(TopicKey(L"bad"), L"filter", c.type, c.bytes);
    wchar_t buffer[50];
    std::uint32_t size = 50;
    EXPECT_EQ(GetLogConfigForTopic(L"bad", FILTER, buffer, size), 13) << c.type;
  }
  // The expandable string type is read as text like the plain one: one character and a terminator
  // give "x".
  SetRaw(TopicKey(L"bad"), L"filter", platform::kRegExpandSz, std::string("x\0\0\0", 4));
  wchar_t buffer[50];
  std::uint32_t size = 50;
  EXPECT_EQ(GetLogConfigForTopic(L"bad", FILTER, buffer, size), 0);
  EXPECT_EQ(std::wstring(buffer), L"x");
}

TEST_F(ConfigReadTest, NumberOptions) {
  WriteTopic(L"n", {{L"encoding", platform::Dword{2}},
                    {L"maxfilesize", platform::Dword{1000}},
                    {L"maxsize", platform::Dword{5000}},
                    {L"disabled", platform::Dword{1}},
                    {L"type", std::wstring(L"file")}});
  // limitsize stored as text cannot be read as a number, so that case fails with 13 and keeps the
  // seed 77.
  SetRaw(TopicKey(L"n"), L"limitsize", platform::kRegSz, std::string("1\0\0\0", 4));
  struct Case {
    CONFIG_OPTION option;
    std::int32_t result;
    std::uint32_t value;
  };
  // Text options asked for through the number getter succeed without touching the value, so TYPE
  // and FILTER keep 77.
  const std::vector<Case> cases = {
      {ENCODING, 0, 2},    {MAXFILESIZE, 0, 1000}, {MAXSIZE, 0, 5000}, {DISABLED, 0, 1},
      {LIMITSIZE, 13, 77}, {TYPE, 0, 77},          {FILTER, 0, 77},
  };
  for (const auto& c : cases) {
    std::uint32_t value = 77;
    EXPECT_EQ(GetLogConfigForTopic(L"n", c.option, value), c.result) << c.option;
    EXPECT_EQ(value, c.value) << c.option;
  }
  std::uint32_t value = 0;
  // A topic with no key fails with 2.
  EXPECT_EQ(GetLogConfigForTopic(L"missing", MAXSIZE, value), 2);
  // The default getters read the topic named "default", written here like any other topic.
  WriteTopic(L"default", {{L"maxsize", platform::Dword{42}}, {L"type", std::wstring(L"etw")}});
  EXPECT_EQ(LogUtils::GetLogConfigDefault(MAXSIZE, value), 0);
  EXPECT_EQ(value, 42u);
  wchar_t buffer[10];
  std::uint32_t size = 10;
  EXPECT_EQ(LogUtils::GetLogConfigDefault(TYPE, buffer, size), 0);
  EXPECT_EQ(std::wstring(buffer), L"etw");
}

// A null or empty topic is rejected with 87 by both getters and never exists; a missing topic and
// a missing value in an existing topic both give 2.
TEST_F(ConfigReadTest, BadTopics) {
  WriteTopic(L"x", {{L"maxsize", platform::Dword{1}}});
  wchar_t buffer[10];
  std::uint32_t size = 10;
  std::uint32_t value = 0;
  for (const wchar_t* topic : {static_cast<const wchar_t*>(nullptr), L""}) {
    EXPECT_EQ(GetLogConfigForTopic(topic, FILTER, buffer, size), 87);
    EXPECT_EQ(GetLogConfigForTopic(topic, MAXSIZE, value), 87);
    EXPECT_FALSE(LogUtils::DoesExistLogConfigForTopic(topic));
  }
  // "X" exists because the lookup ignores case and "x" was written.
  EXPECT_TRUE(LogUtils::DoesExistLogConfigForTopic(L"X"));
  EXPECT_FALSE(LogUtils::DoesExistLogConfigForTopic(L"y"));
  EXPECT_EQ(GetLogConfigForTopic(L"y", FILTER, buffer, size), 2);
  EXPECT_EQ(GetLogConfigForTopic(L"x", FILTER, buffer, size), 2);
}

// Each switch is stored with a raw type and bytes to show which forms count: bDebugEnable is on
// for any nonzero value, even binary; dwIsDebugOutputEnabled only for a DWORD of exactly 1;
// dwIsGlobalAsync is true when missing or not a DWORD, and as a DWORD only when it is 1.
TEST_F(ConfigReadTest, Switches) {
  struct Case {
    std::wstring name;
    platform::Dword type;
    std::string bytes;  // empty: value missing
    bool expected;
  };
  const std::string one("\1\0\0\0", 4), two("\2\0\0\0", 4), zero("\0\0\0\0", 4);
  using Getter = bool (*)();
  const std::vector<std::pair<Getter, std::vector<Case>>> getters = {
      {&LogUtils::IsDebugLoggingEnabled,
       {{L"bDebugEnable", 0, "", false},
        {L"bDebugEnable", platform::kRegDword, one, true},
        {L"bDebugEnable", platform::kRegDword, two, true},
        {L"bDebugEnable", platform::kRegDword, zero, false},
        {L"bDebugEnable", platform::kRegBinary, one, true}}},
      {&LogUtils::IsDebugOutputEnabled,
       {{L"dwIsDebugOutputEnabled", 0, "", false},
        {L"dwIsDebugOutputEnabled", platform::kRegDword, one, true},
        {L"dwIsDebugOutputEnabled", platform::kRegDword, two, false},
        {L"dwIsDebugOutputEnabled", platform::kRegBinary, one, false}}},
      {&LogUtils::IsGlobalLoggingModeAsynchronous,
       {{L"dwIsGlobalAsync", 0, "", true},
        {L"dwIsGlobalAsync", platform::kRegDword, one, true},
        {L"dwIsGlobalAsync", platform::kRegDword, two, false},
        {L"dwIsGlobalAsync", platform::kRegDword, zero, false},
        {L"dwIsGlobalAsync", platform::kRegBinary, zero, true}}},
  };
  for (const auto& [getter, cases] : getters) {
    for (const auto& c : cases) {
      platform::RegistryKey key;
      ASSERT_EQ(platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kLogKey,
                                            platform::RegistryAccess::ReadWrite,
                                            platform::RegistryView::Default, key),
                0);
      // The value is removed before each case so that a case with empty bytes sees it missing; a
      // value already absent counts as removed.
      const platform::Result deleted = key.DeleteValue(c.name);
      ASSERT_TRUE(deleted == 0 || deleted == platform::kErrorFileNotFound) << deleted;
      if (!c.bytes.empty()) SetRaw(kLogKey, c.name, c.type, c.bytes);
      EXPECT_EQ(getter(), c.expected) << Narrow(c.name) << " type " << c.type;
    }
  }
  // With bDebugEnable on, debug logging is on for every topic, a null topic included.
  SetLogValue(L"bDebugEnable", platform::Dword{1});
  EXPECT_TRUE(LogUtils::IsDebugLogEnabledForTopic(L"any"));
  EXPECT_TRUE(LogUtils::IsDebugLogEnabledForTopic(nullptr));
  // With the whole log key gone each switch falls back to its default: asynchronous, no debug
  // logging, no debug output.
  DeleteKeyTree(kLogKey);
  EXPECT_TRUE(LogUtils::IsGlobalLoggingModeAsynchronous());
  EXPECT_FALSE(LogUtils::IsDebugLoggingEnabled());
  EXPECT_FALSE(LogUtils::IsDebugOutputEnabled());
}

}  // namespace
}  // namespace vexa::testkit
