#include "service/ServiceModule.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>

#include "AgentFramework.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceLog.h"
#include "service/TelemetryHLXAgentWrapper.h"

namespace Telemetry {

namespace vp = vexa::platform;

const wchar_t kServiceName[] = L"Corvane Vexalis Service";
const wchar_t kStopEventName[] = L"Global\\StopTelemetryServiceEvent";
const wchar_t kStartStopEventName[] = L"Global\\StopTelemetryServiceStartEvent";

// ---------------------------------------------------------------------------
// Stop event

std::shared_ptr<ServiceStopEvent> ServiceStopEvent::Create(bool named, vp::Result& error) {
  auto event = std::make_shared<ServiceStopEvent>();
  error = vp::kErrorSuccess;
  if (named) {
    error = vp::NamedEvent::Create(kStopEventName, true, false, event->named_);
    if (error != vp::kErrorSuccess) return nullptr;
    event->waitable_ = event->named_;
  } else {
    event->local_ = vp::Event::Create(true, false);
    if (!event->local_) {
      error = vp::kErrorNotEnoughMemory;
      return nullptr;
    }
    event->waitable_ = event->local_;
  }
  return event;
}

void ServiceStopEvent::Set() {
  if (named_) named_->Set();
  if (local_) local_->Set();
}

bool ServiceStopEvent::IsSet() const {
  return named_ ? named_->IsSet() : (local_ && local_->IsSet());
}

namespace {

// How long a start waits for a stopping instance to let go of the stop event.
constexpr auto kStoppingInstanceWait = std::chrono::seconds(30);
// How often a waiting start looks at the stop event again.
constexpr vp::Dword kStoppingInstancePollMs = 20;

// The outcome of a start's wait for its stop event.
enum class StopEventWait { kCreated, kStopAsked, kFailed };

// A named start first takes the start-stop event, unsignalled, and holds it
// until it owns an unsignalled stop event: a "Stop" that comes meanwhile sets
// it and so reaches a start that is still waiting for a stopping instance.
// One set by an earlier "Stop" for other waiting starts is not this start's:
// it waits until those starts have ended and let it go.
StopEventWait TakeStartStopEvent(vp::NamedEventHandle& out, vp::Result& error,
                                 const std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& stopRequested) {
  for (;;) {
    error = vp::NamedEvent::Create(kStartStopEventName, true, false, out);
    if (error != vp::kErrorSuccess) return StopEventWait::kFailed;
    if (!out->IsSet()) return StopEventWait::kCreated;
    out.reset();
    if (stopRequested()) return StopEventWait::kStopAsked;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = vp::kErrorServiceAlreadyRunning;
      return StopEventWait::kFailed;
    }
    vp::SleepMs(kStoppingInstancePollMs);
  }
}

// A start's stop event begins unsignalled. A named one that exists already
// and is set belongs to an instance that was told to stop and has not ended
// yet: sharing it would end this start at once, so the start waits until that
// instance lets the event go and then creates it anew. A stop asked of this
// process meanwhile, or a "Stop" process, ends the wait: the start then does
// not run.
StopEventWait CreateUnsignalledStopEvent(bool named, ServiceStopEventHandle& out, vp::Result& error,
                                         const std::function<bool()>& stopRequested) {
  const auto deadline = std::chrono::steady_clock::now() + kStoppingInstanceWait;
  vp::NamedEventHandle startStop;
  if (named) {
    const StopEventWait taken = TakeStartStopEvent(startStop, error, deadline, stopRequested);
    if (taken != StopEventWait::kCreated) return taken;
  }
  const auto stopProcessCame = [&] { return startStop && startStop->IsSet(); };
  bool logged = false;
  for (;;) {
    out = ServiceStopEvent::Create(named, error);
    if (!out) return StopEventWait::kFailed;
    // Looked at after the stop event is ours: a "Stop" sets the start-stop
    // event before the stop event, so one that missed this look finds the
    // stop event of this start. (A stop asked of this process is kept by the
    // caller, which sets the new event.)
    if (!out->IsSet()) {
      return stopProcessCame() ? StopEventWait::kStopAsked : StopEventWait::kCreated;
    }
    out.reset();
    if (stopProcessCame() || stopRequested()) return StopEventWait::kStopAsked;
    if (!logged) {
      VEXA_LOG(Warning, nullptr,
               L"The stop event is set by an instance that is still stopping; waiting for it to "
               L"end");
      logged = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = vp::kErrorServiceAlreadyRunning;
      return StopEventWait::kFailed;
    }
    if (startStop) {
      (void)vp::WaitForSingle(startStop, kStoppingInstancePollMs);  // set: a "Stop" came
    } else {
      vp::SleepMs(kStoppingInstancePollMs);
    }
  }
}

vp::Mutex g_publishedLock;
ServiceStopEventHandle g_hServiceStopEvent VEXA_GUARDED_BY(g_publishedLock);
}  // namespace

