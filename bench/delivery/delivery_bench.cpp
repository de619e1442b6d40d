// The delivery of stored rows, next to its outside anchor in the same run:
//  - delivery/road: a whole upload run (Aggregator::run) over N unsent rows:
//    batches cut within the budget, each recorded in the upload backlog,
//    wrapped in the envelope, written by the uploader and handed to the agent
//    stand-in running in this process, which keeps it in its outbox;
//  - delivery/envelope: the same batches read and enveloped only (no backlog
//    row, no upload): the part of the road the anchor does;
//  - delivery/cut: the batch windows only, as the road asks the store for
//    them (getBatchRange from row 1 to the end, on a ClientDAO of its own);
//  - anchor/scan: the anchor of the cut: one ordered scan of AutoId and
//    ValueSize on the same store file through SQLite directly, the sizes
//    added up and the windows counted in C;
//  - anchor/cjson_print: cJSON_PrintUnformatted of the same body trees, built
//    beforehand directly with cJSON (one {"result", "rule"} object a row);
//  - anchor/cjson_build_print: the same with the trees built in the loop.
//
// Rows have a Key of 90 bytes and a Value (JSON text) of 120 bytes.
// `--rows=N[,N...]` sets their number (default 20000): the store grows to each
// size in turn and every benchmark runs at each, named with the size. At the
// end a summary gives, per size, the cut and its anchor and their ratio, and
// the growth exponent of each between sizes. Bytes per second count
// ValueSize; "out/value" is the bytes produced (for the road: the outbox's
// bytes, correlation ids included) over the sum of ValueSize.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "DaoImpl.h"
#include "SqliteDataMgr.h"
#include "agent_core.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "service/Aggregator.h"
#include "service/TelemetryHLXAgentWrapper.h"
#include "testing/files.h"
#include "testing/machine_root.h"

namespace fs = std::filesystem;
namespace vp = vexa::platform;
namespace st = TelemetryCommonUtils::store;

namespace {

constexpr std::size_t kKeySize = 90;
constexpr std::size_t kValueSize = 120;
constexpr unsigned int kBudget = 102400;  // the installed Config.xml's MaxSize

struct Row {
  std::string key;
  std::string value;
};

struct Range {
  int first;
  int last;
};

// What every benchmark shares: the rows as seeded, the batches the store cuts
// them into (read on first use), the agent and the service's binding to it.
struct Setup {
  std::vector<Row> rows;
  std::vector<Range> batches;
  bool batchesRead = false;
  double valueBytes = 0;
  std::unique_ptr<vexa::agentstandin::AgentCore> agent;
  std::unique_ptr<Telemetry::TelemetryHLXAgentWrapper> binding;
};
Setup* g_setup = nullptr;

// A software inventory record, padded to exactly kValueSize bytes.
Row MakeRow(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%08d", i);
  Row row;
  row.key = std::string("inventory.software.installed.package.") + number + ".";
  row.key.resize(kKeySize, 'k');
  row.value = std::string("{\"name\":\"Package ") + number + "\",\"version\":\"4.17." +
              std::to_string(i % 97) +
              "\",\"publisher\":\"Example Works\",\"sizeKb\":" + std::to_string(i % 50000) +
              ",\"ok\":true,\"tag\":\"";
  row.value.append(kValueSize - row.value.size() - 2, 't');
  row.value += "\"}";
  return row;
}

[[nodiscard]] bool SetRegistry(const std::wstring& key, const std::wstring& name,
                               const std::wstring* text, vp::Dword number) {
  vp::RegistryKey k;
  if (vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, key, vp::RegistryAccess::ReadWrite,
                              vp::RegistryView::Default, k) != vp::kErrorSuccess) {
    return false;
  }
  return (text != nullptr ? k.SetString(name, *text) : k.SetDword(name, number)) ==
         vp::kErrorSuccess;
}

