// Time, tick counts, the deadlines of timed waits and identities of the
// calling process and thread, with a hook that lets tests fix the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/types.h"

namespace vexa::platform {

// Current local time (GetLocalTime).
SystemTime LocalTime();
// Current time in UTC (GetSystemTime).
SystemTime UtcTime();
// Seconds since the Unix epoch.
std::int64_t UnixTime();
// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
Dword TickCount();
// Milliseconds since an arbitrary start, not wrapping (GetTickCount64).
std::uint64_t TickCount64();

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

// Broken-down local time of a Unix time, and back.
SystemTime LocalTimeFromUnix(std::int64_t unixSeconds);
std::int64_t UnixFromLocalTime(const SystemTime& local);

#if VEXA_TEST_HOOKS
// Test hook: while set, LocalTime, UtcTime and UnixTime report this fixed local
// time, and TickCount reports `ticks`. Clear with ClearTestClock.
struct TestClock {
  SystemTime localTime;
  Dword ticks = 0;
};
void SetTestClock(const TestClock& clock);
void AdvanceTestClock(Dword milliseconds);
void ClearTestClock();
#endif

void SleepMs(Dword milliseconds);

// The moment a timed wait gives up, fixed when the wait begins. It passes
// `milliseconds` later on the monotonic clock; in a test build, while the
// test clock is set, it also passes once the test clock has been advanced by
// `milliseconds`, whichever comes first, so a test moves a timer on instead
// of sleeping through it. The wait functions take one (sync.h).
class Deadline {
 public:
  using RealClock = std::chrono::steady_clock;

  // kInfinite gives a deadline that never passes.
  static Deadline After(Dword milliseconds);
  static Deadline Never() { return Deadline(); }

  [[nodiscard]] bool IsNever() const { return real_ == RealClock::time_point::max(); }
  [[nodiscard]] bool Passed() const;
  // When it passes on the monotonic clock (time_point::max() for never).
  [[nodiscard]] RealClock::time_point RealTime() const { return real_; }

#if VEXA_TEST_HOOKS
  // True while the test clock can still end the wait: it was set when the
  // deadline was made, and neither set again nor cleared since.
  [[nodiscard]] bool OnTestClock() const;
#endif

 private:
  Deadline() = default;
  RealClock::time_point real_ = RealClock::time_point::max();
#if VEXA_TEST_HOOKS
  std::uint64_t testTicks_ = 0;  // the test clock's tick count at which it passes
  std::uint64_t testEpoch_ = 0;  // the test clock's setting it belongs to; 0: none
#endif
};

Dword CurrentProcessId();
Dword CurrentThreadId();

}  // namespace vexa::platform
