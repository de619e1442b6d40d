/*
 * Connects this process to the agent's updater over LPC. UpdateImpl registers factories for an
 * IKVUpdater client proxy and for in-process adaptors, then creates the proxy and adds
 * update-callback and update-progress servants to the runtime's repository; its destructor removes
 * the two servants again. ZEBUpdater's methods call the agent through the most recently created
 * proxy and return a fallback when there is none or a call throws. The servants receive the
 * agent's calls and forward them to the IZEBUpdate object returned by the finder stored through
 * SetUpdateCallbackFinder. A shared list owns every proxy until ReleaseUpdaterProxies clears it.
 */
#include "refresh/UpdateImpl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_loader.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "refresh/UpdaterUtils.h"

namespace Telemetry {

namespace LPC = corvane_com::KV::LPC;
namespace KVU = corvane_com::KV::updater;
namespace vp = vexa::platform;

namespace {

// Context tag for errors that the factories and the service helpers log.
const std::wstring kUtilityTag = L"LPCUtilityAPI";

// The proxy that ZEBUpdater calls go through; it is null before startService, while startService
// creates a new one, and after ReleaseUpdaterProxies. It does not own the object; g_proxies does.
std::atomic<KVU::IKVUpdater_Client_Impl*> g_updaterProxy{nullptr};
// Every proxy made, kept until the binding ends: a front call may still use
// one that a restart of the services replaced.
vp::Mutex g_proxiesMu;
std::vector<std::unique_ptr<KVU::IKVUpdater_Client_Impl>> g_proxies VEXA_GUARDED_BY(g_proxiesMu);
// Function that yields the IZEBUpdate that servant calls are forwarded to; null until
// SetUpdateCallbackFinder stores one.
std::atomic<UpdateCallbackFinder> g_finder{nullptr};

std::string U8(const std::wstring& text) { return vp::WideToUtf8(text); }

// Client proxies of the agent's updater.
class ClientFactory : public LPC::ILPCFactory {
 public:
  // This factory only makes proxies, and the in-process factories below only make adaptors; each
  // returns null for the other role.
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor*, const char*) override { return nullptr; }
  // Each call makes a new proxy for the given provider, and ownership passes to the caller; a
  // failed allocation is logged and rethrown.
  LPC::ILPCInterface* createProxy(const char* provider) override {
    try {
      return new KVU::IKVUpdater_Client_Impl(provider);
    } catch (const std::bad_alloc&) {
      LPC::logError(L"Memory allocation failure", kUtilityTag);
      throw;
    }
  }
};

// In-process adaptors of one of this process's servants.
template <typename Adaptor>
class InProcFactory : public LPC::ILPCFactory {
 public:
  // A null servant or provider is refused with null rather than an adaptor built on nothing.
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor* servant, const char* provider) override {
    if (servant == nullptr || provider == nullptr) {
      LPC::logError(L"Invalid arguments", kUtilityTag);
      return nullptr;
    }
    try {
      // The adaptor gets the servant and provider as given; the caller owns the result.
      return new Adaptor(servant, provider);
    } catch (const std::bad_alloc&) {
      LPC::logError(L"Memory allocation failure", kUtilityTag);
      throw;
    }
  }
  LPC::ILPCInterface* createProxy(const char*) override { return nullptr; }
};

// One instance per role; they live for the whole program because registerService hands their
// addresses to the LPC factory.
ClientFactory g_clientFactory;
InProcFactory<KVU::Adaptor_InProc_IKVUpdater> g_updaterAdaptorFactory;
InProcFactory<KVU::Adaptor_InProc_IUpdateCallback> g_callbackAdaptorFactory;
InProcFactory<KVU::Adaptor_InProc_IUpdateProgress> g_progressAdaptorFactory;

