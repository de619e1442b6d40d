// Time, tick counts and process/thread identities, with a process-wide test
// clock that fixes local time and tick count while it is set.
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/test_hooks.h"
#include "sync_internal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace vexa::platform {

// Howard Hinnant's algorithm.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

#if VEXA_TEST_HOOKS
// Milliseconds since the epoch of a broken-down time read as if it were UTC
// (pure calendar arithmetic, no time zone).
std::int64_t CalendarMs(const SystemTime& t) {
  const unsigned month = t.month >= 1 && t.month <= 12 ? t.month : 1;
  const unsigned day = t.day >= 1 ? t.day : 1;
  const std::int64_t days = DaysFromCivil(t.year, month, day);
  return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + std::int64_t{t.second} * 1000 +
         t.milliseconds;
}
#endif

SystemTime CalendarFromMs(std::int64_t ms) {
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  SystemTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  // 1970-01-01 was a Thursday.
  t.dayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);
  t.hour = static_cast<std::uint16_t>(rest / 3600000);
  t.minute = static_cast<std::uint16_t>(rest / 60000 % 60);
  t.second = static_cast<std::uint16_t>(rest / 1000 % 60);
  t.milliseconds = static_cast<std::uint16_t>(rest % 1000);
  return t;
}

SystemTime FromTm(const struct tm& tm, unsigned milliseconds) {
  SystemTime t;
  t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  t.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  t.dayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  t.day = static_cast<std::uint16_t>(tm.tm_mday);
  t.hour = static_cast<std::uint16_t>(tm.tm_hour);
  t.minute = static_cast<std::uint16_t>(tm.tm_min);
  t.second = static_cast<std::uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.milliseconds = static_cast<std::uint16_t>(milliseconds);
  return t;
}

#if VEXA_TEST_HOOKS
struct TestClockState {
  Mutex mutex;
  std::atomic<bool> active{false};  // read without the lock on every clock call
  SystemTime localTime VEXA_GUARDED_BY(mutex);
  std::uint64_t ticks VEXA_GUARDED_BY(mutex) = 0;
  // Counts the settings and clearings, so a deadline made on one setting is
  // not judged by the ticks of another.
  std::uint64_t epoch VEXA_GUARDED_BY(mutex) = 0;
};

TestClockState& TestState() {
  static TestClockState state;
  return state;
}

bool ReadTestClock(SystemTime* local, std::uint64_t* ticks, std::uint64_t* epoch = nullptr) {
  TestClockState& s = TestState();
  if (!s.active.load(std::memory_order_acquire)) return false;
  MutexLock lock(s.mutex);
  if (!s.active.load(std::memory_order_relaxed)) return false;
  if (local) *local = s.localTime;
  if (ticks) *ticks = s.ticks;
  if (epoch) *epoch = s.epoch;
  return true;
}
#endif

void RealNow(std::int64_t& seconds, unsigned& milliseconds) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  milliseconds = static_cast<unsigned>(ts.tv_nsec / 1000000);
}

}  // namespace

SystemTime LocalTime() {
  SystemTime fixed;
  if (VEXA_HOOK(ReadTestClock(&fixed, nullptr))) return fixed;
  std::int64_t seconds;
  unsigned ms;
  RealNow(seconds, ms);
  // localtime_r takes a process-wide lock in the C library; every log line asks
  // for the local time, so each thread converts a given second only once.
  thread_local std::int64_t cachedSecond = INT64_MIN;
  thread_local SystemTime cachedTime;
  if (seconds != cachedSecond) {
    const time_t tt = static_cast<time_t>(seconds);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    cachedTime = FromTm(tm, 0);
    cachedSecond = seconds;
  }
  SystemTime now = cachedTime;
  now.milliseconds = static_cast<std::uint16_t>(ms);
  return now;
}

SystemTime UtcTime() {
  SystemTime fixed;
  if (VEXA_HOOK(ReadTestClock(&fixed, nullptr))) {
    const std::int64_t seconds = UnixFromLocalTime(fixed);
    SystemTime utc = CalendarFromMs(seconds * 1000);
    utc.milliseconds = fixed.milliseconds;
    return utc;
  }
  std::int64_t seconds;
  unsigned ms;
  RealNow(seconds, ms);
  return CalendarFromMs(seconds * 1000 + ms);
}