// The program folder as installed: the modules of the build, and the
// installed Config.xml with the scheduled task off (the benchmark runs the
// upload itself).
[[nodiscard]] bool StageProgramFolder(const fs::path& program, std::string& error) {
  const fs::path bin(VEXA_BUILD_BIN_DIR);
  std::error_code ec;
  fs::create_directories(program, ec);
  for (const char* name :
       {"vexashared.so", "cjson.so", "vexasender.so", "cvncryptc.so", "telemetrypubkey.bin"}) {
    fs::create_symlink(bin / name, program / name, ec);
    if (ec) {
      error = "cannot stage " + std::string(name) + ": " + ec.message();
      return false;
    }
  }
  std::string config = vexa::testkit::ReadAll(bin / "Config.xml");
  const std::size_t enabled = config.find("enabled=\"1\"");
  if (config.empty() || enabled == std::string::npos) {
    error = "the installed Config.xml has no enabled task";
    return false;
  }
  config.replace(enabled, 11, "enabled=\"0\"");
  vexa::testkit::WriteAll(program / "Config.xml", config);
  vp::SetProgramFolderForTesting(program.wstring());
  return true;
}

// The rows from index `from` on, in one transaction through the store's own
// manager, which stamps the file when it lets go of it, so the library loaded
// later accepts it.
[[nodiscard]] bool SeedRows(const std::vector<Row>& rows, std::size_t from, std::string& error) {
  auto* dao = new st::ClientDAOImpl();  // makes the table
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  bool ok = mgr != nullptr;
  if (ok) {
    mgr->MarkWriting();
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    ok = st::ExecSQL(mgr, u"BEGIN;") == SQLITE_OK;
    for (std::size_t i = from; ok && i < rows.size(); i += 500) {
      std::string sql = "INSERT INTO ClientData(Key,Value,ValueSize,LastModified) VALUES";
      for (std::size_t j = i; j < i + 500 && j < rows.size(); ++j) {
        sql += std::string(j > i ? "," : "") + "('" + rows[j].key + "','" + rows[j].value + "'," +
               std::to_string(rows[j].value.size()) + ",0)";
      }
      ok = st::ExecSQL(mgr, vp::Utf8ToUtf16(sql + ";").c_str()) == SQLITE_OK;
    }
    ok = ok && st::ExecSQL(mgr, u"COMMIT;") == SQLITE_OK;
  }
  if (mgr != nullptr) st::CSqliteDataMgr::releaseSqliteDataMgr();
  dao->release();
  if (!ok) error = "cannot seed ClientData";
  return ok;
}

// The batches the store cuts the rows into, as the upload run asks for them.
[[nodiscard]] bool ReadBatches(std::vector<Range>& out, std::string& error) {
  Telemetry::Aggregator aggregator;
  if (aggregator.initDAL() != 0) {
    error = "cannot open the store through vexashared";
    return false;
  }
  int first = 0, last = 0;
  int next = 1;
  while (aggregator.m_clientDAO->getBatchRange(next, static_cast<int>(kBudget), &first, &last) ==
         0) {
    out.push_back({first, last});
    next = last + 1;
  }
  return !out.empty();
}

// The batches of the store as it is now, cut once per size: only the
// benchmarks that use them pay for the cut.
const std::vector<Range>& Batches(benchmark::State& state) {
  if (!g_setup->batchesRead) {
    std::string error;
    g_setup->batches.clear();
    if (!ReadBatches(g_setup->batches, error)) state.SkipWithError(error.c_str());
    g_setup->batchesRead = true;
  }
  return g_setup->batches;
}

fs::path OutboxFolder() { return fs::path(g_setup->agent->state().OutboxFolder()); }

// The bytes in the outbox (each entry: 4-byte correlation id + envelope) and
// the number of entries; the outbox is emptied.
std::pair<double, int> TakeOutbox() {
  double bytes = 0;
  int entries = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(OutboxFolder(), ec)) {
    if (e.path().extension() == ".bin") {
      bytes += static_cast<double>(e.file_size(ec));
      ++entries;
    }
  }
  for (const auto& e : fs::directory_iterator(OutboxFolder(), ec)) fs::remove(e.path(), ec);
  return {bytes, entries};
}

// Scheduler time of threads, from /proc (nanoseconds): on a CPU, and
// runnable but waiting for one.
struct SchedTime {
  double run = 0;
  double queued = 0;
};

SchedTime ReadSchedStat(const char* path) {
  SchedTime t;
  if (std::FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%lf %lf", &t.run, &t.queued) != 2) t = SchedTime{};
    std::fclose(f);
  }
  return t;
}

