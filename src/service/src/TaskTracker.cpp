/*
 * Gates collection and purge task threads against the service's teardown through one process-wide
 * tracker, whose mutex guards a running count, a collection flag and a stopping flag. Each
 * admitted Begin must be paired with its End, and the last End wakes StopAndWait. StopAndWait
 * shuts admission first, so the count can only fall while it waits. Reopen lets a new binding
 * admit tasks again.
 */
#include "service/TaskTracker.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/sync.h"
#include "platform/system.h"

namespace Telemetry {

namespace vp = vexa::platform;

TaskTracker& TaskTracker::Instance() {
  static TaskTracker* const tracker = new TaskTracker();  // outlives every thread
  return *tracker;
}

// Stopping is tested before the collection flag, so after StopAndWait even a second collection
// gets kStopping. Only one collection is admitted at a time, and it counts in running_ just as a
// purge does.
TaskTracker::Admission TaskTracker::BeginCollection() {
  vp::MutexLock lock(mu_);
  if (stopping_) return Admission::kStopping;
  if (collectionRunning_) return Admission::kAlreadyRunning;
  collectionRunning_ = true;
  ++running_;
  return Admission::kAdmitted;
}

void TaskTracker::EndCollection() {
  vp::MutexLock lock(mu_);
  collectionRunning_ = false;
  EndOneLocked();
}

TaskTracker::Admission TaskTracker::BeginPurge() {
  vp::MutexLock lock(mu_);
  if (stopping_) return Admission::kStopping;
  ++running_;
  return Admission::kAdmitted;
}

void TaskTracker::EndPurge() { EndOne(); }

void TaskTracker::EndOne() {
  vp::MutexLock lock(mu_);
  EndOneLocked();
}

// The guard keeps an unmatched End from wrapping the unsigned count below zero, and an End at zero
// still wakes the waiters.
void TaskTracker::EndOneLocked() {
  mu_.AssertHeld();
  if (running_ > 0) --running_;
  if (running_ == 0) idle_.NotifyAll();
}

bool TaskTracker::StopAndWait(vp::Dword timeoutMs, std::uint32_t& left) {
  vp::MutexLock lock(mu_);
  stopping_ = true;
  const bool idle =
      idle_.WaitFor(lock, std::chrono::milliseconds(timeoutMs), [&]() VEXA_REQUIRES(mu_) { return running_ == 0; });
  left = running_;
  return idle;
}

void TaskTracker::Reopen() {
  vp::MutexLock lock(mu_);
  stopping_ = false;
}

std::uint32_t TaskTracker::Running() const {
  vp::MutexLock lock(mu_);
  return running_;
}

bool TaskTracker::CollectionRunning() const {
  vp::MutexLock lock(mu_);
  return collectionRunning_;
}

// Without test hooks this is always 60000 ms. With them, VEXA_STOP_WAIT_MS is used only when
// VEXA_TEST_HOOKS is "1" and the value is all digits and at most 60000: "250" gives 250, while
// "250ms" or "90000" give 60000.
vp::Dword StopWaitBoundMs() {
  constexpr vp::Dword kBoundMs = 60000;
#if !VEXA_TEST_HOOKS
  return kBoundMs;
#else
  std::string hooks, value;
  if (!vp::GetEnvironmentVariable("VEXA_TEST_HOOKS", hooks) || hooks != "1" ||
      !vp::GetEnvironmentVariable("VEXA_STOP_WAIT_MS", value)) {
    return kBoundMs;
  }
  char* end = nullptr;
  const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
  return end != value.c_str() && *end == '\0' && ms <= kBoundMs ? static_cast<vp::Dword>(ms)
                                                                : kBoundMs;
#endif
}

}  // namespace Telemetry
