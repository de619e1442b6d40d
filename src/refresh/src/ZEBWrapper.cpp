#include "refresh/ZEBWrapper.h"

#include <mutex>

#include "refresh/AgentWrapper.h"

namespace Telemetry {

namespace {
std::mutex g_instanceLock;
ZEBWrapper* g_instance = nullptr;   // guarded by g_instanceLock
ZEBWrapperMaker g_maker = nullptr;  // guarded by g_instanceLock
}  // namespace

ZEBWrapper* ZEBWrapper::getInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = g_maker != nullptr ? g_maker() : MakeAgentWrapper();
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
