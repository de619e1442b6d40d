/*
 * Runs the updater agent's side of LPC. Construction publishes the wrapper as the process-wide
 * current instance; the static passphrase, service and log callbacks look it up there, because the
 * runtime calls them without a context. initialize stores a passphrase, deposits serialization and
 * callback objects with the loader and initialises the loader under a process identity. It then
 * builds the scheduler and registers the update service. Update calls go to the scheduler when one
 * exists and to the updater front end otherwise, and onRelease tears everything down in a fixed
 * order and wipes the passphrase.
 */
#include "refresh/AgentWrapper.h"

#include <cstring>
#include <new>

#include "UpdaterLog.h"
#include "common/passphrase.h"
#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_loader.h"
#include "lpc/lpc_parameter.h"
#include "platform/files.h"
#include "platform/text.h"
#include "refresh/UpdaterUtils.h"

namespace Telemetry {

namespace LPC = corvane_com::KV::LPC;
namespace vp = vexa::platform;

namespace {

// The static callbacks read this pointer. onRelease clears it only while it still points at the
// wrapper being released.
std::atomic<AgentZEBWrapper*> g_current{nullptr};

void AgentSink(int level, const std::wstring& text) { agentLogCallback(level, text); }

IZEBUpdate* CurrentCallback() {
  AgentZEBWrapper* wrapper = AgentZEBWrapper::current();
  return wrapper != nullptr ? wrapper->updateCallback() : nullptr;
}

}  // namespace

AgentZEBWrapper* AgentZEBWrapper::current() { return g_current.load(); }

AgentZEBWrapper::AgentZEBWrapper() {
  // Code that needs the update callback finds it through whichever wrapper is current at the
  // moment of the call.
  SetUpdateCallbackFinder(CurrentCallback);
  g_current = this;
}

ZEBWrapper* MakeAgentWrapper() { return new (std::nothrow) AgentZEBWrapper(); }

void AgentZEBWrapper::initialize() {
  // Without a stored passphrase nothing else is set up, and initialised_ stays false.
  if (!generatePassphraseAndSaveToRegistry()) {
    VEXA_LOG(Error, nullptr, L"Failed to generatePassphraseAndSaveToRegistry");
    return;
  }
  tempFolder_ = vp::KnownFolderPath(vp::KnownFolder::Temp);
  softwareId_ = "VEXAUPDT1000";
  processName_ = "vexarefresh";
  passphrase_ = getPassphrase();
  SetAgentLogSink(AgentSink);
  // From here on, every LPC log line of any level goes through lpcLogCallback into the agent log
  // sink.
  LPC::lpcLogCallbacks().combined = &AgentZEBWrapper::lpcLogCallback;

  bool ok = true;
  serialization_.reset(new (std::nothrow) LPC::SerializationFactory());
  if (serialization_ == nullptr) {
    printAgentMessage(kAgentError, "Unable to instantiate SerializationFactory");
    ok = false;
  } else {
    LPC::LPCDLLManager::instance().depositSerializationFactory(serialization_.get());
  }
  try {
    callbacks_.reset(new (std::nothrow) LPC::CvnLpcCallbacks{
        &AgentZEBWrapper::passPhraseCallback, &AgentZEBWrapper::startServicesCallback,
        &AgentZEBWrapper::stopServicesCallback});
    if (callbacks_ == nullptr) {
      printAgentMessage(kAgentError, "Unable to instantiate CvnLpcCallbacks");
      ok = false;
    } else {
      LPC::LPCDLLManager::instance().depositCallbacks(callbacks_.get());
      std::string identity;
      if (!LPC::makeProcessId(softwareId_, processName_, identity))
        throw LPC::LogicError("Invalid process identity");
      LPC::LPCFactory::instance().setOwnIdentity(identity);
      // ok is false here only when the serialization factory could not be made, so the loader is
      // never initialised without one.
      if (ok) {
        const int code = LPC::LPCDLLManager::instance().initialize(identity, tempFolder_);
        // Code 1, meaning the runtime is not available, still counts as success; only -1 fails the
        // initialisation.
        if (code == -1) {
          printAgentMessage(kAgentError, "Unable to initialize LPC library");
          ok = false;
        } else if (code == 0) {
          printAgentMessage(kAgentDebug, "LPC initialization successful");
        } else if (code == 1) {
          printAgentMessage(kAgentDebug, "LPC Runtime not available");
        }
      }
    }
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s in ZEBWrapper::initialize",
                      LpcExceptionText(e.what()).c_str());
    ok = false;
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found in ZEBWrapper::initialize");
    ok = false;
  }
  printAgentMessage(kAgentDebug, "Agent initialization exiting with return value = %d", ok ? 1 : 0);
  if (!ok) {
    printAgentMessage(kAgentError, "Agent initialization failed with return value : %d", 0);
    return;
  }
  printAgentMessage(kAgentInfo, "ZEBWrapper::initialize - Successfull");
  auto* scheduler = new (std::nothrow) ZebWrapImp(vp::Utf8ToWide(softwareId_));
  // A scheduler whose own initialize fails is handed back through release rather than kept.
  if (scheduler != nullptr && !scheduler->initialize()) {
    scheduler->release();
    scheduler = nullptr;
  }
  scheduler_.reset(scheduler);
  if (scheduler_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to create scheduler instance");
    return;
  }
  auto* callback = new (std::nothrow) ZEBUpdateCallback();
  // registerUpdateService rejects a null callback, which is what a failed allocation produces.
  if (registerUpdateService(callback)) {
    VEXA_LOG(Debug, nullptr, L"Update Callback registered successfully");
    initialised_ = true;
  } else {
    delete callback;  // not registered: nobody else owns it
    VEXA_LOG(Error, nullptr, L"Failed to register Update Callback");
  }
}

