// The clock and its test hook.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vp = vexa::platform;

namespace {

// Sets each field from an int, narrowed to 16 bits; dayOfWeek is not set here, so a test that
// checks it sets it itself, as the first case does.
vp::SystemTime MakeTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  vp::SystemTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(hour);
  t.minute = static_cast<std::uint16_t>(minute);
  t.second = static_cast<std::uint16_t>(second);
  t.milliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

class ClockTest : public ::testing::Test {
 protected:
  // Clearing after every test, even one that stopped at a failed assertion, keeps a frozen or
  // advanced test clock from reaching later tests in the same process.
  void TearDown() override { vp::ClearTestClock(); }
};

TEST_F(ClockTest, TestClockFixesTimeAndTicks) {
  vp::TestClock clock;
  clock.localTime = MakeTime(2026, 12, 9, 14, 5, 9, 0);
  clock.localTime.dayOfWeek = 3;
  clock.ticks = 1000;
  vp::SetTestClock(clock);

  const vp::SystemTime now = vp::LocalTime();
  EXPECT_EQ(now.year, 2026);
  EXPECT_EQ(now.month, 12);
  EXPECT_EQ(now.day, 9);
  EXPECT_EQ(now.hour, 14);
  EXPECT_EQ(now.minute, 5);
  EXPECT_EQ(now.second, 9);
  EXPECT_EQ(vp::TickCount(), 1000u);
  EXPECT_EQ(vp::TickCount64(), 1000u);
  // UnixTime follows the test clock too: it equals the Unix time of the local time that was set.
  EXPECT_EQ(vp::UnixTime(), vp::UnixFromLocalTime(clock.localTime));
  vp::SleepMs(5);
  EXPECT_EQ(vp::TickCount(), 1000u);  // frozen

  // Advancing carries across seconds, minutes, hours and the year end.
  vp::AdvanceTestClock(1500);
  // 1000 + 1500 ticks gives 2500; 14:05:09.000 plus 1.5 s gives 14:05:10.500, so the second is 10
  // and the milliseconds are 500.
  EXPECT_EQ(vp::TickCount(), 2500u);
  EXPECT_EQ(vp::LocalTime().second, 10);
  EXPECT_EQ(vp::LocalTime().milliseconds, 500);

  clock.localTime = MakeTime(2026, 12, 31, 23, 59, 59, 900);
  // The ticks start 16 below 2^32, so the 200 ms advance carries the tick count across the 32-bit
  // wrap as well as across the year end.
  clock.ticks = 0xFFFFFFF0u;
  vp::SetTestClock(clock);
  // 23:59:59.900 plus 200 ms is 00:00:00.100 of the next day, which carries the day, month and
  // year.
  vp::AdvanceTestClock(200);
  const vp::SystemTime next = vp::LocalTime();
  EXPECT_EQ(next.year, 2027);
  EXPECT_EQ(next.month, 1);
  EXPECT_EQ(next.day, 1);
  EXPECT_EQ(next.hour, 0);
  EXPECT_EQ(next.minute, 0);
  EXPECT_EQ(next.second, 0);
  EXPECT_EQ(next.milliseconds, 100);
  EXPECT_EQ(next.dayOfWeek, 5);  // 1 January 2027 is a Friday
  // TickCount wraps at 2^32; TickCount64 does not.
  EXPECT_EQ(vp::TickCount(), 0xB8u);
  // 0xFFFFFFF0 + 200 (0xC8) = 0x1000000B8; TickCount keeps only the low 32 bits, 0xB8, while
  // TickCount64 keeps the carry.
  EXPECT_EQ(vp::TickCount64(), 0x1000000B8ull);

  // Leap day.
  clock.localTime = MakeTime(2028, 2, 28, 23, 0, 0, 0);
  // The ticks still start at 0xFFFFFFF0 from the case above; only the date matters here. 2028 is
  // divisible by 4 and not by 100, so one hour after 23:00 on 28 February is 29 February, not 1
  // March.
  vp::SetTestClock(clock);
  vp::AdvanceTestClock(3600u * 1000u);
  EXPECT_EQ(vp::LocalTime().month, 2);
  EXPECT_EQ(vp::LocalTime().day, 29);

  vp::ClearTestClock();
  // Once the clock is cleared, the real clock is read again, so only a lower bound on the year can
  // be checked.
  EXPECT_GE(vp::LocalTime().year, 2024);
}

TEST_F(ClockTest, RealClockMovesAndAgreesWithUnixTime) {
  const vp::Dword before = vp::TickCount();
  vp::SleepMs(20);
  const vp::Dword after = vp::TickCount();
  // The unsigned difference is cast back to Dword, so it stays correct even if the counter wraps
  // between the two reads; the bounds leave slack on both sides of the 20 ms sleep.
  EXPECT_GE(static_cast<vp::Dword>(after - before), 15u);
  EXPECT_LT(static_cast<vp::Dword>(after - before), 10000u);

  const std::int64_t unixNow = vp::UnixTime();
  const vp::SystemTime local = vp::LocalTimeFromUnix(unixNow);
  // A round trip through local time may differ from the start by at most one second.
  EXPECT_LE(std::llabs(vp::UnixFromLocalTime(local) - unixNow), 1);
  const vp::SystemTime utc = vp::UtcTime();
  EXPECT_GE(utc.year, 2024);
  EXPECT_GE(utc.month, 1);
  EXPECT_LE(utc.month, 12);
}

TEST_F(ClockTest, LocalTimeFromUnixRoundTrips) {
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1796824509},
                         std::int64_t{4102444799}}) {
    // Each value must map back exactly after passing through local time.
    EXPECT_EQ(vp::UnixFromLocalTime(vp::LocalTimeFromUnix(t)), t) << t;
  }
}

