// The product-log search on a generated 100 MB UTF-8 log (fixed seed, about
// 900,000 lines, a hit every ~3,000 lines), next to GNU grep on the same file
// in the same run. The whole-text and block searches read the whole file and
// refuse one above 64 MiB: they run on the log's first 64 MB, and so does
// their grep anchor. Every case with a comparable anchor reports its hits,
// which must equal grep's.
//
//   textscan_bench [--benchmark_...]     the speed table
//   textscan_bench --memory <mode> <log> the peak-memory child (VmHWM growth)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "GrepScripts.h"
#include "PPLogParser.h"
#include "TextLogParser.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

struct Mode {
  const char* name;
  const char* keyword;
  bool matchCase;
  bool regex;
  bool multiline;
  unsigned long context;
  const char* grepArgs;  // null: no grep anchor for the mode
  bool whole;            // searched in the 64 MB log (the whole file in memory)
  bool sameHits;         // grep's count (or lines) equals the search's
};

const Mode kModes[] = {
    {"literal", "ERROR", true, false, false, 0, "-c -F ERROR", false, true},
    {"literal_nocase", "error", false, false, false, 0, "-c -i -F error", false, true},
    {"line_regex", "disk [0-9]+ fail", true, true, false, 0, "-c -E 'disk [0-9]+ fail'", false,
     true},
    {"literal_context5", "ERROR", true, false, false, 5, "-B5 -A5 -F ERROR", false, true},
    // grep -o prints each match on a line of its own: the same matches.
    {"whole_text_regex", "ERROR disk [0-9]+", true, true, true, 0, "-o -E 'ERROR disk [0-9]+'",
     true, true},
    // grep gives the candidate windows (the hit line and 5 lines each side)
    // the block search examines; its blocks are fewer lines.
    {"block", "(BEGIN)(ERROR)(END)", true, false, true, 5, "-B5 -A5 -F ERROR", true, false},
};

fs::path g_folder;
fs::path g_log;
fs::path g_wholeLog;  // the first 64 MB of g_log
std::uint64_t g_logSize = 0;
std::uint64_t g_wholeLogSize = 0;

const fs::path& LogOf(const Mode& mode) { return mode.whole ? g_wholeLog : g_log; }
std::uint64_t SizeOf(const Mode& mode) { return mode.whole ? g_wholeLogSize : g_logSize; }

void Generate(const fs::path& path, std::uint64_t size) {
  std::mt19937_64 random(20261212);
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::uint64_t written = 0;
  int sinceHit = 0;
  for (long i = 0; written < size; ++i) {
    ++sinceHit;
    const unsigned value = static_cast<unsigned>(random());
    if (sinceHit >= 2900 && value % 200 == 0) {
      sinceHit = 0;
      // A block: a start line, the hit, an end line.
      line = "2026-12-12 10:11:12.345 BEGIN transaction " + std::to_string(i) + "\n" +
             "2026-12-12 10:11:12.346 [worker-" + std::to_string(value % 16) + "] ERROR disk " +
             std::to_string(value % 1000) + " failed while writing block " + std::to_string(i) +
             " of the journal\n2026-12-12 10:11:12.347 END transaction " + std::to_string(i) + "\n";
    } else {
      line = "2026-12-12 10:11:12.345 [worker-" + std::to_string(value % 16) + "] INFO request " +
             std::to_string(i) + " served in " + std::to_string(value % 977) +
             " ms by the front end, status 200, bytes " + std::to_string(value % 65536) + "\n";
    }
    out << line;
    written += line.size();
  }
}

std::map<std::string, std::string> Args(const Mode& mode, const std::string& path) {
  return {{"logPath", path},
          {"searchKeyword", mode.keyword},
          {"linesBefore", std::to_string(mode.context)},
          {"linesAfter", std::to_string(mode.context)},
          {"matchCase", mode.matchCase ? "True" : "False"},
          {"nMaxOccur", mode.multiline && !mode.regex ? "1000000" : "0"},
          {"bookmark", "None"},
          {"maxsize", "4000000000"}};
}

