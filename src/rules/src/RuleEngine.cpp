#include "RuleEngine.h"

#include <exception>
#include <mutex>
#include <new>

#include "ContentProcessor.h"
#include "Engine.h"
#include "EngineCodes.h"
#include "PluginMgr.h"
#include "RulesLog.h"
#include "platform/sync.h"

#define VEXARULES_EXPORT extern "C" __attribute__((visibility("default")))

namespace Telemetry {

namespace {

// The engine-wide handles (Engine()) and both singletons serve one run at a
// time: RunLocked and everything it calls run with this lock held.
vexa::platform::Mutex& RunLock() {
  static vexa::platform::Mutex m;
  return m;
}

std::int32_t EvalWithRestore(ContentProcessor& processor, const char* script) {
  std::int32_t result = processor.Eval(script);
  if (result != kRulesContentLoadFailed) return result;
  VEXA_LOG(
      Debug, nullptr,
      L"Content failed Integrity check, attempting to restore content from backup and re-evaluate");
  const std::int32_t restored = restoreContentFromBackup();
  if (restored != kRulesOk) {
    VEXA_LOG_STATUS(Error, restored, nullptr, L"Failed to restore the content");
    return restored;
  }
  VEXA_LOG(Debug, nullptr, L"Succeeded in restoring the content from backup");
  return processor.Eval(script);
}

std::int32_t RunLocked(const char* script) {
  // A failed start-up is logged where it fails; the steps that need the
  // missing handles then fail on their own.
  initCryptoAPI();
  OpenRunStore();
  const char* text = (script == nullptr || *script == '\0') ? "main.lua" : script;
  cleanOldClientData();

  std::int32_t result = kRulesOk;
  if (ContentProcessor* processor = ContentProcessor::GetInstance()) {
    result = processor->InitScriptEngine();
    if (result == kRulesOk) {
      PluginMgr* plugins = PluginMgr::GetInstance();
      const std::int32_t initialised = plugins != nullptr ? plugins->Init() : kRulesInitFailed;
      result = initialised != kRulesOk ? initialised : EvalWithRestore(*processor, text);
    } else {
      VEXA_LOG_STATUS(Error, result, nullptr,
                      L"ContentProcessor::InitScriptEngine failed with error %ld", result);
    }
    processor->UninitScriptEngine();
    processor->Release();
  }
  if (PluginMgr* plugins = PluginMgr::Current()) {
    plugins->UnloadAll();
    plugins->Release();
  }
  uninitCryptoAPI();
  return result;
}

// Takes the run lock when no collection holds it; otherwise logs `refusal`
// (a format for the code) and gives false.
bool TakeRunLock(const wchar_t* refusal) VEXA_TRY_ACQUIRE(true, RunLock()) {
  if (RunLock().TryLock()) return true;
  VEXA_LOG_STATUS(Error, kRulesCollectionBusy, nullptr, refusal, kRulesCollectionBusy);
  return false;
}

}  // namespace

std::int32_t RunCollection(const char* script) {
  if (!TakeRunLock(L"A collection is already running; collect refused with error %ld")) {
    return kRulesCollectionBusy;
  }
  vexa::platform::MutexLock lock(RunLock(), std::adopt_lock);
  return RunLocked(script);
}

std::int32_t RestoreOutsideARun() {
  // The restore checks files through the facade of the engine-wide handles,
  // which a running collection owns; that run restores by itself when its
  // content fails. Waiting here could also hold a script that calls this
  // entry for good.
  if (!TakeRunLock(L"A collection is running; the content restore is refused with error %ld")) {
    return kRulesCollectionBusy;
  }
  vexa::platform::MutexLock lock(RunLock(), std::adopt_lock);
  struct TearDown {
    ~TearDown() { uninitCryptoAPI(); }
  } tearDown;
  initCryptoAPI();  // a failure is logged; every check then fails
  return restoreContentFromBackup();
}

std::int32_t ContentRuleEngineDataCollector::collect(const char* script) {
  try {
    return RunCollection(script);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"The collection ended with an exception: %hs", e.what());
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"The collection ended with an exception");
  }
  return kRulesUnexpected;
}

void ContentRuleEngineDataCollector::release() { delete this; }

}  // namespace Telemetry

VEXARULES_EXPORT std::int32_t GetDataCollector(Telemetry::IDataCollector** out) {
  if (out != nullptr) *out = new (std::nothrow) Telemetry::ContentRuleEngineDataCollector();
  return 0;
}

VEXARULES_EXPORT void CollectTelemetryData(void* /*hwnd*/, void* /*hinstance*/, char* commandLine,
                                           int /*show*/) {
  Telemetry::IDataCollector* collector = nullptr;
  GetDataCollector(&collector);
  if (collector == nullptr) return;
  collector->collect(commandLine);
  collector->release();
}

VEXARULES_EXPORT void RestoreTelemetryContent(void* /*hwnd*/, void* /*hinstance*/,
                                              char* /*commandLine*/, int /*show*/) {
  try {
    if (Telemetry::RestoreOutsideARun() != Telemetry::kRulesOk) {
      VEXA_LOG(Error, nullptr, L"Failed to restore the telemetry content");
    }
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"Failed to restore the telemetry content");
  }
}
