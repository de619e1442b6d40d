// The core service inside the test process: its stop event, its worker and
// the machine identifier.
#include <future>
#include <thread>

#include "service/ServiceProgram.h"
#include "service_test_support.h"

namespace vexa::servicetest {
namespace {

using Telemetry::ServiceStopEventHandle;
using Telemetry::TelemetryCoreService;

class CoreServiceTest : public ServiceTest {
 protected:
  // Runs the core service on a thread of its own.
  std::future<int> RunAsync(TelemetryCoreService& core) {
    return std::async(std::launch::async, [&core] { return core.run(); });
  }
  static ServiceStopEventHandle WaitForStopEvent(TelemetryCoreService& core) {
    ServiceStopEventHandle event;
    WaitUntil([&] { return (event = core.StopEvent()) != nullptr; });
    return event;
  }
};

// A thread that took the stop event keeps a working handle after the core
// service has ended and let go of it.
TEST_F(CoreServiceTest, WaitersKeepTheStopEventAfterRunEnds) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "local");
    TelemetryCoreService core(named);
    std::future<int> run = RunAsync(core);
    ServiceStopEventHandle held = WaitForStopEvent(core);
    ASSERT_NE(held, nullptr);
    std::promise<vp::Dword> waited;
    std::thread waiter([&] { waited.set_value(vp::WaitForSingle(held->Waitable(), 20000)); });

    core.stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(core.StopEvent(), nullptr);

    waiter.join();
    EXPECT_EQ(waited.get_future().get(), vp::kWaitObject0);
    EXPECT_TRUE(held->IsSet());
    EXPECT_EQ(vp::WaitForSingle(held->Waitable(), 0), vp::kWaitObject0);
    // The named event lives on while this handle holds it.
    if (named) {
      EXPECT_TRUE(StopEventExists());
    }
    held.reset();
    if (named) {
      EXPECT_FALSE(StopEventExists());
    }
  }
}