std::int64_t UnixTime() {
  SystemTime fixed;
  if (VEXA_HOOK(ReadTestClock(&fixed, nullptr))) return UnixFromLocalTime(fixed);
  std::int64_t seconds;
  unsigned ms;
  RealNow(seconds, ms);
  return seconds;
}

std::uint64_t TickCount64() {
  std::uint64_t ticks;
  if (VEXA_HOOK(ReadTestClock(nullptr, &ticks))) return ticks;
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

Dword TickCount() { return static_cast<Dword>(TickCount64()); }

SystemTime LocalTimeFromUnix(std::int64_t unixSeconds) {
  const time_t tt = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!::localtime_r(&tt, &tm)) return SystemTime{};
  return FromTm(tm, 0);
}

std::int64_t UnixFromLocalTime(const SystemTime& local) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(local.year) - 1900;
  tm.tm_mon = static_cast<int>(local.month) - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&tm));
}

#if VEXA_TEST_HOOKS
// Waiters look at the clock again after every change; they are woken after
// the change is made and its lock released.
void SetTestClock(const TestClock& clock) {
  TestClockState& s = TestState();
  {
    MutexLock lock(s.mutex);
    s.localTime = clock.localTime;
    s.ticks = clock.ticks;
    ++s.epoch;
    s.active.store(true, std::memory_order_release);
  }
  detail::NotifyTestClockWaiters();
}

void AdvanceTestClock(Dword milliseconds) {
  TestClockState& s = TestState();
  {
    MutexLock lock(s.mutex);
    if (!s.active.load(std::memory_order_relaxed)) return;
    s.ticks += milliseconds;
    // Calendar arithmetic: the fixed local time moves by exactly the same
    // amount, whatever daylight-saving rules the host's zone has.
    s.localTime = CalendarFromMs(CalendarMs(s.localTime) + milliseconds);
  }
  detail::NotifyTestClockWaiters();
}

void ClearTestClock() {
  TestClockState& s = TestState();
  {
    MutexLock lock(s.mutex);
    ++s.epoch;
    s.active.store(false, std::memory_order_release);
  }
  detail::NotifyTestClockWaiters();
}
#endif

Deadline Deadline::After(Dword milliseconds) {
  Deadline deadline;
  if (milliseconds == kInfinite) return deadline;
  deadline.real_ = RealClock::now() + std::chrono::milliseconds(milliseconds);
#if VEXA_TEST_HOOKS
  std::uint64_t ticks = 0;
  std::uint64_t epoch = 0;
  if (ReadTestClock(nullptr, &ticks, &epoch)) {
    deadline.testTicks_ = ticks + milliseconds;
    deadline.testEpoch_ = epoch;
  }
#endif
  return deadline;
}

bool Deadline::Passed() const {
  if (IsNever()) return false;
  if (RealClock::now() >= real_) return true;
#if VEXA_TEST_HOOKS
  std::uint64_t ticks = 0;
  std::uint64_t epoch = 0;
  if (testEpoch_ != 0 && ReadTestClock(nullptr, &ticks, &epoch) && epoch == testEpoch_ &&
      ticks >= testTicks_) {
    return true;
  }
#endif
  return false;
}

#if VEXA_TEST_HOOKS
bool Deadline::OnTestClock() const {
  std::uint64_t epoch = 0;
  return testEpoch_ != 0 && ReadTestClock(nullptr, nullptr, &epoch) && epoch == testEpoch_;
}
#endif

void SleepMs(Dword milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
// getpid is a system call and every log event asks for it; the value is kept
// and forgotten in a child right after fork.
std::atomic<Dword> g_cachedProcessId{0};
void ForgetProcessId() { g_cachedProcessId.store(0, std::memory_order_relaxed); }
}  // namespace

Dword CurrentProcessId() {
  Dword id = g_cachedProcessId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetProcessId);
  (void)registered;
  id = static_cast<Dword>(::getpid());
  g_cachedProcessId.store(id, std::memory_order_relaxed);
  return id;
}

Dword CurrentThreadId() {
  thread_local const Dword id = static_cast<Dword>(::syscall(SYS_gettid));
  return id;
}

}  // namespace vexa::platform
