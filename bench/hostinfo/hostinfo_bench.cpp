// Cost of reading the machine through vexahostinfoextn, called in process as
// the rule engine calls it.
//
// Win32_Process: getProperty of Name, ProcessId and ParentProcessId for every
// process, and with "ProcessId = <own pid>" as the filter. The anchor, in the
// same run, is `ps -e -o pid=,ppid=,comm=` (and `ps -o ... -p <pid>`) read
// through a pipe, the way a script would otherwise get the same table.
// Win32_OperatingSystem (all its properties), the sample content's two
// host queries, and the local users ("localusers"), the latter next to
// `getent passwd`.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CREPlugin/CREPlugin.h"

namespace {

using Telemetry::AnyList;
using Telemetry::AnyMap;

Telemetry::ICREPlugin* g_plugin = nullptr;

Telemetry::IScriptableServiceObject* Object(const char* className) {
  Telemetry::IScriptableServiceObject* object = nullptr;
  if (g_plugin == nullptr || g_plugin->PluginQueryService(className, &object) != 0) {
    std::fprintf(stderr, "no %s object\n", className);
    std::exit(1);
  }
  return object;
}

void RunGetProperty(benchmark::State& state, const char* className, const AnyMap& input) {
  Telemetry::IScriptableServiceObject* object = Object(className);
  std::size_t items = 0;
  for (auto _ : state) {
    AnyMap in = input;
    AnyList out;
    if (object->getProperty(in, out) != 0) state.SkipWithError("getProperty failed");
    items += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(items) /
                                              static_cast<double>(state.iterations()));
  object->release();
}

void RunCommand(benchmark::State& state, const std::string& command) {
  std::size_t lines = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      break;
    }
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    ::pclose(pipe);
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(lines) /
                                              static_cast<double>(state.iterations()));
}

AnyMap ProcessQuery(const std::string& filter) {
  AnyMap in{{"namespace", std::string("root\\CIMV2")},
            {"classname", std::string("Win32_Process")},
            {"property", std::string("Name,ProcessId,ParentProcessId")},
            {"propertynames", std::string("name,pid,ppid")}};
  if (!filter.empty()) in["filters"] = filter;
  return in;
}

void BM_Win32ProcessAll(benchmark::State& state) {
  RunGetProperty(state, "systemprop", ProcessQuery(""));
}
BENCHMARK(BM_Win32ProcessAll);

void BM_PsAll(benchmark::State& state) { RunCommand(state, "ps -e -o pid=,ppid=,comm="); }
BENCHMARK(BM_PsAll);

void BM_Win32ProcessWherePid(benchmark::State& state) {
  RunGetProperty(state, "systemprop", ProcessQuery("ProcessId = " + std::to_string(::getpid())));
}
BENCHMARK(BM_Win32ProcessWherePid);

void BM_PsPid(benchmark::State& state) {
  RunCommand(state, "ps -o pid=,ppid=,comm= -p " + std::to_string(::getpid()));
}
BENCHMARK(BM_PsPid);

void BM_Win32OperatingSystem(benchmark::State& state) {
  RunGetProperty(state, "systemprop",
                 AnyMap{{"namespace", std::string("root\\CIMV2")},
                        {"classname", std::string("Win32_OperatingSystem")},
                        {"property", std::string("Caption,Version,BuildNumber,OSArchitecture,"
                                                 "CSName,LastBootUpTime,TotalVisibleMemorySize,"
                                                 "FreePhysicalMemory,NumberOfProcesses")}});
}
BENCHMARK(BM_Win32OperatingSystem);

// The sample content's two single-row queries: two properties of the
// operating system and the physical memory of the computer system.
void BM_SampleContentQueries(benchmark::State& state) {
  Telemetry::IScriptableServiceObject* object = Object("systemprop");
  const AnyMap os{{"namespace", std::string("root\\CIMV2")},
                  {"classname", std::string("Win32_OperatingSystem")},
                  {"property", std::string("Caption,Version")},
                  {"propertynames", std::string("caption,version")}};
  const AnyMap system{{"namespace", std::string("root\\CIMV2")},
                      {"classname", std::string("Win32_ComputerSystem")},
                      {"property", std::string("TotalPhysicalMemory")},
                      {"propertynames", std::string("totalphysicalmemory")}};
  for (auto _ : state) {
    for (const AnyMap* query : {&os, &system}) {
      AnyMap in = *query;
      AnyList out;
      if (object->getProperty(in, out) != 0) state.SkipWithError("getProperty failed");
      benchmark::DoNotOptimize(out);
    }
  }
  object->release();
}
BENCHMARK(BM_SampleContentQueries);

void BM_LocalUsers(benchmark::State& state) {
  RunGetProperty(state, "stocksystemprop",
                 AnyMap{{"property", std::string("localusers")},
                        {"api", std::string("getuserinfo")}});
}
BENCHMARK(BM_LocalUsers);

void BM_GetentPasswd(benchmark::State& state) { RunCommand(state, "getent passwd"); }
BENCHMARK(BM_GetentPasswd);

}  // namespace

int main(int argc, char** argv) {
  // The plug-in's log lines go to a machine root of the bench's own.
  char root[] = "/tmp/hostinfo-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("VEXA_ROOT", root, 1);
  void* library = ::dlopen(VEXA_HOSTINFO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  auto getPlugin =
      reinterpret_cast<Telemetry::GetPluginFunction>(::dlsym(library, Telemetry::kGetPluginExport));
  if (getPlugin == nullptr || getPlugin(&g_plugin) != 0) return 1;
  (void)g_plugin->PluginInitialize();  // 0 or -54; the objects work either way
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)g_plugin->PluginUninitialize();
  g_plugin->Release();
  ::dlclose(library);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
