// The asynchronous writer: batches, timing, order, exit and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncLogWriter.h"
#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "testing/child_process.h"
#include "testing/commands.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using Clock = std::chrono::steady_clock;

// "t<thread> <n>" lines of a file, by thread, in file order.
std::map<int, std::vector<int>> NumberedLines(const std::string& text) {
  std::map<int, std::vector<int>> byThread;
  static const std::regex kLine(R"(\) (?:\w+ )?t(\d+) (\d+)\r$)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::smatch match;
    const std::string line = text.substr(start, end - start);
    if (std::regex_search(line, match, kLine)) {
      byThread[std::stoi(match[1])].push_back(std::stoi(match[2]));
    }
    start = end + 1;
  }
  return byThread;
}

// 1..count, each exactly once and in order.
void ExpectComplete(const std::vector<int>& numbers, int count) {
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(numbers[i], i + 1);
}

std::string HelperPath() { return Narrow(vp::ProgramFolder()) + "/vexajournal_helper"; }

class AsyncWriterTest : public JournalTest {
 protected:
  void UseAsynchronousMode() { SetLogValue(L"dwIsGlobalAsync", vp::Dword{1}); }

  // Lines of vexalogctl's probe ("<text> <thread>.<n>") in telemetry.txt.
  int ProbeLines(const std::string& text) const {
    const std::string log = ReadLog(L"telemetry.txt");
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
};

// Queued lines wait until the first is ten seconds old on the platform clock,
// and the process's hundredth push wakes the writer at once. The helper runs
// a fresh process (its own push count) on a test clock it advances, and
// checks both; the file then holds the 100 lines in order. (Test build.)
TEST_F(AsyncWriterTest, NinetyNineLinesWaitForTheTimeOutAndTheHundredthWakesTheWriter) {
  // The log key without dwIsGlobalAsync: mode-2 events are asynchronous.
  DeleteKeyTree(kLogKey);
  int status = -1;
  const std::string output =
      RunCommand(ShellQuote(HelperPath()) + " batch-timer 2>&1", status);
  EXPECT_EQ(status, 0) << output;
  ExpectComplete(NumberedLines(ReadLog(L"telemetry.txt")).at(0), 100);
}

TEST_F(AsyncWriterTest, EightThreadsThenReturnFromMainLoseNoLine) {
  DeleteKeyTree(kLogKey);
  struct Case {
    const wchar_t* program;
    std::vector<std::wstring> args;
    int threadBase;
  };
  // Through vexajournal.so, and with the core linked into the program.
  const Case cases[] = {
      {L"vexalogctl", {L"log", L"--count", L"625", L"--threads", L"8", L"Info", L"Probe", L"t"}, 1},
      {L"vexajournal_helper", {L"threads", L"625", L"8"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.program));
    (void)vp::DeleteFile(LogPath(L"telemetry.txt"));
    ASSERT_FALSE(Exists(LogPath(L"telemetry.txt")));
    ASSERT_EQ(RunProgram(c.program, c.args), 0u);
    std::string log = ReadLog(L"telemetry.txt");
    // vexalogctl numbers "t <thread>.<n>": bring it to "t<thread> <n>".
    log = std::regex_replace(log, std::regex(R"(\) t (\d+)\.(\d+)\r)"), ") t$1 $2\r");
    const auto byThread = NumberedLines(log);
    ASSERT_EQ(byThread.size(), 8u);
    for (const auto& [thread, numbers] : byThread) {
      SCOPED_TRACE(thread);
      ExpectComplete(numbers, 625);
    }
  }
}

TEST_F(AsyncWriterTest, OneBatchWritesEachFileOnceInQueueOrder) {
  UseAsynchronousMode();
  static std::atomic<int> writes;
  writes = 0;
  LogUtils::g_lineWriteHookForTesting = [] { ++writes; };
  // 60 pushes from a fresh count stay under the wake every 100 pushes; the
  // first line's batch comes due only after kBatchDelayMs.
  const auto start = Clock::now();
  for (int n = 1; n <= 30; ++n) {
    Log("TelemetryService", LogUtils::Notice, L"t1 " + std::to_wstring(n));
    Log("TelemetryService", LogUtils::Info, L"t2 " + std::to_wstring(n));
  }
  const bool cameDue =
      Clock::now() - start >= std::chrono::milliseconds(LogUtils::AsyncLogWriter::kBatchDelayMs);
  if (!cameDue) EXPECT_FALSE(Exists(LogPath(L"telemetry.txt")));
  LogUtils::FlushJournalWriterForTesting();
  LogUtils::g_lineWriteHookForTesting = nullptr;
  if (cameDue) {
    // A machine so loaded that the first batch came due while logging: the
    // writer rightly wrote it then, and each file once more at the flush.
    EXPECT_LE(writes.load(), 4);
  } else {
    EXPECT_EQ(writes.load(), 2) << "one write for telemetry.txt, one for notices.txt";
  }
  const auto all = NumberedLines(ReadLog(L"telemetry.txt"));
  ExpectComplete(all.at(1), 30);
  ExpectComplete(all.at(2), 30);
  const auto notices = NumberedLines(ReadLog(L"notices.txt"));
  ASSERT_EQ(notices.size(), 1u);
  ExpectComplete(notices.at(1), 30);
  // Queue order across the two threads' lines: Notice n, Info n, Notice n+1...
  const auto lines = SplitLines(ReadLog(L"telemetry.txt"));
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_NE(lines[0].find("t1 1"), std::string::npos);
  EXPECT_NE(lines[1].find("t2 1"), std::string::npos);
  EXPECT_NE(lines[59].find("t2 30"), std::string::npos);
}

TEST_F(AsyncWriterTest, StopDrainsAndLaterLinesAreWrittenAtOnce) {
  UseAsynchronousMode();
  for (int n = 1; n <= 10; ++n)
    Log("TelemetryService", LogUtils::Info, L"t1 " + std::to_wstring(n));
  LogUtils::StopJournalWriterForTesting();
  ExpectComplete(NumberedLines(ReadLog(L"telemetry.txt")).at(1), 10);
  // After the stop a push writes on the logging thread, after the drained lines.
  Log("TelemetryService", LogUtils::Info, L"t1 11");
  ExpectComplete(NumberedLines(ReadLog(L"telemetry.txt")).at(1), 11);
}

TEST_F(AsyncWriterTest, ThreadsLoggingThroughExitLeaveNoGap) {
  DeleteKeyTree(kLogKey);
  ASSERT_EQ(RunProgram(L"vexajournal_helper", {L"through-exit", L"4"}), 0u);
  const auto byThread = NumberedLines(ReadLog(L"telemetry.txt"));
  ASSERT_EQ(byThread.size(), 4u);
  for (const auto& [thread, numbers] : byThread) {
    SCOPED_TRACE(thread);
    ASSERT_FALSE(numbers.empty());
    ExpectComplete(numbers, static_cast<int>(numbers.size()));
  }
}

TEST_F(AsyncWriterTest, StalledWriterEndsExitAfterHalfASecondAndAccountsForItsLines) {
  DeleteKeyTree(kLogKey);
  SetLogValue(L"dwIsDebugOutputEnabled", vp::Dword{1});
  const auto start = Clock::now();
  int status = 0;
  const std::string output =
      RunCommand("VEXA_DEBUG_OUTPUT=1 " + ShellQuote(HelperPath()) + " stall 150 2>&1", status);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(status, 0) << output;
  // 300 ms of the helper's own, then at most 400 ms for the thread and 100 ms
  // for the file's turn.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  int accounted = 0;
  static const std::regex kHeld(R"(did not end: (\d+) lines it holds)");
  static const std::regex kLeft(R"(Left (\d+) lines for )");
  for (const std::regex* pattern : {&kHeld, &kLeft}) {
    for (std::sregex_iterator it(output.begin(), output.end(), *pattern), end; it != end; ++it) {
      accounted += std::stoi((*it)[1]);
    }
  }
  const auto written = NumberedLines(ReadLog(L"telemetry.txt"));
  const int inFile = written.count(0) ? static_cast<int>(written.at(0).size()) : 0;
  EXPECT_EQ(inFile + accounted, 150) << output;
  EXPECT_GT(accounted, 0) << output;
}

// The writer thread and the stopping thread both trace.
std::mutex g_tracesLock;
std::vector<std::wstring> g_traces;
void CaptureTrace(bool wide, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(g_tracesLock);
  if (wide) g_traces.push_back(vp::Utf16LeBytesToWide(bytes));
}

TEST_F(AsyncWriterTest, DiagnosticTraceNamesTheThreadAndItsSteps) {
  UseAsynchronousMode();
  SetLogValue(L"dwIsDebugOutputEnabled", vp::Dword{1});
  g_traces.clear();
  vp::SetDebugOutputCaptureForTesting(&CaptureTrace);
  Log("TelemetryService", LogUtils::Info, L"traced");
  LogUtils::FlushJournalWriterForTesting();
  LogUtils::StopJournalWriterForTesting();
  vp::SetDebugOutputCaptureForTesting(nullptr);
  std::wstring all;
  for (const auto& trace : g_traces) {
    EXPECT_EQ(trace.rfind(L"MyLogger ", 0), 0u) << Narrow(trace);
    all += trace + L"\n";
  }
  for (const wchar_t* step :
       {L"Signaled the m_hStartedAsyncLoggerThread event", L"Processing all the logs in the queue",
        L"Signaling the m_hExitAsyncLoggerThread event",
        L"Entering a wait for m_hExitedAsyncLoggerThread event",
        L"Signaling the m_hExitedAsyncLoggerThread event"}) {
    EXPECT_NE(all.find(step), std::wstring::npos) << Narrow(step) << "\n" << Narrow(all);
  }
  EXPECT_TRUE(
      std::regex_search(Narrow(all), std::regex(R"(MyLogger \d+: Processing all the logs)")));
}

TEST_F(AsyncWriterTest, ChildProcessesInheritNoDescriptorOfTheLibrary) {
  WriteBytes(InstallFolder() + L"/logCfg.Ini",
             "[s]\ntype=syslog\nserver=127.0.0.1\nport=9\nfilter=*.*.Info\n");
  SetLogValue(L"bDebugEnable", vp::Dword{1});
  ::setenv("VEXA_DEBUG_SOCKET", "/nonexistent/debug.sock", 1);
  Log("TelemetryService", LogUtils::Info, L"synchronous line");
  UseAsynchronousMode();
  Log("TelemetryService", LogUtils::Info, L"asynchronous line");
  const std::string fds = RunCommand("ls -l /proc/self/fd/ 2>&1");
  ::unsetenv("VEXA_DEBUG_SOCKET");
  EXPECT_NE(ReadLog(L"telemetry.txt").find("synchronous line"), std::string::npos);
  EXPECT_EQ(fds.find(".txt"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("Logs"), std::string::npos) << fds;
}

}  // namespace
}  // namespace vexa::testkit