// Adds the servant to the runtime's repository, which then holds it and its
// adaptor; on refusal both are deleted (the adaptor first: it refers to the
// servant) and the service is not running.
template <typename Adaptor, typename Servant>
bool RunService(std::unique_ptr<Servant> servant) {
  // A null servant is refused before the repository is touched.
  if (servant == nullptr) {
    LPC::logError(L"Invalid service", kUtilityTag);
    return false;
  }
  // The repository is handed back with releaseObject right after use and before the result is
  // checked, so no path keeps it.
  LPC::ILPCRepository* repository = LPC::LPCDLLManager::instance().getRepository();
  if (repository == nullptr) {
    LPC::logError(L"Unable to access LPC repository, please check LPC runtime", kUtilityTag);
    return false;
  }
  // The adaptor wraps the raw servant pointer, and both stay owned here until addService accepts
  // them. The service name comes from interfaceName(), so the literal names in stopService must
  // match it.
  auto adaptor = std::make_unique<Adaptor>(servant.get());
  const bool added = repository->addService(servant->interfaceName(), adaptor.get());
  LPC::LPCDLLManager::instance().releaseObject(repository);
  if (!added) {
    LPC::logError(L"Unable to add the service to the LPC repository", kUtilityTag);
    return false;
  }
  (void)adaptor.release();  // the repository's now
  (void)servant.release();
  return true;
}

// The servant the repository gave back for `name`, or null.
template <typename Servant>
std::unique_ptr<Servant> RemoveService(const char* name) {
  LPC::ILPCRepository* repository = LPC::LPCDLLManager::instance().getRepository();
  if (repository == nullptr) {
    LPC::logError(L"Unable to access LPC repository, please check LPC runtime", kUtilityTag);
    return nullptr;
  }
  // The adaptor is owned here and deleted on return, after its servant has been taken out; the
  // servant is cast to the expected type, which gives null for any other type.
  const std::unique_ptr<LPC::IServiceAdaptor> adaptor(repository->removeService(name));
  LPC::LPCDLLManager::instance().releaseObject(repository);
  if (adaptor == nullptr) {
    LPC::logError(L"Service not available", kUtilityTag);
    return nullptr;
  }
  return std::unique_ptr<Servant>(dynamic_cast<Servant*>(adaptor->takeServant()));
}

// Asks the finder on every call, so a finder that is replaced or cleared later takes effect at
// once.
IZEBUpdate* Callback() {
  const UpdateCallbackFinder finder = g_finder.load();
  return finder != nullptr ? finder() : nullptr;
}

// Runs one servant method: the callback's answer, or `fallback` without a
// callback or on an exception.
template <typename Result, typename Body>
Result Forward(const char* servantClass, const char* method, Result fallback, Body body) {
  Result result = fallback;
  try {
    IZEBUpdate* callback = Callback();
    if (callback == nullptr) {
      printAgentMessage(kAgentError, "IZEBUpdate object not registered");
      return fallback;
    }
    // result is logged at Debug and returned only on success; each failure path returns fallback
    // without that log.
    result = body(callback);
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during Update %s", LpcExceptionText(e.what()).c_str(),
                      method);
    return fallback;
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during Update %s", method);
    return fallback;
  }
  printAgentMessage(kAgentDebug, "%s::%s - Exiting with return value = %d", servantClass, method,
                    static_cast<int>(result));
  return result;
}

constexpr char kCallbackServant[] = "IUpdateCallback_Servant_Impl";
constexpr char kProgressServant[] = "IUpdateProgress_Servant_Impl";

}  // namespace

// Storing null turns every servant call into its fallback, with an error log.
void SetUpdateCallbackFinder(UpdateCallbackFinder finder) { g_finder = finder; }

#if VEXA_TEST_HOOKS
// Test-only view of the proxy that ZEBUpdater currently uses; may be null.
KVU::IKVUpdater* UpdaterProxyForTesting() { return g_updaterProxy.load(); }
#endif

// The current pointer is cleared first, so OnProxy stops handing out a proxy; then every proxy
// ever created is destroyed under the lock.
void ReleaseUpdaterProxies() {
  g_updaterProxy = nullptr;
  vp::MutexLock lock(g_proxiesMu);
  g_proxies.clear();
}

// ---- UpdateImpl ----

