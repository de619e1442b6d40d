// The store's two costs that grow with use, each next to its outside anchor:
//  - rows stored per second, one transaction per row, through insertClientData
//    and through the sqlite3 shell running the same transactions on a file of
//    its own on the same disk;
//  - a collection run: a layer, then N rows each stored through a data-access
//    object of its own (as the data collector stores), with the connections
//    opened and the stamps and writer marks written per run; its anchor is
//    the shell running N one-row transactions;
//  - the batch window (getBatchRange) over 1k, 10k and 50k rows: our cut,
//    which reads the rows its window reaches (the data-access object learns
//    the table once, on its first cut), against the correlated statement that
//    totals the rows before every candidate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "DaoImpl.h"
#include "DataAccessLayer.h"
#include "DataObjects.h"
#include "IntegrityChecker.h"
#include "SqliteDataMgr.h"
#include "WriterMark.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace st = TelemetryCommonUtils::store;
namespace tcu = TelemetryCommonUtils;

namespace {

constexpr int kBudget = 102400;

std::filesystem::path Root() {
  // Kept for the whole run (never destroyed, so the exit handler can use it).
  static const std::filesystem::path* root = [] {
    auto* path =
        new std::filesystem::path(std::filesystem::temp_directory_path() /
                                  ("store-bench-" + std::to_string(std::random_device{}())));
    std::filesystem::create_directories(*path);
    vexa::platform::SetMachineRootForTesting(path->wstring());
    // The product key holds the stamp and the writer marks.
    vexa::platform::RegistryKey key;
    if (vexa::platform::RegistryKey::Create(
            vexa::platform::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry",
            vexa::platform::RegistryAccess::ReadWrite, vexa::platform::RegistryView::Default,
            key) != vexa::platform::kErrorSuccess) {
      std::fprintf(stderr, "cannot create the product key\n");
    }
    std::atexit([] { std::filesystem::remove_all(Root()); });
    return path;
  }();
  return *root;
}

// A record of the usual size (about 500 bytes of JSON text).
std::string Record(int i) {
  std::string text = "{\"rule\":\"sample\",\"n\":" + std::to_string(i) + ",\"data\":\"";
  text.append(460, 'x');
  return text + "\"}";
}

void BM_InsertClientData(benchmark::State& state) {
  Root();
  tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
  auto* dao = new st::ClientDAOImpl();
  dao->deleteAllClientData();
  st::ClientData row;
  row.setKey("sample");
  int i = 0;
  for (auto _ : state) {
    const std::string value = Record(i++);
    row.setValue(value.data(), static_cast<int>(value.size()));
    if (dao->insertClientData(&row) != 0) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  dao->release();
  layer->release();
}
BENCHMARK(BM_InsertClientData)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_CollectionRun(benchmark::State& state) {
  Root();
  const int stores = static_cast<int>(state.range(0));
  const std::string value = Record(0);
  const auto opens = st::CSqliteDataMgr::CreatedCount();
  const auto stamps = st::StampWritesForTesting();
  const auto marks = st::WriterMarksSetCount();
  for (auto _ : state) {
    tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
    tcu::IDAOFactory* factory = nullptr;
    if (layer->getDAOFactory("SQLITE", &factory) != 0) state.SkipWithError("no factory");
    for (int i = 0; i < stores && factory != nullptr; ++i) {
      tcu::IDAO* base = nullptr;
      if (factory->getDAO("ClientDAO", &base) != 0) {
        state.SkipWithError("no data-access object");
        break;
      }
      tcu::IClientDAO* dao = tcu::DataAccessAs<tcu::IClientDAO>(base);
      st::ClientData row;
      row.setKey("sample");
      row.setValue(value.data(), static_cast<int>(value.size()));
      if (dao->insertClientData(&row) != 0) state.SkipWithError("insert failed");
      dao->release();
    }
    if (factory != nullptr) factory->destroy();
    layer->release();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["opens/run"] = (st::CSqliteDataMgr::CreatedCount() - opens) / runs;
  state.counters["stamps/run"] = (st::StampWritesForTesting() - stamps) / runs;
  state.counters["marks/run"] = (st::WriterMarksSetCount() - marks) / runs;
  state.SetItemsProcessed(state.iterations() * stores);
}
BENCHMARK(BM_CollectionRun)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shell reads a script of `rows` one-row transactions; only its run is timed.
void BM_Sqlite3ShellInserts(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto db = Root() / "shell.db";
  const auto script = Root() / "shell.sql";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    for (int i = 0; i < rows; ++i) {
      std::fprintf(f,
                   "BEGIN;INSERT INTO ClientData(Key,Value,ValueSize,LastModified) "
                   "VALUES('sample','%s',%zu,%d);COMMIT;\n",
                   Record(i).c_str(), Record(i).size(), i);
    }
    std::fclose(f);
  }
  const std::string create = "sqlite3 '" + db.string() + "' \"" +
                             vexa::platform::Utf16ToUtf8(st::kCreateClientData) + "\"";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(db);
    if (std::system(create.c_str()) != 0) state.SkipWithError("sqlite3 shell failed");
    state.ResumeTiming();
    if (std::system(("sqlite3 '" + db.string() + "' < '" + script.string() + "'").c_str()) != 0) {
      state.SkipWithError("sqlite3 shell failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Sqlite3ShellInserts)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills ClientData with `rows` rows in one transaction.
void Fill(st::CSqliteDataMgr* mgr, int rows, benchmark::State& state) {
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  if (st::ExecSQL(mgr, u"DELETE FROM ClientData; BEGIN;") != SQLITE_OK) {
    state.SkipWithError("cannot empty ClientData");
    return;
  }
  std::mt19937 gen(3);
  for (int i = 0; i < rows; i += 500) {
    std::string sql = "INSERT INTO ClientData(Key,Value,ValueSize,LastModified) VALUES";
    for (int j = i; j < i + 500 && j < rows; ++j) {
      sql +=
          std::string(j > i ? "," : "") + "('k','v'," + std::to_string(300 + gen() % 400) + ",0)";
    }
    if (st::ExecSQL(mgr, vexa::platform::Utf8ToUtf16(sql + ";").c_str()) != SQLITE_OK) {
      state.SkipWithError("cannot fill ClientData");
    }
  }
  if (st::ExecSQL(mgr, u"COMMIT;") != SQLITE_OK) state.SkipWithError("cannot commit the rows");
}

void BM_BatchRangeLinear(benchmark::State& state) {
  Root();
  auto* dao = new st::ClientDAOImpl();
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  Fill(mgr, static_cast<int>(state.range(0)), state);
  int first = 0, last = 0;
  for (auto _ : state) {
    if (dao->getBatchRange(1, kBudget, &first, &last) != 0) state.SkipWithError("no batch");
  }
  state.counters["last"] = last - first + 1;
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  dao->release();
}
BENCHMARK(BM_BatchRangeLinear)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The same two statements with the correlated window.
void BM_BatchRangeCorrelated(benchmark::State& state) {
  Root();
  auto* dao = new st::ClientDAOImpl();
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  Fill(mgr, static_cast<int>(state.range(0)), state);
  const auto& api = mgr->api();
  int first = 0, last = 0;
  for (auto _ : state) {
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    sqlite3_stmt* s = nullptr;
    const void* tail = nullptr;
    if (st::sqlite3_prepare16x(
            mgr, u"SELECT MIN(AutoId) FROM ClientData WHERE AutoId >= ? AND Key IS NOT NULL;", -1,
            &s, &tail) != SQLITE_OK) {
      state.SkipWithError("prepare failed");
      break;
    }
    api.bind_int(s, 1, 1);
    if (st::sqlite3_stepx(mgr, s) == SQLITE_ROW) first = api.column_int(s, 0);
    (void)st::sqlite3_finalizex(mgr, s);  // a read: the row is taken
    if (st::sqlite3_prepare16x(mgr, st::kBatchWindowCorrelatedSql, -1, &s, &tail) != SQLITE_OK) {
      state.SkipWithError("prepare failed");
      break;
    }
    api.bind_int(s, 1, first);
    api.bind_int(s, 2, kBudget);
    api.bind_int(s, 3, first);
    if (st::sqlite3_stepx(mgr, s) == SQLITE_ROW) last = api.column_int(s, 0);
    (void)st::sqlite3_finalizex(mgr, s);  // a read: the row is taken
  }
  state.counters["last"] = last - first + 1;
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  dao->release();
}
BENCHMARK(BM_BatchRangeCorrelated)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchRangeCorrelated)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
