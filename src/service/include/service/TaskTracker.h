// One process-wide count of the work that runs on beyond an agent call and
// uses the task and data-channel endpoints or the store: collection threads,
// delivery-confirmation purges and update workers. The service's stop marks the tracker
// stopping and waits, bounded, for the count to reach 0 before the agent
// binding is torn down; work that arrives meanwhile is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"
#include "platform/types.h"

namespace Telemetry {

class TaskTracker {
 public:
  static TaskTracker& Instance();

  enum class Admission {
    kAdmitted,
    kStopping,        // the service is stopping
    kAlreadyRunning,  // a collection is counted already (collections only)
  };

  // Counts a collection unless the service is stopping or one is counted;
  // the caller ends it with EndCollection on every path.
  [[nodiscard]] Admission BeginCollection();
  void EndCollection();
  // Counts a purge unless the service is stopping.
  [[nodiscard]] Admission BeginPurge();
  void EndPurge();
  // Counts an update worker unless the service is stopping.
  [[nodiscard]] Admission BeginUpdate() { return BeginPurge(); }
  void EndUpdate() { EndOne(); }

  // Marks the tracker stopping and waits up to `timeoutMs` for the count to
  // reach 0. False on time-out; `left` is then the count still running.
  [[nodiscard]] bool StopAndWait(vexa::platform::Dword timeoutMs, std::uint32_t& left);
  // A new binding accepts work again.
  void Reopen();

  std::uint32_t Running() const;
  bool CollectionRunning() const;

 private:
  void EndOne();
  void EndOneLocked() VEXA_REQUIRES(mu_);

  mutable vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable idle_;
  std::uint32_t running_ VEXA_GUARDED_BY(mu_) = 0;
  bool collectionRunning_ VEXA_GUARDED_BY(mu_) = false;
  bool stopping_ VEXA_GUARDED_BY(mu_) = false;
};

// The bound of the stop wait: 60 s. In a build with test hooks, a service
// started with VEXA_TEST_HOOKS=1 takes it in milliseconds from VEXA_STOP_WAIT_MS.
vexa::platform::Dword StopWaitBoundMs();

// Counts one purge for the life of the object when the tracker admits it.
class TrackedPurge {
 public:
  TrackedPurge()
      : admitted_(TaskTracker::Instance().BeginPurge() == TaskTracker::Admission::kAdmitted) {}
  ~TrackedPurge() {
    if (admitted_) TaskTracker::Instance().EndPurge();
  }
  TrackedPurge(const TrackedPurge&) = delete;
  TrackedPurge& operator=(const TrackedPurge&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const bool admitted_;
};

}  // namespace Telemetry
