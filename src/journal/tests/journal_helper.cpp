// The other process of the logging library's cross-process tests. It runs on
// the machine root that $VEXA_ROOT names, as the test that starts it does.
//
//   topics <prefix> <count>        write <count> topics under the log key, each
//                                  with the file name "<prefix><i>.txt"
//   log <tag> <count>              log <count> Info lines "<tag>-line<i>"
//   roll <file> <tag> <count> <maxfilesize>
//                                  append <count> lines "<tag>-<i>" to <file> in
//                                  the default log folder, moving a fixed clock
//                                  on by a second per line so rolls happen
//   roll-threads <file> <tag> <threads> <count> <maxfilesize> <maxsize>
//                                  from each of <threads> threads, append <count>
//                                  lines "<tag> t<thread> <n> xxx...x" (2,000
//                                  x) to <file> in the default log folder,
//                                  with one fixed clock moved on by a second
//                                  per line, so the threads roll and prune the
//                                  file while others pack it
//   threads <count> <threads>      log <count> lines "t<thread> <n>" from each of
//                                  <threads> threads in logging mode 2, then
//                                  return from main
//   through-exit <threads>         threads log numbered lines "t<thread> <n>"
//                                  without end; main returns after 200 ms
//   stall <count>                  the writer thread stalls in its first file
//                                  write; log <count> lines, return from main
//   batch-timer                    on a fixed clock, log 99 lines "t0 <n>" in
//                                  logging mode 2: none reaches telemetry.txt
//                                  before the clock passes the batch time-out,
//                                  all do right after; then the process's
//                                  hundredth push reaches it without the clock
//                                  moving
//
// Exit code 0 on success, 2 for a bad command line, 3 when a registry write
// fails, 4 when a line could not be written, 5 when a line was written before
// its time, 6 when lines were not written in time.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AsyncLogWriter.h"
#include "Journal.h"
#include "LogFileSink.h"
#include "LogUtils/LogUtils.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

int WriteTopics(const std::wstring& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::wstring name = prefix + std::to_wstring(i);
    vp::RegistryKey key;
    if (vp::RegistryKey::Create(
            vp::RegistryRoot::LocalMachine, std::wstring(LogUtils::kLogKeyPath) + L"\\" + name,
            vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key) != vp::kErrorSuccess ||
        key.SetString(L"filename", name + L".txt") != vp::kErrorSuccess) {
      return 3;
    }
  }
  return 0;
}

int LogLines(const std::wstring& tag, int count) {
  for (int i = 0; i < count; ++i) {
    LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                       LogUtils::Synchronous)(nullptr, L"%s-line%d", tag.c_str(), i);
  }
  return 0;
}

void SetFixedClock() {
  vp::TestClock clock;
  clock.localTime.year = 2026;
  clock.localTime.month = 12;
  clock.localTime.day = 9;
  clock.localTime.hour = 14;
  clock.localTime.minute = 5;
  clock.localTime.second = 9;
  clock.ticks = 1000;
  vp::SetTestClock(clock);
}

LogUtils::WriteRequest RollRequest(const std::wstring& file, std::uint32_t maxFileSize,
                                   std::uint32_t maxTotalSize) {
  LogUtils::WriteRequest request;
  request.path = vp::JoinPath(LogUtils::library().defaultLogFolder, file);
  request.encoding = LogUtils::EncodingAnsi;
  request.maxFileSize = maxFileSize;
  request.maxTotalSize = maxTotalSize;
  return request;
}

int RollLines(const std::wstring& file, const std::wstring& tag, int count,
              std::uint32_t maxFileSize) {
  SetFixedClock();
  LogUtils::WriteRequest request = RollRequest(file, maxFileSize, 0xFFFFFFFFu);
  for (int i = 0; i < count; ++i) {
    vp::AdvanceTestClock(1000);
    request.text = vp::WideToUtf8(tag) + "-" + std::to_string(i) + "\r\n";
    if (!LogUtils::writeLogFile(request)) return 4;
  }
  return 0;
}