ServiceStopEventHandle GetServiceStopEvent() {
  vp::MutexLock lock(g_publishedLock);
  return g_hServiceStopEvent;
}

void PublishServiceStopEvent(ServiceStopEventHandle event) {
  vp::MutexLock lock(g_publishedLock);
  g_hServiceStopEvent = std::move(event);
}

// ---------------------------------------------------------------------------
// Core service

vp::Result TelemetryCoreService::StopError() const {
  vp::MutexLock lock(lock_);
  return stopError_;
}

ServiceStopEventHandle TelemetryCoreService::StopEvent() const {
  vp::MutexLock lock(lock_);
  return m_hStopEvent;
}

int TelemetryCoreService::run() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryCoreService::run");
  // Deletions and replacements deferred by the last run happen now.
  const vp::Result pending = vp::ProcessPendingFileOperations();
  if (pending != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, pending, nullptr, L"Failed to carry out the pending file operations");
  }
  // Upload files and updater folders of a killed run go now, unless an
  // updater it started still runs.
  RemoveStaleTemporaryFiles();

  m_hStartedEvent = vp::Event::Create(true, false);
  if (!m_hStartedEvent) {
    VEXA_LOG(Error, nullptr, L"Failed to create the started event");
    VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::run");
    return static_cast<int>(vp::kErrorNotEnoughMemory);
  }

  vp::Result error = vp::kErrorSuccess;
  ServiceStopEventHandle stopEvent;
  const StopEventWait made =
      CreateUnsignalledStopEvent(m_bNamedStopEvent, stopEvent, error, [this] {
        vp::MutexLock lock(lock_);
        return stopRequested_;
      });
  if (made != StopEventWait::kCreated) {
    int code = 0;
    if (made == StopEventWait::kStopAsked) {
      VEXA_LOG(Warning, nullptr,
               L"A stop was asked while waiting for the stopping instance to end; not starting");
    } else {
      VEXA_LOG_STATUS(Error, error, nullptr, L"Failed to create the stop event");
      code =
          static_cast<int>(error != vp::kErrorSuccess ? error : vp::Result{vp::kErrorGenFailure});
    }
    m_hStartedEvent.reset();
    VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::run");
    return code;
  }
  {
    vp::MutexLock lock(lock_);
    m_hStopEvent = stopEvent;
    if (stopRequested_) stopEvent->Set();
  }
  int code = 0;
  m_hWorkerThread = vp::Thread::Start([this] { return WorkerThread(this); });
  if (!m_hWorkerThread) {
    VEXA_LOG(Error, nullptr, L"Failed to start the worker thread");
    code = static_cast<int>(vp::kErrorNotEnoughMemory);
  } else {
    WaitWithMessagePump(m_hStartedEvent);
    WaitWithMessagePump(m_hWorkerThread);
  }

  // Dropping our references: threads that took the stop event keep theirs.
  {
    vp::MutexLock lock(lock_);
    m_hStopEvent.reset();
  }
  m_hWorkerThread.reset();
  m_hStartedEvent.reset();
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::run");
  return code;
}

void TelemetryCoreService::stop() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryCoreService::stop");
  if (m_bNamedStopEvent) {
    // Starts still waiting for a stopping instance first, then the running
    // ones: a start that has just left its wait holds the stop event by then.
    // An event that exists but cannot be opened (another user's service)
    // is kept in mind: the caller must not take such a stop for done.
    vp::Result unreached = vp::kErrorSuccess;
    for (const wchar_t* name : {kStartStopEventName, kStopEventName}) {
      vp::NamedEventHandle event;
      const vp::Result opened = vp::NamedEvent::Open(name, event);
      if (opened == vp::kErrorSuccess) {
        event->Set();
      } else if (opened != vp::kErrorFileNotFound && unreached == vp::kErrorSuccess) {
        VEXA_LOG_STATUS(Warning, opened, nullptr, L"Failed to open the stop event");
        unreached = opened;
      }
    }
    vp::MutexLock lock(lock_);
    stopError_ = unreached;
  } else {
    requestStop();
  }
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::stop");
}

void TelemetryCoreService::requestStop() {
  vp::MutexLock lock(lock_);
  if (m_hStopEvent) {
    m_hStopEvent->Set();
  } else {
    stopRequested_ = true;
  }
}