// The calling thread's, and the CPU time of the whole process, threads that
// have ended included (the run's own threads end before it returns).
struct ThreadTimes {
  SchedTime self;
  double allRun = 0;
};

ThreadTimes ReadThreadTimes() {
  ThreadTimes t;
  t.self = ReadSchedStat("/proc/thread-self/schedstat");
  timespec cpu{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    t.allRun = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
  }
  return t;
}

void Report(benchmark::State& state, double outBytes, int batches) {
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_setup->rows.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(g_setup->valueBytes * runs));
  state.counters["batches"] = batches;
  state.counters["out/value"] = outBytes / g_setup->valueBytes;
}

void DeliveryRoad(benchmark::State& state) {
  const std::size_t expected = Batches(state).size();
  double outBytes = 0;
  int batches = 0;
  // Where the wall time goes besides the calling thread's CPU: its time
  // runnable but waiting for a CPU, and the CPU of the other threads (the
  // run's own and the agent stand-in's); the rest is waiting (syncs,
  // replies).
  double selfRun = 0, selfQueued = 0, othersRun = 0;
  for (auto _ : state) {
    const ThreadTimes before = ReadThreadTimes();
    {
      Telemetry::Aggregator aggregator;
      aggregator.run();
      aggregator.cleanup();
    }
    const ThreadTimes after = ReadThreadTimes();
    state.PauseTiming();
    selfRun += after.self.run - before.self.run;
    selfQueued += after.self.queued - before.self.queued;
    othersRun += (after.allRun - after.self.run) - (before.allRun - before.self.run);
    std::tie(outBytes, batches) = TakeOutbox();
    // The rows stay unsent for the next run: only the backlog goes.
    Telemetry::Aggregator reset;
    const bool purged = reset.initDAL() == 0 && reset.m_backlogDAO->purgeAll() == 0;
    reset.cleanup();
    // A skipped benchmark leaves its loop with the timing paused.
    if (batches != static_cast<int>(expected)) {
      state.SkipWithError("the outbox does not hold every batch");
      break;
    }
    if (!purged) {
      state.SkipWithError("cannot empty the upload backlog");
      break;
    }
    state.ResumeTiming();
  }
  Report(state, outBytes, batches);
  const double perRunMs =
      1e-6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["self_ms"] = selfRun * perRunMs;
  state.counters["queued_ms"] = selfQueued * perRunMs;
  state.counters["others_ms"] = othersRun * perRunMs;
}

void DeliveryEnvelope(benchmark::State& state) {
  Telemetry::Aggregator aggregator;
  if (aggregator.initDAL() != 0) state.SkipWithError("cannot open the store through vexashared");
  const std::vector<Range>& ranges = Batches(state);
  double outBytes = 0;
  std::string text;
  for (auto _ : state) {
    outBytes = 0;
    for (const Range& r : ranges) {
      if (aggregator.formatBatch(aggregator.buildBatchBody(r.first, r.last), text) != 0) {
        state.SkipWithError("a batch could not be formatted");
        break;
      }
      outBytes += static_cast<double>(text.size());
    }
  }
  Report(state, outBytes, static_cast<int>(Batches(state).size()));
}

void DeliveryCut(benchmark::State& state) {
  Telemetry::Aggregator aggregator;
  if (aggregator.initDAL() != 0) state.SkipWithError("cannot open the store through vexashared");
  int batches = 0;
  for (auto _ : state) {
    // A data-access object of its own, as every upload run has: whatever it
    // learns about the table in one run is not reused in the next.
    TelemetryCommonUtils::IDAO* dao = nullptr;
    if (aggregator.m_daoFactory->getDAO("ClientDAO", &dao) != 0 || dao == nullptr) {
      state.SkipWithError("no ClientDAO");
      break;
    }
    auto* client = TelemetryCommonUtils::DataAccessAs<TelemetryCommonUtils::IClientDAO>(dao);
    batches = 0;
    int first = 0, last = 0;
    for (int next = 1; client->getBatchRange(next, static_cast<int>(kBudget), &first, &last) == 0;
         next = last + 1) {
      ++batches;
    }
    client->release();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_setup->rows.size()));
  state.counters["batches"] = batches;
}

