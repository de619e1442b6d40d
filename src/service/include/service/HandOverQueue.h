// Hands enveloped batches to the uploader on a thread of its own, in the
// order they came, so that the upload run cuts and envelopes the next batches
// while the agent takes the previous ones. Every batch is pushed only after
// its backlog row is committed, so handing it over later changes nothing a
// stop can lose: a batch not handed over yet is resent from the backlog.
//
//   HandOverQueue queue([&](const std::string& text, int id) { upload(text, id); });
//   queue.Push(std::move(text), id);   // returns at once
//   queue.Finish();                    // every batch handed over
//
// The thread starts with the first batch. Without one (none could be
// started) Push hands the batch over itself.
// A hand-over that throws is dropped: the backlog sends it with the next run.
// The batches waiting are bounded: Push waits while they hold more than
// `maxQueuedBytes`.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/sync.h"

namespace Telemetry {

class HandOverQueue {
 public:
  using HandOver = std::function<void(const std::string& text, int id)>;

  explicit HandOverQueue(HandOver handOver, std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes);
  // Finishes.
  ~HandOverQueue();
  HandOverQueue(const HandOverQueue&) = delete;
  HandOverQueue& operator=(const HandOverQueue&) = delete;

  // Queues the batch `id` (or, without a thread, hands it over now).
  void Push(std::string text, int id);
  // Returns once every batch pushed so far has been handed over and the
  // thread has ended. Later pushes hand over on the caller's thread.
  void Finish();

  static constexpr std::size_t kDefaultMaxQueuedBytes = 8u << 20;

 private:
  struct Batch {
    std::string text;
    int id;
  };
  vexa::platform::Dword Run();

  const HandOver handOver_;
  const std::size_t maxQueuedBytes_;
  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable changed_;
  std::deque<Batch> queue_ VEXA_GUARDED_BY(mu_);
  std::size_t queuedBytes_ VEXA_GUARDED_BY(mu_) = 0;
  bool finishing_ VEXA_GUARDED_BY(mu_) = false;
  // Used by the owner's thread only (Push and Finish): the thread, started
  // by the first Push; null before, when none could be started, and after
  // Finish.
  bool started_ = false;
  vexa::platform::ThreadHandle thread_;
};

}  // namespace Telemetry