UpdateImpl::UpdateImpl() {
  printAgentMessage(kAgentDebug, "UpdateImpl::UpdateImpl - Entered");
  // startService runs only if every registration succeeded; serviceReady_ is true only when both
  // steps did.
  serviceReady_ = registerService() && startService();
  printAgentMessage(kAgentDebug, "UpdateImpl::UpdateImpl - Exiting");
}

UpdateImpl::~UpdateImpl() {
  printAgentMessage(kAgentDebug, "UpdateImpl::~UpdateImpl - Entered");
  // Removes the servants even when startService failed, in which case a missing service is only
  // logged; the proxies are left for ReleaseUpdaterProxies.
  stopService();
  serviceReady_ = false;
  printAgentMessage(kAgentDebug, "UpdateImpl::~UpdateImpl - Exiting");
}

bool UpdateImpl::registerService() {
  printAgentMessage(kAgentDebug, "UpdateImpl::registerService - Entered");
  bool result = false;
  try {
    struct Step {
      const char* name;
      LPC::ILPCFactory* factory;
      bool inProcess;
      const char* what;
    };
    // Registration runs in this order and stops at the first failure; factories registered before
    // it stay registered. IKVUpdater is registered twice: once for the out-of-process client and
    // once for the in-process adaptor.
    const Step steps[] = {
        {"IKVUpdater", &g_clientFactory, false, "IKVUpdater Client"},
        {"IKVUpdater", &g_updaterAdaptorFactory, true, "IKVUpdater Servant"},
        {"IUpdateCallback", &g_callbackAdaptorFactory, true, "IUpdateCallback Servant"},
        {"IUpdateProgress", &g_progressAdaptorFactory, true, "IUpdateProgress Servant"}};
    result = true;
    for (const Step& s : steps) {
      if (!LPC::LPCFactory::instance().registerFactory(s.name, s.factory, s.inProcess)) {
        // The logged return value is always 0, because registerFactory gives only a bool.
        printAgentMessage(kAgentError, "%s registration with KV failed with return value = %d",
                          s.what, 0);
        result = false;
        break;
      }
      printAgentMessage(kAgentInfo, "%s registration with KV successful", s.what);
    }
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during Update register Service",
                      LpcExceptionText(e.what()).c_str());
    result = false;
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during Update register Service");
    result = false;
  }
  printAgentMessage(kAgentDebug, "UpdateImpl::registerService - Exiting with return value = %d",
                    result ? 1 : 0);
  return result;
}

bool UpdateImpl::startService() {
  printAgentMessage(kAgentDebug, "UpdateImpl::startService - Entered");
  bool result = false;
  // The proxy is never released here: a servant call may be using it.
  g_updaterProxy = nullptr;
  try {
    // An object that is not an IKVUpdater_Client_Impl is deleted, and the service fails with
    // g_updaterProxy left null.
    LPC::ILPCInterface* created = LPC::LPCFactory::instance().createUpdater(providerId_.c_str());
    auto* proxy = dynamic_cast<KVU::IKVUpdater_Client_Impl*>(created);
    if (proxy == nullptr) {
      delete created;
      printAgentMessage(kAgentError, "Error creating updater instance");
    } else {
      {
        // The list takes ownership before the pointer is published, so any proxy reachable through
        // g_updaterProxy is owned.
        vp::MutexLock lock(g_proxiesMu);
        g_proxies.emplace_back(proxy);
      }
      // The callback service is added before the progress service; if the progress one fails, the
      // callback one stays in the repository until stopService.
      g_updaterProxy = proxy;
      if (!RunService<KVU::Adaptor_IUpdateCallback>(
              std::make_unique<IUpdateCallback_Servant_Impl>())) {
        printAgentMessage(kAgentError, "Unable to run the update callback service");
      } else {
        printAgentMessage(kAgentInfo, "Running Update Callback Service");
        if (!RunService<KVU::Adaptor_IUpdateProgress>(
                std::make_unique<IUpdateProgress_Servant_Impl>())) {
          printAgentMessage(kAgentError, "Unable to run the update progress service");
        } else {
          printAgentMessage(kAgentInfo, "Running Update Progress Service");
          result = true;
        }
      }
    }
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during Update start Service",
                      LpcExceptionText(e.what()).c_str());
    result = false;
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during Update start Service");
    result = false;
  }
  printAgentMessage(kAgentDebug, "UpdateImpl::startService - Exiting with return value = %d",
                    result ? 1 : 0);
  return result;
}