bool AgentZEBWrapper::registerUpdateService(IZEBUpdate* callback) {
  printAgentMessage(kAgentDebug, "ZEBWrapper::registerUpdateService - Entered");
  if (callback == nullptr) {
    printAgentMessage(kAgentError, "IZEBUpdate object provided is not valid");
    return false;
  }
  // When a callback is already held, the call succeeds without taking ownership of the new one.
  if (updateCallback_ != nullptr) {
    printAgentMessage(kAgentInfo, "Update Service already registered");
    return true;
  }
  auto* service = new (std::nothrow) UpdateImpl();
  if (service == nullptr) {
    printAgentMessage(kAgentError, "Unable to instantiate UpdateImpl object");
    return false;
  }
  if (!service->serviceReady()) {
    printAgentMessage(kAgentError,
                      "ZEBWrapper::registerUpdateService - Update Impl object creation failed "
                      "with return value = %d",
                      0);
    delete service;
    return false;
  }
  auto* front = new (std::nothrow) ZEBUpdater();
  if (front == nullptr) {
    printAgentMessage(kAgentError,
                      "ZEBWrapper::registerUpdateService - Updater agent object creation failed");
    delete service;
    return false;
  }
  // Ownership moves only after every object exists, so a failure above leaves the earlier state
  // untouched.
  updater_.reset(front);
  updateService_.reset(service);
  updateCallback_.reset(callback);
  printAgentMessage(kAgentInfo, "Update Service registered successfully");
  printAgentMessage(kAgentDebug, "%s - Exiting with return value = %d",
                    "ZEBWrapper::registerUpdateService", 1);
  return true;
}

void AgentZEBWrapper::deregisterUpdateService() {
  updater_.reset();  // logs its own line
  updateService_.reset();
  printAgentMessage(kAgentInfo, "Update Service de-registered successfully");
}

void AgentZEBWrapper::performPluginUnload() {
  printAgentMessage(kAgentDebug, "ZEBWrapper::performPluginUnload - Entered");
  try {
    LPC::LPCDLLManager::instance().unloadRuntime(true);
    printAgentMessage(kAgentInfo, "Plugin unload successful");
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during plugin unload", LpcExceptionText(e.what()).c_str());
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during plugin unload");
  }
}

