// The telemetry record channel.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "LogUtils/TelemetryData.h"
#include "journal_fixture.h"
#include "platform/clock.h"

namespace LogUtils::Telemetry {
// When set, this hook runs while a record line is built; FailedRecordStillEmptiesTheBuilder sets
// it to throw.
extern void (*g_recordLineHookForTesting)();
}  // namespace LogUtils::Telemetry

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using LogUtils::Telemetry::ITelemetryData;

class TelemetryDataTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    data_ = getITelemetryData();
    // The builder is released in TearDown only when one was obtained.
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    if (data_) data_->release();
    JournalTest::TearDown();
  }
  static std::string LastLine(const std::string& text) {
    const auto lines = SplitLines(text);
    // An empty log gives "".
    return lines.empty() ? std::string() : lines.back();
  }
  std::string Record(const std::string& tree, const std::string& owner = "p1") const {
    // The expectation reads UnixTime after logging, so it matches only when both reads fall in the
    // same second.
    return "(TelemetryPPData." + owner + ") {\"Owner\":\"" + owner +
           "\", \"Timestamp\": " + std::to_string(vp::UnixTime()) + ", " + tree + "}";
  }
  static bool EndsWith(const std::string& text, const std::string& end) {
    // Log lines carry a prefix before the record, so only their ends are compared.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  ITelemetryData* data_ = nullptr;
};

TEST_F(TelemetryDataTest, RecordLineReachesBothBuiltInFiles) {
  data_->set(L"app/version", L"1.0");
  data_->set(L"app/name", L"x");
  data_->set(L"count", L"3");
  log_telemetry_data(L"p1", data_);
  const std::string expected =
      Record("\"teledata\":{\"app\":{\"version\":\"1.0\",\"name\":\"x\"},\"count\":\"3\"}");
  EXPECT_TRUE(EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")), expected))
      << ReadLog(L"telemetryppdata.txt");
  EXPECT_TRUE(EndsWith(LastLine(ReadLog(L"telemetry.txt")), expected));
}

TEST_F(TelemetryDataTest, TreeTextCases) {
  struct Case {
    std::vector<std::pair<const wchar_t*, const wchar_t*>> values;
    std::string tree;
  };
  // Each log_telemetry_data empties the builder, so every case starts empty. A duplicate path
  // keeps its first value. Quotes and percent signs pass through unescaped. A trailing slash is
  // dropped, a doubled slash makes an empty key, and a null path or value is skipped.
  const Case cases[] = {
      {{}, "\"teledata\":"},
      {{{L"a", L"1"}, {L"a", L"2"}}, "\"teledata\":{\"a\":\"1\"}"},
      {{{L"a/b", L"1"}, {L"a/b", L"2"}, {L"a/c", L"3"}},
       "\"teledata\":{\"a\":{\"b\":\"1\",\"c\":\"3\"}}"},
      {{{L"q", L"say \"hi\""}}, "\"teledata\":{\"q\":\"say \"hi\"\"}"},
      {{{L"f", L"%s%n%x"}}, "\"teledata\":{\"f\":\"%s%n%x\"}"},
      {{{L"t/", L"1"}}, "\"teledata\":{\"t\":\"1\"}"},
      {{{L"a//b", L"1"}}, "\"teledata\":{\"a\":{\"\":{\"b\":\"1\"}}}"},
      // A leaf that gets children is written as an object.
      {{{L"a", L"1"}, {L"a/b", L"2"}}, "\"teledata\":{\"a\":{\"b\":\"2\"}}"},
      {{{nullptr, L"1"}, {L"a", nullptr}}, "\"teledata\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    for (const auto& [path, value] : c.values) data_->set(path, value);
    log_telemetry_data(L"p1", data_);
    EXPECT_TRUE(EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")), Record(c.tree)))
        << LastLine(ReadLog(L"telemetryppdata.txt"));
  }
}

TEST_F(TelemetryDataTest, NullArgumentsAreHandled) {
  log_telemetry_data(L"p1", nullptr);
  log_telemetry_dataW(L"t", nullptr);
  log_telemetry_dataA(L"t", nullptr);
  // A null builder or text writes nothing at all.
  EXPECT_EQ(ReadLog(L"telemetryppdata.txt"), "");
  data_->set(L"k", L"v");
  log_telemetry_data(nullptr, data_);
  // A null owner becomes an empty owner, both in the prefix and in the Owner field.
  EXPECT_TRUE(EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")),
                       "(TelemetryPPData.) {\"Owner\":\"\", \"Timestamp\": " +
                           std::to_string(vp::UnixTime()) + ", \"teledata\":{\"k\":\"v\"}}"));
}

TEST_F(TelemetryDataTest, ReadyMadeTextsAreLoggedAsTheyAre) {
  log_telemetry_dataW(L"wide", L"100% %s%n");
  EXPECT_TRUE(
      EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")), "(TelemetryPPData.wide) 100% %s%n"));
  log_telemetry_dataA(L"narrow", "50% %x\xC3\xBC");
  EXPECT_TRUE(EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")),
                       "(TelemetryPPData.narrow) 50% %x\xC3\xBC"));
}

TEST_F(TelemetryDataTest, FailedRecordStillEmptiesTheBuilder) {
  data_->set(L"old", L"1");
  LogUtils::Telemetry::g_recordLineHookForTesting = [] { throw std::bad_alloc(); };
  log_telemetry_data(L"p1", data_);  // the line is dropped, nothing escapes
  LogUtils::Telemetry::g_recordLineHookForTesting = nullptr;
  // The exception does not leave the call and no line is written.
  EXPECT_EQ(ReadLog(L"telemetryppdata.txt"), "");
  data_->set(L"new", L"2");
  log_telemetry_data(L"p1", data_);
  EXPECT_TRUE(
      EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")), Record("\"teledata\":{\"new\":\"2\"}")))
      << ReadLog(L"telemetryppdata.txt");
}

TEST_F(TelemetryDataTest, DeepPathsNeitherRecurseNorOverflow) {
  std::wstring path;
  for (int i = 0; i < 300000; ++i) path += L"a/";
  path += L"leaf";
  data_->set(path.c_str(), L"v");
  log_telemetry_data(L"p1", data_);
  // The line is cut like every message, and the builder starts afresh.
  const std::string line = LastLine(ReadLog(L"telemetryppdata.txt"));
  // Only the start of the nesting is checked, since the line is cut well before the leaf.
  EXPECT_NE(line.find("\"teledata\":{\"a\":{\"a\":{"), std::string::npos);
  data_->set(L"k", L"v");
  log_telemetry_data(L"p1", data_);
  EXPECT_TRUE(
      EndsWith(LastLine(ReadLog(L"telemetryppdata.txt")), Record("\"teledata\":{\"k\":\"v\"}")));
}

}  // namespace
}  // namespace vexa::testkit
