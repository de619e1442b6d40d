// The task, data-channel and update endpoints.
#include "AgentFramework.h"
#include "ContentRuleEngine/IDataCollector.h"
#include "common/product_info.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "service/AgentEndpoints.h"
#include "service/Aggregator.h"
#include "service/CollectionRun.h"
#include "service/CollectionSchedule.h"
#include "service/CommonUtilsContext.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceLog.h"
#include "service/TaskTracker.h"

namespace Telemetry {

namespace vp = vexa::platform;
using HLXExtension::HA_TaskStatus;

// ---------------------------------------------------------------------------
// Data channel

int TelemetryDataChannelImpl::onDataRequest(const std::wstring&, const std::string&, std::uint32_t,
                                            int, int, void*) {
  // Every data request is answered with 1 whatever its arguments; none of them is read.
  return 1;
}

// Purges one confirmed batch: a fresh Aggregator's purge deletes the batch's client rows and then
// its backlog row, but only when this process handed the batch over and still awaits its
// confirmation. Any other id is refused and stays in the backlog.
void TelemetryDataChannelImpl::DeliveryConfirmed(std::uint32_t ulCorrelationID,
                                                 const std::wstring& sSubscriberID) {
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::DeliveryConfirmed with ulCorrelationID = %u, "
           L"sSubscriberID = %s",
           ulCorrelationID, sSubscriberID.c_str());
  VEXA_LOG(Debug, nullptr, L"About to purge records with CorrelationID %u", ulCorrelationID);
  // A stopping service leaves the batch in the backlog: it is sent again.
  TrackedPurge tracked;
  // TrackedPurge is refused once the service is stopping. The batch then keeps its backlog row,
  // and the next run resends it.
  if (!tracked.admitted()) {
    VEXA_LOG(Debug, nullptr, L"Service is stopping. Hence not purging batch %u", ulCorrelationID);
    return;
  }
  // Backlog ids are positive 32-bit values; anything above names no batch.
  const int id = ulCorrelationID > 0x7FFFFFFFu ? -1 : static_cast<int>(ulCorrelationID);
  Aggregator aggregator;
  // This is the Aggregator's default budget; purge loads no Config.xml.
  aggregator.m_maxSize = 102400;
  (void)aggregator.purge(id);  // its failures are logged
  // Runs whatever purge returned, since initDAL may have loaded part of the store before failing,
  // and cleanup releases what was loaded.
  aggregator.cleanup();
}

// Only logs: the batch's backlog row is left as it is, so a later run's backlog resend picks it up
// again.
void TelemetryDataChannelImpl::PurgedNotDelivered(std::uint32_t ulCorrelationID) {
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::PurgedNotDelivered with ulCorrelationID = %u",
           ulCorrelationID);
}

// Only logs the pair; nothing is stored or acted on.
void TelemetryDataChannelImpl::NameValueNotification(const std::wstring& sName,
                                                     const std::string& sValue) {
  // The value arrives as bytes; the line shows it as text.
  const std::wstring value = vp::Utf8ToWide(sValue);
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::DeliveryConfirmed with sName = %ls, sValue = %s",
           sName.c_str(), value.c_str());
}

// ---------------------------------------------------------------------------
// Tasks

namespace {

// These are the task ids runTask recognises, each compared without regard to case.
constexpr wchar_t kCollectionTask[] = L"{E3351F27-82DF-4273-A4A9-3A422D6F691D}";
constexpr wchar_t kRestoreTask[] = L"{E3351F27-82DF-4273-A4A9-3A422D6F691E}";
constexpr wchar_t kUpdateTask[] = L"{C23E258C-9C5B-4D40-9C02-C53F1E6D58CD}";
// Used when Config.xml gives no threadPriority or no reader exists.
constexpr int kDefaultThreadPriority = vp::kThreadPriorityBelowNormal;

// A REG_DWORD of the product key; `fallback` when it cannot be read.
vp::Dword ProductDword(const wchar_t* name, vp::Dword fallback) {
  vp::RegistryKey key;
  vp::Dword value = fallback;
  vp::Result result = vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                            vp::RegistryAccess::Read, vp::RegistryView::Default, key);
  if (result == vp::kErrorSuccess) result = key.QueryDword(name, value);
  if (result == vp::kErrorSuccess) return value;
  // A value that is not there takes its default quietly; one that could not
  // be read takes it too, but says so: the task's decision then rests on it.
  if (result != vp::kErrorFileNotFound && result != vp::kErrorPathNotFound) {
    VEXA_LOG(Error, nullptr, L"Failed to read %s from the registry with error %ld; using %lu", name,
             static_cast<long>(result), static_cast<unsigned long>(fallback));
  }
  return fallback;
}

