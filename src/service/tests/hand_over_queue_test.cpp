// The upload run's hand-over queue: batches reach the uploader in the order
// they were pushed, on a thread of their own while the producer goes on, all
// of them before Finish returns; the waiting ones are bounded; without a
// thread the producer hands them over itself.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "service/HandOverQueue.h"

namespace vexa::servicetest {
namespace {

namespace vp = vexa::platform;
using Telemetry::HandOverQueue;
using namespace std::chrono_literals;

// Records the hand-overs; each waits until the gate is open (at most 3 s).
class Recorder {
 public:
  void Open() {
    vp::MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }
  void HandOver(const std::string& text, int id) {
    vp::MutexLock lock(mu_);
    changed_.WaitFor(lock, 3s, [&]() VEXA_REQUIRES(mu_) { return open_; });
    seen_.push_back(text + "#" + std::to_string(id));
    threads_.push_back(std::this_thread::get_id());
    changed_.NotifyAll();
  }
  // Waits (bounded) until `n` hand-overs were seen.
  bool WaitSeen(std::size_t n) {
    vp::MutexLock lock(mu_);
    return changed_.WaitFor(lock, 10s, [&]() VEXA_REQUIRES(mu_) { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    vp::MutexLock lock(mu_);
    return seen_;
  }
  std::vector<std::thread::id> Threads() {
    vp::MutexLock lock(mu_);
    return threads_;
  }

 private:
  vp::Mutex mu_;
  vp::ConditionVariable changed_;
  bool open_ VEXA_GUARDED_BY(mu_) = false;
  std::vector<std::string> seen_ VEXA_GUARDED_BY(mu_);
  std::vector<std::thread::id> threads_ VEXA_GUARDED_BY(mu_);
};

TEST(HandOverQueueTest, BatchesGoInOrderOnAThreadOfTheirOwnAndAllBeforeFinishReturns) {
  Recorder recorder;
  HandOverQueue queue([&](const std::string& text, int id) { recorder.HandOver(text, id); });
  // The gate is still shut: pushes that handed over on this thread would
  // each wait for it to time out and be seen here.
  for (int id = 1; id <= 5; ++id) queue.Push("batch" + std::to_string(id), id);
  EXPECT_TRUE(recorder.Seen().empty());
  recorder.Open();
  queue.Finish();
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"batch1#1", "batch2#2", "batch3#3",
                                                        "batch4#4", "batch5#5"}));
  for (const std::thread::id& thread : recorder.Threads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  // After Finish the caller hands over itself.
  queue.Push("late", 6);
  ASSERT_EQ(recorder.Seen().size(), 6u);
  EXPECT_EQ(recorder.Seen().back(), "late#6");
  EXPECT_EQ(recorder.Threads().back(), std::this_thread::get_id());
}

TEST(HandOverQueueTest, PushWaitsWhileTheWaitingBatchesHoldTheirBound) {
  Recorder recorder;
  // Room for one 6-byte batch besides the one being handed over.
  HandOverQueue queue([&](const std::string& text, int id) { recorder.HandOver(text, id); }, 12);
  queue.Push("first.", 1);   // taken by the thread, which waits at the gate
  queue.Push("second", 2);   // waits in the queue
  std::promise<void> pushed;
  std::thread producer([&] {
    queue.Push("third.", 3);  // 18 bytes would be held: waits for room
    pushed.set_value();
  });
  std::future<void> third = pushed.get_future();
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  recorder.Open();
  EXPECT_EQ(third.wait_for(10s), std::future_status::ready);
  producer.join();
  queue.Finish();
  EXPECT_EQ(recorder.Seen(),
            (std::vector<std::string>{"first.#1", "second#2", "third.#3"}));

  // A batch larger than the bound alone is still taken.
  HandOverQueue small([&](const std::string& text, int id) { recorder.HandOver(text, id); }, 4);
  small.Push("larger than the bound", 4);
  small.Finish();
  EXPECT_EQ(recorder.Seen().back(), "larger than the bound#4");
}

TEST(HandOverQueueTest, WithoutAThreadThePushHandsOverAtOnce) {
  Recorder recorder;
  recorder.Open();
  HandOverQueue queue([&](const std::string& text, int id) { recorder.HandOver(text, id); });
  vp::SetFailingThreadStartsForTesting(1);  // the first push starts the thread
  queue.Push("a", 1);
  vp::SetFailingThreadStartsForTesting(0);
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"a#1"}));
  queue.Push("b", 2);
  queue.Finish();
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"a#1", "b#2"}));
  for (const std::thread::id& thread : recorder.Threads()) {
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
}

TEST(HandOverQueueTest, AHandOverThatThrowsDoesNotStopTheOthers) {
  Recorder recorder;
  recorder.Open();
  {
    HandOverQueue queue([&](const std::string& text, int id) {
      if (id == 2) throw std::runtime_error("the uploader failed");
      recorder.HandOver(text, id);
    });
    for (int id = 1; id <= 3; ++id) queue.Push("b", id);
  }  // the destructor finishes
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"b#1", "b#3"}));
}

}  // namespace
}  // namespace vexa::servicetest