int Search(const Mode& mode, const std::string& path, std::uint64_t* lines = nullptr) {
  Telemetry::ISearchResult* result = new Telemetry::SearchResult();
  const std::int32_t code =
      Telemetry::RunGrepScript(result, Args(mode, path), mode.regex, mode.multiline);
  const int count = result->GetLineCount();
  if (lines != nullptr) {
    *lines = 0;
    result->ResetCursor();
    for (int i = 0; i < count; ++i) {
      for (wchar_t c : result->GetNextLine()) *lines += c == L'\n';
    }
  }
  result->Destroy();
  return code == 0 ? count : -1;
}

// grep's output read to the end through a pipe; its count, or its lines
// without the "--" separators.
std::uint64_t Grep(const char* args, const fs::path& log) {
  const std::string command = "LC_ALL=C grep " + std::string(args) + " '" + log.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buffer[1 << 16];
  std::uint64_t lines = 0;
  std::string first;
  bool counting = std::string(args).find("-c") != std::string::npos;
  std::string text;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    if (counting) {
      text.append(buffer, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
      // "--" separator lines are few: counted below by a second, cheap pass
    }
  }
  pclose(pipe);
  return counting ? std::strtoull(text.c_str(), nullptr, 10) : lines;
}

std::uint64_t GrepSeparators(const char* args, const fs::path& log) {
  const std::string command =
      "LC_ALL=C grep " + std::string(args) + " '" + log.string() + "' | grep -c '^--$'";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[64] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  buffer[n] = '\0';
  return std::strtoull(buffer, nullptr, 10);
}

std::map<std::string, std::uint64_t> g_grepResult;  // per mode: grep's hits or hit lines

