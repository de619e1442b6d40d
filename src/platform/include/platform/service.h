// Service control: the service-manager side of a service program.
//
// The system's service manager is systemd. A program started by it (with a
// notify socket or an invocation id in its environment, or with
// VEXA_SERVICE_DISPATCH=1 for tests) runs its service main function through
// StartServiceDispatcher; SIGTERM and SIGINT then arrive as the stop control.
// SIGHUP is ignored while it runs. Any other start fails as an interactive
// start fails on Windows.
//
// Status reports are kept in a record under <root>/run/services/ that
// QueryServiceStatus reads (also from other processes), and the running and
// stop-pending states are passed on to systemd.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace vexa::platform {

enum ServiceState : Dword {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

enum ServiceControl : Dword {
  kServiceControlStop = 1,
  kServiceControlInterrogate = 4,
  kServiceControlShutdown = 5,
};

constexpr Dword kServiceWin32ShareProcess = 0x20;
constexpr Dword kServiceAcceptStop = 0x1;
constexpr Dword kServiceAcceptShutdown = 0x4;

// SERVICE_STATUS with the process id of SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  Dword serviceType = kServiceWin32ShareProcess;
  Dword currentState = kServiceStopped;
  Dword controlsAccepted = 0;
  Dword win32ExitCode = 0;
  Dword serviceSpecificExitCode = 0;
  Dword checkPoint = 0;
  Dword waitHint = 0;
  Dword processId = 0;  // filled by QueryServiceStatus
};

// The environment variable that makes a test process count as started by the
// service manager.
constexpr const char kServiceDispatchVariable[] = "VEXA_SERVICE_DISPATCH";

// True when the service manager started this process.
[[nodiscard]] bool StartedByServiceManager();

// Runs `serviceMain` on a new thread with the arguments {serviceName} and
// delivers stop controls to the registered handler on the calling thread
// until the service main function returns. Errors:
// kErrorFailedServiceControllerConnect (not started by the service manager),
// kErrorServiceAlreadyRunning (a dispatcher runs already).
using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& args)>;
[[nodiscard]] Result StartServiceDispatcher(std::wstring_view serviceName,
                                            ServiceMainFunction serviceMain);

// For a service run inside an ordinary process: calls `onStop` on a thread of
// its own each time SIGTERM, SIGINT or SIGHUP arrives, until StopWatchingStopSignals
// restores the previous dispositions. kErrorServiceAlreadyRunning while a
// dispatcher or another watch is active.
[[nodiscard]] Result WatchStopSignals(std::function<void()> onStop);
void StopWatchingStopSignals();

// The handle a service reports its status through; it stays valid for the
// life of the process and is never closed.
struct ServiceRegistration;
using ServiceStatusHandle = ServiceRegistration*;

// Called with the control code (kServiceControlStop, ...); returns a Win32 code.
using ServiceControlHandler = std::function<Dword(Dword control)>;

// Registers the control handler of the service `serviceName`. Null (with the
// last error kErrorFailedServiceControllerConnect) outside a dispatcher, or
// kErrorServiceDoesNotExist for a name the dispatcher does not run.
ServiceStatusHandle RegisterServiceControlHandler(std::wstring_view serviceName,
                                                  ServiceControlHandler handler);

// Records the status (atomically) and tells systemd about running and
// stop-pending. kErrorInvalidHandle for a null handle.
[[nodiscard]] Result SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Reads the last recorded status of a service. A record whose process has
// ended, or whose process id now belongs to another process, reads as
// stopped. kErrorServiceDoesNotExist when the service never reported.
[[nodiscard]] Result QueryServiceStatus(std::wstring_view serviceName, ServiceStatus& out);

// The path of the status record of a service (for tests and tools).
std::wstring ServiceStatusRecordPath(std::wstring_view serviceName);

}  // namespace vexa::platform
