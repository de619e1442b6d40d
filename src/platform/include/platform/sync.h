// Synchronisation with Windows semantics: recursive critical sections,
// manual- and auto-reset events, threads whose handle can be waited on, and
// waits on one or several objects with a time-out.
//
// Handles are shared pointers: a waiter keeps the object alive, so closing one
// owner's reference never breaks another thread's wait.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_annotations.h"
#include "platform/types.h"

namespace vexa::platform {

namespace detail {
// The thread that holds a lock, for IsHeldByCurrentThread and AssertHeld:
// written by the holder only, read by any thread.
class LockHolder {
 public:
  void Set() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void Clear() { id_.store(std::thread::id(), std::memory_order_relaxed); }
  [[nodiscard]] bool IsCurrentThread() const {
    return id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> id_{};
};
}  // namespace detail

class VEXA_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() VEXA_ACQUIRE() {
    mutex_.lock();
    TakeOwnership();
  }
  [[nodiscard]] bool TryEnter() VEXA_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    TakeOwnership();
    return true;
  }
  void Leave() VEXA_RELEASE() {
    assert(IsHeldByCurrentThread());
    if (--depth_ == 0) holder_.Clear();
    mutex_.unlock();
  }
  // For std::unique_lock. Code that touches state the section guards uses
  // CriticalSectionLock, which the lock analysis follows.
  void lock() VEXA_ACQUIRE() { Enter(); }
  void unlock() VEXA_RELEASE() { Leave(); }
  [[nodiscard]] bool try_lock() VEXA_TRY_ACQUIRE(true) { return TryEnter(); }

  // True when the calling thread holds the section.
  [[nodiscard]] bool IsHeldByCurrentThread() const { return holder_.IsCurrentThread(); }
  // For helpers that need the section held by their caller.
  void AssertHeld() const VEXA_ASSERT_CAPABILITY(this) { assert(IsHeldByCurrentThread()); }

 private:
  void TakeOwnership() {
    holder_.Set();
    ++depth_;
  }

  std::recursive_mutex mutex_;
  // The holding thread and its nesting depth; depth_ is touched only by the
  // holder.
  detail::LockHolder holder_;
  int depth_ = 0;
};

// Holds a critical section for the life of the scope.
class VEXA_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) VEXA_ACQUIRE(section) : section_(section) {
    section_.Enter();
  }
  ~CriticalSectionLock() VEXA_RELEASE() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

class MutexLock;
class ConditionVariable;

namespace detail {
// What Mutex and TimedMutex share: a lock of the standard library `Native`
// with the holder mark behind AssertHeld.
template <class Native>
class VEXA_CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;
  void Lock() VEXA_ACQUIRE() {
    mutex_.lock();
    holder_.Set();
  }
  [[nodiscard]] bool TryLock() VEXA_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    holder_.Set();
    return true;
  }
  void Unlock() VEXA_RELEASE() {
    assert(IsHeldByCurrentThread());
    holder_.Clear();
    mutex_.unlock();
  }

  // True when the calling thread holds the lock.
  [[nodiscard]] bool IsHeldByCurrentThread() const { return holder_.IsCurrentThread(); }
  // For helpers that need the lock held by their caller.
  void AssertHeld() const VEXA_ASSERT_CAPABILITY(this) { assert(IsHeldByCurrentThread()); }

 protected:
  Native mutex_;
  LockHolder holder_;
};
}  // namespace detail

// A lock that is not recursive (std::mutex) and that the lock analysis knows.
// Take it with MutexLock; wait on it with ConditionVariable.
class VEXA_CAPABILITY("mutex") Mutex : public detail::BasicMutex<std::mutex> {
 private:
  friend class ConditionVariable;
};

// Holds a Mutex for the life of the scope. Unlock and Lock let a scope drop
// the lock for a while (to call out, or to sleep) and take it again.
class VEXA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VEXA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  // Takes over a lock the caller took (after a successful TryLock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) VEXA_REQUIRES(mutex) : mutex_(mutex) {
    assert(mutex_.IsHeldByCurrentThread());
  }
  // Does not take the lock yet: Lock takes it.
  MutexLock(Mutex& mutex, std::defer_lock_t) VEXA_EXCLUDES(mutex) : mutex_(mutex), held_(false) {}
  ~MutexLock() VEXA_RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VEXA_RELEASE() {
    assert(held_);
    held_ = false;
    mutex_.Unlock();
  }
  void Lock() VEXA_ACQUIRE() {
    assert(!held_);
    mutex_.Lock();
    held_ = true;
  }
  [[nodiscard]] bool OwnsLock() const { return held_; }

 private:
  friend class ConditionVariable;
  Mutex& mutex_;
  bool held_ = true;
};