int RollThreads(const std::wstring& file, const std::wstring& tag, int threads, int count,
                std::uint32_t maxFileSize, std::uint32_t maxTotalSize) {
  SetFixedClock();
  const std::string padding(2000, 'x');
  std::atomic<bool> lost{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      LogUtils::WriteRequest request = RollRequest(file, maxFileSize, maxTotalSize);
      for (int n = 0; n < count; ++n) {
        vp::AdvanceTestClock(1000);
        request.text = vp::WideToUtf8(tag) + " t" + std::to_string(t) + " " + std::to_string(n) +
                       " " + padding + "\r\n";
        if (!LogUtils::writeLogFile(request)) lost = true;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return lost ? 4 : 0;
}

void LogNumbered(int thread, int number) {
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                     LogUtils::GlobalMode)(nullptr, L"t%d %d", thread, number);
}

int ThreadLines(int count, int threads) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, count] {
      for (int n = 1; n <= count; ++n) LogNumbered(t, n);
    });
  }
  for (auto& worker : workers) worker.join();
  return 0;
}

int ThroughExit(int threads) {
  for (int t = 0; t < threads; ++t) {
    std::thread([t] {
      for (int n = 1;; ++n) {
        LogNumbered(t, n);
        // Slow enough that the file does not roll before the process ends.
        if (n % 20 == 0) vp::SleepMs(1);
      }
    }).detach();
  }
  vp::SleepMs(200);
  return 0;
}

vp::Dword g_mainThread = 0;
void StallOffMainThread() {
  if (vp::CurrentThreadId() == g_mainThread) return;
  for (;;) vp::SleepMs(1000);
}

int Stall(int count) {
  g_mainThread = vp::CurrentThreadId();
  LogUtils::g_lineWriteHookForTesting = &StallOffMainThread;
  for (int n = 1; n <= count; ++n) LogNumbered(0, n);
  // Give the writer time to take its batch and stall in it.
  vp::SleepMs(300);
  return 0;
}

// Lines "t<thread> <n>" in telemetry.txt.
int NumberedLinesInFile() {
  std::string text;
  (void)vp::ReadFileBytes(vp::JoinPath(LogUtils::library().defaultLogFolder, L"telemetry.txt"),
                          text);
  int count = 0;
  for (std::size_t at = text.find(") t"); at != std::string::npos; at = text.find(") t", at + 1)) {
    ++count;
  }
  return count;
}

// Waits at most five seconds, half the batch time-out, for `count` lines.
bool NumberedLinesArrive(int count) {
  for (int i = 0; i < 500 && NumberedLinesInFile() < count; ++i) vp::SleepMs(10);
  return NumberedLinesInFile() == count;
}

int BatchTimer() {
  SetFixedClock();
  for (int n = 1; n <= 99; ++n) LogNumbered(0, n);
  for (const vp::Dword advance : {vp::Dword{0}, vp::Dword{LogUtils::AsyncLogWriter::kBatchDelayMs - 1}}) {
    vp::AdvanceTestClock(advance);
    vp::SleepMs(200);
    if (NumberedLinesInFile() != 0) {
      std::fprintf(stderr, "lines written %u ms after they were queued\n", advance);
      return 5;
    }
  }
  vp::AdvanceTestClock(1);
  if (!NumberedLinesArrive(99)) {
    std::fprintf(stderr, "%d lines in the file once the clock passed the time-out\n",
                 NumberedLinesInFile());
    return 6;
  }
  LogNumbered(0, 100);
  if (!NumberedLinesArrive(100)) {
    std::fprintf(stderr, "the hundredth push did not wake the writer\n");
    return 6;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(vp::Utf8ToWide(argv[i]));
  const auto number = [&](std::size_t index) { return std::atoi(argv[index + 1]); };
  if (args.size() == 3 && args[0] == L"topics") return WriteTopics(args[1], number(2));
  if (args.size() == 3 && args[0] == L"log") return LogLines(args[1], number(2));
  if (args.size() == 5 && args[0] == L"roll") {
    return RollLines(args[1], args[2], number(3), static_cast<std::uint32_t>(number(4)));
  }
  if (args.size() == 7 && args[0] == L"roll-threads") {
    return RollThreads(args[1], args[2], number(3), number(4), static_cast<std::uint32_t>(number(5)),
                       static_cast<std::uint32_t>(number(6)));
  }
  if (args.size() == 3 && args[0] == L"threads") return ThreadLines(number(1), number(2));
  if (args.size() == 2 && args[0] == L"through-exit") return ThroughExit(number(1));
  if (args.size() == 2 && args[0] == L"stall") return Stall(number(1));
  if (args.size() == 1 && args[0] == L"batch-timer") return BatchTimer();
  return 2;
}
