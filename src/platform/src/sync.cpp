// Events, threads and the wait functions. Every waiting thread registers a
// Waiter with the objects it waits for; an object that becomes signalled bumps
// each waiter's generation and wakes it, so a signal that arrives between a
// waiter's check and its sleep is never lost.
#include "platform/sync.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "sync_internal.h"

namespace vexa::platform {

class Waiter {
 public:
  Mutex mutex;
  ConditionVariable wake;
  std::uint64_t generation VEXA_GUARDED_BY(mutex) = 0;  // bumped by every notification
};

Waitable::~Waitable() = default;

void Waitable::AddWaiter(Waiter* waiter) {
  MutexLock lock(waitersMutex_);
  waiters_.insert(waiter);
}

void Waitable::RemoveWaiter(Waiter* waiter) {
  MutexLock lock(waitersMutex_);
  waiters_.erase(waiter);
}

void Waitable::NotifyWaiters() {
  MutexLock lock(waitersMutex_);
  for (Waiter* waiter : waiters_) {
    {
      MutexLock waiterLock(waiter->mutex);
      ++waiter->generation;
    }
    waiter->wake.NotifyAll();
  }
}

std::shared_ptr<Event> Event::Create(bool manualReset, bool initiallySignalled) {
  return std::shared_ptr<Event>(new Event(manualReset, initiallySignalled));
}

Event::Event(bool manualReset, bool initiallySignalled)
    : manualReset_(manualReset), signalled_(initiallySignalled) {}

void Event::Set() {
  signalled_.store(true);
  NotifyWaiters();
}

void Event::Reset() { signalled_.store(false); }

bool Event::TryAcquire() {
  if (manualReset_) return signalled_.load();
  // An auto-reset event lets exactly one waiter through per Set. Looking
  // first keeps threads that poll an unset event from writing its cache line.
  if (!signalled_.load(std::memory_order_relaxed)) return false;
  bool expected = true;
  return signalled_.compare_exchange_strong(expected, false);
}

namespace {
#if VEXA_TEST_HOOKS
std::atomic<int> g_failingThreadStarts{0};
#endif

// Takes one of the failures a test asked for.
bool TakeThreadStartFailure() {
#if !VEXA_TEST_HOOKS
  return false;
#else
  int left = g_failingThreadStarts.load();
  while (left > 0) {
    if (g_failingThreadStarts.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
#endif
}
}  // namespace

#if VEXA_TEST_HOOKS
void SetFailingThreadStartsForTesting(int count) {
  g_failingThreadStarts.store(count > 0 ? count : 0);
}
#endif

std::shared_ptr<Thread> Thread::Start(Body body) {
  if (TakeThreadStartFailure()) return nullptr;
  std::shared_ptr<Thread> thread(new Thread());
  // The new thread records its id before Start returns, so Id() is valid at once.
  struct Handshake {
    Mutex mutex;
    ConditionVariable ready;
    bool started = false;
  };
  auto handshake = std::make_shared<Handshake>();
  try {
    std::thread native([self = thread, body = std::move(body), handshake]() mutable {
      self->id_.store(CurrentThreadId());
      {
        MutexLock lock(handshake->mutex);
        handshake->started = true;
      }
      handshake->ready.NotifyAll();
      handshake.reset();
      const Dword code = body ? body() : 0;
      body = nullptr;  // the body's captures go before waiters are released
      self->exitCode_.store(code);
      self->finished_.store(true);
      self->NotifyWaiters();
    });
    native.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  MutexLock lock(handshake->mutex);
  handshake->ready.Wait(lock, [&] { return handshake->started; });
  return thread;
}

// Never waits for the thread: the running thread holds its own reference.
Thread::~Thread() = default;

Dword Thread::ExitCode() const { return finished_.load() ? exitCode_.load() : kStillActive; }

namespace {

// Registers a waiter with every object for the life of a wait.
class Registration {
 public:
  Registration(const std::vector<WaitableHandle>& objects, Waiter* waiter)
      : objects_(objects), waiter_(waiter) {
    for (const auto& object : objects_) object->AddWaiter(waiter_);
  }
  ~Registration() {
    for (const auto& object : objects_) object->RemoveWaiter(waiter_);
  }

 private:
  const std::vector<WaitableHandle>& objects_;
  Waiter* waiter_;
};

#if VEXA_TEST_HOOKS
// The test clock as something to wait for: never signalled, it wakes the
// waits whose deadline it can end whenever it changes.
class TestClockSignal : public Waitable {
 public:
  [[nodiscard]] bool TryAcquire() override { return false; }
  void Notify() { NotifyWaiters(); }
};

// Never destroyed: a thread may still wait while the process exits.
TestClockSignal& ClockSignal() {
  static TestClockSignal* const signal = new TestClockSignal();
  return *signal;
}

// Registers a waiter with the test clock for the life of a wait.
class ClockRegistration {
 public:
  ClockRegistration(const Deadline& deadline, Waiter* waiter)
      : waiter_(deadline.OnTestClock() ? waiter : nullptr) {
    if (waiter_ != nullptr) ClockSignal().AddWaiter(waiter_);
  }
  ~ClockRegistration() {
    if (waiter_ != nullptr) ClockSignal().RemoveWaiter(waiter_);
  }
  ClockRegistration(const ClockRegistration&) = delete;
  ClockRegistration& operator=(const ClockRegistration&) = delete;

 private:
  Waiter* waiter_;
};
#endif

}  // namespace

#if VEXA_TEST_HOOKS
void detail::NotifyTestClockWaiters() { ClockSignal().Notify(); }
#endif

Dword WaitForAny(const std::vector<WaitableHandle>& objects, Dword timeoutMs) {
  return WaitForAny(objects, Deadline::After(timeoutMs));
}

Dword WaitForAny(const std::vector<WaitableHandle>& objects, const Deadline& deadline) {
  if (objects.empty()) return kWaitFailed;
  Dword pollMs = 0;
  for (const auto& object : objects) {
    if (!object) return kWaitFailed;
    object->BeforeWait();
    const Dword interval = object->PollIntervalMs();
    if (interval != 0 && (pollMs == 0 || interval < pollMs)) pollMs = interval;
  }

  using Clock = Deadline::RealClock;
  Waiter waiter;
  Registration registration(objects, &waiter);
#if VEXA_TEST_HOOKS
  const ClockRegistration clockRegistration(deadline, &waiter);
#endif
  for (;;) {
    std::uint64_t seen;
    {
      MutexLock lock(waiter.mutex);
      seen = waiter.generation;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->TryAcquire()) return kWaitObject0 + static_cast<Dword>(i);
    }
    if (deadline.Passed()) return kWaitTimeout;

    Clock::time_point until = deadline.RealTime();
    if (pollMs != 0) {
      const Clock::time_point poll = Clock::now() + std::chrono::milliseconds(pollMs);
      if (poll < until) until = poll;
    }
    MutexLock lock(waiter.mutex);
    const auto moved = [&]() VEXA_REQUIRES(waiter.mutex) { return waiter.generation != seen; };
    if (until == Clock::time_point::max()) {
      waiter.wake.Wait(lock, moved);
    } else {
      waiter.wake.WaitUntil(lock, until, moved);
    }
  }
}

Dword WaitForSingle(const WaitableHandle& object, Dword timeoutMs) {
  if (!object) return kWaitFailed;
  return WaitForAny(std::vector<WaitableHandle>{object}, timeoutMs);
}

Dword WaitForSingle(const WaitableHandle& object, const Deadline& deadline) {
  if (!object) return kWaitFailed;
  return WaitForAny(std::vector<WaitableHandle>{object}, deadline);
}

// ---------------------------------------------------------------------------
// Thread priority and suspended start

bool NiceValueOfPriority(int priority, int& nice) {
  switch (priority) {
    case kThreadPriorityIdle:
      nice = 19;
      return true;
    case kThreadPriorityLowest:
      nice = 10;
      return true;
    case kThreadPriorityBelowNormal:
      nice = 5;
      return true;
    case kThreadPriorityNormal:
      nice = 0;
      return true;
    case kThreadPriorityAboveNormal:
      nice = -5;
      return true;
    case kThreadPriorityHighest:
      nice = -10;
      return true;
    case kThreadPriorityTimeCritical:
      nice = -20;
      return true;
    default:
      return false;
  }
}

bool SetThreadPriority(const ThreadHandle& thread, int priority) {
  int nice = 0;
  if (!thread || thread->Finished() || !NiceValueOfPriority(priority, nice)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // On Linux a thread id names the thread alone for setpriority. A raise
  // without the privilege fails with EACCES or EPERM: the thread keeps its
  // priority, as a caller that asked for less than it may have.
  errno = 0;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread->Id()), nice) != 0 && errno != EACCES &&
      errno != EPERM) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return true;
}

struct SuspendedThread::Gate {
  Mutex mutex;
  ConditionVariable opened;
  bool decided VEXA_GUARDED_BY(mutex) = false;
  bool run VEXA_GUARDED_BY(mutex) = false;
};

SuspendedThread::SuspendedThread(Thread::Body body) : gate_(std::make_shared<Gate>()) {
  thread_ = Thread::Start([gate = gate_, body = std::move(body)]() mutable -> Dword {
    bool run = false;
    {
      MutexLock lock(gate->mutex);
      gate->opened.Wait(lock, [&]() VEXA_REQUIRES(gate->mutex) { return gate->decided; });
      run = gate->run;
    }
    Dword code = 0;
    if (run && body) code = body();
    body = nullptr;
    return code;
  });
}

SuspendedThread::~SuspendedThread() {
  MutexLock lock(gate_->mutex);
  gate_->decided = true;  // not resumed: ends without its body
  gate_->opened.NotifyAll();
}

void SuspendedThread::Resume() {
  MutexLock lock(gate_->mutex);
  if (gate_->decided) return;
  gate_->decided = true;
  gate_->run = true;
  gate_->opened.NotifyAll();
}

bool TrimWorkingSet() {
  (void)::malloc_trim(0);  // 1 when memory went back, 0 when there was none to give
  return true;
}

}  // namespace vexa::platform