// The anchor of the cut: one ordered pass over AutoId and ValueSize on the
// same file, with the sizes added up and the windows of the budget counted in
// C (every size here is positive).
void AnchorScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  const std::string path = vp::WideToUtf8(st::DatabasePath());
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the store file");
  }
  int batches = 0;
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT AutoId, ValueSize FROM ClientData ORDER BY AutoId", -1, &s,
                           nullptr) != SQLITE_OK) {
      state.SkipWithError("cannot prepare the scan");
      break;
    }
    std::int64_t window = 0;
    std::int64_t total = 0;
    batches = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::int64_t size = sqlite3_column_int64(s, 1);
      total += size;
      if (batches == 0 || window + size > kBudget) {
        ++batches;
        window = 0;
      }
      window += size;
    }
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(total);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_setup->rows.size()));
  state.counters["batches"] = batches;
}

// The body tree of one batch, built directly with cJSON.
cJSON* BuildBody(const Range& r) {
  cJSON* body = cJSON_CreateArray();
  for (int id = r.first; id <= r.last; ++id) {
    const Row& row = g_setup->rows[static_cast<std::size_t>(id - 1)];
    cJSON* record = cJSON_CreateObject();
    cJSON_AddItemToObject(record, "result", cJSON_Parse(row.value.c_str()));
    cJSON_AddStringToObject(record, "rule", row.key.c_str());
    cJSON_AddItemToArray(body, record);
  }
  return body;
}

void AnchorPrint(benchmark::State& state) {
  std::vector<cJSON*> trees;
  for (const Range& r : Batches(state)) trees.push_back(BuildBody(r));
  double outBytes = 0;
  for (auto _ : state) {
    outBytes = 0;
    for (cJSON* tree : trees) {
      char* text = cJSON_PrintUnformatted(tree);
      outBytes += static_cast<double>(std::strlen(text));
      cJSON_free(text);
    }
  }
  for (cJSON* tree : trees) cJSON_Delete(tree);
  Report(state, outBytes, static_cast<int>(Batches(state).size()));
}

void AnchorBuildPrint(benchmark::State& state) {
  const std::vector<Range>& ranges = Batches(state);
  double outBytes = 0;
  for (auto _ : state) {
    outBytes = 0;
    for (const Range& r : ranges) {
      cJSON* tree = BuildBody(r);
      char* text = cJSON_PrintUnformatted(tree);
      outBytes += static_cast<double>(std::strlen(text));
      cJSON_free(text);
      cJSON_Delete(tree);
    }
  }
  Report(state, outBytes, static_cast<int>(Batches(state).size()));
}

