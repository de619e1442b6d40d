/*
 * Tests the service layer on a Unix host. Environment variables decide whether a process counts as
 * started by the service manager, and an interactive start fails with the Windows error codes.
 * Helper children started under the dispatcher write a per-name status record and send READY=1 and
 * STOPPING=1 datagrams to a notify socket. After SIGTERM their record reads as stopped.
 * QueryServiceStatus checks the record's pid and start time against the live process, so a dead or
 * reused pid reads as stopped. ScopedEnv puts back every variable it touches at scope end, so
 * looped cases do not leak into one another.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child_helper.h"
#include "platform/text.h"

namespace vexa::platform {
namespace {

using testhelp::HelperGuard;
using testhelp::StartHelper;
using testhelp::WaitForFile;

// The name most tests use; one query spells it in lower case to show that names compare without
// case.
const wchar_t kName[] = L"Corvane Vexalis Service";

// Sets or clears environment variables for the life of the scope.
class ScopedEnv {
 public:
  // Saves whether the variable existed, and its old value, before changing it; a null `value`
  // unsets the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the exact earlier state: a variable that was absent is removed again, not left set
  // to an empty value.
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Returns field 22 of /proc/self/stat, the process start time used in status records. The command
// name may hold spaces or parentheses, so the search starts at the last ')'; the +2 skips ") ".
// For "1234 (a b) S 1 ..." the stream then begins at "S", which is field 3, and reading fields 3
// through 22 leaves field 22 in `field`.
unsigned long long OwnStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string rest = text.substr(text.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

class ServiceTest : public testhelp::RootTest {
 protected:
  // Starts the helper as a dispatched service ("service" or "service-crash")
  // that writes `ready` once it runs.
  static ProcessHandle StartDispatchedHelper(const wchar_t* command, const std::wstring& ready) {
    // The child inherits the variable; the destructor removes it from the test process again once
    // StartHelper has returned.
    ScopedEnv s(kServiceDispatchVariable, "1");
    return StartHelper({command, kName, ready});
  }
};

TEST_F(ServiceTest, InteractiveStartFailsLikeWindows) {
  // All three variables are cleared so the test process itself does not look service-started, even
  // when the test runner runs under a service manager.
  ScopedEnv a("NOTIFY_SOCKET", nullptr), b("INVOCATION_ID", nullptr),
      c(kServiceDispatchVariable, nullptr);
  EXPECT_FALSE(StartedByServiceManager());
  bool ran = false;
  EXPECT_EQ(StartServiceDispatcher(kName, [&](const std::vector<std::wstring>&) { ran = true; }),
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  // Clearing the error first proves that the failed registration set it, rather than a stale value
  // passing the check.
  SetLastError(0);
  EXPECT_EQ(RegisterServiceControlHandler(kName, [](Dword) { return Dword{0}; }), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<Dword>(kErrorFailedServiceControllerConnect));
  ServiceStatus status;
  status.currentState = kServiceRunning;
  EXPECT_EQ(SetServiceStatus(nullptr, status), kErrorInvalidHandle);
  EXPECT_EQ(QueryServiceStatus(kName, status), kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, WhatCountsAsStartedByTheServiceManager) {
  // An empty value counts as unset. Any non-empty socket path or invocation id counts, while the
  // dispatch variable is true for "1" and false for "0".
  struct Case {
    const char* notifySocket;
    const char* invocationId;
    const char* dispatch;
    bool expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},   {"/run/systemd/notify", nullptr, nullptr, true},
      {nullptr, "0123abcd", nullptr, true}, {nullptr, nullptr, "1", true},
      {nullptr, nullptr, "0", false},       {"", "", "", false},
  };
  for (const auto& c : cases) {
    ScopedEnv a("NOTIFY_SOCKET", c.notifySocket), b("INVOCATION_ID", c.invocationId),
        d(kServiceDispatchVariable, c.dispatch);
    EXPECT_EQ(StartedByServiceManager(), c.expected)
        << (c.notifySocket ? c.notifySocket : "-") << " " << (c.invocationId ? c.invocationId : "-")
        << " " << (c.dispatch ? c.dispatch : "-");
  }
}

// A service process under the dispatcher: reports running (and tells the
// notify socket), stops on SIGTERM, and its record then reads as stopped.
TEST_F(ServiceTest, DispatchedServiceRunsAndStopsOnSigterm) {
  std::string socketPath = NativePathUtf8(JoinPath(Root(), L"notify.sock"));
  // A datagram socket that stands in for the service manager's notify socket.
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit sun_path, hence LT rather than LE; the zeroed `addr`
  // supplies the NUL.
  ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A 10 s receive time-out makes a missing notification fail the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::wstring ready = JoinPath(Root(), L"service.ready");
  ProcessHandle service;
  {
    // NOTIFY_SOCKET alone makes the child count as service-started. The inner scope unsets it
    // again right after the start.
    ScopedEnv s("NOTIFY_SOCKET", socketPath.c_str());
    service = StartHelper({L"service", kName, ready});
  }
  HelperGuard guard(service);
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitForFile(ready));

  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(L"corvane vexalis service", status), 0) << "names ignore case";
  EXPECT_EQ(status.currentState, static_cast<Dword>(kServiceRunning));
  EXPECT_EQ(status.processId, service->Id());
  EXPECT_EQ(status.controlsAccepted, kServiceAcceptStop | kServiceAcceptShutdown);

  char buffer[256];
  // One datagram per recv. `rfind(..., 0)` is a prefix test, so the first message must begin with
  // READY=1 and may carry more fields after it.
  ssize_t n = ::recv(sock, buffer, sizeof buffer - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("READY=1", 0), 0u);

  // SIGTERM is the stop request; a clean teardown exits 0 and then sends exactly STOPPING=1.
  ASSERT_EQ(::kill(static_cast<pid_t>(service->Id()), SIGTERM), 0);
  ASSERT_EQ(WaitForSingle(service, 20000), kWaitObject0);
  EXPECT_EQ(service->ExitCode(), 0u);
  n = ::recv(sock, buffer, sizeof buffer - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "STOPPING=1");
  ::close(sock);

  ASSERT_EQ(QueryServiceStatus(kName, status), 0);
  EXPECT_EQ(status.currentState, static_cast<Dword>(kServiceStopped));
  EXPECT_EQ(status.processId, 0u);

  struct stat st;
  // The status record must be readable and writable by its owner only.
  ASSERT_EQ(::stat(NativePathUtf8(ServiceStatusRecordPath(kName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A hang-up (the controlling terminal went away) must not end a service
// without its teardown: under the dispatcher it is ignored.
TEST_F(ServiceTest, DispatchedServiceIgnoresHangup) {
  std::wstring ready = JoinPath(Root(), L"service.ready");
  ProcessHandle service = StartDispatchedHelper(L"service", ready);
  HelperGuard guard(service);
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitForFile(ready));
  ASSERT_EQ(::kill(static_cast<pid_t>(service->Id()), SIGHUP), 0);
  // Under the default disposition SIGHUP would end the process, so a 500 ms time-out shows the
  // signal was ignored.
  EXPECT_EQ(WaitForSingle(service, 500), kWaitTimeout) << "the hang-up ended the service";
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, status), 0);
  EXPECT_EQ(status.currentState, static_cast<Dword>(kServiceRunning));

  ASSERT_EQ(::kill(static_cast<pid_t>(service->Id()), SIGTERM), 0);
  ASSERT_EQ(WaitForSingle(service, 20000), kWaitObject0);
  EXPECT_EQ(service->ExitCode(), 0u);
  ASSERT_EQ(QueryServiceStatus(kName, status), 0);
  EXPECT_EQ(status.currentState, static_cast<Dword>(kServiceStopped));
}

// For a service run inside an ordinary process every stop signal, hang-up
// included, is a stop control; the old dispositions come back afterwards.
TEST_F(ServiceTest, WatchedStopSignalsIncludeHangup) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  // The dispositions are saved so the check at the end can show StopWatchingStopSignals put each
  // one back.
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], nullptr, &before[i]), 0);

  std::atomic<int> stops{0};
  ASSERT_EQ(WatchStopSignals([&] { ++stops; }), kErrorSuccess);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(signals[i]);
    ASSERT_EQ(::raise(signals[i]), 0);
    // Polls in 5 ms steps, for up to 5 s, until the i-th stop has been counted; the callback may
    // run on another thread, hence the atomic counter.
    for (int waited = 0; waited < 5000 && stops.load() < i + 1; waited += 5) SleepMs(5);
    EXPECT_EQ(stops.load(), i + 1);
  }
  StopWatchingStopSignals();
  for (int i = 0; i < 3; ++i) {
    struct sigaction after;
    ASSERT_EQ(::sigaction(signals[i], nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << signals[i];
  }
}

TEST_F(ServiceTest, RecordOfDeadProcessReadsStopped) {
  std::wstring ready = JoinPath(Root(), L"crash.ready");
  // This helper exits with code 9 without reporting a stop, so its record still holds state=4. The
  // query must still read it as stopped because the process is gone.
  ProcessHandle service = StartDispatchedHelper(L"service-crash", ready);
  HelperGuard guard(service);
  ASSERT_TRUE(service);
  ASSERT_EQ(WaitForSingle(service, 20000), kWaitObject0);
  EXPECT_EQ(service->ExitCode(), 9u);
  std::string record;
  ASSERT_EQ(ReadFileBytes(ServiceStatusRecordPath(kName), record), 0);
  EXPECT_NE(record.find("state=4\n"), std::string::npos) << "the record still says running";
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, status), 0);
  EXPECT_EQ(status.currentState, static_cast<Dword>(kServiceStopped));
}

TEST_F(ServiceTest, RecordReadsByPidAndStartTime) {
  // This process is alive, so its own pid and start time make a record that must read as running.
  const unsigned long long start = OwnStartTime();
  const Dword pid = static_cast<Dword>(::getpid());
  struct Case {
    std::string record;
    Result result;
    // Only state=4 with a matching pid and start time reads as running; state=1 reads as stopped
    // even with a live pid. A bad pid, an unknown state, a missing state line or an empty record
    // gives kErrorInvalidData.
    Dword state;
  } cases[] = {
      {"state=4\npid=" + std::to_string(pid) + "\nstarttime=" + std::to_string(start) + "\n", 0,
       kServiceRunning},
      // The same pid with another start time: the id was reused.
      {"state=4\npid=" + std::to_string(pid) + "\nstarttime=" + std::to_string(start + 1) + "\n", 0,
       kServiceStopped},
      {"state=2\npid=0\nstarttime=0\n", 0, kServiceStopped},
      {"state=1\npid=" + std::to_string(pid) + "\nstarttime=" + std::to_string(start) + "\n", 0,
       kServiceStopped},
      {"state=4\npid=12x\nstarttime=1\n", kErrorInvalidData, 0},
      {"state=9\npid=1\nstarttime=1\n", kErrorInvalidData, 0},
      {"pid=1\nstarttime=1\n", kErrorInvalidData, 0},
      {"", kErrorInvalidData, 0},
  };
  for (const auto& c : cases) {
    // Each case replaces the record for "Probe" before it is queried, so no case sees an earlier
    // one's data.
    ASSERT_EQ(WriteFileAtomically(ServiceStatusRecordPath(L"Probe"), c.record, true), 0);
    ServiceStatus status;
    EXPECT_EQ(QueryServiceStatus(L"Probe", status), c.result) << c.record;
    if (c.result == 0) {
      EXPECT_EQ(status.currentState, c.state) << c.record;
    }
  }
}

}  // namespace
}  // namespace vexa::platform
