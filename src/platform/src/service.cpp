// Service control on systemd: dispatcher, control handler, status record and
// readiness notification.

#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "text_internal.h"
#include "unique_fd.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {
Mutex g_mutex;
}  // namespace

struct ServiceRegistration {
  std::wstring name;
  ServiceControlHandler handler VEXA_GUARDED_BY(g_mutex);
};

namespace {

bool g_dispatching VEXA_GUARDED_BY(g_mutex) = false;
std::wstring g_dispatchName VEXA_GUARDED_BY(g_mutex);
// Never shrinks, so an entry found stays valid.
std::list<ServiceRegistration>& Registrations() VEXA_REQUIRES(g_mutex) {
  static auto* list = new std::list<ServiceRegistration>();
  return *list;
}

std::atomic<int> g_signalPipe{-1};

// An active WatchStopSignals: its pipe, its thread and the dispositions it
// replaced. g_stopWatch is guarded by g_mutex.
struct StopWatch {
  detail::UniqueFd readEnd;  // of the pipe the signal handler writes to
  detail::UniqueFd writeEnd;
  std::atomic<bool> ending{false};
  std::thread thread;
  struct sigaction oldTerm {
  }, oldInt{}, oldHup{};
};
StopWatch* g_stopWatch VEXA_GUARDED_BY(g_mutex) = nullptr;

void OnStopSignal(int signo) {
  int saved = errno;
  int fd = g_signalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(fd, &b, 1);  // async-signal-safe: bare, never counted
    (void)ignored;
  }
  errno = saved;
}

// Service names compare without regard to case, so their records do too.
std::wstring ServicesFolder() {
  std::wstring folder = JoinPath(KnownFolderPath(KnownFolder::Runtime), L"services");
  // A folder that cannot be made shows as the record's write or read failing.
  (void)CreateDirectories(folder, true);
  return folder;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot. Together with the pid it names one process for good.
[[nodiscard]] bool ProcessStartTime(Dword pid, unsigned long long& out) {
  if (pid == 0) return false;
  std::string bytes;
  std::wstring path = L"/proc/" + std::to_wstring(pid) + L"/stat";
  if (ReadFileBytes(path, bytes, 4096) != kErrorSuccess) return false;
  auto close = bytes.rfind(')');
  if (close == std::string::npos) return false;
  // After ")": field 3 (state) onwards, separated by blanks.
  const char* p = bytes.c_str() + close + 1;
  while (*p == ' ') ++p;
  if (*p == 'Z' || *p == 'X') return false;  // ended, not yet reaped
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(p, &end, 10);
  return end != p && errno == 0;
}

// Sends one message to systemd's notify socket, when there is one.
void NotifyServiceManager(const char* message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(socketPath);
  if (len >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, socketPath, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  detail::UniqueFd fd(sys::Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // Best effort: without the manager's socket there is nobody to tell.
  (void)sys::SendTo(fd.Get(), message, std::strlen(message), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&addr), addrLen);
}

[[nodiscard]] bool ParseRecord(const std::string& text, ServiceStatus& out,
                               unsigned long long& startTime) {
  bool haveState = false, havePid = false, haveStart = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq + 1 >= line.size()) continue;
    std::string key = line.substr(0, eq);
    const char* value = line.c_str() + eq + 1;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0) return false;
    bool fitsDword = v <= 0xFFFFFFFFull;
    if (key == "starttime") {
      startTime = v;
      haveStart = true;
      continue;
    }
    if (!fitsDword) return false;
    Dword d = static_cast<Dword>(v);
    if (key == "state") {
      out.currentState = d;
      haveState = true;
    } else if (key == "pid") {
      out.processId = d;
      havePid = true;
    } else if (key == "type")
      out.serviceType = d;
    else if (key == "controls")
      out.controlsAccepted = d;
    else if (key == "exitcode")
      out.win32ExitCode = d;
    else if (key == "specificexitcode")
      out.serviceSpecificExitCode = d;
    else if (key == "checkpoint")
      out.checkPoint = d;
    else if (key == "waithint")
      out.waitHint = d;
  }
  return haveState && havePid && haveStart && out.currentState >= kServiceStopped &&
         out.currentState <= kServicePaused;
}

}  // namespace