void UpdateImpl::stopService() {
  printAgentMessage(kAgentDebug, "UpdateImpl::stopService - Entered");
  try {
    // Removed in the reverse order of startService; reset deletes the servant the repository gave
    // back, which is null when the service was not there.
    RemoveService<IUpdateProgress_Servant_Impl>("IUpdateProgress").reset();
    printAgentMessage(kAgentInfo, "Update Progress Service stopped successfully");
    RemoveService<IUpdateCallback_Servant_Impl>("IUpdateCallback").reset();
    printAgentMessage(kAgentInfo, "Update Callback Service stopped successfully");
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during Update stop Service",
                      LpcExceptionText(e.what()).c_str());
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during Update stop Service");
  }
  printAgentMessage(kAgentDebug, "UpdateImpl::stopService - Exiting");
}

// ---- ZEBUpdater ----

ZEBUpdater::ZEBUpdater() { printAgentMessage(kAgentDebug, "ZEBUpdater::ZEBUpdater - Entered"); }

ZEBUpdater::~ZEBUpdater() { printAgentMessage(kAgentDebug, "ZEBUpdater::~ZEBUpdater - Entered"); }

namespace {
template <typename Result, typename Body>
Result OnProxy(const char* method, Result fallback, Body body) {
  // Loads the proxy once per call; if startService replaces it meanwhile, the old one stays alive
  // in g_proxies.
  KVU::IKVUpdater_Client_Impl* proxy = g_updaterProxy.load();
  if (proxy == nullptr) {
    printAgentMessage(kAgentError, "Updater Instance not created");
    return fallback;
  }
  try {
    return body(proxy);
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during Update %s", LpcExceptionText(e.what()).c_str(),
                      method);
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during Update %s", method);
  }
  return fallback;
}
}  // namespace

int ZEBUpdater::getUpdateState(std::int32_t& state) {
  printAgentMessage(kAgentDebug, "ZEBUpdater::getUpdateState - Entered");
  // Returns 0 both when the agent answers 0 and when there is no proxy or the call throws; in the
  // latter cases state keeps what the caller passed.
  return OnProxy("getUpdateState", 0, [&](KVU::IKVUpdater* p) {
    std::int32_t received = state;  // kept when the call throws
    const int result = p->getUpdateState(received);
    state = received;
    return result;
  });
}

// 0 is returned when there is no proxy or the call throws, the same as the agent's own 0.
int ZEBUpdater::stopUpdate() {
  printAgentMessage(kAgentDebug, "ZEBUpdater::stopUpdate - Entered");
  return OnProxy("stopUpdate", 0, [](KVU::IKVUpdater* p) { return p->stopUpdate(); });
}

bool ZEBUpdater::addUpdateProductId(std::string productId) {
  printAgentMessage(kAgentDebug, "ZEBUpdater::addUpdateProductId - Entered with productId = %s",
                    productId.c_str());
  // false when there is no proxy or the call throws, the same as the agent refusing.
  return OnProxy("addUpdateProductId", false,
                 [&](KVU::IKVUpdater* p) { return p->addUpdateProductId(productId); });
}

// Always requests a silent run (the true argument, logged as isSilent = 1); the int cookie is cast
// to uint32, so a negative cookie keeps its bit pattern.
int ZEBUpdater::runUpdateNow(int cookie, std::string startedBy) {
  printAgentMessage(kAgentDebug,
                    "ZEBUpdater::runUpdateNow - Entered with startedBy = %s, cookie = %d, "
                    "isSilent = %d",
                    startedBy.c_str(), cookie, 1);
  return OnProxy("runUpdateNow", 0, [&](KVU::IKVUpdater* p) {
    return p->runUpdateNow(startedBy, static_cast<std::uint32_t>(cookie), true);
  });
}

