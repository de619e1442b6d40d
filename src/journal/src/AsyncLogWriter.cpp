// The asynchronous writer and the diagnostic trace.
#include "AsyncLogWriter.h"

#include <algorithm>
#include <cstdarg>
#include <unordered_map>
#include <utility>

#include "Journal.h"
#include "LogFileSink.h"
#include "LogUtils/LogConfig.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
// The count of pushes of the process, whichever writer took them.
std::atomic<std::uint64_t> g_pushCount{0};
// How long stop waits for the thread, and how long its drain waits for a
// file's turn that a stalled writer holds.
constexpr std::uint32_t kStopWaitMs = 400;
constexpr vp::Dword kDrainTurnWaitMs = 100;
constexpr std::uint32_t kStartWaitMs = 1000;

// -1 unknown, 0 off, 1 on.
std::atomic<int> g_traceEnabled{-1};
}  // namespace

void resetTraceSwitch() { g_traceEnabled.store(-1); }

#if VEXA_TEST_HOOKS
void resetPushCountForTesting() { g_pushCount.store(0); }
#endif

void traceDebug(const wchar_t* format, ...) {
  int enabled = g_traceEnabled.load(std::memory_order_relaxed);
  if (enabled < 0) {
    enabled = IsDebugOutputEnabled() ? 1 : 0;
    g_traceEnabled.store(enabled);
  }
  if (enabled == 0 || format == nullptr) return;
  try {
    CallerErrorKeeper keeper;
    wchar_t message[2048];
    va_list args;
    va_start(args, format);
    vp::FormatV(message, sizeof message / sizeof message[0], format, args);
    va_end(args);
    wchar_t line[2100];
    vp::Format(line, sizeof line / sizeof line[0], L"MyLogger %ld: %s",
               static_cast<long>(vp::CurrentThreadId()), message);
    vp::OutputDebugTextW(line);
  } catch (...) {
    // The trace never fails the writer.
  }
}

void AsyncLogWriter::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread: every line is written by the thread that logs it.
    state_.store(State::Synchronous);
    vp::MutexLock lock(startedMutex_);
    started_ = true;
    startedSignal_.NotifyAll();
  }
}

bool AsyncLogWriter::waitStarted(std::uint32_t timeoutMs) {
  vp::MutexLock lock(startedMutex_);
  return startedSignal_.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                                 [this]() VEXA_REQUIRES(startedMutex_) { return started_; });
}

void AsyncLogWriter::run() {
  {
    vp::MutexLock lock(startedMutex_);
    State expected = State::Starting;
    state_.compare_exchange_strong(expected, State::Running);
    started_ = true;
    startedSignal_.NotifyAll();
  }
  traceDebug(L"Signaled the m_hStartedAsyncLoggerThread event");
  // The batch being written; its buffers serve the queue after it.
  LineBatch spare;
  vp::MutexLock lock(queueMutex_);
  for (;;) {
    if (exitRequested_) break;
    const bool due = !queue_.empty() && batchDue_.Passed();
    if (wakeRequested_ || due) {
      wakeRequested_ = false;
      spare.clear();
      std::swap(spare, queue_);
      const std::uint64_t flushes = flushRequests_;
      lock.Unlock();
      traceDebug(L"Processing all the logs in the queue");
      linesInFlight_.store(spare.size());
      writeBatch(spare, vp::kInfinite);
      linesInFlight_.store(0);
      lock.Lock();
      flushesDone_ = std::max(flushesDone_, flushes);
      batchDone_.NotifyAll();
      continue;
    }
    // Nothing queued: sleep until a push. Lines queued: until the first of
    // them is due, on the platform clock, or a wake.
    idle_ = queue_.empty();
    const vp::Deadline until = idle_ ? vp::Deadline::Never() : batchDue_;
    lock.Unlock();
    (void)vp::WaitForSingle(wake_, until);
    lock.Lock();
    idle_ = false;
  }
  lock.Unlock();
  traceDebug(L"Signaling the m_hExitedAsyncLoggerThread event");
  lock.Lock();
  exited_ = true;
  batchDone_.NotifyAll();
}

void AsyncLogWriter::push(PathState* target, int encoding, std::uint32_t maxFileSize,
                          std::uint32_t maxTotalSize, std::string_view text) {
  if (state_.load(std::memory_order_acquire) == State::Starting && !waitStarted(kStartWaitMs)) {
    // A thread not started within a second will not serve this process.
    State expected = State::Starting;
    state_.compare_exchange_strong(expected, State::Synchronous);
  }
  const std::uint64_t count = g_pushCount.fetch_add(1, std::memory_order_relaxed) + 1;
  bool notify = false;
  {
    vp::MutexLock lock(queueMutex_);
    if (state_.load(std::memory_order_relaxed) != State::Synchronous) {
      const bool wasEmpty = queue_.empty();
      if (wasEmpty) batchDue_ = vp::Deadline::After(kBatchDelayMs);
      queue_.lines.push_back(
          QueuedLine{target, encoding, maxFileSize, maxTotalSize, queue_.text.size(), text.size()});
      queue_.text.append(text);
      if (count % kWakeEvery == 0) wakeRequested_ = true;
      notify = wakeRequested_ || (wasEmpty && idle_);
      target = nullptr;
    }
  }
  if (target == nullptr) {
    if (notify) wake_->Set();
    return;
  }
  // Synchronous: the queue was drained in the same critical section that
  // made it so, so this line comes after every queued one.
  (void)writeLogLines(*target, encoding, maxFileSize, maxTotalSize, text);
}

