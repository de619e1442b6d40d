// The service program as a process: the single-instance test, Stop ending
// Start processes, stop signals, and the dispatcher's status reports.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "platform/service.h"
#include "service_test_support.h"
#include "testing/commands.h"

namespace vexa::servicetest {
namespace {

using Telemetry::kServiceName;

// Runs `body` as a service main function of this test process, so that the
// status record of the installed service names a live process.
template <typename Body>
void AsInstalledService(Body body) {
  ::setenv(vp::kServiceDispatchVariable, "1", 1);
  const vp::Result r = vp::StartServiceDispatcher(kServiceName, [&](const auto&) {
    vp::ServiceStatusHandle handle =
        vp::RegisterServiceControlHandler(kServiceName, [](vp::Dword) { return vp::Dword{0}; });
    ASSERT_NE(handle, nullptr);
    body(handle);
  });
  ::unsetenv(vp::kServiceDispatchVariable);
  ASSERT_EQ(r, vp::kErrorSuccess);
}

class ServiceProcessTest : public ServiceTest {
 protected:
  // The product key keeps the log settings: only the identifier goes.
  static void DeleteMachineId() {
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                              vp::RegistryAccess::Write, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess) {
      return;
    }
    const vp::Result r = key.DeleteValue(L"szMachineID");
    ASSERT_TRUE(r == vp::kErrorSuccess || r == vp::kErrorFileNotFound) << r;
  }
};

TEST_F(ServiceProcessTest, StartIsRefusedWhileTheInstalledServiceIsActive) {
  const std::vector<vp::Dword> refused = {vp::kServiceStartPending, vp::kServiceRunning,
                                          vp::kServiceContinuePending, vp::kServicePausePending,
                                          vp::kServicePaused};
  AsInstalledService([&](vp::ServiceStatusHandle handle) {
    for (vp::Dword state : refused) {
      SCOPED_TRACE(state);
      vp::ServiceStatus status;
      status.currentState = state;
      ASSERT_EQ(vp::SetServiceStatus(handle, status), vp::kErrorSuccess);
      const std::size_t before = ServiceMessages().size();
      EXPECT_EQ(RunService({L"/Start"}), 1u);
      const std::vector<std::string> all = ServiceMessages();
      const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
      EXPECT_GE(Find(mine,
                     "An existing instance of Corvane Telemetry Service is running on the "
                     "system, hence not starting the service..."),
                0)
          << Joined(mine);
      EXPECT_EQ(Find(mine, "Entering TelemetryCoreService::run"), -1) << Joined(mine);
    }
    vp::ServiceStatus stopped;
    stopped.currentState = vp::kServiceStopped;
    EXPECT_EQ(vp::SetServiceStatus(handle, stopped), vp::kErrorSuccess);
  });
}

TEST_F(ServiceProcessTest, StartRunsWhenTheInstalledServiceIsNotActive) {
  // No record at all.
  {
    SCOPED_TRACE("missing");
    EXPECT_EQ(StartThenStop({L"/Start"}), std::make_pair(vp::Dword{0}, vp::Dword{0}));
  }
  // Recorded as stopped, and as stop pending.
  AsInstalledService([&](vp::ServiceStatusHandle handle) {
    for (vp::Dword state : {vp::kServiceStopped, vp::kServiceStopPending}) {
      SCOPED_TRACE(state);
      vp::ServiceStatus status;
      status.currentState = state;
      ASSERT_EQ(vp::SetServiceStatus(handle, status), vp::kErrorSuccess);
      EXPECT_EQ(StartThenStop({L"/Start"}), std::make_pair(vp::Dword{0}, vp::Dword{0}));
    }
  });
  // Recorded as running by a process that has ended.
  {
    SCOPED_TRACE("dead pid");
    std::string record = ReadBytes(vp::ServiceStatusRecordPath(kServiceName));
    ASSERT_NE(record.find("pid="), std::string::npos);
    vp::ProcessHandle gone;
    ASSERT_EQ(vp::Process::Start(L"/bin/true", {}, gone), vp::kErrorSuccess);
    WaitExit(gone);
    std::string rewritten;
    std::size_t pos = 0;
    while (pos < record.size()) {
      std::size_t eol = record.find('\n', pos);
      std::string line = record.substr(pos, eol - pos);
      if (line.rfind("state=", 0) == 0) line = "state=4";
      if (line.rfind("pid=", 0) == 0) line = "pid=" + std::to_string(gone->Id());
      rewritten += line + "\n";
      pos = eol + 1;
    }
    WriteBytes(vp::ServiceStatusRecordPath(kServiceName), rewritten);
    EXPECT_EQ(StartThenStop({L"/Start"}), std::make_pair(vp::Dword{0}, vp::Dword{0}));
  }
}

TEST_F(ServiceProcessTest, OneStopEndsTwoStartProcessesSharingTheEvent) {
  ChildGuard first(StartService({L"/Start"}));
  ASSERT_TRUE(WaitUntil([&] { return StopEventExists(); }));
  ChildGuard second(StartService({L"/Start"}));
  // Both run: the second one logs its worker's start.
  ASSERT_TRUE(WaitUntil([&] {
    int runs = 0, from = 0;
    const auto messages = ServiceMessages();
    while ((from = Find(messages, "Entering TelemetryCoreService::WorkerThread", from)) >= 0) {
      ++runs;
      ++from;
    }
    return runs == 2;
  }));
  EXPECT_FALSE(first.get()->Finished());
  EXPECT_FALSE(second.get()->Finished());
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(first.get()), 0u);
  EXPECT_EQ(WaitExit(second.get()), 0u);
  // Nobody holds the event any more.
  EXPECT_FALSE(StopEventExists());
}

