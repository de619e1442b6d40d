// A whole collection run as the operator starts it, next to its outside
// anchor in the same run:
//  - collection/small: "vexaservice /RunDLL=vexarules.so,CollectTelemetryData"
//    of the sample content on a provisioned machine root, the store holding
//    only what the earlier runs of the benchmark stored;
//  - collection/rows20k: the same run with 20,000 rows more in the store
//    (seeded once, in one transaction, through the store's own objects, so the
//    file carries a valid stamp);
//  - anchor/bin_true: /bin/true started and waited for the same way;
//  - anchor/outside_libraries: a program that only loads the outside
//    libraries a run loads and starts OpenSSL and SQLite (what no product
//    code can save), started the same way;
//  - anchor/store_reads_small and anchor/store_reads_20k: the store reads a
//    run cannot leave out (the integrity check at open and the purge's look
//    for old rows) done by SQLite alone on the two stores
//    (bench/collection/store_reads.cpp);
//  - crypto/startup: the signature checks of a run (the crypto library loaded
//    and started, the telemetry key loaded from the small case's keystore,
//    vexashared.so and the content files checked) as a process of their own,
//    and anchor/openssl_startup, the same checks through OpenSSL's EVP calls
//    (bench/collection/crypto_startup.cpp);
//  - baseline/small and baseline/rows20k: the two runs with the programs of
//    another build, when COLLECTION_BENCH_BASELINE names a copy of them. Its
//    20k store is seeded by this build's store code, so it is in this
//    build's journal mode (which SQLite keeps in the file): compare builds
//    whose store format differs with each build's own benchmark instead.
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

// The programs a collection run uses: a program folder and the agent's
// stand-ins (the LPC runtime's folder and the COM server).
struct Build {
  std::string bin, lpc, zeb;
  std::vector<std::string> Collection() const {
    return {bin + "/vexaservice", "/RunDLL=vexarules.so,CollectTelemetryData"};
  }
};

// A case: its build and its provisioned machine root.
struct Case {
  Build build;
  std::string root;
};

std::string Keystore(const std::string& root) {
  return root + "/ProgramData/Corvane/Telemetry/keystore";
}
void CryptoStartup(benchmark::State& state, const Case& c) {
  Measure(state,
          {VEXA_CRYPTO_STARTUP, c.build.bin + "/cvncryptc.so", c.build.bin, Keystore(c.root)},
          std::string());
}
void AnchorOpensslStartup(benchmark::State& state, const Case& c) {
  Measure(state, {VEXA_CRYPTO_STARTUP, "openssl", c.build.bin, Keystore(c.root)}, std::string());
}

const Build kThisBuild = {kBin, VEXA_LPC_RUNTIME_DIR, VEXA_ZEB_SERVER_PATH};

void AnchorTrue(benchmark::State& state) { Measure(state, {"/bin/true"}, std::string()); }
void AnchorOutsideLibraries(benchmark::State& state) {
  Measure(state, {VEXA_OUTSIDE_LIBRARIES}, std::string());
}
std::string StoreFile(const std::string& root) {
  return root + "/ProgramData/Corvane/Telemetry/TelemetryClientDB.db";
}
void AnchorStoreReads(benchmark::State& state, const Case& c) {
  Measure(state, {VEXA_STORE_READS, StoreFile(c.root)}, std::string());
}
void Collection(benchmark::State& state, const Case& c) {
  Measure(state, c.build.Collection(), c.root);
}

// A managed machine as vexaprovision sets it up for the build's program
// folder and the build's stand-ins of the agent's components. (Without the demo key of scripts/demo the sample registry rule
// records its run time and stops.)
[[nodiscard]] bool Provision(const Build& build, const std::string& root, std::string& error) {
  if (!Succeeded(Run({build.bin + "/vexaprovision", "--install-dir", build.bin, "--lpc-runtime",
                      build.lpc, "--zeb-server", build.zeb},
                     root))) {
    error = "vexaprovision failed";
    return false;
  }
  // The first run makes the store and its tables.
  if (!Succeeded(Run(build.Collection(), root))) {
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

// COLLECTION_BENCH_BASELINE=<folder> adds the cases "baseline/small" and
// "baseline/rows20k": the same runs with the programs of another build, copied
// to <folder>/bin, <folder>/standins/lpc and <folder>/standins/agent (for an
// A/B in one run; --benchmark_enable_random_interleaving mixes their rounds).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, Build>> builds = {{"collection", kThisBuild}};
  if (const char* baseline = std::getenv("COLLECTION_BENCH_BASELINE");
      baseline != nullptr && *baseline != '\0') {
    const std::string b = baseline;
    builds.push_back({"baseline", {b + "/bin", b + "/standins/lpc",
                                   b + "/standins/agent/zebserver.so"}});
  }
  std::vector<vexa::testkit::TemporaryFolder> folders(builds.size() * 2);
  std::vector<std::pair<std::string, Case>> cases;
  std::vector<std::pair<std::string, Case>> startups;
  std::string error;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    vexa::testkit::TemporaryFolder& small = folders[2 * i];
    vexa::testkit::TemporaryFolder& large = folders[2 * i + 1];
    const Build& build = builds[i].second;
    if (!small.Create("collection-bench-small") || !large.Create("collection-bench-20k")) {
      std::fprintf(stderr, "collection_bench: cannot make the machine roots\n");
      return 1;
    }
    if (!Provision(build, small.path(), error) || !Provision(build, large.path(), error) ||
        !SeedRows(large.path(), error)) {
      std::fprintf(stderr, "collection_bench: %s: %s\n", builds[i].first.c_str(), error.c_str());
      return 1;
    }
    std::fprintf(stderr, "collection_bench: store of the %s 20k case: %ju bytes\n",
                 builds[i].first.c_str(),
                 static_cast<std::uintmax_t>(fs::file_size(StoreFile(large.path()))));
    cases.push_back({builds[i].first + "/small", {build, small.path()}});
    // The small case's root holds the build's telemetry key.
    startups.push_back(
        {i == 0 ? "crypto/startup" : builds[i].first + "/crypto_startup", {build, small.path()}});
    cases.push_back({builds[i].first + "/rows20k", {build, large.path()}});
  }

  benchmark::RegisterBenchmark("anchor/bin_true", AnchorTrue)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("anchor/outside_libraries", AnchorOutsideLibraries)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const auto& [name, c] : cases) {
    benchmark::RegisterBenchmark(name.c_str(), Collection, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const auto& [name, c] : startups) {
    benchmark::RegisterBenchmark(name.c_str(), CryptoStartup, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // This build's stores: the first two cases.
  benchmark::RegisterBenchmark("anchor/store_reads_small", AnchorStoreReads, cases[0].second)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("anchor/store_reads_20k", AnchorStoreReads, cases[1].second)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("anchor/openssl_startup", AnchorOpensslStartup,
                               startups.front().second)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unsetenv("VEXA_ROOT");
  return 0;
}
