/*
 * Binds the service to the management agent and unbinds it. The constructor reopens the task
 * tracker, then Bind saves a passphrase, creates the agent instance with it and registers the
 * endpoints in a fixed order, stopping at the first refusal. It then subscribes to
 * acknowledgements and schedules the collection task. The destructor waits for task threads,
 * publishes the stop event, unsubscribes, deregisters the endpoints the agent still holds, and
 * then releases the agent instance.
 */
#include "service/TelemetryHLXAgentWrapper.h"

#include <exception>

#include "AgentFramework.h"
#include "common/passphrase.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/CollectionSchedule.h"
#include "service/CommonUtilsContext.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceLog.h"
#include "service/ServiceModule.h"
#include "service/TaskTracker.h"

namespace Telemetry {

namespace vp = vexa::platform;
using HLXExtension::HlxAgent;

const char kAgentSoftwareId[] = "MQRKBHEO5744";
const char kServiceProcessName[] = "vexaservice";
// Subscribed in Bind and unsubscribed in the destructor; acknowledgements under this name reach
// the service only while it is subscribed.
const wchar_t kAckSubscription[] = L"VEXAPROD1000_ack";
// Every binding hands the scheduler this same id, so a new binding replaces the earlier task
// instead of adding one.
const wchar_t kCollectionTaskId[] = L"{E3351F27-82DF-4273-A4A9-3A422D6F691D}";

namespace {

constexpr wchar_t kCollectionTaskName[] = L"Corvane Vexalis data processing Task";
constexpr wchar_t kCollectionTaskType[] = L"Telemetry Collection";
constexpr char kProductSoftwareIdNarrow[] = "VEXAPROD1000";

// Registers `endpoint`; the wrapper keeps owning it either way.
template <typename Endpoint, typename Interface>
bool Register(HlxAgent& agent, bool (HlxAgent::*registerCall)(Interface*),
              std::unique_ptr<Endpoint>& owner) {
  // Assigning destroys any endpoint object this owner held from an earlier binding.
  owner = std::make_unique<Endpoint>();
  return (agent.*registerCall)(owner.get());
}

// Deregisters one endpoint the agent holds and deletes it: when the
// deregistration returns, no agent call is inside it.
template <typename Endpoint, typename Interface>
void Deregister(HlxAgent& agent, Interface* (HlxAgent::*heldCall)(),
                bool (HlxAgent::*deregisterCall)(), std::unique_ptr<Endpoint>& owner) {
  // An endpoint the agent does not report holding is left alone. When deregistration returns
  // false, the object is kept, because the agent may still call into it.
  if ((agent.*heldCall)() == nullptr) return;
  if ((agent.*deregisterCall)()) owner.reset();
}

}  // namespace

TelemetryHLXAgentWrapper::TelemetryHLXAgentWrapper() {
  // A previous wrapper's destructor left the tracker in the stopping state; without this, no task
  // would be admitted after a rebind.
  TaskTracker::Instance().Reopen();  // a new binding accepts tasks again
  (void)Bind();
}

bool TelemetryHLXAgentWrapper::Bind() {
  // Cleared first, so that any early return below leaves it false.
  m_bInitialized = false;
  // The passphrase is saved before the instance exists, because getPassphrase() is handed to
  // CreateAgentInstance.
  if (!generatePassphraseAndSaveToRegistry(kProductSoftwareId)) {
    VEXA_LOG(Error, nullptr, L"Failed to generatePassphraseAndSaveToRegistry");
    return false;
  }
  const std::wstring tempFolder = vp::KnownFolderPath(vp::KnownFolder::Temp);
  HlxAgent* agent =
      CreateAgentInstance(kProductSoftwareIdNarrow, kAgentSoftwareId, kServiceProcessName,
                          getPassphrase(), tempFolder, &agentLogCallback);
  if (agent == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to Create Instance using HLXAgent");
    return false;
  }
  // A refusal returns at once and leaves the earlier endpoints registered: a refused task endpoint
  // leaves property, data channel and policy listed by the agent.
  if (!Register(*agent, &HlxAgent::registerPropertyCollectionService, m_propertyCollection)) {
    VEXA_LOG(Error, nullptr, L"Failed to register Property Collection Service");
    return false;
  }
  if (!Register(*agent, &HlxAgent::registerDataChannelService, m_dataChannel)) {
    VEXA_LOG(Error, nullptr, L"Failed to register Datachannel Service");
    return false;
  }
  // Without a data channel there is nothing to subscribe; the service then
  // reports the missing channel once the binding is complete.
  HLXExtension::HlxAgentDataChannel* channel = agent->getDataChannel();
  // A failed or impossible subscription is only logged at Debug level, and the binding goes on.
  if (channel == nullptr || channel->iSubscribe(kAckSubscription) != 0) {
    VEXA_LOG(Debug, nullptr, L"Data channel subscribe failed");
  }
  // A refused policy endpoint ends the binding without a log line.
  if (!Register(*agent, &HlxAgent::registerPolicyEnforcementService, m_policyEnforcement)) {
    return false;
  }
  if (!Register(*agent, &HlxAgent::registerTaskEnforcementService, m_taskEnforcement)) {
    VEXA_LOG(Error, nullptr, L"Failed to register Task Enforcement");
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Task enforecement registered successfully");
  if (!Register(*agent, &HlxAgent::registerUpdateService, m_updateCallback)) {
    VEXA_LOG(Error, nullptr, L"Failed to register Update Callback");
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Update Callback registered successfully");
  // Set before scheduling, so a scheduler that refuses or throws does not undo the binding.
  m_bInitialized = true;
  addOrUpdateTask();
  return true;
}

TelemetryHLXAgentWrapper::~TelemetryHLXAgentWrapper() {
  // Collection threads and purges use the endpoint objects and the store:
  // nothing is torn down while one runs. Past the bound the process ends
  // without the teardown rather than free what a thread still uses.
  std::uint32_t left = 0;
  // Sets the tracker to stopping and waits up to the bound for running tasks. On timeout, `left`
  // holds the number still running.
  if (!TaskTracker::Instance().StopAndWait(StopWaitBoundMs(), left)) {
    ::LogUtils::LogEvent(__FILE__, __LINE__, ::LogUtils::Error, kServiceComponent, getLogManager(),
                         ::LogUtils::Synchronous)(
        nullptr, L"Timed out waiting for %u task threads; exiting without tear-down", left);
    ExitAfterStopTimeout();
  }
  // Published before the agent is looked up, so it also happens when there is no agent instance.
  PublishServiceStopEvent(nullptr);
  HlxAgent* agent = CurrentAgentInstance();
  if (agent == nullptr) return;
  HLXExtension::HlxAgentDataChannel* channel = agent->getDataChannel();
  if (channel == nullptr || channel->iUnSubscribe(kAckSubscription) != 0) {
    VEXA_LOG(Debug, nullptr, L"Data channel unsubscribe failed");
  }
  Deregister(*agent, &HlxAgent::getPropertyCollectionService,
             &HlxAgent::deregisterPropertyCollectionService, m_propertyCollection);
  Deregister(*agent, &HlxAgent::getDataChannelService, &HlxAgent::deregisterDataChannelService,
             m_dataChannel);
  Deregister(*agent, &HlxAgent::getTaskEnforcementService,
             &HlxAgent::deregisterTaskEnforcementService, m_taskEnforcement);
  Deregister(*agent, &HlxAgent::getUpdateService, &HlxAgent::deregisterUpdateService,
             m_updateCallback);
  // Release waits for every call in flight; what is left can go after it.
  ReleaseAgentInstance();
}

void TelemetryHLXAgentWrapper::addOrUpdateTask() {
  HLXExtension::HlxTaskScheduleInfoImpl info;
  CollectionSchedule schedule;
  std::wstring lastRun;
  // True when the last-run registry value is missing; the schedule then uses the after-install
  // delay.
  schedule.firstRunAfterInstall =
      !TelemetryCommonUtils::ReadProductRegString(L"szLastCollectionTaskRunTime", lastRun);

  CommonUtilsContext context;
  // The config reader's exception is caught inside this block, so releaseCommonUtils always runs.
  // The schedule keeps whatever values it held when the throw happened.
  loadCommonUtils(context);
  if (context.m_configReader != nullptr) {
    try {
      ReadCollectionSchedule(*context.m_configReader, schedule);
    } catch (const std::exception& e) {
      VEXA_LOG(Error, nullptr, L"%hs", e.what());
    }
  }
  releaseCommonUtils(context);

  // These two options are set only when the config supplied them; otherwise the scheduler's own
  // defaults apply.
  if (schedule.repeatOption) info.setRepeatOption(*schedule.repeatOption);
  if (schedule.repeatInterval) info.setRepeatInterval(*schedule.repeatInterval);
  info.setEnabled(schedule.enabled);
  info.setMaxRunMinutes(0);
  info.setScheduleType(schedule.scheduleType);
  info.setRunIfMissed(schedule.runIfMissed);
  // The start is now plus the chosen delay, with seconds always zero.
  const vp::SystemTime start = ScheduleStartTime(schedule.StartDelayMins());
  info.setStartYear(start.year);
  info.setStartMonth(start.month);
  info.setStartDay(start.day);
  info.setStartHour(start.hour);
  info.setStartMinute(start.minute);
  info.setStartSecond(0);
  info.setRepeatable(schedule.repeatable);
  info.setRepeatDays(schedule.repeatDays);
  info.setRandomizationEnabled(schedule.randomizationEnabled);
  info.setRandomizationMinutes(schedule.randomizationMins);
  VEXA_LOG(Debug, nullptr, L"Scheduling the telemetry collection task at %d:%d",
           info.getStartHour(), info.getStartMinute());

  HlxAgent* agent = CurrentAgentInstance();
  HLXExtension::HlxScheduler* scheduler =
      agent != nullptr ? agent->getSchedulerInstance() : nullptr;
  // A missing agent or scheduler logs the same line as a scheduler that refuses.
  if (scheduler == nullptr) {
    VEXA_LOG(Error, nullptr, L"Add or Update task failed");
    return;
  }
  // Catches any thrown type, so a throwing scheduler is told apart from a refusing one only by its
  // log line.
  try {
    const HLXExtension::TaskData data{L"General", L"TaskType", kCollectionTaskType};
    if (scheduler->addOrUpdateTask(kCollectionTaskId, kCollectionTaskName, kCollectionTaskType,
                                   &info, data, 1)) {
      VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::addOrUpdateTask");
    } else {
      VEXA_LOG(Error, nullptr, L"Add or Update task failed");
    }
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"Scheduler throwed exception");
  }
}

// Error-category text goes to the Error level and everything else to Debug. The text is passed as
// a %s argument, not as the format, so '%' in agent text is logged as it stands.
void TelemetryHLXAgentWrapper::agentLogCallback(HLXExtension::AgentLogCategory category,
                                                const std::wstring& text) {
  if (category == HLXExtension::AgentLogError) {
    VEXA_LOG(Error, nullptr, L"%s", text.c_str());
  } else {
    VEXA_LOG(Debug, nullptr, L"%s", text.c_str());
  }
}

}  // namespace Telemetry
