// The collection task's schedule: defaults, the settings of Config.xml and
// the start moment across midnight and the year's end.
#include <map>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/CollectionSchedule.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using Telemetry::CollectionSchedule;

// Settings of the collection-task section; a value that is not listed is
// absent, and reading `throwAt` throws.
class FakeReader : public TelemetryCommonUtils::IConfigReader {
 public:
  // The map holds the section's values by name; a read of the name given as `throwAt` throws
  // std::runtime_error before any lookup, so a test can fail the reader partway through.
  explicit FakeReader(std::map<std::wstring, std::wstring> values, std::wstring throwAt = L"")
      : values_(std::move(values)), throwAt_(std::move(throwAt)) {}
  // Loading always succeeds and every section is reported present, so a test's outcome rests on
  // getString alone.
  int load(const wchar_t*) override { return 0; }
  bool exists(const wchar_t*) override { return true; }
  // Absent names give -3; a value that does not fit gives -4 with `length` set to the characters
  // it needs, terminator included. For example, 300 nines need 301, more than 260, so the reader
  // gets -4 and the "too long" case expects the default kept.
  int getString(const wchar_t* keyPath, const wchar_t* name, wchar_t* buffer,
                std::uint32_t& length) override {
    // These checks pin that every read names the collection-task section and offers a
    // 260-character buffer.
    EXPECT_EQ(std::wstring(keyPath), L"/settings/collectiontask");
    EXPECT_EQ(length, 260u);
    if (name == throwAt_) throw std::runtime_error("unreadable");
    const auto found = values_.find(name);
    if (found == values_.end()) return -3;
    if (found->second.size() + 1 > length) {
      length = static_cast<std::uint32_t>(found->second.size() + 1);
      return -4;
    }
    std::wcscpy(buffer, found->second.c_str());
    length = static_cast<std::uint32_t>(found->second.size() + 1);
    return 0;
  }
  // No section has subkeys, so any code enumerating them finds none.
  int enumSubKey(const wchar_t*, int, wchar_t*, std::uint32_t&) override { return -3; }
  int subKeyCount(const wchar_t*) override { return 0; }
  void destroy() override {}

 private:
  std::map<std::wstring, std::wstring> values_;
  std::wstring throwAt_;
};

