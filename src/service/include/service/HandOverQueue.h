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
//
// OrderedQueue is the same for items of any kind: each is worked on, in the
// order pushed, on the queue's thread, the waiting ones bounded by a weight.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/sync.h"

namespace Telemetry {

template <typename Item>
class OrderedQueue {
 public:
  using Work = std::function<void(Item& item)>;
  using Weight = std::size_t (*)(const Item& item);

  // One item is always taken, however heavy; more wait while the waiting
  // ones weigh more than `maxQueuedWeight`.
  OrderedQueue(Work work, std::size_t maxQueuedWeight, Weight weight)
      : work_(std::move(work)), maxQueuedWeight_(maxQueuedWeight), weight_(weight) {}
  // Finishes.
  ~OrderedQueue() { Finish(); }
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  // Starts the queue's thread unless it was started: false when none could
  // be (Push then works on each item on the pushing thread). Push calls it:
  // a queue with nothing to do starts no thread.
  bool Threaded() {
    if (!started_) {
      started_ = true;
      thread_ = vexa::platform::Thread::Start([this] { return Run(); });
    }
    return thread_ != nullptr;
  }

  // Queues `item` (or, without a thread, works on it now). From one thread
  // at a time, the one that finishes or one that ended before it.
  void Push(Item item) {
    if (!Threaded()) {
      WorkOn(item);
      return;
    }
    const std::size_t weight = weight_(item);
    vexa::platform::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) {
      return queue_.empty() || queuedWeight_ + weight <= maxQueuedWeight_;
    });
    queuedWeight_ += weight;
    queue_.push_back(std::move(item));
    changed_.NotifyAll();
  }

  // Returns once every item pushed so far has been worked on and the thread
  // has ended. Later pushes work on their item on the caller's thread.
  void Finish() {
    started_ = true;
    if (thread_ == nullptr) return;
    {
      vexa::platform::MutexLock lock(mu_);
      finishing_ = true;
      changed_.NotifyAll();
    }
    // The thread ends once the queue is empty; its handle is signalled after
    // its last access to this object.
    (void)vexa::platform::WaitForSingle(thread_, vexa::platform::kInfinite);  // always signalled
    thread_.reset();
  }

 private:
  void WorkOn(Item& item) {
    try {
      work_(item);
    } catch (...) {
      // Dropped: what it was for is redone from the backlog by the next run.
    }
  }

  vexa::platform::Dword Run() {
    vexa::platform::MutexLock lock(mu_);
    for (;;) {
      changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return 0;  // finishing, and nothing left
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      const std::size_t weight = weight_(item);
      WorkOn(item);
      item = Item();  // freed before the room is given back
      lock.Lock();
      queuedWeight_ -= weight;
      changed_.NotifyAll();
    }
  }

  const Work work_;
  const std::size_t maxQueuedWeight_;
  const Weight weight_;
  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable changed_;
  std::deque<Item> queue_ VEXA_GUARDED_BY(mu_);
  std::size_t queuedWeight_ VEXA_GUARDED_BY(mu_) = 0;
  bool finishing_ VEXA_GUARDED_BY(mu_) = false;
  // Used by the pushing thread only (Threaded, Push and Finish): the
  // thread, started by the first Push; null before, when none could be
  // started, and after Finish.
  bool started_ = false;
  vexa::platform::ThreadHandle thread_;
};

class HandOverQueue {
 public:
  using HandOver = std::function<void(const std::string& text, int id)>;

  explicit HandOverQueue(HandOver handOver, std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes)
      : queue_([handOver = std::move(handOver)](Batch& batch) { handOver(batch.text, batch.id); },
               maxQueuedBytes, [](const Batch& batch) { return batch.text.size(); }) {}

  // Starts the thread ahead of the first batch (see OrderedQueue::Threaded):
  // false when none could be started.
  bool Threaded() { return queue_.Threaded(); }
  // Queues the batch `id` (or, without a thread, hands it over now).
  void Push(std::string text, int id) { queue_.Push(Batch{std::move(text), id}); }
  // Returns once every batch pushed so far has been handed over and the
  // thread has ended. Later pushes hand over on the caller's thread.
  void Finish() { queue_.Finish(); }

  static constexpr std::size_t kDefaultMaxQueuedBytes = 8u << 20;

 private:
  struct Batch {
    std::string text;
    int id = 0;
  };
  OrderedQueue<Batch> queue_;
};

}  // namespace Telemetry