TEST_F(ServiceProcessTest, StopSignalsEndAStartProcessAsStopWould) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    const std::size_t before = ServiceMessages().size();
    ChildGuard start(StartService({L"/Start"}));
    ASSERT_TRUE(WaitUntil([&] {
      const auto m = ServiceMessages();
      return Find(m, "Entering TelemetryCoreService::LoadCommonServices",
                  static_cast<int>(before)) >= 0;
    }));
    ASSERT_EQ(::kill(static_cast<pid_t>(start.get()->Id()), signo), 0);
    EXPECT_EQ(WaitExit(start.get()), 0u);
    const auto all = ServiceMessages();
    const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    const int received = Find(mine, "Received stop event...");
    EXPECT_GE(received, 0) << Joined(mine);
    EXPECT_GT(Find(mine, "Leaving TelemetryCoreService::UnLoadCommonServices", received), received)
        << Joined(mine);
    EXPECT_GE(Find(mine, "Leaving TelemetryCoreService::run"), 0) << Joined(mine);
  }
}

// A Start that cannot make its stop event (the machine's runtime folder is a
// file here: as for a read-only or foreign root, even to root) never runs: it
// says why on standard error and exits with 1, and a Start once the folder
// is usable again runs as usual.
TEST_F(ServiceProcessTest, AStartThatCannotMakeItsStopEventSaysWhyAndExitsWithOne) {
  const std::wstring run = vp::JoinPath(Root(), L"run");
  ASSERT_EQ(testkit::RunTool("rm -rf " + testkit::Q(testkit::Narrow(run))), 0);
  WriteBytes(run, "not a folder");
  int status = -1;
  const std::string said = testkit::RunCommand(
      testkit::ShellQuote(testkit::Narrow(ServicePath())) + " /Start 2>&1 >/dev/null", status);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_EQ(said.rfind("vexaservice: Start: the service could not start (error ", 0), 0u) << said;
  const auto messages = ServiceMessages();
  EXPECT_GE(Find(messages, "Failed to create the stop event"), 0) << Joined(messages);
  EXPECT_LT(Find(messages, "Entering TelemetryCoreService::WorkerThread"), 0) << Joined(messages);

  ASSERT_EQ(vp::DeleteFile(run), vp::kErrorSuccess);
  const auto [startCode, stopCode] = StartThenStop({L"/Start"});
  EXPECT_EQ(startCode, 0u);
  EXPECT_EQ(stopCode, 0u);
}

// A Stop given by a user who may not reach the running service's stop event
// does not pass for done: it says why on standard error and exits with 1,
// and the service runs on until a Stop that reaches it.
TEST_F(ServiceProcessTest, AStopThatCannotReachTheServiceSaysWhyAndExitsWithOne) {
  if (::geteuid() != 0 || testkit::RunTool("command -v setpriv") != 0) {
    GTEST_SKIP() << "needs root and setpriv to stop as another user";
  }
  ChildGuard start(StartService({L"/Start"}));
  ASSERT_TRUE(WaitUntil([&] { return StopEventExists() || start.get()->Finished(); }));
  int status = -1;
  const std::string said = testkit::RunCommand(
      "setpriv --reuid=65534 --regid=65534 --clear-groups " +
          testkit::ShellQuote(testkit::Narrow(ServicePath())) + " /Stop 2>&1 >/dev/null",
      status);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_EQ(
      said.rfind("vexaservice: Stop: the service's stop event could not be reached (error ", 0), 0u)
      << said;
  vp::SleepMs(200);
  EXPECT_FALSE(start.get()->Finished());
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(start.get()), 0u);
}

