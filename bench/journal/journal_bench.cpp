// Cost of one log line through vexajournal.so, next to spdlog in the same run.
//
//   debug_filtered  a Debug event while debug logging is off (nothing written)
//   notice_2files   a synchronous Notice event: telemetry.txt and notices.txt
//   info_1file      a synchronous Info event: telemetry.txt only
//   info_1file/floor_open_flock_write_close
//                   the least a line costs when the file is opened for it:
//                   open, lock, write and close of a line of the same length
//   info_1file/floor_kept_descriptor
//                   the least a line costs with the descriptor kept open and
//                   other processes still served: lock, status of the path,
//                   write, unlock
//
// The anchor is one spdlog logger with basic_file_sink_mt sinks (two for the
// Notice case) that flushes every line and writes a line of about the same
// length. vexajournal opens, appends to and closes its file for every line, so
// a flush per line is the fair comparison.
//
// The library binds its folders to the machine root on first use and keeps
// them for the life of the process, so the program makes one temporary machine
// root for the whole run and empties its log folder before every benchmark run.
// The built-in file sections apply (empty registry apart from the synchronous
// global mode): they roll at 2 MiB into cabinets, and that cost is part of what
// a line costs. After each run the benchmark counts the lines that reached the
// files (cabinets included) and reports lines lost and files rolled.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LogUtils/LogUtils.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/machine_root.h"

namespace {

namespace vp = vexa::platform;

constexpr char kComponent[] = "TelemetryService";
constexpr wchar_t kJournalFormat[] = L"Collection task %08d finished: %s";
constexpr wchar_t kJournalArgument[] = L"content backup verified";
constexpr char kAnchorFormat[] = "Collection task {:08} finished: {}";
constexpr char kAnchorArgument[] = "content backup verified";
// The journal's line: "12/09/2026 02:05:09 PM journal_bench:1f2e (TelemetryService.) ...".
constexpr char kAnchorPattern[] = "%m/%d/%Y %I:%M:%S %p %n:%P (TelemetryService.) %v";
constexpr char kAnchorName[] = "journal_bench";
// Keeps the task number eight digits wide, so every line has the same length.
constexpr int kNumberWrap = 100000000;
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr std::size_t kBomSize = 3;

std::wstring g_logFolder;               // <root>/ProgramData/Corvane/Telemetry/Logs
std::uint64_t g_journalLineLength = 0;  // bytes of one journal line, "\r\n" included
std::shared_ptr<spdlog::logger> g_anchor;

void LogJournal(LogUtils::Severity severity, int number) {
  LogUtils::LogEvent(__FILE__, __LINE__, severity, kComponent, getLogManager(),
                     LogUtils::GlobalMode)(nullptr, kJournalFormat, number, kJournalArgument);
}

std::wstring LogPath(const wchar_t* name) { return vp::JoinPath(g_logFolder, name); }

void ClearLogFolder() {
  std::vector<vp::FoundFile> found;
  if (vp::FindFiles(vp::JoinPath(g_logFolder, L"*"), found) != vp::kErrorSuccess) return;
  for (const auto& file : found) {
    // A file left behind only makes the next run's first roll come sooner.
    if (!file.isDirectory) (void)vp::DeleteFile(vp::JoinPath(g_logFolder, file.name));
  }
}

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  if (vp::ReadFileBytes(path, bytes) != vp::kErrorSuccess) bytes.clear();
  return bytes;
}

std::uint32_t ReadLe32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Uncompressed size of the first member of a cabinet (its CFFILE record), 0
// when the file is not a readable cabinet.
std::uint64_t CabinetMemberSize(const std::wstring& path) {
  const std::string bytes = ReadAll(path);
  if (bytes.size() < 36 || bytes.compare(0, 4, "MSCF") != 0) return 0;
  const std::uint32_t filesAt = ReadLe32(bytes, 16);
  if (filesAt > bytes.size() - 4) return 0;
  return ReadLe32(bytes, filesAt);
}

// What one journal file received: lines in the current file, in rolled files
// still waiting for their cabinet, and in cabinets (each rolled file began
// with its own byte-order mark).
struct JournalTally {
  std::uint64_t lines = 0;
  int rolls = 0;
};

JournalTally TallyJournalFile(const wchar_t* fileName, const wchar_t* baseName) {
  JournalTally tally;
  std::uint64_t bytes = 0;
  const std::string current = ReadAll(LogPath(fileName));
  if (!current.empty()) {
    bytes += current.size() - (current.compare(0, kBomSize, kUtf8Bom) == 0 ? kBomSize : 0);
  }
  std::vector<vp::FoundFile> found;
  const std::wstring stamped = std::wstring(baseName) + L".??????????????";
  if (vp::FindFiles(LogPath((stamped + L".cab").c_str()), found) == vp::kErrorSuccess) {
    for (const auto& cabinet : found) {
      const std::uint64_t size = CabinetMemberSize(LogPath(cabinet.name.c_str()));
      if (size >= kBomSize) bytes += size - kBomSize;
      ++tally.rolls;
    }
  }
  found.clear();
  if (vp::FindFiles(LogPath((stamped + L".txt").c_str()), found) == vp::kErrorSuccess) {
    for (const auto& rolled : found) {
      if (rolled.size >= kBomSize) bytes += rolled.size - kBomSize;
      ++tally.rolls;
    }
  }
  tally.lines = g_journalLineLength ? bytes / g_journalLineLength : 0;
  return tally;
}