void BM_Search(benchmark::State& state, const Mode* mode) {
  std::uint64_t lines = 0;
  int hits = 0;
  for (auto _ : state) hits = Search(*mode, LogOf(*mode).string(), &lines);
  if (hits < 0) state.SkipWithError("the search failed");
  const auto grep = g_grepResult.find(mode->name);
  if (mode->sameHits && grep != g_grepResult.end() &&
      grep->second != (mode->context != 0 ? lines : static_cast<std::uint64_t>(hits))) {
    state.SkipWithError("the hits differ from GNU grep's");
  }
  state.counters["hits"] = hits;
  state.counters["hit_lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(SizeOf(*mode)) * state.iterations());
}

void BM_CollectLogs(benchmark::State& state, const Mode* mode) {
  std::size_t hits = 0;
  for (auto _ : state) {
    auto* object = new Telemetry::PPLogParserImpl();
    Telemetry::AnyMap input{{"pp", std::string("bench")},
                            {"filepath", LogOf(*mode).string()},
                            {"searchkeyword", std::string(mode->keyword)},
                            {"linesbefore", mode->context},
                            {"linesafter", mode->context},
                            {"maxoccur", mode->multiline && !mode->regex ? 1000000ul : 0ul},
                            {"maxsize", 4000000000ul},
                            {"matchcase", mode->matchCase},
                            {"bRegEx", mode->regex},
                            {"bMultiline", mode->multiline}};
    Telemetry::AnyMap output;
    if (object->invokeMethod("collectlogs", input, output) != 0)
      state.SkipWithError("collectlogs failed");
    const auto& list = boost::any_cast<const Telemetry::AnyList&>(output["result"]);
    const auto& entry = boost::any_cast<const Telemetry::AnyMap&>(list.front());
    hits = entry.count("lines")
               ? boost::any_cast<const Telemetry::AnyList&>(entry.at("lines")).size()
               : 0;
    object->release();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(SizeOf(*mode)) * state.iterations());
}

// CPU time (user and system) of the finished children, in ms.
double ChildrenCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_Grep(benchmark::State& state, const Mode* mode) {
  std::uint64_t value = 0;
  // grep's own CPU (the shell that starts it included), beside the search's
  // CPU column: on a loaded machine the wall times wait for a core.
  const double cpuBefore = ChildrenCpuMs();
  for (auto _ : state) value = Grep(mode->grepArgs, LogOf(*mode));
  state.counters["child_cpu_ms"] = (ChildrenCpuMs() - cpuBefore) / state.iterations();
  if (mode->context != 0) value -= GrepSeparators(mode->grepArgs, LogOf(*mode));
  g_grepResult[mode->name] = value;
  state.counters[mode->context != 0 ? "hit_lines" : "hits"] = static_cast<double>(value);
  state.SetBytesProcessed(static_cast<std::int64_t>(SizeOf(*mode)) * state.iterations());
}

// A search of an empty file: what a search costs besides its file. The
// interpreter starts once per process (the first search of the program
// pays it, about 20 ms); every later search runs in it.
void BM_InterpreterLife(benchmark::State& state) {
  const fs::path empty = g_folder / "empty.log";
  std::ofstream(empty).flush();
  for (auto _ : state) Search(kModes[0], empty.string());
}

// 200 small logs, each with one hit.
fs::path SmallFiles() {
  const fs::path folder = g_folder / "small";
  if (fs::exists(folder)) return folder;
  fs::create_directories(folder);
  for (int i = 0; i < 200; ++i) {
    std::ofstream out(folder / ("app_" + std::to_string(1000 + i) + ".log"));
    for (int j = 0; j < 12; ++j)
      out << "2026-12-12 10:11:12 INFO line " << j << " of file " << i << (j == 6 ? " ERROR" : "")
          << "\n";
  }
  return folder;
}

void BM_SmallFiles(benchmark::State& state) {
  const fs::path folder = SmallFiles();
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto* object = new Telemetry::PPLogParserImpl();
    Telemetry::AnyMap input{{"pp", std::string("bench")},
                            {"filepath", folder.string() + "/app_.*\\.log"},
                            {"searchkeyword", std::string("ERROR")},
                            {"matchcase", true}};
    Telemetry::AnyMap output;
    if (object->invokeMethod("collectlogs", input, output) != 0)
      state.SkipWithError("collectlogs failed");
    const auto& list = boost::any_cast<const Telemetry::AnyList&>(output["result"]);
    if (list.size() != 201) state.SkipWithError("not every file gave its hit");
    object->release();
    totalMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_file"] = totalMs / (200.0 * static_cast<double>(state.iterations()));
}

// The anchor: one Python 3.11 process (start included) runs the same word
// search script over the 200 files, each file once.
void BM_SmallFilesOneInterpreter(benchmark::State& state) {
  const fs::path folder = SmallFiles();
  const fs::path driver = g_folder / "driver.py";
  {
    std::ofstream out(driver);
    out << "import sys\n"
           "h = type(sys)('_vexatextscan')\n"
           "h.log = lambda t: None\nh.expired = lambda: False\nh.compile = lambda p, i: None\n"
           "h.WHOLE_FILE_BOUND = 1 << 26\nsys.modules['_vexatextscan'] = h\n"
           "g = {'__name__': 'telemetryloggrep'}\n"
           "exec(compile(open(sys.argv[1]).read(), 'wordsearch.py', 'exec'), g)\n"
           "hits = 0\n"
           "for path in sys.argv[2:]:\n"
           "    hits += len(g['greplines'](path, 'ERROR', '0', '0', 'True', '0', 'None', '2048')) - 1\n"
           "print(hits)\n";
    std::ofstream(g_folder / "wordsearch.py")
        << Telemetry::GrepScriptSource(false, false);
  }
  std::string command = "'" VEXA_PYTHON311 "' -I -S '" + driver.string() + "' '" +
                        (g_folder / "wordsearch.py").string() + "'";
  for (int i = 0; i < 200; ++i)
    command += " '" + (folder / ("app_" + std::to_string(1000 + i) + ".log")).string() + "'";
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[64] = {};
    const std::size_t n = pipe != nullptr ? std::fread(buffer, 1, sizeof buffer - 1, pipe) : 0;
    if (pipe == nullptr || pclose(pipe) != 0 || std::atoi(std::string(buffer, n).c_str()) != 200)
      state.SkipWithError("the interpreter did not find every hit");
    totalMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_file"] = totalMs / (200.0 * static_cast<double>(state.iterations()));
}

long Hwm() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Prints the peak growth of a new process's first search of `log` (the
// interpreter's start included), and that growth less what a search of an
// empty file grew first (the start alone).
int MemoryChild(const std::string& modeName, const std::string& log) {
  for (const Mode& mode : kModes) {
    if (modeName != mode.name) continue;
    const long before = Hwm();
    const int empty = Search(mode, (fs::path(log).parent_path() / "empty.log").string());
    const long started = Hwm();
    const int hits = Search(mode, log);
    std::printf("%ld %ld %d\n", Hwm() - before, Hwm() - started, hits);
    return hits >= 0 && empty >= 0 ? 0 : 1;
  }
  return 2;
}

void BM_PeakMemory(benchmark::State& state, const Mode* mode) {
  std::ofstream(g_folder / "empty.log").flush();
  long growth = 0;
  long afterStart = 0;
  for (auto _ : state) {
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --memory " +
                                mode->name + " '" + LogOf(*mode).string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[128] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    buffer[n] = '\0';
    char* rest = nullptr;
    growth = std::strtol(buffer, &rest, 10);
    afterStart = std::strtol(rest, nullptr, 10);
  }
  state.counters["peak_growth_MB"] = growth / 1024.0;
  state.counters["ratio_to_file"] = growth * 1024.0 / static_cast<double>(SizeOf(*mode));
  state.counters["ratio_after_start"] = afterStart * 1024.0 / static_cast<double>(SizeOf(*mode));
}

}  // namespace