// "threadPriority" of a Config.xml section; -1 when there is no reader or
// no value.
int ThreadPriority(TelemetryCommonUtils::IConfigReader* reader, const wchar_t* section) {
  // A null reader means loadCommonUtils found no configuration, so the default priority applies.
  if (reader == nullptr) return kDefaultThreadPriority;
  return ReadConfigInteger(*reader, section, L"threadPriority").value_or(kDefaultThreadPriority);
}

// The configuration reader for the life of a task, released on every path.
class ScopedCommonUtils {
 public:
  // loadCommonUtils may leave m_configReader null; every caller goes through ThreadPriority, which
  // accepts that.
  ScopedCommonUtils() { loadCommonUtils(context_); }
  ~ScopedCommonUtils() { releaseCommonUtils(context_); }
  ScopedCommonUtils(const ScopedCommonUtils&) = delete;
  ScopedCommonUtils& operator=(const ScopedCommonUtils&) = delete;
  TelemetryCommonUtils::IConfigReader* reader() const { return context_.m_configReader; }

 private:
  CommonUtilsContext context_;
};

// Ends a counted collection unless its thread took it over.
class CollectionSlot {
 public:
  CollectionSlot() = default;
  // Every return in runCollectionTask after admission, such as an update that ends the task or a
  // thread that fails to start, releases the tracker's count here.
  ~CollectionSlot() {
    if (held_) TaskTracker::Instance().EndCollection();
  }
  CollectionSlot(const CollectionSlot&) = delete;
  CollectionSlot& operator=(const CollectionSlot&) = delete;
  // After this the collection thread's own EndCollection is the only one, so the count is released
  // exactly once.
  void HandOver() { held_ = false; }

 private:
  bool held_ = true;
};

}  // namespace

// The production updater; the second constructor accepts any IProductUpdate, such as one supplied
// by a test.
TelemetryTaskEnforcementImpl::TelemetryTaskEnforcementImpl()
    : TelemetryTaskEnforcementImpl(std::make_unique<ProductUpdate>()) {}

TelemetryTaskEnforcementImpl::TelemetryTaskEnforcementImpl(std::unique_ptr<IProductUpdate> updates)
    : m_updates(std::move(updates)) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl Constructor");
}

TelemetryTaskEnforcementImpl::~TelemetryTaskEnforcementImpl() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl Destructor");
}

// All three gates (managed, optIn, ServerOptIn) apply to every task id, restore and unknown ids
// included. A closed gate marks the collection finished. Every path returns 0.
int TelemetryTaskEnforcementImpl::runTask(const std::wstring& taskId,
                                          HLXExtension::HlxCookie* cookie) {
  const bool collection = vp::EqualsNoCase(taskId, kCollectionTask);
  const bool restore = vp::EqualsNoCase(taskId, kRestoreTask);
  const bool update = vp::EqualsNoCase(taskId, kUpdateTask);

  // Managed gate: passes when the agent cannot be asked.
  HLXExtension::HlxAgent* agent = CurrentAgentInstance();
  HLXExtension::HlxAgentInfo* info = agent != nullptr ? agent->getAgentInfoInstance() : nullptr;
  if (info != nullptr) {
    // Only an explicit "0" blocks; an empty or failed answer lets the task through.
    std::wstring managed = L"1";
    (void)info->getAgentInformation(0, managed);  // a failed question keeps "1"
    if (vp::EqualsNoCase(managed, L"0")) {
      VEXA_LOG(Debug, nullptr, L"Agent is NOT managed. Hence not collecting data");
      m_collectStatus.store(HLXExtension::HA_TaskFinished);
      return 0;
    }
  }
  VEXA_LOG(Debug, nullptr, L"Checking Opt-in value in registry");
  const vp::Dword optIn = ProductDword(L"optIn", 0);
  const vp::Dword serverOptIn = ProductDword(L"ServerOptIn", 0);
  // Both values default to 0, so a product key without them blocks every task.
  if (optIn == 0) {
    if (collection) {
      VEXA_LOG(Debug, nullptr, L"Client Opt-in for Telemetry disabled. Hence not collecting data");
    } else if (update) {
      VEXA_LOG(Debug, nullptr, L"Client Opt-in for Telemetry disabled and updates are not allowed");
    }
    m_collectStatus.store(HLXExtension::HA_TaskFinished);
    return 0;
  }
  if (serverOptIn == 0) {
    if (collection) {
      VEXA_LOG(Debug, nullptr, L"Server Opt-in for Telemetry disabled. Hence not collecting data");
    } else if (update) {
      VEXA_LOG(Debug, nullptr, L"Server Opt-in for Telemetry disabled and updates are not allowed");
    }
    m_collectStatus.store(HLXExtension::HA_TaskFinished);
    return 0;
  }

  if (collection) {
    runCollectionTask(cookie);
  } else if (restore) {
    runRestoreTask(cookie);
  } else if (update) {
    runUpdateTask(cookie);
  } else {
    VEXA_LOG(Error, nullptr, L"Task with taskid=%s not supported as yet", taskId.c_str());
  }
  return 0;
}

