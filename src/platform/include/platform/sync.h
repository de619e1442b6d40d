// Synchronisation with Windows semantics: recursive critical sections,
// manual- and auto-reset events, threads whose handle can be waited on, and
// waits on one or several objects with a time-out.
//
// Handles are shared pointers: a waiter keeps the object alive, so closing one
// owner's reference never breaks another thread's wait.
#pragma once

#include <atomic>
#include <cassert>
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
#include "platform/types.h"

namespace vexa::platform {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() {
    mutex_.lock();
    TakeOwnership();
  }
  [[nodiscard]] bool TryEnter() {
    if (!mutex_.try_lock()) return false;
    TakeOwnership();
    return true;
  }
  void Leave() {
    assert(IsHeldByCurrentThread());
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // For std::lock_guard / std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  [[nodiscard]] bool try_lock() { return TryEnter(); }

  // True when the calling thread holds the section.
  [[nodiscard]] bool IsHeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // For helpers that need the section held by their caller.
  void AssertHeld() const { assert(IsHeldByCurrentThread()); }

 private:
  void TakeOwnership() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }

  std::recursive_mutex mutex_;
  // The holding thread and its nesting depth; depth_ is touched only by the
  // holder.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// Holds a critical section for the life of the scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionLock() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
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
  std::mutex waitersMutex_;
  std::set<Waiter*> waiters_;  // guarded by waitersMutex_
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
