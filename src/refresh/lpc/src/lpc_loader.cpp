/*
 * Loads the LPC runtime library into the process and loads or unloads it again as its registry
 * configuration changes. LPCDLLManager::initialize consumes callbacks and a serialization factory
 * deposited beforehand, validates the identity, and calls loadRuntime. loadRuntime resolves the
 * runtime path, loads the module, binds seven exports, wires logging, and then initializes and
 * enables the library. A RuntimeMonitor thread watches the registry and calls back into
 * loadRuntime or unloadRuntime. Because that callback takes the manager's lock, shutdown stops and
 * joins the thread first. Repository and connector objects come from the runtime's factory and go
 * back through releaseObject.
 */
#include "lpc/lpc_loader.h"

#include <new>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace corvane_com::KV::LPC {

namespace vp = vexa::platform;

namespace {

const std::wstring kTagManager = L"LPCDLLManager";
const std::wstring kTagMonitor = L"RuntimeMonitor";

// Identities with either prefix load the runtime by bare file name, and for them no registry
// monitor is started.
bool NeedsNoRegistry(const std::string& identity) {
  return identity.compare(0, 8, "KSTAGENT") == 0 || identity.compare(0, 12, "KVRFRSH_3000") == 0;
}

// KV_LPC_RUNTIME as stored (any string type); false when the key or the value
// is missing. With or without its terminator the text is the same.
bool ReadRuntimeFolder(std::wstring& folder) {
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFrameworkKeyPath,
                            vp::RegistryAccess::Read, vp::RegistryView::Default,
                            key) != vp::kErrorSuccess)
    return false;
  vp::RegistryValue value;
  if (key.QueryValue(kRuntimeValueName, value) != vp::kErrorSuccess) return false;
  folder = vp::Utf16LeBytesToWide(value.data);
  // Everything from the first embedded NUL on is dropped, not only a final terminator.
  const std::size_t nul = folder.find(L'\0');
  if (nul != std::wstring::npos) folder.resize(nul);
  return true;
}

bool ValueExists(const vp::RegistryKey& key, const wchar_t* name) {
  vp::RegistryValue value;
  return key.QueryValue(name, value) == vp::kErrorSuccess;
}

bool RuntimeValueExists() {
  vp::RegistryKey key;
  return vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFrameworkKeyPath,
                               vp::RegistryAccess::Read, vp::RegistryView::Default,
                               key) == vp::kErrorSuccess &&
         ValueExists(key, kRuntimeValueName);
}

// The key's presence alone counts; no value under it is read.
bool CommonUpdaterKeyExists() {
  vp::RegistryKey key;
  return vp::RegistryKey::Open(
             vp::RegistryRoot::LocalMachine,
             std::wstring(kApplicationPluginsKeyPath) + L"\\" + kCommonUpdaterSubKey,
             vp::RegistryAccess::Read, vp::RegistryView::Default, key) == vp::kErrorSuccess;
}

// Runs on the monitor thread. Both actions pass true, so a reload restarts services and an unload
// stops them through the deposited callbacks.
void MonitorCallback(RuntimeMonitor::Action action) {
  if (action == RuntimeMonitor::Action::kReload)
    (void)LPCDLLManager::instance().loadRuntime(true);  // results are not looked at
  else
    LPCDLLManager::instance().unloadRuntime(true);
}

}  // namespace

LPCDLLManager& LPCDLLManager::instance() {
  // Never destroyed: the monitor thread may still use it while the process exits.
  static LPCDLLManager* manager = new LPCDLLManager();
  return *manager;
}

// Must come before initialize, which fails with Invalid argument when no callbacks were deposited.
void LPCDLLManager::depositCallbacks(CvnLpcCallbacks* callbacks) {
  vp::CriticalSectionLock lock(lock_);
  depositedCallbacks_ = callbacks;
}

void LPCDLLManager::depositSerializationFactory(ISerializationFactory* factory) {
  vp::CriticalSectionLock lock(lock_);
  depositedSerialization_ = factory;
}

std::string LPCDLLManager::identity() const {
  vp::CriticalSectionLock lock(lock_);
  return identity_;
}