// Admission comes first. Then cookie 0 is set, the status becomes running, the product and content
// updates run, and a suspended thread is made, given its priority, handed the slot and resumed, in
// that order.
void TelemetryTaskEnforcementImpl::runCollectionTask(HLXExtension::HlxCookie* cookie) {
  // The stop's mark and this count share the tracker's lock: either the stop
  // waits for this collection or this collection sees the stop.
  switch (TaskTracker::Instance().BeginCollection()) {
    case TaskTracker::Admission::kStopping:
      VEXA_LOG(Debug, nullptr, L"Service is stopping. Hence not collecting data");
      m_collectStatus.store(HLXExtension::HA_TaskFinished);
      return;
    // m_collectStatus is left untouched, so getTaskStatus(0) keeps reporting the collection that
    // is already running.
    case TaskTracker::Admission::kAlreadyRunning:
      // The rule engine's state is process-wide: one collection at a time.
      if (cookie != nullptr) *cookie = 0;
      VEXA_LOG(Warning, nullptr,
               L"A collection is already running. Hence not starting another one");
      return;
    case TaskTracker::Admission::kAdmitted:
      break;
  }
  CollectionSlot slot;
  // Cookie 0 is the one getTaskStatus and stopTask map to m_collectStatus.
  if (cookie != nullptr) *cookie = 0;
  m_collectStatus.store(HLXExtension::HA_TaskRunning);

  ScopedCommonUtils config;
  const int updatePriority = ThreadPriority(config.reader(), L"/settings/updatetask");
  // A result of 1 from either update ends the task as finished without collecting; any other
  // result goes on to the next step.
  if (m_updates->isProductUpdateRequired()) {
    if (m_updates->doProductUpdate(L"VEXAPROD1000", updatePriority) == 1) {
      m_collectStatus.store(HLXExtension::HA_TaskFinished);
      return;
    }
  } else {
    VEXA_LOG(Debug, nullptr, L"Product Update is NOT required");
  }
  // A missing bEnableContentAutoUpdate counts as enabled (fallback 1), unlike
  // bEnableProductAutoUpdate in runUpdateTask.
  if (ProductDword(L"bEnableContentAutoUpdate", 1) != 0) {
    if (m_updates->doProductUpdate(L"VEXACONT1000", updatePriority) == 1) {
      m_collectStatus.store(HLXExtension::HA_TaskFinished);
      return;
    }
  } else {
    VEXA_LOG(Warning, nullptr, L"Telemetry Content Auto Update is Disabled");
  }

  // The lambda captures this, so the object must outlive the thread; its EndCollection is what
  // lets the stop proceed.
  vp::SuspendedThread thread([this]() -> vp::Dword {
    const vp::Dword code = CollectDataThread(this);
    // The last touch of this object: the stop may delete it once counted out.
    TaskTracker::Instance().EndCollection();
    return code;
  });
  // The slot is still held, so its destructor ends the counted collection.
  if (!thread.handle()) {
    VEXA_LOG(Error, nullptr, L"Failed to start the collection thread");
    m_collectStatus.store(HLXExtension::HA_TaskFinished);
    return;
  }
  // This comes from the collectiontask section, separate from the updatetask priority used above.
  const int priority = ThreadPriority(config.reader(), L"/settings/collectiontask");
  if (!vp::SetThreadPriority(thread.handle(), priority)) {
    VEXA_LOG_STATUS(Warning, vp::GetLastError(), nullptr,
                    L"Failed to set the collection thread's priority %d", priority);
  }
  // The hand-over comes before Resume, so the slot's destructor at return does nothing even if the
  // thread has already finished.
  slot.HandOver();
  thread.Resume();
}