void AgentZEBWrapper::performPluginReload() {
  printAgentMessage(kAgentDebug, "ZEBWrapper::performPluginReload - Entered");
  try {
    (void)LPC::LPCDLLManager::instance().loadRuntime(true);
    printAgentMessage(kAgentInfo, "Plugin reload successful");
  } catch (const LPC::LPCException& e) {
    printAgentMessage(kAgentError, "%s during plugin reload", LpcExceptionText(e.what()).c_str());
  } catch (...) {
    printAgentMessage(kAgentError, "Other Exception found during plugin reload");
  }
}

std::int32_t AgentZEBWrapper::runUpdateNow(const std::string& softwareId, std::uint32_t cookie,
                                           const vp::EventHandle& updateCompleteEvent) {
  // Only a ZEBUpdateCallback receives the running product and the completion event; other callback
  // types are left alone.
  if (auto* callback = dynamic_cast<ZEBUpdateCallback*>(updateCallback_.get())) {
    callback->setRunningSoftwareId(softwareId);
    callback->setUpdateCompleteEvent(updateCompleteEvent);
  }
  // The scheduler takes precedence: the product is written as the selective update list and an
  // update is started. When neither back end exists, the result is 0.
  if (scheduler_ != nullptr) {
    const std::wstring wide = vp::Utf8ToWide(softwareId);
    VEXA_LOG(Debug, nullptr,
             L"Within the ZEBWrapper::runUpdateNow, about to call RunUpdateNow for %s",
             wide.c_str());
    (void)scheduler_->setPluginSetting(L"SelectiveUpdateOptions", L"SelectiveClientUpdateList",
                                       wide);
    return scheduler_->runUpdateNow(true);
  }
  if (updater_ != nullptr) {
    (void)updater_->addUpdateProductId(softwareId);
    // The cookie is narrowed to int, and the agent's own software id is passed instead of the
    // product's.
    return updater_->runUpdateNow(static_cast<int>(cookie), softwareId_);
  }
  return 0;
}

std::int32_t AgentZEBWrapper::getUpdateState(std::int32_t& state) {
  if (scheduler_ != nullptr) {
    (void)scheduler_->getUpdateState(&state);
    return 0;
  }
  if (updater_ != nullptr) return updater_->getUpdateState(state);
  return 0;
}

std::int32_t AgentZEBWrapper::stopUpdate() {
  if (scheduler_ != nullptr) {
    (void)scheduler_->stopUpdate();
    return 0;
  }
  if (updater_ != nullptr) return updater_->stopUpdate();
  return 0;
}

std::int32_t AgentZEBWrapper::getLastUpdateState() {
  // -1 means no update callback is registered.
  return updateCallback_ != nullptr ? updateCallback_->getLastUpdateState() : -1;
}

bool AgentZEBWrapper::passPhraseCallback(void*, void*, unsigned char* buffer, std::uint32_t* size) {
  printAgentMessage(kAgentDebug, "ZEBWrapper::passPhraseCallback - Entered");
  if (buffer == nullptr) {
    printAgentMessage(kAgentError,
                      "ZEBWrapper::passPhraseCallback - arg2 is NULL which is not expected");
    return false;
  }
  // The buffer must hold at least kPassphraseLength bytes, and the stored passphrase must be
  // exactly that long; otherwise nothing is copied.
  if (size == nullptr || *size < kPassphraseLength) {
    printAgentMessage(kAgentError, "ZEBWrapper::passPhraseCallback - arg2_size value should be %d",
                      static_cast<int>(kPassphraseLength));
    return false;
  }
  AgentZEBWrapper* wrapper = current();
  if (wrapper == nullptr || wrapper->passphrase_.size() != kPassphraseLength) return false;
  std::memcpy(buffer, wrapper->passphrase_.data(), kPassphraseLength);
  printAgentMessage(kAgentDebug, "ZEBWrapper::passPhraseCallback - Exiting");
  return true;
}