std::uint64_t CountAnchorLines(const wchar_t* fileName) {
  const std::string bytes = ReadAll(LogPath(fileName));
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Lines every file should hold after a run: one per event of every thread.
std::uint64_t ExpectedLines(const benchmark::State& state) {
  return static_cast<std::uint64_t>(state.iterations()) *
         static_cast<std::uint64_t>(state.threads());
}

void ReportJournalFiles(benchmark::State& state,
                        const std::vector<std::pair<const wchar_t*, const wchar_t*>>& files) {
  std::uint64_t lost = 0;
  int rolls = 0;
  for (const auto& [fileName, baseName] : files) {
    const JournalTally tally = TallyJournalFile(fileName, baseName);
    const std::uint64_t expected = ExpectedLines(state);
    lost += expected > tally.lines ? expected - tally.lines : 0;
    rolls += tally.rolls;
  }
  state.counters["lost_lines"] = static_cast<double>(lost);
  state.counters["rolls"] = rolls;
}

void ReportAnchorFiles(benchmark::State& state, const std::vector<const wchar_t*>& files) {
  std::uint64_t lost = 0;
  for (const wchar_t* fileName : files) {
    const std::uint64_t written = CountAnchorLines(fileName);
    const std::uint64_t expected = ExpectedLines(state);
    lost += expected > written ? expected - written : 0;
  }
  state.counters["lost_lines"] = static_cast<double>(lost);
  state.counters["rolls"] = 0;
}

// --- set-up of each benchmark run (before its threads start) ---------------

void StartJournalRun(const benchmark::State&) { ClearLogFolder(); }

std::shared_ptr<spdlog::logger> MakeAnchor(const std::vector<const wchar_t*>& files) {
  std::vector<spdlog::sink_ptr> sinks;
  for (const wchar_t* fileName : files) {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        vp::NativePathUtf8(LogPath(fileName)), false));
  }
  auto logger = std::make_shared<spdlog::logger>(kAnchorName, sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kAnchorPattern, spdlog::pattern_time_type::local, "\r\n"));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void StartAnchorOneFile(const benchmark::State&) {
  ClearLogFolder();
  g_anchor = MakeAnchor({L"anchor-telemetry.txt"});
}

void StartAnchorTwoFiles(const benchmark::State&) {
  ClearLogFolder();
  g_anchor = MakeAnchor({L"anchor-telemetry.txt", L"anchor-notices.txt"});
}

void EndAnchorRun(const benchmark::State&) { g_anchor.reset(); }

// --- (a) a Debug event while debug logging is off -------------------------

void JournalDebugFiltered(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    LogJournal(LogUtils::Debug, number);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && vp::FileExists(LogPath(L"telemetry.txt"))) {
    state.SkipWithError("Debug events were written although debug logging is off");
  }
}

void AnchorDebugFiltered(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    g_anchor->debug(kAnchorFormat, number, kAnchorArgument);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && CountAnchorLines(L"anchor-telemetry.txt") != 0) {
    state.SkipWithError("the anchor wrote Debug lines");
  }
}

// --- (b) synchronous lines: Notice (two files), Info (one file) -----------

void JournalNoticeTwoFiles(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    LogJournal(LogUtils::Notice, number);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ReportJournalFiles(state, {{L"telemetry.txt", L"telemetry"}, {L"notices.txt", L"notices"}});
  }
}

void AnchorNoticeTwoFiles(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    g_anchor->warn(kAnchorFormat, number, kAnchorArgument);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ReportAnchorFiles(state, {L"anchor-telemetry.txt", L"anchor-notices.txt"});
  }
}

void JournalInfoOneFile(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    LogJournal(LogUtils::Info, number);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ReportJournalFiles(state, {{L"telemetry.txt", L"telemetry"}});
    // An Info event must not reach the Notice file.
    if (vp::FileExists(LogPath(L"notices.txt"))) {
      state.SkipWithError("an Info event was written to notices.txt");
    }
  }
}