void AsyncLogWriter::takeQueue(LineBatch& batch) {
  vp::MutexLock lock(queueMutex_);
  std::swap(batch, queue_);
}

void AsyncLogWriter::flush() {
  vp::MutexLock lock(queueMutex_);
  if (state_.load() == State::Synchronous) return;
  if (exited_ || !thread_.joinable()) {
    // No thread to do it: write on the calling thread.
    LineBatch batch;
    std::swap(batch, queue_);
    lock.Unlock();
    writeBatch(batch, vp::kInfinite);
    return;
  }
  const std::uint64_t request = ++flushRequests_;
  wakeRequested_ = true;
  wake_->Set();
  batchDone_.Wait(lock, [&]() VEXA_REQUIRES(queueMutex_) {
    return flushesDone_ >= request || exited_;
  });
}

bool AsyncLogWriter::stop() {
  {
    vp::MutexLock lock(queueMutex_);
    if (state_.load() == State::Synchronous && !thread_.joinable()) return true;
    if (state_.load() != State::Synchronous) state_.store(State::Stopping);
    exitRequested_ = true;
  }
  wake_->Set();
  traceDebug(L"Signaling the m_hExitAsyncLoggerThread event");
  traceDebug(L"Entering a wait for m_hExitedAsyncLoggerThread event");
  bool ended;
  {
    vp::MutexLock lock(queueMutex_);
    ended = !thread_.joinable() || batchDone_.WaitFor(lock, std::chrono::milliseconds(kStopWaitMs),
                                                       [this]() VEXA_REQUIRES(queueMutex_) { return exited_; });
  }
  if (!ended) {
    traceDebug(L"The writer thread did not end: %u lines it holds may stay unwritten",
               static_cast<unsigned>(linesInFlight_.load()));
  }
  // Drain on this thread until a swap finds the queue empty; that same
  // critical section turns the writer synchronous, so a later push cannot
  // overtake a line still queued.
  for (;;) {
    LineBatch batch;
    {
      vp::MutexLock lock(queueMutex_);
      if (queue_.empty()) {
        state_.store(State::Synchronous);
        break;
      }
      std::swap(batch, queue_);
    }
    traceDebug(L"Processing all the logs in the queue");
    writeBatch(batch, ended ? vp::kInfinite : kDrainTurnWaitMs);
  }
  return ended;
}

void AsyncLogWriter::join() {
  bool ended;
  {
    vp::MutexLock lock(queueMutex_);
    ended = exited_;
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

void LineBatch::clear() {
  // A burst may have grown the buffers far beyond a usual batch: give that back.
  constexpr std::size_t kKeptTextBytes = 4u << 20;
  if (text.capacity() > kKeptTextBytes) {
    std::string().swap(text);
    std::vector<QueuedLine>().swap(lines);
  }
  lines.clear();
  text.clear();
}

void AsyncLogWriter::writeBatch(const LineBatch& batch, vp::Dword turnWaitMs) {
  if (batch.empty()) return;
  // Join the lines of each file in queue order; the last line's encoding and
  // limits apply; files are written in the order of their paths.
  struct Group {
    QueuedLine last;
    std::string joined;
    std::size_t lines;
  };
  std::vector<Group> groups;
  const PathState* const first = batch.lines.front().target;
  const bool oneFile =
      std::all_of(batch.lines.begin(), batch.lines.end(),
                  [first](const QueuedLine& line) { return line.target == first; });
  if (oneFile) {
    // The queue's text is the file's text already.
    const QueuedLine& last = batch.lines.back();
    if (writeLogLines(*last.target, last.encoding, last.maxFileSize, last.maxTotalSize, batch.text,
                      turnWaitMs) == WriteOutcome::TurnNotTaken) {
      traceDebug(L"Left %u lines for %s unwritten: its writer did not give up the file",
                 static_cast<unsigned>(batch.size()), last.target->path.c_str());
    }
    return;
  }
  std::unordered_map<const PathState*, std::size_t> index;
  for (const QueuedLine& line : batch.lines) {
    const auto found = index.emplace(line.target, groups.size());
    if (found.second) groups.push_back(Group{line, std::string(), 0});
    Group& group = groups[found.first->second];
    group.last = line;
    group.joined.append(batch.text, line.offset, line.length);
    ++group.lines;
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.last.target->path < b.last.target->path;
  });
  for (const Group& group : groups) {
    const QueuedLine& line = group.last;
    if (writeLogLines(*line.target, line.encoding, line.maxFileSize, line.maxTotalSize,
                      group.joined, turnWaitMs) == WriteOutcome::TurnNotTaken) {
      traceDebug(L"Left %u lines for %s unwritten: its writer did not give up the file",
                 static_cast<unsigned>(group.lines), line.target->path.c_str());
    }
  }
}

}  // namespace LogUtils