// A stop control that arrives before `run` made its event is not lost.
TEST_F(CoreServiceTest, StopBeforeRunEndsTheRunAtOnce) {
  TelemetryCoreService core(false);
  core.requestStop();
  std::future<int> run = RunAsync(core);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

// A named run that waits for a stopping instance (its stop event is set and
// held here) does not start when a stop comes meanwhile: one asked of this
// process (a stop signal) or one from a "Stop" process.
TEST_F(CoreServiceTest, AStopDuringTheWaitForAStoppingInstanceEndsTheRunUnstarted) {
  for (const bool fromStopProcess : {false, true}) {
    SCOPED_TRACE(fromStopProcess ? "Stop process" : "stop of this process");
    WriteBytes(LogPath(L"service.txt"), "");
    vp::NamedEventHandle stopping;
    ASSERT_EQ(vp::NamedEvent::Create(Telemetry::kStopEventName, true, true, stopping),
              vp::kErrorSuccess);
    TelemetryCoreService core(true);
    std::future<int> run = RunAsync(core);
    ASSERT_TRUE(WaitUntil([&] {
      return Find(ServiceMessages(),
                  "The stop event is set by an instance that is still stopping") >= 0;
    }));
    if (fromStopProcess) {
      TelemetryCoreService stopper(true);
      stopper.stop();
      EXPECT_EQ(stopper.StopError(), vp::kErrorSuccess);
    } else {
      core.requestStop();
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    const auto messages = ServiceMessages();
    EXPECT_GE(Find(messages, "A stop was asked while waiting for the stopping instance to end"), 0)
        << Joined(messages);
    EXPECT_LT(Find(messages, "Entering TelemetryCoreService::WorkerThread"), 0) << Joined(messages);
    stopping.reset();
    vp::NamedEventHandle left;
    EXPECT_EQ(vp::NamedEvent::Open(Telemetry::kStartStopEventName, left), vp::kErrorFileNotFound);
  }
}

// Status() hands out a snapshot taken under the status lock, never a view of
// the state the control handler's thread goes on changing.
TEST_F(CoreServiceTest, ModuleStatusIsASnapshot) {
  Telemetry::TelemetryServiceModule module(false, L"probe");
  EXPECT_EQ(module.Status().currentState, vp::kServiceStopped);
  EXPECT_EQ(module.Status().serviceType, 0x20u);
  module.ReportStatus(vp::kServiceRunning);
  const vp::ServiceStatus& snapshot = module.Status();
  module.ReportStatus(vp::kServiceStopPending);
  module.SetExitCode(5);
  EXPECT_EQ(snapshot.currentState, vp::kServiceRunning);
  EXPECT_EQ(snapshot.win32ExitCode, 0u);
  EXPECT_EQ(module.Status().currentState, vp::kServiceStopPending);
  EXPECT_EQ(module.Status().win32ExitCode, 5u);
}

// Deferred operations that cannot be read are reported; the service runs.
TEST_F(CoreServiceTest, UnreadablePendingOperationsAreLogged) {
  vp::SetFailingOpenForTesting(L"pending-file-operations", vp::kErrorAccessDenied);
  TelemetryCoreService core(false);
  core.requestStop();
  const int code = core.run();
  vp::SetFailingOpenForTesting(L"", 0);
  EXPECT_EQ(code, 0);
  const auto messages = ServiceMessages();
  EXPECT_GE(Find(messages, "Failed to carry out the pending file operations"), 0)
      << Joined(messages);
  EXPECT_GE(Find(messages, "Received stop event..."), 0) << Joined(messages);
}

TEST_F(CoreServiceTest, WorkerWithoutCoreServiceReturnsMinusOne) {
  EXPECT_EQ(static_cast<std::int32_t>(TelemetryCoreService::WorkerThread(nullptr)), -1);
}

// Stored identifiers that count as missing are replaced; valid ones stay.
TEST_F(CoreServiceTest, MachineIdentifierIsReplacedOnlyWhenUnusable) {
  struct Case {
    const char* label;
    std::function<vp::Result(vp::RegistryKey&)> store;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"missing", [](vp::RegistryKey&) { return vp::Result{vp::kErrorSuccess}; }, true},
      {"empty text", [](vp::RegistryKey& k) { return k.SetString(L"szMachineID", L""); }, true},
      {"no terminator",
       [](vp::RegistryKey& k) { return k.SetValue(L"szMachineID", vp::kRegSz, "a\0b\0", 4); },
       true},
      {"a number", [](vp::RegistryKey& k) { return k.SetDword(L"szMachineID", 7); }, true},
      {"too long for 260",
       [](vp::RegistryKey& k) { return k.SetString(L"szMachineID", std::wstring(260, L'x')); },
       true},
      {"expandable text",
       [](vp::RegistryKey& k) { return k.SetString(L"szMachineID", L"kept-id", vp::kRegExpandSz); },
       false},
      {"text", [](vp::RegistryKey& k) { return k.SetString(L"szMachineID", L"kept-id"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteKeyTree(testkit::kProductKey);
    vp::RegistryKey key;
    ASSERT_EQ(
        vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
        vp::kErrorSuccess);
    ASSERT_EQ(c.store(key), vp::kErrorSuccess);

    TelemetryCoreService core(false);
    std::future<int> run = RunAsync(core);
    WaitForStopEvent(core);
    // The worker sees to the identifier before it looks at the stop event.
    core.stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    const std::wstring id = StoredMachineId();
    if (c.replaced) {
      EXPECT_EQ(id.size(), 36u) << vp::WideToUtf8(id);
    } else {
      EXPECT_EQ(id, L"kept-id");
    }
  }
}

// The identifier is created under a machine-wide lock and read once more
// when the lock is held: whoever stored one meanwhile wins.
TEST_F(CoreServiceTest, AnIdentifierStoredWhileWaitingForTheLockIsKept) {
  vp::AppendFile lock;
  ASSERT_EQ(vp::AppendFile::Open(Telemetry::MachineIdLockPath(), lock), vp::kErrorSuccess);
  std::future<bool> ensured =
      std::async(std::launch::async, [] { return Telemetry::EnsureMachineId(); });
  ASSERT_TRUE(WaitUntil([&] { return Find(ServiceMessages(), "Machine ID NOT found") >= 0; }));
  EXPECT_EQ(ensured.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(Telemetry::WriteMachineId(L"stored-meanwhile"), vp::kErrorSuccess);
  lock.Close();
  EXPECT_TRUE(ensured.get());
  EXPECT_EQ(StoredMachineId(), L"stored-meanwhile");
  EXPECT_EQ(Find(ServiceMessages(), "Setting Machine ID"), -1);
}

TEST_F(CoreServiceTest, NoIdentifierIsWrittenWithoutTheLock) {
  vp::SetFailingOpenForTesting(L"machine-id.lock", vp::kErrorAccessDenied);
  EXPECT_FALSE(Telemetry::EnsureMachineId());
  vp::SetFailingOpenForTesting(L"", 0);
  EXPECT_EQ(StoredMachineId(), L"");
  // The next start creates it.
  EXPECT_TRUE(Telemetry::EnsureMachineId());
  EXPECT_EQ(StoredMachineId().size(), 36u);
  // A stored identifier needs no lock.
  vp::SetFailingOpenForTesting(L"machine-id.lock", vp::kErrorAccessDenied);
  EXPECT_TRUE(Telemetry::EnsureMachineId());
  vp::SetFailingOpenForTesting(L"", 0);
}

TEST_F(CoreServiceTest, ReadMachineIdBufferRules) {
  wchar_t buffer[16];
  vp::Dword length = 16;
  EXPECT_EQ(Telemetry::ReadMachineId(buffer, length), vp::kErrorFileNotFound);
  EXPECT_EQ(Telemetry::WriteMachineId(L"0123456789"), vp::kErrorSuccess);
  length = 11;
  EXPECT_EQ(Telemetry::ReadMachineId(buffer, length), vp::kErrorSuccess);
  EXPECT_EQ(length, 11u);
  EXPECT_STREQ(buffer, L"0123456789");
  length = 10;
  EXPECT_EQ(Telemetry::ReadMachineId(buffer, length), vp::kErrorMoreData);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(Telemetry::ReadMachineId(nullptr, length), vp::kErrorInvalidParameter);
}

TEST_F(CoreServiceTest, AnEmptyMachineIdIsNeverWritten) {
  EXPECT_EQ(Telemetry::WriteMachineId(nullptr), vp::kErrorInvalidData);
  EXPECT_EQ(Telemetry::WriteMachineId(L""), vp::kErrorInvalidData);
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  vp::RegistryValue value;
  EXPECT_EQ(key.QueryValue(L"szMachineID", value), vp::kErrorFileNotFound);
}

TEST_F(CoreServiceTest, IpcIsEnabledOnlyByTheDwordOne) {
  const std::wstring agentKey = Telemetry::kAgentProductKey;
  EXPECT_FALSE(Telemetry::IsIpcEnabled());
  const std::vector<std::pair<testkit::RegistryData, bool>> cases = {{vp::Dword{1}, true},
                                                                     {vp::Dword{0}, false},
                                                                     {vp::Dword{2}, false},
                                                                     {std::wstring(L"1"), false}};
  for (const auto& [value, enabled] : cases) {
    DeleteKeyTree(agentKey);
    SetValue(agentKey, L"Use Ipc", value);
    EXPECT_EQ(Telemetry::IsIpcEnabled(), enabled);
  }
}

}  // namespace
}  // namespace vexa::servicetest