void AnchorInfoOneFile(benchmark::State& state) {
  int number = state.thread_index() * (kNumberWrap / 64);
  for (auto _ : state) {
    g_anchor->info(kAnchorFormat, number, kAnchorArgument);
    number = (number + 1) % kNumberWrap;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ReportAnchorFiles(state, {L"anchor-telemetry.txt"});
}

// --- (c) the floors of a line of the same length ---------------------------

std::string FloorLine() {
  std::string line(g_journalLineLength > 2 ? g_journalLineLength - 2 : 80, 'x');
  return line + "\r\n";
}

void FloorOpenFlockWriteClose(benchmark::State& state) {
  const std::string path = vp::NativePathUtf8(LogPath(L"floor.txt"));
  const std::string line = FloorLine();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot open the floor file");
      break;
    }
    (void)::flock(fd, LOCK_EX);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void FloorKeptDescriptor(benchmark::State& state) {
  const std::string path = vp::NativePathUtf8(LogPath(L"floor.txt"));
  const std::string line = FloorLine();
  // Each thread stands for a process of its own, with its own descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the floor file");
    return;
  }
  for (auto _ : state) {
    (void)::flock(fd, LOCK_EX);
    struct stat named;
    benchmark::DoNotOptimize(::lstat(path.c_str(), &named));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void Register(const char* name, void (*body)(benchmark::State&),
              void (*start)(const benchmark::State&), void (*end)(const benchmark::State&)) {
  auto* bench = benchmark::RegisterBenchmark(name, body);
  bench->Setup(start);
  if (end) bench->Teardown(end);
  bench->Threads(1)->Threads(8)->UseRealTime();
}

// Fewer lines than fill a file up to its roll: 15,000 lines of about 100
// bytes stay under 2 MiB.
constexpr benchmark::IterationCount kUnrolledLines = 15000;

void RegisterUnrolled(const char* name, void (*body)(benchmark::State&),
                      void (*start)(const benchmark::State&),
                      void (*end)(const benchmark::State&)) {
  auto* bench = benchmark::RegisterBenchmark(name, body);
  bench->Setup(start);
  if (end) bench->Teardown(end);
  bench->Iterations(kUnrolledLines)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();
}

// Writes the synchronous global mode, logs one Info line and measures it. The
// line length lets the runs count lines in cabinets, whose members they only
// know by size. Returns false when the journal wrote nothing.
bool PrepareJournal() {
  vp::RegistryKey key;
  if (vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, vexa::testkit::kLogKey,
                              vp::RegistryAccess::ReadWrite, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess ||
      key.SetDword(L"dwIsGlobalAsync", 0) != vp::kErrorSuccess) {
    std::fprintf(stderr, "journal_bench: cannot write the registry of the machine root\n");
    return false;
  }
  g_logFolder =
      vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::CommonAppData), L"Corvane/Telemetry/Logs");
  LogJournal(LogUtils::Info, 0);
  const std::string first = ReadAll(LogPath(L"telemetry.txt"));
  const std::size_t end = first.find("\r\n");
  if (first.compare(0, kBomSize, kUtf8Bom) != 0 || end == std::string::npos) {
    std::fprintf(stderr, "journal_bench: the journal wrote no line to %s\n",
                 vp::NativePathUtf8(LogPath(L"telemetry.txt")).c_str());
    return false;
  }
  g_journalLineLength = end + 2 - kBomSize;
  ClearLogFolder();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Never the real machine: a temporary root, removed on the way out.
  vexa::testkit::TemporaryMachineRoot root;
  if (!PrepareJournal()) return 1;

  Register("debug_filtered/journal", JournalDebugFiltered, StartJournalRun, nullptr);
  Register("debug_filtered/spdlog", AnchorDebugFiltered, StartAnchorOneFile, EndAnchorRun);
  Register("notice_2files/journal", JournalNoticeTwoFiles, StartJournalRun, nullptr);
  Register("notice_2files/spdlog", AnchorNoticeTwoFiles, StartAnchorTwoFiles, EndAnchorRun);
  Register("info_1file/journal", JournalInfoOneFile, StartJournalRun, nullptr);
  Register("info_1file/spdlog", AnchorInfoOneFile, StartAnchorOneFile, EndAnchorRun);
  Register("info_1file/floor_open_flock_write_close", FloorOpenFlockWriteClose, StartJournalRun,
           nullptr);
  Register("info_1file/floor_kept_descriptor", FloorKeptDescriptor, StartJournalRun, nullptr);
  // The line itself: runs short enough that the file never rolls (a roll packs
  // 2 MiB into a cabinet, which the rows above include), side by side with
  // the floors and spdlog over the same number of lines.
  RegisterUnrolled("info_unrolled/journal", JournalInfoOneFile, StartJournalRun, nullptr);
  RegisterUnrolled("info_unrolled/spdlog", AnchorInfoOneFile, StartAnchorOneFile, EndAnchorRun);
  RegisterUnrolled("info_unrolled/floor_open_flock_write_close", FloorOpenFlockWriteClose,
                   StartJournalRun, nullptr);
  RegisterUnrolled("info_unrolled/floor_kept_descriptor", FloorKeptDescriptor, StartJournalRun,
                   nullptr);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