// Returns 0 when the runtime is loaded and -1 on failure. It returns 1 when the runtime could not
// be found (no registry location or no module file); the identity then stays set and the process
// runs without it. A second call after a success returns -1.
int LPCDLLManager::initialize(const std::string& identity, const std::wstring& folder) {
  vp::CriticalSectionLock lock(lock_);
  if (!identity_.empty()) {
    logWarning(L"Multiple initialization attempt", kTagManager);
    return -1;
  }
  if (identity.empty() || folder.empty() || depositedCallbacks_ == nullptr) {
    logError(L"Invalid argument", kTagManager);
    return -1;
  }
  const CvnLpcCallbacks& cb = *depositedCallbacks_;
  if (cb.passphrase == nullptr || cb.startServices == nullptr || cb.stopServices == nullptr) {
    logError(L"Invalid callbacks", kTagManager);
    return -1;
  }
  // Codes 1, 2 and -1 are rejected and 0 is used unchanged. Codes 3 and 4 are widened through
  // makeProcessId, so the identity KSTAGENT becomes KSTAGENT:DEFAULT:<pid>.
  const int code = checkProcessId(identity);
  std::string id = identity;
  if (code == 1 || code == 2 || code == -1) {
    logError(L"Invalid LPC process identifier", kTagManager);
    return -1;
  }
  if (code == 3 || code == 4) {
    if (!makeProcessId(identity, "DEFAULT", id)) {
      logError(L"Failed to generate LPC process ID", kTagManager);
      return -1;
    }
  }
  identity_ = id;
  folder_ = folder;
  // A deposited factory wins; otherwise one kept from an earlier run stays, with the process-wide
  // factory as the fallback.
  if (depositedSerialization_ != nullptr) {
    serialization_ = depositedSerialization_;
  } else if (serialization_ == nullptr) {
    serialization_ = &processSerializationFactory();
  }
  (void)serialization_->initialize(nullptr);
  callbacks_ = depositedCallbacks_;
  int result = loadRuntime(false);
  // For KSTAGENT identities a missing runtime is a hard failure instead of the tolerated 1.
  if (code == 3 && result == 1) result = -1;
  if (result == -1) {
    // The deposits stay their depositor's; nothing of them is kept.
    identity_.clear();
    callbacks_ = nullptr;
    // On failure the process-wide factory stays set as serialization_; only a deposited one is
    // forgotten.
    if (serialization_ == depositedSerialization_) serialization_ = nullptr;
    depositedSerialization_ = nullptr;
    depositedCallbacks_ = nullptr;
    return -1;
  }
  // The monitor starts only after a successful load.
  if (result == 0 && !NeedsNoRegistry(identity_)) (void)RuntimeMonitor::instance().start();
  // Deposits are cleared on success as well; from here on callbacks_ and serialization_ are the
  // live pointers.
  depositedCallbacks_ = nullptr;
  depositedSerialization_ = nullptr;
  return result;
}