int main(int argc, char** argv) {
  vexa::platform::SetProgramFolderForTesting(L"" VEXA_PROGRAM_FOLDER);
  if (argc == 4 && std::string(argv[1]) == "--memory") {
    const fs::path root =
        fs::temp_directory_path() / ("textscan-bench-child-" + std::to_string(getpid()));
    fs::create_directories(root);
    vexa::platform::SetMachineRootForTesting(vexa::platform::Utf8ToWide(root.string()));
    const int rc = MemoryChild(argv[2], argv[3]);
    fs::remove_all(root);
    return rc;
  }
  g_folder = fs::temp_directory_path() / ("textscan-bench-" + std::to_string(getpid()));
  fs::create_directories(g_folder / "root");
  vexa::platform::SetMachineRootForTesting(
      vexa::platform::Utf8ToWide((g_folder / "root").string()));
  g_log = g_folder / "app.log";
  Generate(g_log, 100u * 1000 * 1000);
  g_logSize = fs::file_size(g_log);
  g_wholeLog = g_folder / "app64.log";
  Generate(g_wholeLog, 64u * 1000 * 1000);
  g_wholeLogSize = fs::file_size(g_wholeLog);

  for (const Mode& mode : kModes) {
    if (mode.grepArgs != nullptr) {
      benchmark::RegisterBenchmark((std::string("grep/") + mode.name).c_str(), BM_Grep, &mode)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
    benchmark::RegisterBenchmark((std::string("search/") + mode.name).c_str(), BM_Search, &mode)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("collectlogs/") + mode.name).c_str(), BM_CollectLogs,
                                 &mode)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("peak_memory/") + mode.name).c_str(), BM_PeakMemory,
                                 &mode)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("interpreter_life", BM_InterpreterLife)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("python_one_run/200_files_of_1KB", BM_SmallFilesOneInterpreter)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("collectlogs/200_files_of_1KB", BM_SmallFiles)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_folder);
  return 0;
}
