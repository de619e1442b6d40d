// A whole collection run as the operator starts it, next to its outside
// anchor in the same run:
//  - collection/small: "vexaservice /RunDLL=vexarules.so,CollectTelemetryData"
//    of the sample content on a provisioned machine root, the store holding
//    only what the earlier runs of the benchmark stored;
//  - collection/rows20k: the same run with 20,000 rows more in the store
//    (seeded once, in one transaction, through the store's own objects, so the
//    file carries a valid stamp);
//  - anchor/bin_true: /bin/true started and waited for the same way.
//
// Each iteration starts the program and waits for it (wall time). Counters:
// cpu_ms, the child's user + system time per run (wait4); syncs, fsync and
// fdatasync, what one more run of the same program makes under
// `strace -f -c -e trace=fsync,fdatasync` (-1 when strace is missing). The
// runs of a case keep adding their few rows to its store: the store's size
// barely moves over a benchmark's iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaoImpl.h"
#include "SqliteDataMgr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "testing/files.h"

extern char** environ;

namespace fs = std::filesystem;
namespace vp = vexa::platform;
namespace st = TelemetryCommonUtils::store;

namespace {

constexpr int kSeededRows = 20000;
const std::string kBin = VEXA_BUILD_BIN_DIR;

struct Child {
  int status = -1;
  double cpuMs = 0;
};

// Starts `argv` with $VEXA_ROOT set to `root` (unset for an empty root), in
// "/", its output thrown away, and waits for it.
Child Run(const std::vector<std::string>& args, const std::string& root) {
  if (root.empty()) {
    unsetenv("VEXA_ROOT");
  } else {
    setenv("VEXA_ROOT", root.c_str(), 1);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  Child child;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage = {};
    if (wait4(pid, &child.status, 0, &usage) == pid) {
      child.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

bool Succeeded(const Child& child) { return WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0; }

struct Syncs {
  long fsyncs = -1;
  long fdatasyncs = -1;
};

// fsync and fdatasync calls of one run of `args`, counted by strace.
Syncs CountSyncs(const std::vector<std::string>& args, const std::string& root) {
  const std::string report = (fs::temp_directory_path() / "collection_bench.strace").string();
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-e", "trace=fsync,fdatasync",
                                     "-o", report};
  traced.insert(traced.end(), args.begin(), args.end());
  Syncs syncs;
  if (!fs::exists(traced[0]) || !Succeeded(Run(traced, root))) return syncs;
  syncs.fsyncs = syncs.fdatasyncs = 0;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5) continue;
    const long calls = std::atol(words[3].c_str());
    if (words.back() == "fsync") syncs.fsyncs = calls;
    if (words.back() == "fdatasync") syncs.fdatasyncs = calls;
  }
  std::remove(report.c_str());
  return syncs;
}

void Measure(benchmark::State& state, const std::vector<std::string>& args,
             const std::string& root) {
  double cpu = 0;
  for (auto _ : state) {
    const Child child = Run(args, root);
    if (!Succeeded(child)) {
      state.SkipWithError("the program failed");
      return;
    }
    cpu += child.cpuMs;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  const Syncs syncs = CountSyncs(args, root);
  state.counters["fsync"] = static_cast<double>(syncs.fsyncs);
  state.counters["fdatasync"] = static_cast<double>(syncs.fdatasyncs);
  state.counters["syncs"] =
      syncs.fsyncs < 0 ? -1.0 : static_cast<double>(syncs.fsyncs + syncs.fdatasyncs);
}

const std::vector<std::string> kCollection = {kBin + "/vexaservice",
                                              "/RunDLL=vexarules.so,CollectTelemetryData"};

std::string g_smallRoot;
std::string g_largeRoot;

void AnchorTrue(benchmark::State& state) { Measure(state, {"/bin/true"}, std::string()); }
void CollectionSmall(benchmark::State& state) { Measure(state, kCollection, g_smallRoot); }
void CollectionRows20k(benchmark::State& state) { Measure(state, kCollection, g_largeRoot); }

// A managed machine as vexaprovision sets it up for the build's program
// folder and the build's stand-ins of the agent's components. (Without the demo key of scripts/demo the sample registry rule
// records its run time and stops.)
[[nodiscard]] bool Provision(const std::string& root, std::string& error) {
  if (!Succeeded(Run({kBin + "/vexaprovision", "--install-dir", kBin, "--lpc-runtime",
                      VEXA_LPC_RUNTIME_DIR, "--zeb-server", VEXA_ZEB_SERVER_PATH},
                     root))) {
    error = "vexaprovision failed";
    return false;
  }
  // The first run makes the store and its tables.
  if (!Succeeded(Run(kCollection, root))) {
    error = "the first collection run failed";
    return false;
  }
  return true;
}

// kSeededRows rows of about 270 bytes of JSON each (the store keeps text as
// UTF-16, so about 11 MB of file), stored now, in one transaction through the
// store's own manager, which stamps the file when it lets go of it.
[[nodiscard]] bool SeedRows(const std::string& root, std::string& error) {
  vp::SetMachineRootForTesting(vp::Utf8ToWide(root));
  auto* dao = new st::ClientDAOImpl();
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  bool ok = mgr != nullptr;
  if (ok) {
    mgr->MarkWriting();
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    const std::string now = std::to_string(st::NowMs());
    const std::string pad(200, 'p');
    ok = st::ExecSQL(mgr, u"BEGIN;") == SQLITE_OK;
    for (int i = 0; ok && i < kSeededRows; i += 500) {
      std::string sql = "INSERT INTO ClientData(Key,Value,ValueSize,LastModified) VALUES";
      for (int j = i; j < i + 500 && j < kSeededRows; ++j) {
        const std::string key = "{\"id\":\"seed-" + std::to_string(j) + "\",\"teletype\":\"seed\"}";
        const std::string value = "{\"row\":" + std::to_string(j) + ",\"pad\":\"" + pad + "\"}";
        sql += std::string(j > i ? "," : "") + "('" + key + "','" + value + "'," +
               std::to_string(value.size()) + "," + now + ")";
      }
      ok = st::ExecSQL(mgr, vp::Utf8ToUtf16(sql + ";").c_str()) == SQLITE_OK;
    }
    ok = ok && st::ExecSQL(mgr, u"COMMIT;") == SQLITE_OK;
  }
  if (mgr != nullptr) st::CSqliteDataMgr::releaseSqliteDataMgr();
  dao->release();
  vp::SetMachineRootForTesting(std::wstring());
  if (!ok) error = "cannot seed ClientData";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vexa::testkit::TemporaryFolder small, large;
  std::string error;
  if (!small.Create("collection-bench-small") || !large.Create("collection-bench-20k")) {
    std::fprintf(stderr, "collection_bench: cannot make the machine roots\n");
    return 1;
  }
  g_smallRoot = small.path();
  g_largeRoot = large.path();
  if (!Provision(g_smallRoot, error) || !Provision(g_largeRoot, error) ||
      !SeedRows(g_largeRoot, error)) {
    std::fprintf(stderr, "collection_bench: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "collection_bench: store of the 20k case: %ju bytes\n",
               static_cast<std::uintmax_t>(fs::file_size(
                   g_largeRoot + "/ProgramData/Corvane/Telemetry/TelemetryClientDB.db")));

  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("anchor/bin_true", AnchorTrue);
  add("collection/small", CollectionSmall);
  add("collection/rows20k", CollectionRows20k);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unsetenv("VEXA_ROOT");
  return 0;
}