// initialize calls this while it already holds lock_; the monitor calls it without the lock.
int LPCDLLManager::loadRuntime(bool reload) {
  vp::CriticalSectionLock lock(lock_);
  // An already loaded module makes a second load an error, not a replacement.
  if (module_) {
    logError(L"Invalid method call", kTagManager);
    return -1;
  }
  if (identity_.empty() || callbacks_ == nullptr) {
    // Shut down meanwhile (a reload racing the wrapper's release).
    logError(L"Invalid method call", kTagManager);
    return -1;
  }
  if (NeedsNoRegistry(identity_)) {
    runtimePath_ = kRuntimeFileName;
  } else {
    std::wstring folder;
    if (!ReadRuntimeFolder(folder)) {
      logError(L"Unable to find LPC runtime location", kTagManager);
      // At startup a missing location gives 1, so the process runs without the runtime; on a
      // monitor reload it gives -1 with an extra log line.
      if (!reload) return 1;
      logError(L"Unable to pickup new LPC runtime, please check runtime location", kTagManager);
      return -1;
    }
    runtimePath_ = vp::JoinPath(vp::NativePath(folder), kRuntimeFileName);
  }
  vp::ModuleHandle module;
  const vp::Result loaded = vp::Module::Load(runtimePath_, module);
  if (loaded != vp::kErrorSuccess) {
    logError(L"Unable to load LPC runtime " + runtimePath_ + L", " + std::to_wstring(loaded),
             kTagManager);
    // Only a missing module file maps to 1; any other load failure is -1.
    return loaded == vp::kErrorModNotFound ? 1 : -1;
  }
  module_ = module;
  initializeLib_ = module->GetExportAs<InitializeLPCLibFn>("initializeLPCLib");
  deinitializeLib_ = module->GetExportAs<DeinitializeLPCLibFn>("deinitializeLPCLib");
  getFactory_ = module->GetExportAs<GetCvnLpcFactoryFn>("getCvnLpcFactory");
  createAsyncResultId_ = module->GetExportAs<CreateAsyncResultIdFn>("createAsyncResultId");
  enableLib_ = module->GetExportAs<EnableLPCLibFn>("enableLPCLib");
  disableLib_ = module->GetExportAs<DisableLPCLibFn>("disableLPCLib");
  getLogger_ = module->GetExportAs<GetCvnLpcLoggerFn>("getCvnLpcLogger");
  // All seven exports must resolve. Any missing one drops the module again before any library call
  // was made.
  if (initializeLib_ == nullptr || deinitializeLib_ == nullptr || getFactory_ == nullptr ||
      createAsyncResultId_ == nullptr || enableLib_ == nullptr || disableLib_ == nullptr ||
      getLogger_ == nullptr) {
    logError(L"Unable to retrieve exported function address from LPC runtime", kTagManager);
    ForgetEntryPoints();
    module_.reset();
    return -1;
  }
  logInformation(L"Successfully loaded LPC runtime " + runtimePath_, kTagManager);

  // Console output takes precedence here, then the combined callback. Otherwise each per-level
  // callback that is set is handed over, including further, which Log never uses.
  if (ICvnLpcLogger* logger = getLogger_()) {
    const LpcLogCallbacks& block = lpcLogCallbacks();
    if (block.console) {
      logger->useConsole();
    } else if (block.combined != nullptr) {
      logger->setCombinedCallback(block.combined);
    } else {
      if (block.information != nullptr) logger->setInfoCallback(block.information);
      if (block.error != nullptr) logger->setErrorCallback(block.error);
      if (block.further != nullptr) logger->setFurtherCallback(block.further);
    }
  }

  // Initialization and enabling must both return 0; only then is the factory fetched and
  // initialized_ set. startServices is called only on a reload.
  if (initializeLib_(identity_.c_str(), folder_.c_str(), serialization_->runtimeNumber(),
                     callbacks_->passphrase, &ServicesCrossObjectFactory::instance()) == 0 &&
      enableLib_() == 0) {
    factory_ = getFactory_();
    initialized_ = true;
    if (reload) callbacks_->startServices();
    return 0;
  }
  // A failure after the module was loaded tears it down without calling stopServices.
  UnloadLocked(false);
  return -1;
}

void LPCDLLManager::unloadRuntime(bool notify) {
  vp::CriticalSectionLock lock(lock_);
  UnloadLocked(notify);
}

// The caller must hold lock_. Teardown runs disable, then the optional stopServices notice, then
// the factory shutdown, then deinitialize, before the entry points and the module are dropped.
void LPCDLLManager::UnloadLocked(bool notify) {
  lock_.AssertHeld();
  if (!module_) return;
  if (initializeLib_ != nullptr) {
    (void)disableLib_();
    if (notify && callbacks_ != nullptr) callbacks_->stopServices();
    initialized_ = false;
    if (factory_ != nullptr) factory_->shutdown();
    (void)deinitializeLib_();
  }
  ForgetEntryPoints();
  module_.reset();
  logInformation(L"Successfully released LPC runtime " + runtimePath_, kTagManager);
}

// initialized_ and factory_ are cleared as well, so getRepository, createConnector and
// releaseObject do nothing until the next successful load.
void LPCDLLManager::ForgetEntryPoints() {
  initialized_ = false;
  factory_ = nullptr;
  initializeLib_ = nullptr;
  deinitializeLib_ = nullptr;
  getFactory_ = nullptr;
  createAsyncResultId_ = nullptr;
  enableLib_ = nullptr;
  disableLib_ = nullptr;
  getLogger_ = nullptr;
}