// ---- servants ----

IUpdateCallback_Servant_Impl::IUpdateCallback_Servant_Impl() {
  printAgentMessage(kAgentDebug,
                    "IUpdateCallback_Servant_Impl::IUpdateCallback_Servant_Impl - Entered");
}
IUpdateCallback_Servant_Impl::~IUpdateCallback_Servant_Impl() {
  printAgentMessage(kAgentDebug,
                    "IUpdateCallback_Servant_Impl::~IUpdateCallback_Servant_Impl - Entered");
}
// Constant answers: the servant reports itself running, and abort does nothing but return 0; the
// progress servant does the same.
int IUpdateCallback_Servant_Impl::isRunning() {
  printAgentMessage(kAgentDebug, "IUpdateCallback_Servant_Impl::isRunning - Entered");
  return 1;
}
int IUpdateCallback_Servant_Impl::abort() {
  printAgentMessage(kAgentDebug, "IUpdateCallback_Servant_Impl::abort - Entered");
  return 0;
}

std::int32_t IUpdateCallback_Servant_Impl::UpdateNotify(const std::wstring& updateType,
                                                        const std::wstring& extraInfo,
                                                        const std::wstring& message,
                                                        std::int32_t& state) {
  // Wide arguments are converted to UTF-8 only for the %s log format.
  printAgentMessage(kAgentDebug,
                    "IUpdateCallback_Servant_Impl::UpdateNotify - Entered with UpdateType = %s, "
                    "ExtraInfo = %s, Message = %s, CurrentState = %d",
                    U8(updateType).c_str(), U8(extraInfo).c_str(), U8(message).c_str(), state);
  // state is copied in and written back only after the callback returns, so an exception leaves
  // the caller's value unchanged.
  return Forward(kCallbackServant, "UpdateNotify", std::int32_t{0}, [&](IZEBUpdate* c) {
    std::int32_t current = state;
    const std::int32_t r = c->UpdateNotify(updateType, extraInfo, message, current);
    state = current;
    return r;
  });
}

std::int32_t IUpdateCallback_Servant_Impl::GetProductInfo(const std::wstring& updateType,
                                                          const std::wstring& infoType,
                                                          std::wstring& value) {
  printAgentMessage(kAgentDebug,
                    "IUpdateCallback_Servant_Impl::GetProductInfo - Entered with UpdateType = %s, "
                    "InfoType = %s, val = %s",
                    U8(updateType).c_str(), U8(infoType).c_str(), U8(value).c_str());
  // value goes straight to the callback, so unlike UpdateNotify's state it may change even if the
  // call then throws.
  return Forward(kCallbackServant, "GetProductInfo", std::int32_t{0},
                 [&](IZEBUpdate* c) { return c->GetProductInfo(updateType, infoType, value); });
}

std::int32_t IUpdateCallback_Servant_Impl::SetProductInfo(const std::wstring& updateType,
                                                          const std::wstring& infoType,
                                                          const std::wstring& value) {
  printAgentMessage(kAgentDebug,
                    "IUpdateCallback_Servant_Impl::SetProductInfo - Entered with UpdateType = %s, "
                    "InfoType = %s, val = %s",
                    U8(updateType).c_str(), U8(infoType).c_str(), U8(value).c_str());
  // Forwards the same way as GetProductInfo, with value read-only.
  return Forward(kCallbackServant, "SetProductInfo", std::int32_t{0},
                 [&](IZEBUpdate* c) { return c->SetProductInfo(updateType, infoType, value); });
}

