// Peak memory of storing one large value through the scriptable data
// collector, as a content script does: data:store(value, info) with a string
// of 1, 15 and 64 MiB, through the built vexashared.so into the store. The
// anchor, in the same run, is the least a store of those bytes can cost: the
// same text inserted with SQLite's C API (one bound text, one transaction) into
// a database file of its own.
//
// Each benchmark runs once per size and reports, as counters, the growth of
// the resident set during the call over the resident set before it
// (`peak_MiB`) and that growth divided by the value's size (`peak_x`). The
// value itself is made by the script (or the anchor) before the measurement.
// Large blocks go straight to and from the system (a fixed mmap threshold),
// so the resident set follows the live memory; the peak is read from VmHWM
// after resetting it through /proc/self/clear_refs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <luabind/luabind.hpp>

#include "Engine.h"
#include "ScriptableDataCollector.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

constexpr double kMiB = 1024.0 * 1024.0;

// A /proc/self/status field in kB.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string wanted = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(wanted, 0) == 0) return std::strtol(line.c_str() + wanted.size(), nullptr, 10);
  }
  return -1;
}

// Measures the peak growth of the resident set while `run` runs.
template <typename Run>
double PeakGrowthBytes(Run&& run) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmRSS");
  run();
  const long peak = StatusKb("VmHWM");
  return static_cast<double>(peak - before) * 1024.0;
}

struct Fixture {
  fs::path root;
  lua_State* L = nullptr;

  Fixture() {
    // Fixed: freed large blocks are given back at once.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    root = fs::temp_directory_path() /
           ("collector-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    vp::SetMachineRootForTesting(root.wstring());
    vp::RegistryKey log;
    if (vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine,
                                L"SOFTWARE\\Corvane\\Telemetry\\Log", vp::RegistryAccess::ReadWrite,
                                vp::RegistryView::Default, log) == 0) {
      (void)log.SetDword(L"dwIsGlobalAsync", 0);  // no writer queue in the figures
    }
    vp::SetProgramFolderForTesting(vp::Utf8ToWide(VEXA_PROGRAM_FOLDER));
    // The facade checks vexashared.so's signature, as in a collection run.
    if (Telemetry::initCryptoAPI() != 0) std::abort();
    L = luaL_newstate();
    luaL_openlibs(L);
    luabind::open(L);
    Telemetry::RegisterDataCollectorClass(L);
    // One small store first: the library, the store and the serialiser are
    // loaded before anything is measured.
    if (Store("c = scriptabledatacollector() result = c:store('warm', {id = 'W'})") != 0)
      std::abort();
  }
  ~Fixture() {
    lua_close(L);
    Telemetry::uninitCryptoAPI();
    vp::SetProgramFolderForTesting(L"");
    vp::SetMachineRootForTesting(L"");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  int Store(const std::string& script) {
    if (luaL_dostring(L, script.c_str()) != 0) {
      std::fprintf(stderr, "collector_bench: %s\n", lua_tostring(L, -1));
      std::abort();
    }
    lua_getglobal(L, "result");
    const int result = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return result;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Report(benchmark::State& state, double value, double peak, int result) {
  state.counters["value_MiB"] = value / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["peak_x"] = peak / value;
  state.counters["result"] = result;
}

void BM_CollectorStore(benchmark::State& state) {
  Fixture& f = Shared();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  double peak = 0;
  int result = 0;
  for (auto _ : state) {
    f.Store("v = string.rep('a', " + std::to_string(size) +
            ") collectgarbage() collectgarbage() result = 0");
    peak = PeakGrowthBytes([&] { result = f.Store("result = c:store(v, {id = 'R', teletype = 'T'})"); });
    f.Store("v = nil collectgarbage() result = 0");
  }
  Report(state, static_cast<double>(size), peak, result);
}
BENCHMARK(BM_CollectorStore)->Arg(1)->Arg(15)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor: the same bytes as a JSON string bound once and inserted in one
// transaction with SQLite's own API.
void BM_SqliteInsertAnchor(benchmark::State& state) {
  Fixture& f = Shared();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string db = (f.root / "anchor.db").string();
  sqlite3* handle = nullptr;
  // The store's database keeps its text as UTF-16, as sqlite3_open16 makes
  // it; the anchor's database does the same.
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
      sqlite3_exec(handle, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(handle, "CREATE TABLE IF NOT EXISTS t(k TEXT, v TEXT)", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite3 failed");
    return;
  }
  double peak = 0;
  int result = 0;
  for (auto _ : state) {
    const std::string value = "\"" + std::string(size, 'a') + "\"";
    peak = PeakGrowthBytes([&] {
      sqlite3_stmt* statement = nullptr;
      result = sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
      if (result == SQLITE_OK)
        result = sqlite3_prepare_v2(handle, "INSERT INTO t VALUES('k', ?)", -1, &statement, nullptr);
      if (result == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
        result = sqlite3_step(statement) == SQLITE_DONE ? 0 : -1;
      }
      sqlite3_finalize(statement);
      if (sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) result = -1;
    });
  }
  sqlite3_close(handle);
  Report(state, static_cast<double>(size), peak, result);
}
BENCHMARK(BM_SqliteInsertAnchor)->Arg(1)->Arg(15)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
