// End-to-end throughput and call cost of asynchronous log lines, next to
// spdlog's asynchronous logger in the same run.
//
//   async/journal_file      1,000,000 Debug lines of component "Bench" through
//                           vexajournal in asynchronous mode to one file section
//                           of logCfg.Ini that never rolls
//   async/journal_builtin   1,000,000 Info lines through the built-in table
//                           (telemetry.txt, rolling at 2 MiB into cabinets)
//   async/spdlog            1,000,000 lines through spdlog::async_logger with
//                           its own thread pool (queue 8192, one worker,
//                           overflow policy block) on basic_file_sink_mt
//
// Each with 1, 4 and 8 logging threads sharing the million lines. One
// iteration is the whole run, from the first call until every line is in its
// file: vexajournal's writer has written its queue (the core's flush hook),
// spdlog's logger and pool are destroyed. Reported: lines_per_second end to
// end, and call_mean_ns / call_p99_ns, the time a logging thread spends in
// one call.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogUtils/LogUtils.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace {

namespace vp = vexa::platform;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLines = 1000000;
constexpr wchar_t kJournalFormat[] = L"Collection task %08d finished: %s";
constexpr wchar_t kJournalArgument[] = L"content backup verified";
constexpr char kAnchorFormat[] = "Collection task {:08} finished: {}";
constexpr char kAnchorArgument[] = "content backup verified";
constexpr char kAnchorPattern[] = "%m/%d/%Y %I:%M:%S %p %n:%P (Bench.) %v";

std::wstring g_logFolder;

std::wstring LogPath(const wchar_t* name) { return vp::JoinPath(g_logFolder, name); }

void ClearLogFolder() {
  std::vector<vp::FoundFile> found;
  if (vp::FindFiles(vp::JoinPath(g_logFolder, L"*"), found) != vp::kErrorSuccess) return;
  for (const auto& file : found) {
    if (!file.isDirectory) (void)vp::DeleteFile(vp::JoinPath(g_logFolder, file.name));
  }
}

std::uint64_t CountLines(const wchar_t* name) {
  std::string bytes;
  if (vp::ReadFileBytes(LogPath(name), bytes) != vp::kErrorSuccess) return 0;
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Runs `threads` threads that share the million calls; each call is timed.
template <class Call>
std::vector<std::uint32_t> RunThreads(int threads, Call call) {
  std::vector<std::vector<std::uint32_t>> costs(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, threads, &costs, &call] {
      const std::int64_t count = kLines / threads + (t < kLines % threads ? 1 : 0);
      auto& mine = costs[t];
      mine.reserve(static_cast<std::size_t>(count));
      int number = t * (100000000 / 16);
      for (std::int64_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        call(number++);
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<std::uint32_t> all;
  all.reserve(static_cast<std::size_t>(kLines));
  for (auto& mine : costs) all.insert(all.end(), mine.begin(), mine.end());
  return all;
}

void Report(benchmark::State& state, std::vector<std::uint32_t>& costs, double seconds,
            std::uint64_t lost) {
  state.SetIterationTime(seconds);
  double sum = 0;
  for (const std::uint32_t cost : costs) sum += cost;
  const std::size_t p99 = costs.size() * 99 / 100;
  std::nth_element(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(p99), costs.end());
  state.counters["lines_per_second"] = static_cast<double>(kLines) / seconds;
  state.counters["call_mean_ns"] = sum / static_cast<double>(costs.size());
  state.counters["call_p99_ns"] = costs[p99];
  state.counters["lost_lines"] = static_cast<double>(lost);
}

void JournalRun(benchmark::State& state, LogUtils::Severity severity, const char* component,
                const wchar_t* file) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ClearLogFolder();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto costs = RunThreads(threads, [severity, component](int number) {
      LogUtils::LogEvent(__FILE__, __LINE__, severity, component, getLogManager(),
                         LogUtils::GlobalMode)(nullptr, kJournalFormat, number, kJournalArgument);
    });
    LogUtils::FlushJournalWriterForTesting();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The built-in row rolls its file: only the unrolled row is counted.
    const std::uint64_t written = file ? CountLines(file) : kLines;
    Report(state, costs, seconds, written < kLines ? kLines - written : 0);
  }
}

void JournalFile(benchmark::State& state) {
  JournalRun(state, LogUtils::Debug, "Bench", L"bench.txt");
}

void JournalBuiltIn(benchmark::State& state) {
  JournalRun(state, LogUtils::Info, "TelemetryService", nullptr);
}

void Anchor(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ClearLogFolder();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        vp::NativePathUtf8(LogPath(L"anchor.txt")), false);
    auto logger = std::make_shared<spdlog::async_logger>(
        "journal_async_bench", std::move(sink), pool, spdlog::async_overflow_policy::block);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        kAnchorPattern, spdlog::pattern_time_type::local, "\r\n"));
    logger->set_level(spdlog::level::trace);
    auto costs = RunThreads(
        threads, [&logger](int number) { logger->info(kAnchorFormat, number, kAnchorArgument); });
    // Destroying the logger and its pool writes the queue out and ends the worker.
    logger.reset();
    pool.reset();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t written = CountLines(L"anchor.txt");
    Report(state, costs, seconds, written < kLines ? kLines - written : 0);
  }
}

bool Prepare() {
  // Asynchronous mode; debug logging on so that logCfg.Ini applies.
  vp::RegistryKey key;
  if (vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, vexa::testkit::kLogKey,
                              vp::RegistryAccess::ReadWrite, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess ||
      key.SetDword(L"dwIsGlobalAsync", 1) != vp::kErrorSuccess ||
      key.SetDword(L"bDebugEnable", 1) != vp::kErrorSuccess) {
    std::fprintf(stderr, "journal_async_bench: cannot write the registry\n");
    return false;
  }
  const std::wstring install =
      vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::ProgramFiles), L"Corvane/Telemetry");
  if (vp::CreateDirectories(install) != vp::kErrorSuccess ||
      vp::WriteFileAtomically(
          vp::JoinPath(install, L"logCfg.Ini"),
          "[bench]\r\ntype=file\r\nfilename=bench.txt\r\nfilter=Bench.*.Debug\r\n"
          "format=%+D %T %P:%+p (%f.%F) %m\r\nencoding=UTF-8\r\n"
          "maxfilesize=4294967295\r\nmaxsize=4294967295\r\nlimitsize=0\r\n") != vp::kErrorSuccess) {
    std::fprintf(stderr, "journal_async_bench: cannot write logCfg.Ini\n");
    return false;
  }
  g_logFolder =
      vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::CommonAppData), L"Corvane/Telemetry/Logs");
  return vp::CreateDirectories(g_logFolder) == vp::kErrorSuccess;
}

void Register(const char* name, void (*body)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, body)
      ->Arg(1)
      ->Arg(4)
      ->Arg(8)
      ->ArgName("threads")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vexa::testkit::TemporaryMachineRoot root;
  if (!Prepare()) return 1;
  Register("async/journal_file", JournalFile);
  Register("async/journal_builtin", JournalBuiltIn);
  Register("async/spdlog", Anchor);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