void LPCDLLManager::shutdown() {
  // The monitor's callback takes the lock: it is stopped and joined first.
  RuntimeMonitor::instance().stop();
  vp::CriticalSectionLock lock(lock_);
  UnloadLocked(false);
  // With identity_ cleared, a later initialize is accepted again, since initialize refuses only
  // while an identity is set.
  identity_.clear();
  folder_.clear();
  callbacks_ = nullptr;
  depositedCallbacks_ = nullptr;
  // The process-wide factory survives shutdown; any other factory is forgotten.
  if (serialization_ != &processSerializationFactory()) serialization_ = nullptr;
  depositedSerialization_ = nullptr;
}

ILPCRepository* LPCDLLManager::getRepository() {
  vp::CriticalSectionLock lock(lock_);
  if (!initialized_ || factory_ == nullptr) return nullptr;
  // An object of the wrong type goes back to the runtime factory, and null is returned.
  ICvnLpcObject* object = factory_->create(kCvnLpcRepository);
  if (object == nullptr) return nullptr;
  auto* repository = dynamic_cast<ILPCRepository*>(object);
  if (repository == nullptr) factory_->release(object);
  return repository;
}

IObjectConnector* LPCDLLManager::createConnector(const std::string& interfaceName,
                                                 const std::string& identity) {
  vp::CriticalSectionLock lock(lock_);
  if (interfaceName.empty() || identity.empty() || !initialized_ || factory_ == nullptr)
    return nullptr;
  // Value-initialization zeroes both buffers. Copying at most size minus one characters truncates
  // long names and always leaves a NUL terminator.
  CvnLpcConnectorBlock block{};
  interfaceName.copy(block.interfaceName, sizeof block.interfaceName - 1);
  identity.copy(block.identity, sizeof block.identity - 1);
  ICvnLpcObject* object = factory_->createWith(kCvnLpcConnector, &block);
  if (object == nullptr) return nullptr;
  auto* connector = dynamic_cast<IObjectConnector*>(object);
  if (connector == nullptr) factory_->release(object);
  return connector;
}

void LPCDLLManager::releaseObject(ICvnLpcObject* object) {
  vp::CriticalSectionLock lock(lock_);
  // Objects handed back while no runtime is initialized are not passed on to any factory.
  if (object != nullptr && initialized_ && factory_ != nullptr) factory_->release(object);
}

// ---- RuntimeMonitor ----

struct RuntimeMonitor::Shared {
  // Shared by the monitor object and its thread through shared_ptr, so a thread still running
  // after stop's wait keeps valid events and flags.
  vp::EventHandle stopEvent;
  vp::EventHandle changeEvent;
  // Set by stop under callbackMu; each callback attempt checks it first, so no callback begins
  // once stop has started.
  std::atomic<bool> stopping{false};
  vp::Mutex callbackMu;  // a callback and the start of stop exclude each other
  Callback callback = nullptr;
};

RuntimeMonitor& RuntimeMonitor::instance() {
  static RuntimeMonitor* monitor = new RuntimeMonitor();
  return *monitor;
}

bool RuntimeMonitor::running() const {
  vp::MutexLock lock(mu_);
  return thread_ != nullptr;
}

bool RuntimeMonitor::start() {
  vp::MutexLock lock(mu_);
  if (thread_) {
    logError(L"LPC runtime monitor already running", kTagMonitor);
    return false;
  }
  auto shared = std::make_shared<Shared>();
  shared->stopEvent = vp::Event::Create(true, false);
  shared->changeEvent = vp::Event::Create(true, false);
  if (!shared->stopEvent || !shared->changeEvent) {
    logError(L"Failed to create event object", kTagMonitor);
    return false;
  }
  shared->callback = MonitorCallback;
  // The thread holds its own reference: nothing it uses goes away under it.
  thread_ = vp::Thread::Start([shared]() -> vp::Dword { return Run(shared); });
  if (!thread_) {
    logError(L"Failed to create thread", kTagMonitor);
    return false;
  }
  // shared_ is stored only after the thread exists. On any failure the monitor stays not running
  // and can be started again.
  shared_ = shared;
  return true;
}