vp::Dword TelemetryCoreService::WorkerThread(TelemetryCoreService* core) {
  if (core == nullptr) return static_cast<vp::Dword>(-1);
  LogUtils::ScopeTimer timer(kServiceComponent, L"Worker Thread");
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryCoreService::WorkerThread");
  if (core->m_hStartedEvent) core->m_hStartedEvent->Set();

  // A machine left without an identifier gets one at a later start.
  (void)EnsureMachineId();

  // Bound or not, the worker waits for the stop event.
  (void)core->LoadCommonServices();

  ServiceStopEventHandle stopEvent = core->StopEvent();
  if (stopEvent && vp::WaitForSingle(stopEvent->Waitable(), vp::kInfinite) == vp::kWaitObject0) {
    VEXA_LOG(Debug, nullptr, L"Received stop event...");
  }

  core->UnLoadCommonServices();
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::WorkerThread");
  return 0;
}

bool TelemetryCoreService::LoadCommonServices() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryCoreService::LoadCommonServices");
  m_TelehlxWrapper = nullptr;
  if (!IsIpcEnabled()) {
    VEXA_LOG(Error, nullptr, L"Use IPC in Registry is not set to 1");
    return false;
  }
  // Endpoints may be called from their registration on, so tasks must find
  // the stop event before the binding starts.
  PublishServiceStopEvent(StopEvent());
  m_TelehlxWrapper = new (std::nothrow) TelemetryHLXAgentWrapper();
  if (m_TelehlxWrapper == nullptr) {
    VEXA_LOG(Debug, nullptr, L"m_TelehlxWrapper is null");
    PublishServiceStopEvent(nullptr);
    return false;
  }
  if (!m_TelehlxWrapper->m_bInitialized) {
    VEXA_LOG(Error, nullptr, L"Failed to intialize the hlx agent");
    return false;
  }
  HLXExtension::HlxAgent* agent = CurrentAgentInstance();
  if (agent == nullptr || agent->getDataChannel() == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Datachannel Instance");
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::LoadCommonServices");
  return true;
}

bool TelemetryCoreService::UnLoadCommonServices() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryCoreService::UnLoadCommonServices");
  // Whatever "Use Ipc" says now: endpoints left registered would outlive the
  // worker.
  delete m_TelehlxWrapper;
  m_TelehlxWrapper = nullptr;
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryCoreService::UnLoadCommonServices");
  return true;
}

// ---------------------------------------------------------------------------
// Module

ServiceModule::ServiceModule(std::wstring serviceName) : m_serviceName(std::move(serviceName)) {
  m_status.serviceType = vp::kServiceWin32ShareProcess;
  m_status.currentState = vp::kServiceStopped;
  m_status.controlsAccepted = vp::kServiceAcceptStop | vp::kServiceAcceptShutdown;
}

void ServiceModule::SetExitCode(vp::Dword code) {
  vp::MutexLock lock(statusLock_);
  m_status.win32ExitCode = code;
}

void ServiceModule::ReportStatus(vp::Dword state) {
  vp::MutexLock lock(statusLock_);
  m_status.currentState = state;
  if (m_hServiceStatus == nullptr) return;
  VEXA_LOG(Debug, nullptr, L"Reporting service status %u", state);
  const vp::Result reported = vp::SetServiceStatus(m_hServiceStatus, m_status);
  if (reported != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, reported, nullptr, L"Failed to report service status %u", state);
  }
}

void ServiceModule::SetStatusHandle(vp::ServiceStatusHandle handle) {
  vp::MutexLock lock(statusLock_);
  m_hServiceStatus = handle;
}

vp::ServiceStatusHandle ServiceModule::StatusHandle() const {
  vp::MutexLock lock(statusLock_);
  return m_hServiceStatus;
}

vp::ServiceStatus ServiceModule::Status() const {
  vp::MutexLock lock(statusLock_);
  return m_status;
}

bool ServiceModule::RunInProcess() {
  ReportStatus(vp::kServiceRunning);
  const int code = run();
  SetExitCode(static_cast<vp::Dword>(code));
  ReportStatus(vp::kServiceStopped);
  return code == 0;
}

namespace {
std::atomic<ServiceModule*> g_runningModule{nullptr};
constexpr vp::Dword kErrorProcessAborted = 1067;
}  // namespace

void SetRunningServiceModule(ServiceModule* module) { g_runningModule.store(module); }

void ExitAfterStopTimeout() {
  if (ServiceModule* module = g_runningModule.load()) {
    module->SetExitCode(kErrorProcessAborted);
    module->ReportStatus(vp::kServiceStopped);
  }
  std::_Exit(1);
}

int TelemetryServiceModule::run() { return m_core.run(); }

void TelemetryServiceModule::Stop() {
  LogUtils::ScopeTimer timer(kServiceComponent, L"TelemetryServiceModule::Stop");
  m_core.stop();
}

}  // namespace Telemetry