// Four threads each advance the clock by 1 ms a thousand times while reading local time; a lost
// update would leave fewer than 4000 ticks.
TEST_F(ClockTest, TestClockIsSafeAcrossThreads) {
  vp::TestClock clock;
  clock.localTime = MakeTime(2026, 1, 1, 0, 0, 0, 0);
  clock.ticks = 0;
  vp::SetTestClock(clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 1000; ++j) {
        vp::AdvanceTestClock(1);
        (void)vp::LocalTime();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(vp::TickCount(), 4000u);
  // 4000 ms past 00:00:00.000 is second 4.
  EXPECT_EQ(vp::LocalTime().second, 4);
}

// A deadline passes on the monotonic clock, or once the test clock it was
// made on has been advanced by its time-out; a new setting or a clearing of
// the test clock leaves only the monotonic clock to end it. (Test build.)
TEST_F(ClockTest, DeadlinesPassOnTheTestClockTheyWereMadeOn) {
  vp::TestClock clock;
  clock.localTime = MakeTime(2026, 1, 1, 0, 0, 0, 0);
  clock.ticks = 1000;
  // What happens to the test clock between making a deadline and advancing the clock.
  enum class Then { Nothing, SetAgain, Clear };
  struct Case {
    const char* name;
    bool clockSet;      // the test clock is set when the deadline is made
    vp::Dword timeout;  // of the deadline
    Then then;          // done to the test clock after the deadline is made
    vp::Dword advance;  // then the test clock moves on this much
    bool passed;
  } cases[] = {
      {"one tick short", true, 60000, Then::Nothing, 59999, false},
      {"exactly the time-out", true, 60000, Then::Nothing, 60000, true},
      {"well past", true, 60000, Then::Nothing, 3600000, true},
      {"no time-out", true, 0, Then::Nothing, 0, true},
      {"never", true, vp::kInfinite, Then::Nothing, 0xFFFFFFF0u, false},
      {"made before the clock was set", false, 60000, Then::SetAgain, 120000, false},
      {"the clock set again", true, 60000, Then::SetAgain, 120000, false},
      {"the clock cleared", true, 60000, Then::Clear, 120000, false},
  };
  // Every row starts from the same saved clock at 1000 ticks. A row that does not set the clock
  // clears it instead, so its deadline is made on the monotonic clock alone. The 60 s rows run in
  // far less real time, so none of them can pass on the monotonic clock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clockSet) {
      vp::SetTestClock(clock);
    } else {
      vp::ClearTestClock();
    }
    const vp::Deadline deadline = vp::Deadline::After(c.timeout);
    // A deadline is tied to the test clock only when that clock is set and the time-out is finite;
    // kInfinite never passes, even after almost 2^32 ms.
    EXPECT_EQ(deadline.OnTestClock(), c.clockSet && c.timeout != vp::kInfinite);
    // Setting the clock again or clearing it detaches the deadline, so the 120 s advance in those
    // rows does not end it.
    if (c.then == Then::SetAgain) vp::SetTestClock(clock);
    if (c.then == Then::Clear) vp::ClearTestClock();
    vp::AdvanceTestClock(c.advance);
    EXPECT_EQ(deadline.Passed(), c.passed);
    EXPECT_EQ(deadline.IsNever(), c.timeout == vp::kInfinite);
  }
  vp::ClearTestClock();
}

// Without the test clock, or with it frozen, a deadline passes in real time.
TEST_F(ClockTest, DeadlinesPassInRealTimeWhateverTheTestClockDoes) {
  for (bool clockSet : {false, true}) {
    SCOPED_TRACE(clockSet ? "test clock set and frozen" : "no test clock");
    if (clockSet) {
      vp::TestClock clock;
      clock.localTime = MakeTime(2026, 1, 1, 0, 0, 0, 0);
      vp::SetTestClock(clock);
    }
    // The start is taken before the deadline is made, so the deadline's real time must be at least
    // 30 ms after it.
    const auto start = vp::Deadline::RealClock::now();
    const vp::Deadline deadline = vp::Deadline::After(30);
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(deadline.RealTime() - start >= std::chrono::milliseconds(30), true);
    while (!deadline.Passed()) vp::SleepMs(1);
    EXPECT_GE(vp::Deadline::RealClock::now() - start, std::chrono::milliseconds(30));
    vp::ClearTestClock();
  }
  // Never has the largest real time point, so it cannot pass on either clock.
  EXPECT_FALSE(vp::Deadline::Never().Passed());
  EXPECT_EQ(vp::Deadline::Never().RealTime(), vp::Deadline::RealClock::time_point::max());
}

TEST(Identity, ProcessAndThreadIds) {
  EXPECT_NE(vp::CurrentProcessId(), 0u);
  const vp::Dword mine = vp::CurrentThreadId();
  EXPECT_EQ(vp::CurrentThreadId(), mine);
  // The value is written on another thread, so it is atomic, and it is read only after join.
  std::atomic<vp::Dword> other{0};
  std::thread([&] { other = vp::CurrentThreadId(); }).join();
  EXPECT_NE(other.load(), 0u);
  // An id is nonzero, stays the same within a thread and differs between threads.
  EXPECT_NE(other.load(), mine);
}

}  // namespace
