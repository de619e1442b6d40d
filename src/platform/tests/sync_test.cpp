// Locks, events, threads and the wait functions.
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace vp = vexa::platform;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits (bounded) until `predicate` holds.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  const auto start = Clock::now();
  while (!predicate()) {
    if (MsSince(start) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Event, WaitResultsAndTimeouts) {
  EXPECT_EQ(vp::WaitForSingle(nullptr, 0), vp::kWaitFailed);
  EXPECT_EQ(vp::WaitForAny({}, 0), vp::kWaitFailed);
  auto event = vp::Event::Create(true, false);
  EXPECT_EQ(vp::WaitForAny({event, nullptr}, 0), vp::kWaitFailed);
  EXPECT_EQ(vp::WaitForSingle(event, 0), vp::kWaitTimeout);

  const auto start = Clock::now();
  EXPECT_EQ(vp::WaitForSingle(event, 50), vp::kWaitTimeout);
  const long long spent = MsSince(start);
  EXPECT_GE(spent, 45);
  EXPECT_LT(spent, 5000);

  event->Set();
  EXPECT_TRUE(event->IsSet());
  EXPECT_EQ(vp::WaitForSingle(event, vp::kInfinite), vp::kWaitObject0);
  EXPECT_TRUE(event->IsSet());  // manual reset: stays set
  event->Reset();
  EXPECT_EQ(vp::WaitForSingle(event, 0), vp::kWaitTimeout);
}

TEST(Event, AutoResetIsConsumedBySuccessfulWait) {
  auto event = vp::Event::Create(false, true);
  EXPECT_EQ(vp::WaitForSingle(event, 0), vp::kWaitObject0);
  EXPECT_FALSE(event->IsSet());
  EXPECT_EQ(vp::WaitForSingle(event, 0), vp::kWaitTimeout);
}

// Starts `count` threads that each wait once (up to 5 s) and count successes.
std::vector<vp::ThreadHandle> StartWaiters(const vp::EventHandle& event, int count,
                                           std::atomic<int>& woken, std::atomic<int>& waiting) {
  std::vector<vp::ThreadHandle> threads;
  for (int i = 0; i < count; ++i) {
    threads.push_back(vp::Thread::Start([event, &woken, &waiting]() -> vp::Dword {
      ++waiting;
      if (vp::WaitForSingle(event, 5000) == vp::kWaitObject0) ++woken;
      return 0;
    }));
  }
  return threads;
}

TEST(Event, AutoResetWakesExactlyOneOfTwoWaiters) {
  auto event = vp::Event::Create(false, false);
  std::atomic<int> woken{0}, waiting{0};
  auto threads = StartWaiters(event, 2, woken, waiting);
  ASSERT_TRUE(Eventually([&] { return waiting == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event->Set();
  ASSERT_TRUE(Eventually([&] { return woken == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(event->IsSet());
  event->Set();  // releases the other
  for (auto& t : threads) EXPECT_EQ(vp::WaitForSingle(t, 10000), vp::kWaitObject0);
  EXPECT_EQ(woken, 2);
}

TEST(Event, ManualResetWakesAllWaiters) {
  auto event = vp::Event::Create(true, false);
  std::atomic<int> woken{0}, waiting{0};
  auto threads = StartWaiters(event, 4, woken, waiting);
  ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
  event->Set();
  for (auto& t : threads) EXPECT_EQ(vp::WaitForSingle(t, 10000), vp::kWaitObject0);
  EXPECT_EQ(woken, 4);
}

TEST(WaitForAny, LowestSignalledIndexWins) {
  auto a = vp::Event::Create(false, false);
  auto b = vp::Event::Create(false, true);
  auto c = vp::Event::Create(false, true);
  EXPECT_EQ(vp::WaitForAny({a, b, c}, 0), vp::kWaitObject0 + 1);
  // Only the winner was consumed.
  EXPECT_FALSE(b->IsSet());
  EXPECT_TRUE(c->IsSet());
  EXPECT_EQ(vp::WaitForAny({a, b, c}, 0), vp::kWaitObject0 + 2);
  EXPECT_EQ(vp::WaitForAny({a, b, c}, 10), vp::kWaitTimeout);
}

TEST(WaitForAny, WakesWhenAnotherThreadSets) {
  auto a = vp::Event::Create(true, false);
  auto b = vp::Event::Create(true, false);
  auto setter = vp::Thread::Start([b]() -> vp::Dword {
    vp::SleepMs(30);
    b->Set();
    return 0;
  });
  ASSERT_NE(setter, nullptr);
  EXPECT_EQ(vp::WaitForAny({a, b}, 10000), vp::kWaitObject0 + 1);
}

TEST(WaitForAny, NoLostWakeUpUnderStress) {
  // Ping-pong between two threads. A lost wake-up leaves a waiter asleep
  // until its 30 s time-out, so the loop (well under a second normally)
  // would blow the generous 20 s bound.
  auto ping = vp::Event::Create(false, false);
  auto pong = vp::Event::Create(false, false);
  constexpr int kRounds = 2000;
  constexpr vp::Dword kWaitMs = 30000;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  auto peer = vp::Thread::Start([&]() -> vp::Dword {
    for (int i = 0; i < kRounds; ++i) {
      if (vp::WaitForSingle(ping, kWaitMs) != vp::kWaitObject0) {
        ++failures;
        return 1;
      }
      pong->Set();
    }
    return 0;
  });
  ASSERT_NE(peer, nullptr);
  for (int i = 0; i < kRounds; ++i) {
    ping->Set();
    ASSERT_EQ(vp::WaitForAny({pong}, kWaitMs), vp::kWaitObject0) << "round " << i;
  }
  ASSERT_EQ(vp::WaitForSingle(peer, kWaitMs), vp::kWaitObject0);
  EXPECT_LT(MsSince(start), 20000);
  EXPECT_EQ(peer->ExitCode(), 0u);
  EXPECT_EQ(failures, 0);
}

// A wait on a deadline of the test clock ends when a test advances the clock
// past it, without waiting the real time, and not a tick earlier; an event
// still ends it at once, and a first wait an event ends leaves the deadline
// where it was. The time-out form makes its deadline when it begins.
// (Test build.)
TEST(WaitForAny, TheTestClockEndsATimedWait) {
  vp::TestClock clock;
  clock.ticks = 1000;
  clock.localTime.year = 2026;
  clock.localTime.month = 1;
  clock.localTime.day = 1;
  constexpr vp::Dword kTimeout = 600000;  // ten minutes
  struct Case {
    const char* name;
    bool deadlineForm;  // wait on a Deadline made before, else a time-out
    bool setEvent;      // the event is set instead of the clock moving on
    vp::Dword expected;
  } cases[] = {
      {"deadline", true, false, vp::kWaitTimeout},
      {"event first", true, true, vp::kWaitObject0},
      {"time-out", false, false, vp::kWaitTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::SetTestClock(clock);
    auto event = vp::Event::Create(false, false);
    std::atomic<vp::Dword> result{0xFFFFFFFFu};
    std::atomic<bool> armed{false};
    std::atomic<bool> ended{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      if (c.deadlineForm) {
        const vp::Deadline deadline = vp::Deadline::After(kTimeout);
        armed = true;
        auto other = vp::Event::Create(false, true);
        result = vp::WaitForAny({event, other}, deadline);
        if (result == vp::kWaitObject0 + 1) result = vp::WaitForSingle(event, deadline);
      } else {
        armed = true;
        result = vp::WaitForSingle(event, kTimeout);
      }
      ended = true;
    });
    while (!armed) vp::SleepMs(1);
    if (c.deadlineForm) {
      // All but the last tick, in steps, while the thread waits.
      for (vp::Dword left = kTimeout - 1; left > 0;) {
        const vp::Dword step = left < 70001 ? left : 70001;
        vp::AdvanceTestClock(step);
        left -= step;
      }
      vp::SleepMs(50);
      EXPECT_FALSE(ended) << "the wait ended before the clock passed its deadline";
      if (c.setEvent) {
        event->Set();
      } else {
        vp::AdvanceTestClock(1);
      }
    } else {
      // The wait makes its deadline when it begins: move on until it ends.
      while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        vp::AdvanceTestClock(kTimeout);
        vp::SleepMs(5);
      }
    }
    waiter.join();
    EXPECT_EQ(result.load(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    vp::ClearTestClock();
  }
}

// The one advance that passes a deadline wakes its waiter even when it lands
// while the waiter is between its look at the clock and its sleep: a lost
// wake-up would leave the wait for its real ten seconds.
TEST(WaitForAny, NoTestClockWakeUpIsLost) {
  vp::TestClock clock;
  clock.localTime.year = 2026;
  clock.localTime.month = 1;
  clock.localTime.day = 1;
  vp::SetTestClock(clock);
  auto never = vp::Event::Create(true, false);
  for (int i = 0; i < 300; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const vp::Deadline deadline = vp::Deadline::After(10000);
    std::atomic<bool> waiting{false};
    vp::Dword result = 0;
    std::thread waiter([&] {
      waiting = true;
      result = vp::WaitForSingle(never, deadline);
    });
    while (!waiting) std::this_thread::yield();
    if (i % 2 == 1) std::this_thread::yield();
    vp::AdvanceTestClock(10000);
    waiter.join();
    ASSERT_EQ(result, vp::kWaitTimeout);
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "at " << i;
  }
  vp::ClearTestClock();
}

TEST(Thread, ReportsIdExitCodeAndSignalsWhenDone) {
  auto gate = vp::Event::Create(true, false);
  std::atomic<vp::Dword> seenId{0};
  auto thread = vp::Thread::Start([&]() -> vp::Dword {
    seenId = vp::CurrentThreadId();
    vp::WaitForSingle(gate, 10000);
    return 42;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->Id(), 0u);  // known as soon as Start returns
  EXPECT_NE(thread->Id(), vp::CurrentThreadId());
  EXPECT_FALSE(thread->Finished());
  EXPECT_EQ(thread->ExitCode(), vp::Thread::kStillActive);
  EXPECT_EQ(vp::WaitForSingle(thread, 20), vp::kWaitTimeout);
  gate->Set();
  EXPECT_EQ(vp::WaitForSingle(thread, 10000), vp::kWaitObject0);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->ExitCode(), 42u);
  EXPECT_EQ(thread->Id(), seenId.load());
  // A finished thread stays signalled.
  EXPECT_EQ(vp::WaitForSingle(thread, 0), vp::kWaitObject0);
}

TEST(Thread, HandleStaysValidAfterOwnerDropsIt) {
  auto gate = vp::Event::Create(true, false);
  vp::ThreadHandle owner = vp::Thread::Start([gate]() -> vp::Dword {
    vp::WaitForSingle(gate, 10000);
    return 7;
  });
  ASSERT_NE(owner, nullptr);
  std::weak_ptr<vp::Thread> watch = owner;
  std::atomic<vp::Dword> result{0};
  std::atomic<bool> waiting{false};
  auto waiter = vp::Thread::Start([handle = vp::WaitableHandle(owner), &result, &waiting]() {
    waiting = true;
    result = vp::WaitForSingle(handle, 10000);
    return vp::Dword{0};
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  owner.reset();  // the owner closes its handle; ~Thread must not block
  gate->Set();
  ASSERT_EQ(vp::WaitForSingle(waiter, 10000), vp::kWaitObject0);
  EXPECT_EQ(result, vp::kWaitObject0);
  waiter.reset();
  // Once nothing holds it, the thread object goes away.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  vp::CriticalSection section;
  vp::CriticalSectionLock outer(section);
  {
    vp::CriticalSectionLock inner(section);  // same thread enters again
  }
  std::atomic<bool> entered{true};
  auto other = vp::Thread::Start([&]() -> vp::Dword {
    entered = section.TryEnter();
    if (entered) section.Leave();
    return 0;
  });
  ASSERT_EQ(vp::WaitForSingle(other, 10000), vp::kWaitObject0);
  EXPECT_FALSE(entered);
}

// The holder mark behind AssertHeld: set for the holding thread only, cleared
// by every way of letting go (Unlock, a guard's end, a guard's Unlock).
TEST(Mutex, KnowsItsHolderAndExcludesOtherThreads) {
  vp::Mutex mutex;
  const auto otherTakes = [&] {
    std::atomic<bool> took{false};
    auto other = vp::Thread::Start([&]() -> vp::Dword {
      took = mutex.TryLock();
      if (took) mutex.Unlock();
      return 0;
    });
    EXPECT_EQ(vp::WaitForSingle(other, 10000), vp::kWaitObject0);
    return took.load();
  };
  EXPECT_FALSE(mutex.IsHeldByCurrentThread());
  {
    vp::MutexLock lock(mutex);
    EXPECT_TRUE(mutex.IsHeldByCurrentThread());
    EXPECT_FALSE(otherTakes());
    lock.Unlock();
    EXPECT_FALSE(mutex.IsHeldByCurrentThread());
    EXPECT_TRUE(otherTakes());
    lock.Lock();
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_FALSE(otherTakes());
  }
  EXPECT_FALSE(mutex.IsHeldByCurrentThread());
  ASSERT_TRUE(mutex.TryLock());
  {
    vp::MutexLock adopted(mutex, std::adopt_lock);
    EXPECT_TRUE(mutex.IsHeldByCurrentThread());
  }
  EXPECT_TRUE(otherTakes());
  {
    vp::MutexLock deferred(mutex, std::defer_lock);
    EXPECT_FALSE(deferred.OwnsLock());
    EXPECT_TRUE(otherTakes());
  }
}

// A wait lets go of the lock while it sleeps (another thread takes it and
// sets the flag) and holds it again, marked as this thread's, when it returns.
TEST(ConditionVariable, WaitReleasesTheLockAndHoldsItAgainOnReturn) {
  struct Shared {
    vp::Mutex mutex;
    vp::ConditionVariable changed;
    bool flag VEXA_GUARDED_BY(mutex) = false;
  } shared;
  auto setter = vp::Thread::Start([&]() -> vp::Dword {
    vp::MutexLock lock(shared.mutex);
    shared.flag = true;
    shared.changed.NotifyAll();
    return 0;
  });
  vp::MutexLock lock(shared.mutex);
  shared.changed.Wait(lock, [&]() VEXA_REQUIRES(shared.mutex) { return shared.flag; });
  EXPECT_TRUE(shared.mutex.IsHeldByCurrentThread());
  shared.flag = false;
  // Nobody sets it again: the timed waits end with false, the lock held.
  EXPECT_FALSE(shared.changed.WaitFor(lock, std::chrono::milliseconds(20),
                                      [&]() VEXA_REQUIRES(shared.mutex) { return shared.flag; }));
  EXPECT_TRUE(shared.mutex.IsHeldByCurrentThread());
  EXPECT_FALSE(shared.changed.WaitUntil(lock, Clock::now() + std::chrono::milliseconds(5)));
  EXPECT_TRUE(shared.mutex.IsHeldByCurrentThread());
  lock.Unlock();
  EXPECT_EQ(vp::WaitForSingle(setter, 10000), vp::kWaitObject0);
}

TEST(TimedMutex, TryLockForGivesUpWhileAnotherThreadHoldsIt) {
  vp::TimedMutex mutex;
  auto release = vp::Event::Create(true, false);
  auto held = vp::Event::Create(true, false);
  auto holder = vp::Thread::Start([&]() -> vp::Dword {
    vp::TimedMutexLock lock(mutex);
    held->Set();
    (void)vp::WaitForSingle(release, 10000);
    return 0;
  });
  ASSERT_EQ(vp::WaitForSingle(held, 10000), vp::kWaitObject0);
  EXPECT_FALSE(mutex.TryLockFor(std::chrono::milliseconds(20)));
  release->Set();
  ASSERT_TRUE(mutex.TryLockFor(std::chrono::seconds(10)));
  vp::TimedMutexLock adopted(mutex, std::adopt_lock);
  EXPECT_TRUE(mutex.IsHeldByCurrentThread());
  EXPECT_EQ(vp::WaitForSingle(holder, 10000), vp::kWaitObject0);
}

// The nice value a thread runs at, read back through /proc.
int NiceOfThread(vp::Dword tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

TEST(ThreadPriority, EachWindowsValueMapsToItsNiceValueForThatThreadAlone) {
  const struct {
    int priority;
    int nice;
  } cases[] = {{-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20}};
  for (const auto& c : cases) {
    int nice = 99;
    ASSERT_TRUE(vp::NiceValueOfPriority(c.priority, nice)) << c.priority;
    EXPECT_EQ(nice, c.nice) << c.priority;
  }
  for (const int invalid : {-3, 3, 14, -16, 100}) {
    int nice = 99;
    EXPECT_FALSE(vp::NiceValueOfPriority(invalid, nice)) << invalid;
  }

  const int before = NiceOfThread(vp::CurrentThreadId());
  vp::SuspendedThread held([] { return vp::Dword{0}; });
  ASSERT_TRUE(held.handle());
  // Lowering always works; the calling thread keeps its own value.
  ASSERT_TRUE(vp::SetThreadPriority(held.handle(), vp::kThreadPriorityLowest));
  EXPECT_EQ(NiceOfThread(held.handle()->Id()), 10);
  EXPECT_EQ(NiceOfThread(vp::CurrentThreadId()), before);
  // A raise the system refuses leaves the thread where it is and is no failure.
  EXPECT_TRUE(vp::SetThreadPriority(held.handle(), vp::kThreadPriorityTimeCritical));
  const int after = NiceOfThread(held.handle()->Id());
  EXPECT_TRUE(after == -20 || after == 10) << after;
  EXPECT_FALSE(vp::SetThreadPriority(held.handle(), 7));
  EXPECT_EQ(vp::GetLastError(), vp::Dword{vp::kErrorInvalidParameter});
  EXPECT_FALSE(vp::SetThreadPriority(nullptr, 0));
  held.Resume();
  ASSERT_EQ(vp::WaitForSingle(held.handle(), 10000), vp::kWaitObject0);
  EXPECT_FALSE(vp::SetThreadPriority(held.handle(), 0));  // it has ended
}

TEST(SuspendedThread, RunsItsBodyOnlyAfterResumeAndNeverWhenDropped) {
  std::atomic<int> runs{0};
  {
    vp::SuspendedThread thread([&] {
      ++runs;
      return vp::Dword{7};
    });
    ASSERT_TRUE(thread.handle());
    EXPECT_NE(thread.handle()->Id(), 0u);
    EXPECT_EQ(vp::WaitForSingle(thread.handle(), 100), vp::kWaitTimeout);
    EXPECT_EQ(runs.load(), 0);
    thread.Resume();
    thread.Resume();  // a second resume does nothing
    ASSERT_EQ(vp::WaitForSingle(thread.handle(), 10000), vp::kWaitObject0);
    EXPECT_EQ(thread.handle()->ExitCode(), 7u);
    EXPECT_EQ(runs.load(), 1);
  }
  vp::ThreadHandle dropped;
  {
    vp::SuspendedThread thread([&] {
      ++runs;
      return vp::Dword{7};
    });
    dropped = thread.handle();
  }
  ASSERT_EQ(vp::WaitForSingle(dropped, 10000), vp::kWaitObject0);
  EXPECT_EQ(dropped->ExitCode(), 0u);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace

namespace vexa::platform {
namespace {

// The fault hook fails exactly the asked number of starts, suspended threads
// included, and the next start works again.
TEST(ThreadStartFault, FailsTheNextStartsOnly) {
  SetFailingThreadStartsForTesting(2);
  EXPECT_EQ(Thread::Start([] { return Dword{0}; }), nullptr);
  SuspendedThread suspended([] { return Dword{0}; });
  EXPECT_EQ(suspended.handle(), nullptr);
  ThreadHandle works = Thread::Start([] { return Dword{7}; });
  ASSERT_NE(works, nullptr);
  ASSERT_EQ(WaitForSingle(works, 20000), kWaitObject0);
  EXPECT_EQ(works->ExitCode(), 7u);
  SetFailingThreadStartsForTesting(1);
  SetFailingThreadStartsForTesting(0);
  EXPECT_NE(Thread::Start([] { return Dword{0}; }), nullptr);
}

}  // namespace
}  // namespace vexa::platform
