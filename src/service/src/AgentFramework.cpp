/*
 * Loads the agent extension framework library on first use, takes its three static functions by
 * their exported names, and publishes them once through an atomic pointer, so later calls read it
 * without a lock. CreateAgentInstance is the only call that loads. CurrentAgentInstance and
 * ReleaseAgentInstance use only a framework already loaded, so before a create they give null or
 * do nothing.
 */
#include "AgentFramework.h"

#include <atomic>

#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;
using HLXExtension::AgentLogCallback;
using HLXExtension::HlxAgent;

namespace {

using CreateFunction = HlxAgent* (*)(const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::wstring&, AgentLogCallback);
using GetFunction = HlxAgent* (*)();
using ReleaseFunction = void (*)();

// The framework's three static members, by their exported (mangled) names.
constexpr char kCreateExport[] =
    "_ZN12HLXExtension8HlxAgent14createInstanceERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEES8_S8_S8_RKNS2_IwS3_IwESaIwEEEPFvNS_16AgentLogCategoryESD_E";
constexpr char kGetExport[] = "_ZN12HLXExtension8HlxAgent11getInstanceEv";
constexpr char kReleaseExport[] = "_ZN12HLXExtension8HlxAgent15releaseInstanceEv";

struct Framework {
  vp::ModuleHandle module;  // kept loaded with the entry points taken from it
  CreateFunction create = nullptr;
  GetFunction get = nullptr;
  ReleaseFunction release = nullptr;
};

vp::Mutex g_loadMutex;
// Set once, when the framework is loaded; it then stays loaded for the life
// of the process, as a linked library would (its instance and the threads
// it runs outlive any caller).
std::atomic<const Framework*> g_framework{nullptr};

// Checked twice. The lock-free load serves every call after the first. The second check, under the
// mutex, makes two first callers load only once. A failed load publishes nothing, so the next call
// tries again.
const Framework* LoadFramework() {
  if (const Framework* loaded = g_framework.load(std::memory_order_acquire)) return loaded;
  vp::MutexLock lock(g_loadMutex);
  if (const Framework* loaded = g_framework.load(std::memory_order_acquire)) return loaded;
  vp::ModuleHandle module;
  if (vp::Module::Load(L"hlxmgmtextn.so", module) != vp::kErrorSuccess || module == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to load the agent extension framework: %hs",
             vp::LastLoadError().c_str());
    return nullptr;
  }
  // Once stored, this object is never deleted. On a missing entry point it is deleted before
  // anything sees it.
  auto* framework = new Framework;
  framework->create = module->GetExportAs<CreateFunction>(kCreateExport);
  framework->get = module->GetExportAs<GetFunction>(kGetExport);
  framework->release = module->GetExportAs<ReleaseFunction>(kReleaseExport);
  if (framework->create == nullptr || framework->get == nullptr || framework->release == nullptr) {
    VEXA_LOG(Error, nullptr, L"The agent extension framework lacks an entry point");
    delete framework;
    return nullptr;
  }
  // The module handle moves in only after all three entry points were found, so a published
  // framework always has a module and three non-null functions.
  framework->module = std::move(module);
  // This release store pairs with the acquire loads, so readers see the fields filled in above.
  g_framework.store(framework, std::memory_order_release);
  return framework;
}

}  // namespace

HlxAgent* CreateAgentInstance(const std::string& productId, const std::string& agentId,
                              const std::string& processName, const std::string& passphrase,
                              const std::wstring& tempFolder, AgentLogCallback log) {
  const Framework* framework = LoadFramework();
  if (framework == nullptr) return nullptr;
  return framework->create(productId, agentId, processName, passphrase, tempFolder, log);
}

// Never loads the framework itself: null until a create has loaded it.
HlxAgent* CurrentAgentInstance() {
  const Framework* framework = g_framework.load(std::memory_order_acquire);
  return framework != nullptr ? framework->get() : nullptr;
}

void ReleaseAgentInstance() {
  if (const Framework* framework = g_framework.load(std::memory_order_acquire))
    framework->release();
}

}  // namespace Telemetry