IUpdateProgress_Servant_Impl::IUpdateProgress_Servant_Impl() {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::IUpdateProgress_Servant_Impl - Entered");
}
IUpdateProgress_Servant_Impl::~IUpdateProgress_Servant_Impl() {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::~IUpdateProgress_Servant_Impl - Entered");
}
int IUpdateProgress_Servant_Impl::isRunning() {
  printAgentMessage(kAgentDebug, "IUpdateProgress_Servant_Impl::isRunning - Entered");
  return 1;
}
int IUpdateProgress_Servant_Impl::abort() {
  printAgentMessage(kAgentDebug, "IUpdateProgress_Servant_Impl::abort - Entered");
  return 0;
}

// Returns false without a callback or on an exception, which the agent cannot tell apart from the
// callback's own false.
bool IUpdateProgress_Servant_Impl::showUpdateDialog(std::int32_t& kind, const std::wstring& title,
                                                    const std::wstring& message,
                                                    const std::wstring& countdownMessage,
                                                    std::uint32_t countdown, std::uint32_t cookie,
                                                    std::int32_t& inOut) {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::showUpdateDialog - Entered with title = %s, "
                    "message = %s, countdownMessage = %s",
                    U8(title).c_str(), U8(message).c_str(), U8(countdownMessage).c_str());
  // inOut follows the UpdateNotify pattern and is written back only on return; kind is passed by
  // reference directly.
  return Forward(kProgressServant, "showUpdateDialog", false, [&](IZEBUpdate* c) {
    std::int32_t value = inOut;
    const bool r =
        c->showUpdateDialog(kind, title, message, countdownMessage, countdown, cookie, value);
    inOut = value;
    return r;
  });
}

bool IUpdateProgress_Servant_Impl::setUpdateProgress(std::int32_t done, std::int32_t total,
                                                     const std::wstring& message,
                                                     std::uint32_t cookie) {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::setUpdateProgress - Entered with message = %s, "
                    "cookie = %d",
                    U8(message).c_str(), static_cast<int>(cookie));
  // The cookie is cast to int only for the log; the callback gets it unchanged.
  return Forward(kProgressServant, "setUpdateProgress", false,
                 [&](IZEBUpdate* c) { return c->setUpdateProgress(done, total, message, cookie); });
}

bool IUpdateProgress_Servant_Impl::setUpdateStateEvent(
    std::int32_t eventId, std::int32_t severity, const std::wstring& productId,
    const std::wstring& locale, const std::wstring& updateType, std::int32_t updateState,
    std::int32_t updateError, const std::wstring& newVersion, const std::wstring& dateTime) {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::setUpdateStateEvent - Entered with eventId = "
                    "%ld, severity = %d, productId = %s, locale = %s, updateType = %s, "
                    "updateState = %d, updateError = %d, newVersion = %s, dateTime = %s",
                    static_cast<long>(eventId), severity, U8(productId).c_str(), U8(locale).c_str(),
                    U8(updateType).c_str(), updateState, updateError, U8(newVersion).c_str(),
                    U8(dateTime).c_str());
  // All nine values reach the callback unchanged; false is also what the agent sees when no
  // IZEBUpdate is registered.
  return Forward(kProgressServant, "setUpdateStateEvent", false, [&](IZEBUpdate* c) {
    return c->setUpdateStateEvent(eventId, severity, productId, locale, updateType, updateState,
                                  updateError, newVersion, dateTime);
  });
}

bool IUpdateProgress_Servant_Impl::endUpdateDialog(const std::wstring& title,
                                                   const std::wstring& message,
                                                   const std::wstring& countdownMessage,
                                                   std::int32_t countdownValue,
                                                   std::uint32_t cookie) {
  printAgentMessage(kAgentDebug,
                    "IUpdateProgress_Servant_Impl::endUpdateDialog - Entered with title = %s, "
                    "message = %s, countdownMessage = %s, countdownValue = %ld, cookie = %d",
                    U8(title).c_str(), U8(message).c_str(), U8(countdownMessage).c_str(),
                    static_cast<long>(countdownValue), static_cast<int>(cookie));
  return Forward(kProgressServant, "endUpdateDialog", false, [&](IZEBUpdate* c) {
    return c->endUpdateDialog(title, message, countdownMessage, countdownValue, cookie);
  });
}

}  // namespace Telemetry