// A lock that a thread can wait for a limited time (std::timed_mutex), known
// to the lock analysis. Take it with Lock or TryLockFor, then hand it to a
// TimedMutexLock (std::adopt_lock), or take it with TimedMutexLock at once.
class VEXA_CAPABILITY("mutex") TimedMutex : public detail::BasicMutex<std::timed_mutex> {
 public:
  // True when the lock was taken within `timeout`.
  template <class Rep, class Period>
  [[nodiscard]] bool TryLockFor(const std::chrono::duration<Rep, Period>& timeout)
      VEXA_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock_for(timeout)) return false;
    holder_.Set();
    return true;
  }
};

// Holds a TimedMutex for the life of the scope.
class VEXA_SCOPED_CAPABILITY TimedMutexLock {
 public:
  explicit TimedMutexLock(TimedMutex& mutex) VEXA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  // Takes over a lock the caller took.
  TimedMutexLock(TimedMutex& mutex, std::adopt_lock_t) VEXA_REQUIRES(mutex) : mutex_(mutex) {
    assert(mutex_.IsHeldByCurrentThread());
  }
  ~TimedMutexLock() VEXA_RELEASE() { mutex_.Unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& mutex_;
};

// A condition variable for Mutex: each wait takes a MutexLock that holds the
// lock, releases it while it sleeps and holds it again when it returns.
// Predicates read guarded state, so they say so:
//   cv.Wait(lock, [&]() VEXA_REQUIRES(mutex_) { return ready_; });
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Sleeps until notified (or woken spuriously).
  void Wait(MutexLock& lock) {
    Native native(lock);
    cv_.wait(native.lock);
  }
  // The predicate runs with the lock `lock` holds; the analysis cannot tie the
  // two through a template, so it is off for these loops (the predicate's own
  // VEXA_REQUIRES is checked where it is written).
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate pred) VEXA_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(lock);
  }
  // Sleeps until notified or `deadline`; false when the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    Native native(lock);
    return cv_.wait_until(native.lock, deadline) == std::cv_status::no_timeout;
  }
  // Sleeps until `pred` holds or `deadline` passes; returns pred().
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate pred) VEXA_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!WaitUntil(lock, deadline)) return pred();
    }
    return true;
  }
  // As WaitUntil, `timeout` from now.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

 private:
  // The held std::mutex as std::condition_variable wants it, for one wait;
  // the owner mark is cleared while the waiter sleeps.
  struct Native {
    explicit Native(MutexLock& held) : mutex(held.mutex_), lock(mutex.mutex_, std::adopt_lock) {
      assert(held.held_ && mutex.IsHeldByCurrentThread());
      mutex.holder_.Clear();
    }
    ~Native() {
      lock.release();
      mutex.holder_.Set();
    }
    Mutex& mutex;
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

class Waiter;

// Something a thread can wait for. Subclasses say whether they are signalled
// and what a successful wait consumes (an auto-reset event resets).
class Waitable : public std::enable_shared_from_this<Waitable> {
 public:
  virtual ~Waitable();
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // True when signalled; a successful acquire consumes the signal where the
  // object's kind says so. Called with no lock of the caller held.
  [[nodiscard]] virtual bool TryAcquire() = 0;
  // Called by the wait functions before a thread waits on the object. Objects
  // whose state other processes change start watching for those changes here.
  virtual void BeforeWait() {}
  // Objects whose state can change without a local notification ask waiters
  // to look again after this many milliseconds (asked after BeforeWait); 0
  // means local notification suffices.
  virtual Dword PollIntervalMs() const { return 0; }

  // Used by the wait functions.
  void AddWaiter(Waiter* waiter);
  void RemoveWaiter(Waiter* waiter);

 protected:
  Waitable() = default;
  // Wakes every thread currently waiting on this object.
  void NotifyWaiters();

 private:
  Mutex waitersMutex_;
  std::set<Waiter*> waiters_ VEXA_GUARDED_BY(waitersMutex_);
};

using WaitableHandle = std::shared_ptr<Waitable>;

class Event : public Waitable {
 public:
  static std::shared_ptr<Event> Create(bool manualReset, bool initiallySignalled);
  void Set();
  void Reset();
  // Signalled state without consuming it.
  [[nodiscard]] bool IsSet() const { return signalled_.load(); }
  [[nodiscard]] bool TryAcquire() override;

 protected:
  Event(bool manualReset, bool initiallySignalled);

 private:
  const bool manualReset_;
  std::atomic<bool> signalled_;
};

using EventHandle = std::shared_ptr<Event>;

// A thread whose handle is signalled when it ends.
class Thread : public Waitable {
 public:
  using Body = std::function<Dword()>;
  // Starts the thread at once. Returns null when no thread could be made.
  static std::shared_ptr<Thread> Start(Body body);
  ~Thread() override;
  Dword Id() const { return id_.load(); }
  [[nodiscard]] bool Finished() const { return finished_.load(); }
  // Exit code once finished; kStillActive (259) before.
  Dword ExitCode() const;
  [[nodiscard]] bool TryAcquire() override { return finished_.load(); }
  static constexpr Dword kStillActive = 259;

 private:
  Thread() = default;
  std::atomic<Dword> id_{0};
  std::atomic<bool> finished_{false};
  std::atomic<Dword> exitCode_{kStillActive};
  std::shared_ptr<void> native_;
};

using ThreadHandle = std::shared_ptr<Thread>;

#if VEXA_TEST_HOOKS
// Test hook: the next `count` calls of Thread::Start fail as when the system
// has no thread to give (0 clears).
void SetFailingThreadStartsForTesting(int count);
#endif

// Waits until `object` is signalled or `timeoutMs` passes (kInfinite: no limit).
// Returns kWaitObject0, kWaitTimeout or kWaitFailed (null object).
Dword WaitForSingle(const WaitableHandle& object, Dword timeoutMs);
// Waits until any object is signalled; the lowest signalled index wins.
// Returns kWaitObject0 + index, kWaitTimeout or kWaitFailed (empty list or a
// null object).
Dword WaitForAny(const std::vector<WaitableHandle>& objects, Dword timeoutMs);
// The same until a deadline made earlier, for a wait that goes on across
// several calls (a timer); the time-out forms wait until Deadline::After.
Dword WaitForAny(const std::vector<WaitableHandle>& objects, const Deadline& deadline);
Dword WaitForSingle(const WaitableHandle& object, const Deadline& deadline);

// Thread priorities with the Windows values. Each maps to a nice value of the
// thread alone: -15 -> 19, -2 -> 10, -1 -> 5, 0 -> 0, 1 -> -5, 2 -> -10,
// 15 -> -20.
enum ThreadPriority : int {
  kThreadPriorityIdle = -15,
  kThreadPriorityLowest = -2,
  kThreadPriorityBelowNormal = -1,
  kThreadPriorityNormal = 0,
  kThreadPriorityAboveNormal = 1,
  kThreadPriorityHighest = 2,
  kThreadPriorityTimeCritical = 15,
};

// SetThreadPriority: false (kErrorInvalidParameter) for a value outside the
// list above or a thread that has ended. A raise the system refuses (it needs
// a privilege here) counts as done, as the thread then keeps its priority.
[[nodiscard]] bool SetThreadPriority(const ThreadHandle& thread, int priority);
// The nice value `priority` maps to; false for a value outside the list.
[[nodiscard]] bool NiceValueOfPriority(int priority, int& nice);

// A thread created suspended (CREATE_SUSPENDED): it exists, has an id and can
// be given a priority, but runs its body only once Resume is called. A thread
// never resumed ends without running the body when this object goes.
class SuspendedThread {
 public:
  // Empty (handle() null) when no thread could be made.
  explicit SuspendedThread(Thread::Body body);
  ~SuspendedThread();
  SuspendedThread(const SuspendedThread&) = delete;
  SuspendedThread& operator=(const SuspendedThread&) = delete;

  const ThreadHandle& handle() const { return thread_; }
  // Lets the body run; later calls do nothing.
  void Resume();

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  ThreadHandle thread_;
};

// SetProcessWorkingSetSize(process, -1, -1): gives the memory the allocator
// holds free back to the system (malloc_trim). Always true here.
[[nodiscard]] bool TrimWorkingSet();

}  // namespace vexa::platform
