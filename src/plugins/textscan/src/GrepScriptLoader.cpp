// The plug-in's side of the search: loads the interpreter module on the first
// search and hands each search to it.
#include <chrono>

#include "InterpreterModule.h"
#include "PatternBudget.h"
#include "TextLogParser.h"
#include "TextScanLog.h"
#include "common/module_trust.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

vexa::platform::Mutex g_moduleMutex;
// Loaded once per load of the plug-in; a failed load is tried again at the
// next search. The module itself is never unloaded.
vexa::platform::ModuleHandle g_module VEXA_GUARDED_BY(g_moduleMutex);
VexaTextScanRunFunction g_run VEXA_GUARDED_BY(g_moduleMutex) = nullptr;

// The module from the program folder, beside the interpreter's archive: only
// a file there, after links are resolved, that the service's user or root owns
// and no one else may change, in a folder no one else may change.
template <typename Function>
Function ModuleExport(const char* name) {
  vexa::platform::MutexLock lock(g_moduleMutex);
  if (g_module == nullptr) {
    const std::wstring folder = vexa::platform::ProgramFolder();
    const std::wstring path = vexa::platform::JoinPath(folder, kInterpreterModuleName);
    vexa::platform::ModuleHandle loaded;
    if (LoadOwnModule(path, loaded, folder, VEXA_LOG_COMPONENT) != vexa::platform::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, "The interpreter module %s could not be loaded: %s",
               vexa::platform::WideToUtf8(path).c_str(), vexa::platform::LastLoadError().c_str());
      return nullptr;
    }
    g_run = loaded->GetExportAs<VexaTextScanRunFunction>(kInterpreterRunExport);
    if (g_run == nullptr) {
      VEXA_LOG(Error, nullptr, "The interpreter module %s lacks %s",
               vexa::platform::WideToUtf8(path).c_str(), kInterpreterRunExport);
      return nullptr;
    }
    g_module = std::move(loaded);
  }
  return g_module->GetExportAs<Function>(name);
}

}  // namespace

std::int32_t RunGrepScript(ISearchResult* result, const std::map<std::string, std::string>& args,
                           bool regex, bool multiline) {
  const auto run = ModuleExport<VexaTextScanRunFunction>(kInterpreterRunExport);
  if (run == nullptr) return kLogSearchFailed;
  const char* values[kGrepArgumentCount] = {};
  std::size_t sizes[kGrepArgumentCount] = {};
  for (std::size_t i = 0; i < kGrepArgumentCount; ++i) {
    const auto it = args.find(kGrepArgumentOrder[i]);
    if (it == args.end()) continue;
    values[i] = it->second.data();
    sizes[i] = it->second.size();
  }
  const std::int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          CurrentSearchDeadline().time_since_epoch())
          .count();
  return run(result, values, sizes, regex ? 1 : 0, multiline ? 1 : 0, deadline);
}

#if VEXA_TEST_HOOKS
void SetGrepScriptForTesting(const char* source) {
  if (const auto set = ModuleExport<VexaTextScanSetScriptFunction>(kInterpreterSetScriptExport)) {
    set(source);
  }
}
#endif

}  // namespace Telemetry