// Cookie 2 makes getTaskStatus and stopTask query or stop the updater instead of the collection
// status.
void TelemetryTaskEnforcementImpl::runUpdateTask(HLXExtension::HlxCookie* cookie) {
  VEXA_LOG(Debug, nullptr, L"Telemetry Update Task is triggered");
  if (cookie != nullptr) *cookie = 2;
  // Missing counts as off here (the due test counts it as on); the task
  // runs the update without the due test.
  if (ProductDword(L"bEnableProductAutoUpdate", 0) == 0) {
    VEXA_LOG(Warning, nullptr, L"Telemetry Product Auto Update is Disabled");
    return;
  }
  // The priority is read in its own scope, so the configuration reader is released before the
  // possibly long update starts.
  int priority;
  {
    ScopedCommonUtils config;
    priority = ThreadPriority(config.reader(), L"/settings/updatetask");
  }
  (void)m_updates->doProductUpdate(L"VEXAPROD1000", priority);  // the task reports no result
}

// Cookie 1 matches neither branch of getTaskStatus or stopTask, so the restore always reports not
// running and cannot be stopped.
void TelemetryTaskEnforcementImpl::runRestoreTask(HLXExtension::HlxCookie* cookie) {
  if (cookie != nullptr) *cookie = 1;
  vp::ModuleHandle engine;
  // A missing rule engine library, like a missing export, ends the restore silently.
  if (vp::Module::Load(vp::JoinPath(vp::ProgramFolder(), kRuleEngineLibraryName), engine) !=
      vp::kErrorSuccess) {
    return;
  }
  if (auto restore = engine->GetExportAs<RuleEngineEntryFunction>("RestoreTelemetryContent")) {
    restore(nullptr, nullptr, nullptr, 0);
  }
}

// Cookie 0 maps to the collection status and cookie 2 to the updater's state; any other cookie,
// including 1, reports not running.
HA_TaskStatus TelemetryTaskEnforcementImpl::getTaskStatus(HLXExtension::HlxCookie cookie) {
  VEXA_LOG(Debug, nullptr,
           L"Entering TelemetryTaskInforcementImpl getTaskStatus() with a cookie value of %ld",
           static_cast<std::int32_t>(cookie));
  HA_TaskStatus status = HLXExtension::HA_TaskNotRunning;
  // The atomic may be written by runCollectionTask, stopTask or the collection thread, so it is
  // loaded once here.
  if (cookie == 0) {
    status = static_cast<HA_TaskStatus>(m_collectStatus.load());
  } else if (cookie == 2 && m_updates->isUpdaterRunning()) {
    status = HLXExtension::HA_TaskRunning;
  }
  VEXA_LOG(Debug, nullptr,
           L"Leaving TelemetryTaskInforcementImpl getTaskStatus() with a HA_TaskStatus value of %d",
           static_cast<int>(status));
  return status;
}