void AgentZEBWrapper::startServicesCallback() {
  printAgentMessage(kAgentDebug, "ZEBWrapper::startServicesCallback - Entered");
  AgentZEBWrapper* wrapper = current();
  // Both service callbacks do nothing when no wrapper is current or no update service is
  // registered, as is the case after onRelease.
  if (wrapper != nullptr && wrapper->updateService_ != nullptr)
    (void)wrapper->updateService_->startService();
  printAgentMessage(kAgentDebug, "ZEBWrapper::startServicesCallback - Exiting");
}

void AgentZEBWrapper::stopServicesCallback() {
  printAgentMessage(kAgentDebug, "ZEBWrapper::stopServicesCallback - Entered");
  AgentZEBWrapper* wrapper = current();
  if (wrapper != nullptr && wrapper->updateService_ != nullptr)
    wrapper->updateService_->stopService();
  printAgentMessage(kAgentDebug, "ZEBWrapper::stopServicesCallback - Exiting");
}

void AgentZEBWrapper::lpcLogCallback(int type, const wchar_t* text) {
  int level = kAgentDebug;
  const wchar_t* name = L"DEBUG";
  // Types 1 and 4 map to info, 2 to warning, 3 to error, and anything else to debug. For example,
  // type 3 with the text x sends kAgentError with "LPC_ERROR:", a tab, then x. A null text becomes
  // empty.
  if (type == 1 || type == 4) {
    level = kAgentInfo;
    name = L"INFO";
  } else if (type == 2) {
    level = kAgentWarning;
    name = L"WARNING";
  } else if (type == 3) {
    level = kAgentError;
    name = L"ERROR";
  }
  const AgentLogSink sink = GetAgentLogSink();
  if (sink == nullptr) return;
  sink(level, std::wstring(L"LPC_") + name + L":\t" + (text != nullptr ? text : L""));
}

#if VEXA_TEST_HOOKS
void AgentZEBWrapper::setForTesting(ZebWrapImp* scheduler, ZEBUpdater* front,
                                    IZEBUpdate* callback) {
  (void)scheduler_.release();
  (void)updater_.release();
  (void)updateCallback_.release();
  scheduler_.reset(scheduler);
  updater_.reset(front);
  updateCallback_.reset(callback);
}
#endif

// The order matters: nothing may reach the wrapper once destruction begins,
// and the runtime must stop calling back before the services go.
void AgentZEBWrapper::onRelease() {
  // compare_exchange_strong needs an lvalue for the expected value. If another wrapper has become
  // current since, it stays in place.
  AgentZEBWrapper* self = this;
  (void)g_current.compare_exchange_strong(self, nullptr);
  // The monitor stops first, so no runtime callback starts while the members below are being
  // destroyed.
  LPC::RuntimeMonitor::instance().stop();
  if (updateCallback_ != nullptr || updater_ != nullptr || updateService_ != nullptr) {
    updater_.reset();        // logs "ZEBUpdater::~ZEBUpdater - Entered"
    updateService_.reset();  // waits for servant calls in flight
    printAgentMessage(kAgentInfo, "Update Service de-registered successfully");
  }
  // The proxies are released before the callback and the scheduler, and the loader shuts down only
  // after those. The serialization and callbacks objects are freed last, because the loader was
  // handed pointers to both.
  ReleaseUpdaterProxies();
  updateCallback_.reset();
  scheduler_.reset();
  LPC::LPCDLLManager::instance().shutdown();
  serialization_.reset();
  callbacks_.reset();
  // Wipe the passphrase before its memory goes back.
  volatile char* p = passphrase_.empty() ? nullptr : &passphrase_[0];
  for (std::size_t i = 0; p != nullptr && i < passphrase_.size(); ++i) p[i] = 0;
  passphrase_.clear();
}

AgentZEBWrapper::~AgentZEBWrapper() = default;

}  // namespace Telemetry
