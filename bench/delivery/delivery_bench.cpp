// The delivery of stored rows, next to its outside anchor in the same run:
//  - delivery/road: a whole upload run (Aggregator::run) over N unsent rows:
//    batches cut within the budget, each recorded in the upload backlog,
//    wrapped in the envelope, written by the uploader and handed to the agent
//    stand-in running in this process, which keeps it in its outbox;
//  - delivery/envelope: the same batches read and enveloped only (no backlog
//    row, no upload): the part of the road the anchor does;
//  - delivery/cut: the batch windows only, as the road asks the store for
//    them (each one a running total over the rows from its start on);
//  - anchor/cjson_print: cJSON_PrintUnformatted of the same body trees, built
//    beforehand directly with cJSON (one {"result", "rule"} object a row);
//  - anchor/cjson_build_print: the same with the trees built in the loop.
//
// Rows have a Key of 90 bytes and a Value (JSON text) of 120 bytes. `--rows=N`
// sets their number (default 20000; 100000 for the full-size case). Bytes per
// second count ValueSize; "out/value" is the bytes produced (for the road:
// the outbox's bytes, correlation ids included) over the sum of ValueSize.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
// them into, the agent and the service's binding to it.
struct Setup {
  std::vector<Row> rows;
  std::vector<Range> batches;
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

// All rows in one transaction through the store's own manager, which stamps
// the file when it lets go of it, so the library loaded later accepts it.
[[nodiscard]] bool SeedRows(const std::vector<Row>& rows, std::string& error) {
  auto* dao = new st::ClientDAOImpl();  // makes the table
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  bool ok = mgr != nullptr;
  if (ok) {
    mgr->MarkWriting();
    auto lock = mgr->Lock();
    ok = st::ExecSQL(mgr, u"BEGIN;") == SQLITE_OK;
    for (std::size_t i = 0; ok && i < rows.size(); i += 500) {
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

void Report(benchmark::State& state, double outBytes, int batches) {
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_setup->rows.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(g_setup->valueBytes * runs));
  state.counters["batches"] = batches;
  state.counters["out/value"] = outBytes / g_setup->valueBytes;
}

void DeliveryRoad(benchmark::State& state) {
  double outBytes = 0;
  int batches = 0;
  for (auto _ : state) {
    {
      Telemetry::Aggregator aggregator;
      aggregator.run();
      aggregator.cleanup();
    }
    state.PauseTiming();
    std::tie(outBytes, batches) = TakeOutbox();
    if (batches != static_cast<int>(g_setup->batches.size())) {
      state.SkipWithError("the outbox does not hold every batch");
    }
    // The rows stay unsent for the next run: only the backlog goes.
    Telemetry::Aggregator reset;
    if (reset.initDAL() != 0 || reset.m_backlogDAO->purgeAll() != 0) {
      state.SkipWithError("cannot empty the upload backlog");
    }
    reset.cleanup();
    state.ResumeTiming();
  }
  Report(state, outBytes, batches);
}

void DeliveryEnvelope(benchmark::State& state) {
  Telemetry::Aggregator aggregator;
  if (aggregator.initDAL() != 0) state.SkipWithError("cannot open the store through vexashared");
  double outBytes = 0;
  std::string text;
  for (auto _ : state) {
    outBytes = 0;
    for (const Range& r : g_setup->batches) {
      if (aggregator.formatBatch(aggregator.buildBatchBody(r.first, r.last), text) != 0) {
        state.SkipWithError("a batch could not be formatted");
        break;
      }
      outBytes += static_cast<double>(text.size());
    }
  }
  Report(state, outBytes, static_cast<int>(g_setup->batches.size()));
}

void DeliveryCut(benchmark::State& state) {
  Telemetry::Aggregator aggregator;
  if (aggregator.initDAL() != 0) state.SkipWithError("cannot open the store through vexashared");
  int batches = 0;
  for (auto _ : state) {
    batches = 0;
    int first = 0, last = 0;
    for (int next = 1;
         aggregator.m_clientDAO->getBatchRange(next, static_cast<int>(kBudget), &first, &last) == 0;
         next = last + 1) {
      ++batches;
    }
  }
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
  for (const Range& r : g_setup->batches) trees.push_back(BuildBody(r));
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
  Report(state, outBytes, static_cast<int>(g_setup->batches.size()));
}

void AnchorBuildPrint(benchmark::State& state) {
  double outBytes = 0;
  for (auto _ : state) {
    outBytes = 0;
    for (const Range& r : g_setup->batches) {
      cJSON* tree = BuildBody(r);
      char* text = cJSON_PrintUnformatted(tree);
      outBytes += static_cast<double>(std::strlen(text));
      cJSON_free(text);
      cJSON_Delete(tree);
    }
  }
  Report(state, outBytes, static_cast<int>(g_setup->batches.size()));
}

// Takes "--rows=N" out of the arguments; 0 when it is malformed.
int TakeRowsFlag(int& argc, char** argv, int fallback) {
  int rows = fallback;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      char* end = nullptr;
      const long n = std::strtol(argv[i] + 7, &end, 10);
      rows = *end == '\0' && n > 0 && n <= 10000000 ? static_cast<int>(n) : 0;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = TakeRowsFlag(argc, argv, 20000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (rows == 0) {
    std::fprintf(stderr, "delivery_bench: --rows=N wants a positive number\n");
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
  for (int i = 1; i <= rows; ++i) {
    setup.rows.push_back(MakeRow(i));
    setup.valueBytes += static_cast<double>(setup.rows.back().value.size());
  }
  if (!SeedRows(setup.rows, error) || !ReadBatches(setup.batches, error)) {
    std::fprintf(stderr, "delivery_bench: %s\n", error.c_str());
    return 1;
  }
  setup.agent = std::make_unique<vexa::agentstandin::AgentCore>();
  if (!setup.agent->Start(error)) {
    std::fprintf(stderr, "delivery_bench: the agent stand-in did not start: %s\n", error.c_str());
    return 1;
  }
  setup.binding = std::make_unique<Telemetry::TelemetryHLXAgentWrapper>();
  std::fprintf(stderr, "delivery_bench: %d rows, %zu batches, root %s\n", rows,
               setup.batches.size(), vp::WideToUtf8(root.path()).c_str());

  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("delivery/road", DeliveryRoad);
  add("delivery/envelope", DeliveryEnvelope);
  add("delivery/cut", DeliveryCut);
  add("anchor/cjson_print", AnchorPrint);
  add("anchor/cjson_build_print", AnchorBuildPrint);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  setup.binding.reset();
  setup.agent->Stop();
  g_setup = nullptr;
  return 0;
}
