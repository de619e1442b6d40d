// Time, tick counts and identities of the calling process and thread, with a
// hook that lets tests fix the clock.
#pragma once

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

Dword CurrentProcessId();
Dword CurrentThreadId();

}  // namespace vexa::platform