bool StartedByServiceManager() {
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return true;
  }
  const char* v = std::getenv(kServiceDispatchVariable);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::wstring ServiceStatusRecordPath(std::wstring_view serviceName) {
  return JoinPath(ServicesFolder(),
                  Utf8ToWide(text_detail::EncodedFileName(ToLower(serviceName))) + L".status");
}

Result StartServiceDispatcher(std::wstring_view serviceName, ServiceMainFunction serviceMain) {
  if (!StartedByServiceManager()) return kErrorFailedServiceControllerConnect;
  if (serviceName.empty() || !serviceMain) return kErrorInvalidParameter;
  {
    MutexLock lock(g_mutex);
    if (g_dispatching || g_stopWatch != nullptr) return kErrorServiceAlreadyRunning;
    g_dispatching = true;
    g_dispatchName.assign(serviceName);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    MutexLock lock(g_mutex);
    g_dispatching = false;
    return static_cast<Result>(Win32ErrorFromErrno(errno));
  }
  const detail::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  g_signalPipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction oldTerm {
  }, oldInt{}, oldHup{};
  ::sigaction(SIGTERM, &action, &oldTerm);
  ::sigaction(SIGINT, &action, &oldInt);
  // A service has no terminal: a hang-up must not end it without teardown.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, &oldHup);

  std::atomic<bool> finished{false};
  std::vector<std::wstring> args{std::wstring(serviceName)};
  std::thread serviceThread([&] {
    serviceMain(args);
    finished.store(true);
    unsigned char wake = 0;
    ssize_t ignored = ::write(fds[1], &wake, 1);  // a wake-up byte, not I/O
    (void)ignored;
  });

  // The dispatcher thread: turn stop signals into stop controls.
  while (!finished.load()) {
    pollfd p{fds[0], POLLIN, 0};
    int rc = sys::Poll(&p, 1, -1);  // a byte in the pipe ends the wait: a signal or the end
    if (rc <= 0) continue;
    unsigned char buffer[16];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {  // wake-up bytes, not I/O
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != SIGTERM && buffer[i] != SIGINT) continue;
        ServiceControlHandler handler;
        {
          MutexLock lock(g_mutex);
          for (auto& reg : Registrations()) {
            if (EqualsNoCase(reg.name, g_dispatchName)) handler = reg.handler;
          }
        }
        if (handler) handler(kServiceControlStop);
      }
    }
  }
  serviceThread.join();

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  g_signalPipe.store(-1);
  MutexLock lock(g_mutex);
  for (auto& reg : Registrations()) reg.handler = nullptr;  // handles stay valid, inert
  g_dispatching = false;
  g_dispatchName.clear();
  return kErrorSuccess;
}

Result WatchStopSignals(std::function<void()> onStop) {
  if (!onStop) return kErrorInvalidParameter;
  MutexLock lock(g_mutex);
  if (g_dispatching || g_stopWatch != nullptr) return kErrorServiceAlreadyRunning;
  auto* watch = new StopWatch();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Result r = static_cast<Result>(Win32ErrorFromErrno(errno));
    delete watch;
    return r;
  }
  watch->readEnd.Reset(fds[0]);
  watch->writeEnd.Reset(fds[1]);
  g_signalPipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &watch->oldTerm);
  ::sigaction(SIGINT, &action, &watch->oldInt);
  // The terminal of an in-process run went away: stop as for SIGTERM.
  ::sigaction(SIGHUP, &action, &watch->oldHup);
  watch->thread = std::thread([watch, onStop = std::move(onStop)] {
    while (!watch->ending.load()) {
      pollfd p{watch->readEnd.Get(), POLLIN, 0};
      if (sys::Poll(&p, 1, -1) <= 0) continue;  // a signal or the end writes a byte
      unsigned char buffer[16];
      ssize_t n;
      while ((n = ::read(watch->readEnd.Get(), buffer, sizeof buffer)) > 0) {  // wake-up bytes
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] == SIGTERM || buffer[i] == SIGINT || buffer[i] == SIGHUP) onStop();
        }
      }
    }
  });
  g_stopWatch = watch;
  return kErrorSuccess;
}