TEST_F(ServiceProcessTest, DispatchModeReportsStartRunningStopPendingStopped) {
  ::setenv(vp::kServiceDispatchVariable, "1", 1);
  ChildGuard service(StartService({}));
  ::unsetenv(vp::kServiceDispatchVariable);
  ASSERT_TRUE(WaitUntil([] {
    vp::ServiceStatus status;
    return vp::QueryServiceStatus(kServiceName, status) == vp::kErrorSuccess &&
           status.currentState == vp::kServiceRunning;
  }));
  // Running: a Start is refused now.
  EXPECT_EQ(RunService({L"/Start"}), 1u);
  // The worker is up before the stop arrives.
  ASSERT_TRUE(WaitUntil([&] {
    return Find(ServiceMessages(), "Entering TelemetryCoreService::LoadCommonServices") >= 0;
  }));
  // A hang-up is not a stop control for the service: it runs on.
  ASSERT_EQ(::kill(static_cast<pid_t>(service.get()->Id()), SIGHUP), 0);
  EXPECT_EQ(vp::WaitForSingle(service.get(), 500), vp::kWaitTimeout);
  vp::ServiceStatus running;
  ASSERT_EQ(vp::QueryServiceStatus(kServiceName, running), vp::kErrorSuccess);
  EXPECT_EQ(running.currentState, vp::kServiceRunning);
  EXPECT_EQ(Find(ServiceMessages(), "Received stop event..."), -1);

  ASSERT_EQ(::kill(static_cast<pid_t>(service.get()->Id()), SIGTERM), 0);
  EXPECT_EQ(WaitExit(service.get()), 0u);

  const auto messages = ServiceMessages();
  int at = Find(messages, "arguments to ServiceMain: Corvane Vexalis Service");
  EXPECT_GE(at, 0) << Joined(messages);
  for (const char* state : {"2", "4", "3", "1"}) {
    const int found = Find(messages, std::string("Reporting service status ") + state, at);
    EXPECT_GT(found, at) << "state " << state << "\n" << Joined(messages);
    at = std::max(at, found);
  }
  vp::ServiceStatus status;
  ASSERT_EQ(vp::QueryServiceStatus(kServiceName, status), vp::kErrorSuccess);
  EXPECT_EQ(status.currentState, vp::kServiceStopped);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(status.serviceType, 0x20u);
}

TEST_F(ServiceProcessTest, MachineIdentifierIsCreatedOnceAndKept) {
  EXPECT_TRUE(StoredMachineId().empty());
  EXPECT_EQ(StartThenStop({L"/Start"}), std::make_pair(vp::Dword{0}, vp::Dword{0}));
  const std::wstring first = StoredMachineId();
  ASSERT_EQ(first.size(), 36u);
  for (wchar_t c : first) {
    EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-');
  }
  EXPECT_GE(Find(ServiceMessages(), "Machine ID NOT found"), 0);

  const std::size_t before = ServiceMessages().size();
  EXPECT_EQ(StartThenStop({L"/Start"}), std::make_pair(vp::Dword{0}, vp::Dword{0}));
  EXPECT_EQ(StoredMachineId(), first);
  const auto all = ServiceMessages();
  const std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(Find(second, "Machine ID NOT found"), -1) << Joined(second);
  EXPECT_EQ(Find(second, "Setting Machine ID"), -1) << Joined(second);
}

// Two Start processes on a machine without an identifier, started together:
// the identifier is created once and both go on with the stored one.
TEST_F(ServiceProcessTest, TwoStartsTogetherCreateOneMachineIdentifier) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    DeleteMachineId();
    const int before = static_cast<int>(ServiceMessages().size());
    ChildGuard first(StartService({L"/Start"}));
    ChildGuard second(StartService({L"/Start"}));
    // Both workers have seen to the identifier once they look for the agent.
    ASSERT_TRUE(WaitUntil([&] {
      int loads = 0;
      const auto messages = ServiceMessages();
      for (int at = before;
           (at = Find(messages, "Entering TelemetryCoreService::LoadCommonServices", at)) >= 0;
           ++at) {
        ++loads;
      }
      return loads == 2;
    }));
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(first.get()), 0u);
    EXPECT_EQ(WaitExit(second.get()), 0u);

    const auto messages = ServiceMessages();
    std::vector<std::string> written;
    const std::string setting = "Setting Machine ID to ";
    for (int at = before; (at = Find(messages, setting, at)) >= 0; ++at) {
      written.push_back(messages[at].substr(setting.size()));
    }
    ASSERT_EQ(written.size(), 1u) << Joined(messages);
    EXPECT_EQ(vp::Utf8ToWide(written[0]), StoredMachineId());
  }
}

}  // namespace
}  // namespace vexa::servicetest