// Stopping a collection (cookie 0) sets the update callback's event and marks the status stopped;
// the collection thread itself is not touched. Cookie 2 stops the updater.
HA_TaskStatus TelemetryTaskEnforcementImpl::stopTask(HLXExtension::HlxCookie cookie) {
  VEXA_LOG(Debug, nullptr,
           L"Entering TelemetryTaskInforcementImpl stopTask() with a cookie value of %ld",
           static_cast<std::int32_t>(cookie));
  HA_TaskStatus status = HLXExtension::HA_TaskNotRunning;
  if (cookie == 2) {
    (void)m_updates->stopUpdater();  // its failure is logged; the task reports not running
  } else if (cookie == 0) {
    HLXExtension::HlxAgent* agent = CurrentAgentInstance();
    auto* callback =
        agent != nullptr ? dynamic_cast<TeleUpdateCallback*>(agent->getUpdateService()) : nullptr;
    // Without a TeleUpdateCallback from the agent, nothing can be signalled, so the current status
    // is reported unchanged.
    if (callback != nullptr) {
      VEXA_LOG(Debug, nullptr,
               L"Cancel the current content update if any as someone is requesting us to Stop "
               L"the task");
      // This is the same event that UpdateNotify sets.
      if (callback->UpdateEvent()) callback->UpdateEvent()->Set();
      m_collectStatus.store(HLXExtension::HA_TaskStopped);
      status = HLXExtension::HA_TaskStopped;
    } else {
      status = static_cast<HA_TaskStatus>(m_collectStatus.load());
    }
  }
  VEXA_LOG(Debug, nullptr,
           L"Leaving TelemetryTaskInforcementImpl stopTask() with a HA_TaskStatus value of %d",
           static_cast<int>(status));
  return status;
}

// No cookie owns anything, so there is nothing to free.
int TelemetryTaskEnforcementImpl::freeCookie(HLXExtension::HlxCookie) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl freeCookie()");
  return 0;
}

// No task is registered here, so removing one does nothing.
int TelemetryTaskEnforcementImpl::removeTask(HLXExtension::HlxCookie) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl removeTask()");
  return 0;
}

// ---------------------------------------------------------------------------
// Update callback

TeleUpdateCallback::TeleUpdateCallback() : m_hUpdateEvent(vp::Event::Create(false, false)) {}

// The dialog and progress callbacks below accept everything and show nothing.
bool TeleUpdateCallback::showUpdateDialog(const std::wstring&, const std::wstring&,
                                          const std::wstring&, const std::wstring&,
                                          const std::wstring&, std::int32_t, int) {
  return true;
}

bool TeleUpdateCallback::setUpdateProgress(std::uint32_t, std::uint32_t, const std::wstring&, int) {
  return true;
}

// Only logs the update's state; the result is always true.
bool TeleUpdateCallback::setUpdateStateEvent(std::int32_t, int, const std::wstring& productId,
                                             const std::wstring&, const std::wstring& updateType,
                                             int updateState, int updateError,
                                             const std::wstring& newVersion, const std::wstring&) {
  VEXA_LOG(Debug, nullptr,
           L"productId:%s updateType:%s updateState:%d updateError:%d newVersion:%s",
           productId.c_str(), updateType.c_str(), updateState, updateError, newVersion.c_str());
  return true;
}

bool TeleUpdateCallback::endUpdateDialog(const std::wstring&, const std::wstring&,
                                         const std::wstring&, std::int32_t, int) {
  return true;
}

// A null currentState reads as 0. State 26 sets the same event that stopTask sets; every call
// returns 0.
std::int32_t TeleUpdateCallback::UpdateNotify(const std::wstring& updateType,
                                              const std::wstring& extraInfo,
                                              const std::wstring& message, int* currentState) {
  const int state = currentState != nullptr ? *currentState : 0;
  VEXA_LOG(Debug, nullptr, L"Inside UpdateNotify ");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"ExtraInfo :%s", extraInfo.c_str());
  VEXA_LOG(Debug, nullptr, L"Message :%s", message.c_str());
  VEXA_LOG(Debug, nullptr, L"CurrentState :%d", state);
  if (state == 26 && m_hUpdateEvent) m_hUpdateEvent->Set();
  return 0;
}

// Delegates to the shared lookup with the service's component and returns 0 whatever that lookup
// did.
std::int32_t TeleUpdateCallback::GetProductInfo(const std::wstring& updateType,
                                                const std::wstring& infoType, std::wstring& value) {
  Telemetry::GetProductInfo(updateType, infoType, value, kServiceComponent);
  return 0;
}

// Only logs; the value is not stored anywhere.
std::int32_t TeleUpdateCallback::SetProductInfo(const std::wstring& updateType,
                                                const std::wstring& infoType,
                                                const std::wstring& value) {
  VEXA_LOG(Debug, nullptr, L"Inside SetProductInfo");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"InfoType :%s", infoType.c_str());
  VEXA_LOG(Debug, nullptr, L"val:%s", value.c_str());
  return 0;
}

}  // namespace Telemetry
