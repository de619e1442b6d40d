// The asynchronous writer: one thread per process that writes the file lines
// of asynchronous events in batches, and the library's diagnostic trace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace LogUtils {

struct PathState;

// Queued lines: their texts one after another in one buffer, so that a push
// allocates nothing once the buffers have grown, and a batch of one file is
// already joined.
struct QueuedLine {
  PathState* target;
  int encoding;
  std::uint32_t maxFileSize;
  std::uint32_t maxTotalSize;
  std::size_t offset;  // of its text in the batch's text
  std::size_t length;
};
struct LineBatch {
  std::vector<QueuedLine> lines;
  std::string text;
  bool empty() const { return lines.empty(); }
  std::size_t size() const { return lines.size(); }
  // Empties the batch, keeping buffers of a usual size for the next one.
  void clear();
};

class AsyncLogWriter {
 public:
  // A queued line reaches its file at most this long after it was queued.
  static constexpr std::uint32_t kBatchDelayMs = 10000;
  // Every this many pushes, counted process-wide, wake the thread at once.
  static constexpr std::uint64_t kWakeEvery = 100;

  AsyncLogWriter() = default;
  AsyncLogWriter(const AsyncLogWriter&) = delete;
  AsyncLogWriter& operator=(const AsyncLogWriter&) = delete;

  // Makes the thread; the last step of the library's set-up. A thread that
  // cannot be made leaves the writer synchronous.
  void start();
  // Queues the line (UTF-8, "\r\n" included), or writes it at once once the
  // writer is synchronous.
  void push(PathState* target, int encoding, std::uint32_t maxFileSize, std::uint32_t maxTotalSize,
            std::string_view text);
  // Ends the thread (waiting at most 400 ms), then writes what is queued on
  // the calling thread and turns the writer synchronous. Returns whether the
  // thread ended.
  bool stop();
  // Writes everything queued so far and waits until it is written.
  void flush();
  // Joins an ended thread (before the writer is deleted).
  void join();

 private:
  enum class State { Starting, Running, Stopping, Synchronous };
  void run();
  [[nodiscard]] bool waitStarted(std::uint32_t timeoutMs);
  // Writes one swap of the queue, joined per file; lines of a file whose turn
  // cannot be had within `turnWaitMs` stay unwritten and are counted in a
  // trace line.
  static void writeBatch(const LineBatch& batch, vexa::platform::Dword turnWaitMs);
  // Swaps the queue with `batch` (empty) under the queue lock.
  void takeQueue(LineBatch& batch);

  std::atomic<State> state_{State::Starting};
  // Lines of the batch the thread is writing, for the account a stop gives
  // when the thread does not end.
  std::atomic<std::size_t> linesInFlight_{0};
  std::thread thread_;

  vexa::platform::Mutex startedMutex_;
  vexa::platform::ConditionVariable startedSignal_;
  bool started_ VEXA_GUARDED_BY(startedMutex_) = false;

  // The queue lock guards the queue and the thread's signals; it is never
  // held while a file is written or a trace line is sent.
  vexa::platform::Mutex queueMutex_;
  vexa::platform::ConditionVariable batchDone_;
  // Set to wake the thread (a push that needs it, a flush, a stop); the
  // thread waits on it until the queue's first line is due.
  const vexa::platform::EventHandle wake_ = vexa::platform::Event::Create(false, false);
  LineBatch queue_ VEXA_GUARDED_BY(queueMutex_);
  // When the first queued line is due in its file.
  vexa::platform::Deadline batchDue_ VEXA_GUARDED_BY(queueMutex_) =
      vexa::platform::Deadline::Never();
  bool wakeRequested_ VEXA_GUARDED_BY(queueMutex_) = false;
  bool exitRequested_ VEXA_GUARDED_BY(queueMutex_) = false;
  bool exited_ VEXA_GUARDED_BY(queueMutex_) = false;
  bool idle_ VEXA_GUARDED_BY(queueMutex_) = false;
  std::uint64_t flushRequests_ VEXA_GUARDED_BY(queueMutex_) = 0;
  std::uint64_t flushesDone_ VEXA_GUARDED_BY(queueMutex_) = 0;
};

// Sends "MyLogger <thread id>: " and the message to the debugger output when
// the log key's dwIsDebugOutputEnabled is 1 (read at the first trace line).
void traceDebug(const wchar_t* format, ...);
// Forgets the cached switch (tests).
void resetTraceSwitch();
#if VEXA_TEST_HOOKS
// Starts the process's push count afresh, so that the wake every kWakeEvery
// pushes falls where it does in a fresh process.
void resetPushCountForTesting();
#endif

}  // namespace LogUtils
