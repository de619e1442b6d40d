#include "PluginMgr.h"

#include <new>

#include "EngineCodes.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {
PluginMgr* g_manager = nullptr;  // guarded by PluginMgr::Lock()
}  // namespace

vp::CriticalSection& PluginMgr::Lock() {
  static vp::CriticalSection section;
  return section;
}

PluginMgr* PluginMgr::GetInstance() {
  vp::CriticalSectionLock lock(Lock());
  if (g_manager == nullptr) g_manager = new (std::nothrow) PluginMgr();
  return g_manager;
}

PluginMgr* PluginMgr::Current() {
  vp::CriticalSectionLock lock(Lock());
  return g_manager;
}

std::int32_t PluginMgr::Init() { return kRulesOk; }

std::int32_t PluginMgr::UnloadAll() { return kRulesOk; }

void PluginMgr::Release() {
  vp::CriticalSectionLock lock(Lock());
  UnloadAll();
  if (g_manager == this) g_manager = nullptr;
  delete this;
}

}  // namespace Telemetry
