/*
 * Keeps one process-wide wrapper. The first getInstance creates it with the maker set through
 * SetZEBWrapperMaker, or else with MakeAgentWrapper, and its own release clears it. g_instanceLock
 * guards both the instance and the maker.
 */
#include "refresh/ZEBWrapper.h"

#include <mutex>

#include "platform/sync.h"
#include "refresh/AgentWrapper.h"

namespace Telemetry {

namespace {
vexa::platform::Mutex g_instanceLock;
ZEBWrapper* g_instance VEXA_GUARDED_BY(g_instanceLock) = nullptr;
ZEBWrapperMaker g_maker VEXA_GUARDED_BY(g_instanceLock) = nullptr;
}  // namespace

ZEBWrapper* ZEBWrapper::getInstance() {
  vexa::platform::MutexLock lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = g_maker != nullptr ? g_maker() : MakeAgentWrapper();
  return g_instance;
}

void ZEBWrapper::release() {
  onRelease();
  vexa::platform::MutexLock lock(g_instanceLock);
  // Only the registered instance clears the global; releasing any other wrapper just deletes it.
  if (g_instance == this) g_instance = nullptr;
  delete this;
}

void SetZEBWrapperMaker(ZEBWrapperMaker maker) {
  vexa::platform::MutexLock lock(g_instanceLock);
  g_maker = maker;
}

}  // namespace Telemetry
