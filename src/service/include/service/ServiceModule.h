// The service program's module: the core service with its stop event and
// worker thread, and the module that runs it under the service manager or
// inside an ordinary process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/named_event.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace Telemetry {

// The service's display and service names.
extern const wchar_t kServiceName[];  // "Corvane Vexalis Service"
// The stop event shared by "Start" and "Stop" processes.
extern const wchar_t kStopEventName[];  // "Global\StopTelemetryServiceEvent"
// Held by "Start" processes while they wait for a stopping instance to end;
// a "Stop" sets it so that they do not start.
extern const wchar_t kStartStopEventName[];  // "Global\StopTelemetryServiceStartEvent"

// A manual-reset stop event, local or named. Handles are counted: whoever
// holds one may wait on it after its creator has let go.
class ServiceStopEvent {
 public:
  // Null (with the error in `error`) when the event cannot be made.
  static std::shared_ptr<ServiceStopEvent> Create(bool named, vexa::platform::Result& error);
  void Set();
  bool IsSet() const;
  const vexa::platform::WaitableHandle& Waitable() const { return waitable_; }

 private:
  vexa::platform::EventHandle local_;
  vexa::platform::NamedEventHandle named_;
  vexa::platform::WaitableHandle waitable_;
};
using ServiceStopEventHandle = std::shared_ptr<ServiceStopEvent>;

// The published service stop event for task threads: set while the service
// is bound to the agent, null otherwise. The returned handle stays usable
// after the service has let go of it.
ServiceStopEventHandle GetServiceStopEvent();
void PublishServiceStopEvent(ServiceStopEventHandle event);

class TelemetryHLXAgentWrapper;

class TelemetryCoreService {
 public:
  explicit TelemetryCoreService(bool namedStopEvent) : m_bNamedStopEvent(namedStopEvent) {}
  TelemetryCoreService(const TelemetryCoreService&) = delete;
  TelemetryCoreService& operator=(const TelemetryCoreService&) = delete;

  // Runs the core service to its end: 0, also when a stop came before it
  // started; the Win32 code of what failed when it could not start at all
  // (its stop event, its worker).
  int run();
  // Asks the core service to stop. With a named stop event this sets the
  // event every "Start" process shares (nothing when none exists).
  void stop();
  // What kept the last `stop` from reaching a "Start" process's event that
  // exists (kErrorSuccess when none did).
  [[nodiscard]] vexa::platform::Result StopError() const;
  // Sets this core service's own stop event; a request made before `run`
  // created it is kept and stops the run at once.
  void requestStop();

  [[nodiscard]] bool LoadCommonServices();
  bool UnLoadCommonServices();  // always true
  // The worker thread's body; -1 without a core service.
  static vexa::platform::Dword WorkerThread(TelemetryCoreService* core);

  // The stop event while `run` runs (a counted handle), else null.
  ServiceStopEventHandle StopEvent() const;

 private:
  vexa::platform::EventHandle m_hStartedEvent;
  ServiceStopEventHandle m_hStopEvent VEXA_GUARDED_BY(lock_);
  vexa::platform::ThreadHandle m_hWorkerThread;
  const bool m_bNamedStopEvent;
  TelemetryHLXAgentWrapper* m_TelehlxWrapper = nullptr;

  mutable vexa::platform::Mutex lock_;
  bool stopRequested_ VEXA_GUARDED_BY(lock_) = false;
  vexa::platform::Result stopError_ VEXA_GUARDED_BY(lock_) = 0;
};

class ServiceModule {
 public:
  explicit ServiceModule(std::wstring serviceName);
  virtual ~ServiceModule() = default;
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  virtual int run() = 0;
  virtual void Stop() = 0;

  // Runs outside the service manager: no status is reported. True when `run`
  // returned 0.
  bool RunInProcess();

  // Reports a state through the status handle; skipped without one.
  void ReportStatus(vexa::platform::Dword state);
  void SetStatusHandle(vexa::platform::ServiceStatusHandle handle);
  vexa::platform::ServiceStatusHandle StatusHandle() const;
  // A copy taken under the status lock: the control handler's thread
  // reports too.
  vexa::platform::ServiceStatus Status() const;
  void SetExitCode(vexa::platform::Dword code);
  const std::wstring& ServiceName() const { return m_serviceName; }

 protected:
  std::wstring m_serviceName;
  // The control handler reports from the dispatcher's thread.
  mutable vexa::platform::Mutex statusLock_;
  vexa::platform::ServiceStatusHandle m_hServiceStatus VEXA_GUARDED_BY(statusLock_) = nullptr;
  vexa::platform::ServiceStatus m_status VEXA_GUARDED_BY(statusLock_);
};

class TelemetryServiceModule : public ServiceModule {
 public:
  explicit TelemetryServiceModule(bool namedStopEvent, std::wstring serviceName = std::wstring())
      : ServiceModule(std::move(serviceName)), m_core(namedStopEvent) {}
  int run() override;
  void Stop() override;
  TelemetryCoreService& Core() { return m_core; }

 private:
  TelemetryCoreService m_core;
};

// The module run by the service manager, while it runs (null otherwise).
void SetRunningServiceModule(ServiceModule* module);
// Ends the process after a stop that could not wait for its task threads:
// the running module (if any) reports stopped with exit code 1067 (process
// aborted), then the process exits with 1 without destructors or teardown.
[[noreturn]] void ExitAfterStopTimeout();

}  // namespace Telemetry