// Takes "--rows=N[,N...]" out of the arguments: the sizes in ascending order,
// or nothing when the flag is malformed.
std::vector<int> TakeRowsFlag(int& argc, char** argv, int fallback) {
  std::vector<int> sizes{fallback};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    sizes.clear();
    const char* p = argv[i] + 7;
    for (;;) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      if (end == p || n <= 0 || n > 10000000 || (*end != ',' && *end != '\0')) {
        sizes.clear();
        break;
      }
      sizes.push_back(static_cast<int>(n));
      if (*end == '\0') break;
      p = end + 1;
    }
  }
  argc = kept;
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// The console's report, with the real time of every run kept by name (the
// median when repetitions are aggregated, else the mean of the runs).
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  KeepingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
      } else if (!run.error_occurred) {
        auto& [sum, count] = means_[name];
        sum += run.GetAdjustedRealTime();
        ++count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Milliseconds, or a negative number when the benchmark did not run.
  double Time(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    if (auto m = means_.find(name); m != means_.end()) return m->second.first / m->second.second;
    return -1;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::pair<double, int>> means_;
};

std::string Named(const char* name, int rows) { return std::string(name) + "/" + std::to_string(rows); }

// Per size: the cut, its anchor and their ratio; between sizes (and from the
// first to the last): the exponent k of time ~ rows^k of each.
void PrintCutSummary(const KeepingReporter& reporter, const std::vector<int>& sizes) {
  std::printf("\n%-10s %12s %12s %9s %10s %10s\n", "rows", "cut ms", "scan ms", "cut/scan",
              "cut exp", "scan exp");
  const auto exponent = [](double t0, double t1, int n0, int n1) {
    return t0 > 0 && t1 > 0 ? std::log(t1 / t0) / std::log(static_cast<double>(n1) / n0) : NAN;
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double cut = reporter.Time(Named("delivery/cut", sizes[i]));
    const double scan = reporter.Time(Named("anchor/scan", sizes[i]));
    double cutExp = NAN, scanExp = NAN;
    if (i > 0) {
      cutExp = exponent(reporter.Time(Named("delivery/cut", sizes[i - 1])), cut, sizes[i - 1],
                        sizes[i]);
      scanExp = exponent(reporter.Time(Named("anchor/scan", sizes[i - 1])), scan, sizes[i - 1],
                         sizes[i]);
    }
    std::printf("%-10d %12.2f %12.2f %9.2f %10.2f %10.2f\n", sizes[i], cut, scan,
                cut > 0 && scan > 0 ? cut / scan : NAN, cutExp, scanExp);
  }
  if (sizes.size() > 2) {
    const int n0 = sizes.front(), n1 = sizes.back();
    std::printf("%d..%d: cut exp %.2f, scan exp %.2f\n", n0, n1,
                exponent(reporter.Time(Named("delivery/cut", n0)),
                         reporter.Time(Named("delivery/cut", n1)), n0, n1),
                exponent(reporter.Time(Named("anchor/scan", n0)),
                         reporter.Time(Named("anchor/scan", n1)), n0, n1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = TakeRowsFlag(argc, argv, 20000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (sizes.empty()) {
    std::fprintf(stderr, "delivery_bench: --rows=N[,N...] wants positive numbers\n");
    return 1;
  }

  // Never the real machine: a temporary root, removed on the way out.
  vexa::testkit::TemporaryMachineRoot root;
  const fs::path program =
      fs::path(vp::WideToUtf8(root.path())) / "Program Files/Corvane/Telemetry";
  const std::wstring machineId = L"0f0e0d0c-0b0a-0908-0706-050403020100";
  const std::wstring installPath = program.wstring();
  std::string error;
  if (!SetRegistry(vexa::testkit::kProductKey, L"szMachineID", &machineId, 0) ||
      !SetRegistry(vexa::testkit::kProductKey, L"optIn", nullptr, 1) ||
      !SetRegistry(vexa::testkit::kProductKey, L"ServerOptIn", nullptr, 1) ||
      !SetRegistry(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000",
                   L"Install Path", &installPath, 0)) {
    std::fprintf(stderr, "delivery_bench: cannot write the registry of the machine root\n");
    return 1;
  }
  if (!StageProgramFolder(program, error)) {
    std::fprintf(stderr, "delivery_bench: %s\n", error.c_str());
    return 1;
  }

  Setup setup;
  g_setup = &setup;
  setup.agent = std::make_unique<vexa::agentstandin::AgentCore>();
  if (!setup.agent->Start(error)) {
    std::fprintf(stderr, "delivery_bench: the agent stand-in did not start: %s\n", error.c_str());
    return 1;
  }
  setup.binding = std::make_unique<Telemetry::TelemetryHLXAgentWrapper>();

  KeepingReporter reporter;
  int status = 0;
  for (const int rows : sizes) {
    // The store grows to the next size: the rows so far stay, unsent.
    const std::size_t from = setup.rows.size();
    for (int i = static_cast<int>(from) + 1; i <= rows; ++i) {
      setup.rows.push_back(MakeRow(i));
      setup.valueBytes += static_cast<double>(setup.rows.back().value.size());
    }
    setup.batchesRead = false;
    if (!SeedRows(setup.rows, from, error)) {
      std::fprintf(stderr, "delivery_bench: %s\n", error.c_str());
      status = 1;
      break;
    }
    std::fprintf(stderr, "delivery_bench: %d rows, root %s\n", rows,
                 vp::WideToUtf8(root.path()).c_str());

    const auto add = [rows](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark(Named(name, rows).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add("delivery/road", DeliveryRoad);
    add("delivery/envelope", DeliveryEnvelope);
    add("delivery/cut", DeliveryCut);
    add("anchor/scan", AnchorScan);
    add("anchor/cjson_print", AnchorPrint);
    add("anchor/cjson_build_print", AnchorBuildPrint);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
  }
  if (status == 0) PrintCutSummary(reporter, sizes);
  benchmark::Shutdown();

  setup.binding.reset();
  setup.agent->Stop();
  g_setup = nullptr;
  return status;
}