void StopWatchingStopSignals() {
  StopWatch* watch = nullptr;
  {
    MutexLock lock(g_mutex);
    watch = g_stopWatch;
    if (watch == nullptr) return;
    ::sigaction(SIGTERM, &watch->oldTerm, nullptr);
    ::sigaction(SIGINT, &watch->oldInt, nullptr);
    ::sigaction(SIGHUP, &watch->oldHup, nullptr);
    g_signalPipe.store(-1);
  }
  watch->ending.store(true);
  unsigned char wake = 0;
  ssize_t ignored = ::write(watch->writeEnd.Get(), &wake, 1);  // a wake-up byte, not I/O
  (void)ignored;
  if (watch->thread.joinable()) watch->thread.join();
  MutexLock lock(g_mutex);
  g_stopWatch = nullptr;
  delete watch;
}

ServiceStatusHandle RegisterServiceControlHandler(std::wstring_view serviceName,
                                                  ServiceControlHandler handler) {
  MutexLock lock(g_mutex);
  if (!g_dispatching) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return nullptr;
  }
  if (!EqualsNoCase(serviceName, g_dispatchName)) {
    SetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  for (auto& reg : Registrations()) {
    if (EqualsNoCase(reg.name, serviceName)) {
      reg.handler = std::move(handler);
      return &reg;
    }
  }
  Registrations().push_back(ServiceRegistration{std::wstring(serviceName), std::move(handler)});
  return &Registrations().back();
}

Result SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (handle == nullptr) return kErrorInvalidHandle;
  if (status.currentState < kServiceStopped || status.currentState > kServicePaused) {
    return kErrorInvalidData;
  }
  std::wstring name;
  {
    MutexLock lock(g_mutex);
    name = handle->name;
  }
  Dword pid = static_cast<Dword>(::getpid());
  unsigned long long startTime = 0;
  // Without its start time the record reads as stopped to others: the
  // safe side when this process cannot be told from a later one.
  (void)ProcessStartTime(pid, startTime);
  char record[512];
  std::snprintf(record, sizeof record,
                "state=%u\npid=%u\nstarttime=%llu\ntype=%u\ncontrols=%u\nexitcode=%u\n"
                "specificexitcode=%u\ncheckpoint=%u\nwaithint=%u\n",
                status.currentState, pid, startTime, status.serviceType, status.controlsAccepted,
                status.win32ExitCode, status.serviceSpecificExitCode, status.checkPoint,
                status.waitHint);
  Result r = WriteFileAtomically(ServiceStatusRecordPath(name), record, true);
  if (status.currentState == kServiceRunning) NotifyServiceManager("READY=1\nSTATUS=Running");
  if (status.currentState == kServiceStopPending) NotifyServiceManager("STOPPING=1");
  return r;
}

Result QueryServiceStatus(std::wstring_view serviceName, ServiceStatus& out) {
  if (serviceName.empty()) return kErrorInvalidParameter;
  std::string text;
  Result r = ReadFileBytes(ServiceStatusRecordPath(serviceName), text, 4096);
  if (r == kErrorFileNotFound || r == kErrorPathNotFound) return kErrorServiceDoesNotExist;
  if (r != kErrorSuccess) return r;
  ServiceStatus status;
  unsigned long long recordedStart = 0;
  if (!ParseRecord(text, status, recordedStart)) return kErrorInvalidData;
  if (status.currentState != kServiceStopped) {
    unsigned long long actualStart = 0;
    if (!ProcessStartTime(status.processId, actualStart) || actualStart != recordedStart) {
      // The process is gone, or its id now names another process.
      status.currentState = kServiceStopped;
      status.processId = 0;
      status.controlsAccepted = 0;
    }
  } else {
    status.processId = 0;
  }
  out = status;
  return kErrorSuccess;
}

}  // namespace vexa::platform
