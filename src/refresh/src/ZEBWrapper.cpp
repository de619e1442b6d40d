#include "refresh/ZEBWrapper.h"

#include <mutex>

#include "refresh/AgentWrapper.h"
#ifdef VEXA_SCRIPTED_AGENT
#include "platform/files.h"
#include "refresh/ScriptedAgent.h"
#endif

namespace Telemetry {

namespace {
std::mutex g_instanceLock;
ZEBWrapper* g_instance = nullptr;   // guarded by g_instanceLock
ZEBWrapperMaker g_maker = nullptr;  // guarded by g_instanceLock
}  // namespace

namespace {
ZEBWrapper* MakeDefault() {
#ifdef VEXA_SCRIPTED_AGENT
  // A test build plays the agent from a script when one is installed.
  if (vexa::platform::FileExists(UpdaterScriptPath())) return MakeScriptedAgent();
#endif
  return MakeAgentWrapper();
}
}  // namespace

ZEBWrapper* ZEBWrapper::getInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = g_maker != nullptr ? g_maker() : MakeDefault();
  return g_instance;
}

void ZEBWrapper::release() {
  onRelease();
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == this) g_instance = nullptr;
  delete this;
}

void SetZEBWrapperMaker(ZEBWrapperMaker maker) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  g_maker = maker;
}

}  // namespace Telemetry
