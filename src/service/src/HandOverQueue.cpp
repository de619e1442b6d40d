#include "service/HandOverQueue.h"

namespace Telemetry {

namespace vp = vexa::platform;

HandOverQueue::HandOverQueue(HandOver handOver, std::size_t maxQueuedBytes)
    : handOver_(std::move(handOver)), maxQueuedBytes_(maxQueuedBytes) {}

HandOverQueue::~HandOverQueue() { Finish(); }

void HandOverQueue::Push(std::string text, int id) {
  if (!started_) {
    // The first batch starts the thread: a run with nothing to hand over
    // starts none.
    started_ = true;
    thread_ = vp::Thread::Start([this] { return Run(); });
  }
  if (thread_ == nullptr) {
    handOver_(text, id);
    return;
  }
  vp::MutexLock lock(mu_);
  // One batch is always taken, however large; more wait for room.
  changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) {
    return queue_.empty() || queuedBytes_ + text.size() <= maxQueuedBytes_;
  });
  queuedBytes_ += text.size();
  queue_.push_back(Batch{std::move(text), id});
  changed_.NotifyAll();
}

void HandOverQueue::Finish() {
  started_ = true;  // later pushes hand over themselves
  if (thread_ == nullptr) return;
  {
    vp::MutexLock lock(mu_);
    finishing_ = true;
    changed_.NotifyAll();
  }
  // The thread ends once the queue is empty; its handle is signalled after
  // its last access to this object.
  (void)vp::WaitForSingle(thread_, vp::kInfinite);  // always signalled in the end
  thread_.reset();
}

vp::Dword HandOverQueue::Run() {
  vp::MutexLock lock(mu_);
  for (;;) {
    changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return !queue_.empty() || finishing_; });
    if (queue_.empty()) return 0;  // finishing, and nothing left
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      handOver_(batch.text, batch.id);
    } catch (...) {
      // Not handed over: its backlog row sends it again with the next run.
    }
    const std::size_t size = batch.text.size();
    batch.text = std::string();  // freed before the room is given back
    lock.Lock();
    queuedBytes_ -= size;
    changed_.NotifyAll();
  }
}

}  // namespace Telemetry