// The cases show the parse: leading blanks are skipped, one sign is taken, digits are read up to
// the first other character, text without digits gives 0, and values past the int32 range saturate
// at its limits.
TEST(CollectionScheduleTest, IntegersAreReadAsTheRuntimeReadsThem) {
  struct Case {
    const wchar_t* text;
    // The minimum is written as -2147483647 - 1 because 2147483648 does not fit int, so negating
    // that literal would give a wider type.
    std::int32_t value;
  } cases[] = {
      {L"20", 20},
      {L"  7", 7},
      {L"\t-3", -3},
      {L"+12", 12},
      {L"abc", 0},
      {L"", 0},
      {L"12abc", 12},
      {L"- 5", 0},
      {L"2147483647", 2147483647},
      {L"99999999999", 2147483647},
      {L"-2147483648", -2147483647 - 1},
      {L"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Telemetry::ParseConfigInteger(c.text), c.value) << c.text;
}

// Each case starts from a default schedule with only firstRunAfterInstall set, reads the settings,
// and compares every field plus the resulting start delay.
TEST(CollectionScheduleTest, SettingsOverrideTheDefaults) {
  struct Case {
    const char* name;
    std::map<std::wstring, std::wstring> values;
    bool firstRun;
    CollectionSchedule expected;
  };
  CollectionSchedule defaults;
  CollectionSchedule weekly = defaults;
  weekly.enabled = false;
  weekly.repeatDays = 7;
  // Text that is empty or not numeric parses to 0 and is stored, so initialDelayMins becomes 0
  // rather than keeping 20.
  CollectionSchedule numeric = defaults;
  numeric.scheduleType = 0;
  numeric.initialDelayMins = 0;
  CollectionSchedule repeating = defaults;
  repeating.repeatOption = 2;
  // "x" parses to 0, and that 0 is taken.
  repeating.repeatInterval = 0;
  CollectionSchedule installed = defaults;
  installed.firstRunAfterInstall = true;
  installed.initialDelayMinsAfterInstall = 60;
  CollectionSchedule notFirst = defaults;  // the after-install delay is not read

  const Case cases[] = {
      {"nothing set", {}, false, defaults},
      {"disabled, weekly", {{L"enabled", L"0"}, {L"repeatDays", L"7"}}, false, weekly},
      {"empty keeps the default",
       {{L"scheduleType", L""}, {L"initialDelayMins", L"abc"}},
       false,
       numeric},
      {"repeat settings only when present",
       {{L"repeatOption", L"2"}, {L"repeatInterval", L"x"}},
       false,
       repeating},
      {"first run after install", {{L"initialDelayMinsAfterInstall", L"60"}}, true, installed},
      {"later runs ignore the install delay",
       {{L"initialDelayMinsAfterInstall", L"60"}},
       false,
       notFirst},
      {"a value too long for the buffer",
       {{L"repeatDays", std::wstring(300, L'9')}},
       false,
       defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader(c.values);
    CollectionSchedule schedule;
    // Set before reading because the reader uses it to decide whether initialDelayMinsAfterInstall
    // is read at all.
    schedule.firstRunAfterInstall = c.firstRun;
    Telemetry::ReadCollectionSchedule(reader, schedule);
    EXPECT_EQ(schedule.enabled, c.expected.enabled);
    EXPECT_EQ(schedule.runIfMissed, c.expected.runIfMissed);
    EXPECT_EQ(schedule.scheduleType, c.expected.scheduleType);
    EXPECT_EQ(schedule.repeatable, c.expected.repeatable);
    EXPECT_EQ(schedule.randomizationEnabled, c.expected.randomizationEnabled);
    EXPECT_EQ(schedule.initialDelayMins, c.expected.initialDelayMins);
    EXPECT_EQ(schedule.randomizationMins, c.expected.randomizationMins);
    EXPECT_EQ(schedule.repeatDays, c.expected.repeatDays);
    EXPECT_EQ(schedule.repeatOption, c.expected.repeatOption);
    EXPECT_EQ(schedule.repeatInterval, c.expected.repeatInterval);
    EXPECT_EQ(schedule.initialDelayMinsAfterInstall, c.expected.initialDelayMinsAfterInstall);
    // The delay used is the after-install one on a first run, otherwise initialDelayMins; 60
    // versus the default in the two install cases.
    EXPECT_EQ(schedule.StartDelayMins(),
              c.firstRun ? c.expected.initialDelayMinsAfterInstall : c.expected.initialDelayMins);
  }
}

// A delay, window or repetition the scheduler would turn into no run (a start
// in the past or centuries ahead, a refused task, no run after the first)
// keeps the default; the bounds themselves are taken.
TEST(CollectionScheduleTest, OutOfRangeTimesKeepTheirDefaults) {
  // The cases give the defaults (initialDelayMins 20, initialDelayMinsAfterInstall 480,
  // randomizationMins 480, repeatDays 1) and the accepted bounds: delays 0 to 527040 minutes, that
  // is 366 × 1440, and repeatDays 1 to 366.
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    std::int32_t expected;
  } cases[] = {
      {L"initialDelayMins", L"-1", 20},
      {L"initialDelayMins", L"-2147483648", 20},
      {L"initialDelayMins", L"2147483648", 20},
      {L"initialDelayMins", L"9223372036854775808", 20},
      {L"initialDelayMins", L"527041", 20},
      {L"initialDelayMins", L"527040", 527040},
      {L"initialDelayMins", L"0", 0},
      {L"initialDelayMinsAfterInstall", L"-5", 480},
      {L"initialDelayMinsAfterInstall", L"2147483647", 480},
      {L"initialDelayMinsAfterInstall", L"527040", 527040},
      {L"randomizationMins", L"2147483647", 480},
      {L"randomizationMins", L"-30", 480},
      {L"randomizationMins", L"0", 0},
      {L"repeatDays", L"0", 1},
      {L"repeatDays", L"-5", 1},
      {L"repeatDays", L"99999999999", 1},
      {L"repeatDays", L"367", 1},
      {L"repeatDays", L"366", 366},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << vp::WideToUtf8(c.name) << "=" << vp::WideToUtf8(c.text));
    FakeReader reader(std::map<std::wstring, std::wstring>{{c.name, c.text}});
    CollectionSchedule schedule;
    // A first run, so that initialDelayMinsAfterInstall is read too.
    schedule.firstRunAfterInstall = true;
    Telemetry::ReadCollectionSchedule(reader, schedule);
    const std::wstring name = c.name;
    // Names other than the first three fall through to repeatDays, so a new key in the table needs
    // its own branch here.
    const std::int32_t read = name == L"initialDelayMins"               ? schedule.initialDelayMins
                              : name == L"initialDelayMinsAfterInstall" ? schedule.initialDelayMinsAfterInstall
                              : name == L"randomizationMins"            ? schedule.randomizationMins
                                                                        : schedule.repeatDays;
    EXPECT_EQ(read, c.expected);
  }
}

// The exception reaches the caller; enabled, read before initialDelayMins, already holds 0, while
// the listed repeatDays of 7 is never read.
TEST(CollectionScheduleTest, ValuesReadBeforeAnExceptionStay) {
  FakeReader reader({{L"enabled", L"0"}, {L"repeatDays", L"7"}}, L"initialDelayMins");
  CollectionSchedule schedule;
  EXPECT_THROW(Telemetry::ReadCollectionSchedule(reader, schedule), std::runtime_error);
  EXPECT_FALSE(schedule.enabled);
  EXPECT_EQ(schedule.repeatDays, 1);  // read after the failing key
}

// A fixture of its own so each case can set the local time the start moment is computed from.
class ScheduleStartTest : public MachineRootTest {};

// Fields are year, month, day of week, day, hour, minute; day of week is left 0 and is not
// compared. With 480 minutes, 8 hours, 28 February 23:00 becomes 1 March 07:00 in 2026 but 29
// February in the leap year 2028.
TEST_F(ScheduleStartTest, StartsCrossMidnightAndTheYearsEnd) {
  struct Case {
    vp::SystemTime now;
    std::int32_t delay;
    vp::SystemTime start;
  } cases[] = {
      {{2026, 3, 0, 14, 23, 50}, 20, {2026, 3, 0, 15, 0, 10}},
      {{2026, 12, 0, 31, 23, 50}, 20, {2027, 1, 0, 1, 0, 10}},
      {{2026, 2, 0, 28, 23, 0}, 480, {2026, 3, 0, 1, 7, 0}},
      {{2028, 2, 0, 28, 23, 0}, 480, {2028, 2, 0, 29, 7, 0}},
      {{2026, 6, 0, 1, 8, 0}, 0, {2026, 6, 0, 1, 8, 0}},
  };
  for (const Case& c : cases) {
    SetLocalTime(c.now);
    // A delay of 0 gives the current moment itself, as the last case shows.
    const vp::SystemTime start = Telemetry::ScheduleStartTime(c.delay);
    EXPECT_EQ(start.year, c.start.year);
    EXPECT_EQ(start.month, c.start.month);
    EXPECT_EQ(start.day, c.start.day);
    EXPECT_EQ(start.hour, c.start.hour);
    EXPECT_EQ(start.minute, c.start.minute);
  }
}

}  // namespace
}  // namespace vexa::testkit