// The thread and shared state are taken out under mu_, so a second stop returns at once and start
// can run again.
void RuntimeMonitor::stop() {
  std::shared_ptr<Shared> shared;
  vp::ThreadHandle thread;
  {
    vp::MutexLock lock(mu_);
    if (!thread_) return;
    shared = std::move(shared_);
    thread = std::move(thread_);
  }
  {
    // After this no callback starts; one under way has finished.
    vp::MutexLock lock(shared->callbackMu);
    shared->stopping = true;
  }
  shared->stopEvent->Set();
  // Waits at most 15000 ms. On a timeout the thread keeps its own reference to Shared but can no
  // longer run a callback, because stopping is set.
  const vp::Dword waited = vp::WaitForSingle(thread, 15000);
  if (waited == vp::kWaitObject0)
    logInformation(L"Successfully released thread resources", kTagMonitor);
  else if (waited == vp::kWaitTimeout)
    logError(L"Timeout occured while releasing thread resources", kTagMonitor);
  else
    logError(L"Unknown error occured while releasing thread resources", kTagMonitor);
}

// Each pass opens the framework key, or the plugins key when the framework key is missing. It then
// arms a change notification, checks for changes missed before arming, and waits. A missing key, a
// failed notification, a stop, or a refused callback ends the loop.
vp::Dword RuntimeMonitor::Run(const std::shared_ptr<Shared>& shared) {
  logInformation(L"Starting LPC runtime monitor", kTagMonitor);
  // Starts as loaded because initialize starts the monitor only after the runtime loaded with
  // result 0.
  bool loaded = true;
  // Returns false once stop has begun, which the loop treats as its exit.
  auto call = [&](Action action) {
    vp::MutexLock lock(shared->callbackMu);
    if (shared->stopping) return false;
    shared->callback(action);
    return true;
  };
  for (;;) {
    vp::RegistryKey key;
    bool framework = true;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFrameworkKeyPath,
                              vp::RegistryAccess::Read, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess) {
      framework = false;
      if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kApplicationPluginsKeyPath,
                                vp::RegistryAccess::Read, vp::RegistryView::Default,
                                key) != vp::kErrorSuccess) {
        logError(L"Unable to find registry key", kTagMonitor);
        break;
      }
    }
    shared->changeEvent->Reset();
    // The plugins key is watched for name changes only; the framework key is also watched for
    // value changes.
    const vp::Dword filter =
        framework ? (vp::kRegNotifyName | vp::kRegNotifyLastSet) : vp::kRegNotifyName;
    if (key.NotifyChange(true, filter, shared->changeEvent) != vp::kErrorSuccess) {
      logError(L"Unable to monitor LPC runtime", kTagMonitor);
      break;
    }
    // A change made before the notification was armed (while the monitor
    // started, or while it handled the last change) is not waited for.
    if (loaded && !RuntimeValueExists()) {
      if (!call(Action::kUnload)) break;
      loaded = false;
      continue;
    }
    if (!loaded && CommonUpdaterKeyExists() && RuntimeValueExists()) {
      if (!call(Action::kReload)) break;
      loaded = true;
      continue;
    }
    const vp::Dword woke = vp::WaitForAny({shared->stopEvent, shared->changeEvent}, vp::kInfinite);
    // Index 0 is stopEvent, so only the change event (index 1) continues the loop; a stop or a
    // failed wait ends it.
    if (woke != vp::kWaitObject0 + 1) break;
    // While loaded on the framework key, only the removal of the runtime value matters. Otherwise
    // a reload needs both the common updater key and the runtime value; for example, a present
    // framework key without the value leaves loaded false.
    if (framework && loaded) {
      if (!ValueExists(key, kRuntimeValueName)) {
        if (!call(Action::kUnload)) break;
        loaded = false;
      }
    } else if (CommonUpdaterKeyExists() && RuntimeValueExists()) {
      if (!call(Action::kReload)) break;
      loaded = true;
    } else {
      loaded = false;
    }
    // Closing the key makes the next pass reopen and re-arm it, possibly on the other key.
    key.Close();
  }
  logInformation(L"Stopping LPC runtime monitor", kTagMonitor);
  return 0;
}

}  // namespace corvane_com::KV::LPC
