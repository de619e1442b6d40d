// The service's updates: the due test, the updater's launch, wait and stop,
// the update task and the task status of the updater, with the stand-in
// updater that records its starts and with the real one.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/product_helpers.h"
#include "service/TaskTracker.h"
#include "update_fixture.h"

namespace vexa::servicetest {
namespace {

using Telemetry::ProductUpdate;

bool Has(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

std::int64_t NowMs() { return std::stoll(TelemetryCommonUtils::GetCurrentTimeMsString()); }
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kNoValue = INT64_MIN;

TEST_F(UpdateTest, ProductUpdateIsDueByTheRegistryAndTheInterval) {
  struct Case {
    const char* what;
    std::int64_t enabled;    // kNoValue: missing
    std::int64_t status;     // kNoValue: missing
    std::int64_t storedAgo;  // ms before now (negative: in the future); kNoValue: missing
    const char* updatetask;  // Config.xml attributes
    bool due;
    const char* line;  // "" none
  } cases[] = {
      {"disabled", 0, 1, kNoValue, "", false, "Telemetry Product Auto Update is Disabled"},
      {"never started", kNoValue, kNoValue, kNoValue, "", true, ""},
      {"never started, failed", 1, 3, kNoValue, "", true, ""},
      {"status 1", 1, 1, kDay, "", true, "Last Update failed, attempting an update now"},
      {"7 days, 3 ago", 1, 0, 3 * kDay, "repeatDays=\"7\"", false, "Skipping Product Update"},
      {"7 days by default, 3 ago", kNoValue, kNoValue, 3 * kDay, "", false, "Skipping"},
      {"7 days, 8 ago", 1, 0, 8 * kDay, "repeatDays=\"7\"", true, ""},
      {"30 days, 29 ago", 1, 0, 29 * kDay, "repeatDays=\"30\"", false, "Skipping"},
      {"30 days, 31 ago", 1, 0, 31 * kDay, "repeatDays=\"30\"", true, ""},
      {"-3 days: 7, 3 ago", 1, 0, 3 * kDay, "repeatDays=\"-3\"", false,
       "The update setting /settings/updatetask repeatDays is negative (-3); using 7"},
      {"0 days, 1 ago", 1, 0, 1, "repeatDays=\"0\"", true, ""},
      {"huge, 3000 ago", 1, 0, 3000 * kDay, "repeatDays=\"9223372036854775808\"", false,
       "Skipping"},
      {"stored in the future", 1, 0, -kDay, "", true, ""},
      {"stored just now", 1, 0, 0, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : {std::pair{L"bEnableProductAutoUpdate", c.enabled},
                                      std::pair{L"dwLastUpdateStatus", c.status}}) {
      if (value == kNoValue) {
        DeleteProductValue(name);
      } else {
        SetValue(testkit::kProductKey, name, static_cast<vp::Dword>(value));
      }
    }
    if (c.storedAgo == kNoValue) {
      DeleteProductValue(L"szLastUpdChkTime");
    } else {
      SetValue(testkit::kProductKey, L"szLastUpdChkTime", std::to_wstring(NowMs() - c.storedAgo));
    }
    UpdateConfig(c.updatetask, "");
    WriteBytes(LogPath(L"service.txt"), "");
    EXPECT_EQ(ProductUpdate().isProductUpdateRequired(), c.due);
    if (*c.line != '\0') {
      EXPECT_TRUE(Has(ServiceMessages(), c.line)) << Joined(ServiceMessages());
    }
  }
}

// A stored check time the agent or an administrator left as garbage: text,
// one far before 1970 (whose distance to now does not fit in 64 bits), or far
// ahead. None of them may hold product updates off.
TEST_F(UpdateTest, AGarbageLastCheckTimeMakesTheUpdateDue) {
  SetValue(testkit::kProductKey, L"bEnableProductAutoUpdate", vp::Dword{1});
  SetValue(testkit::kProductKey, L"dwLastUpdateStatus", vp::Dword{0});
  DeleteProductValue(L"bProductUpdateInProgress");
  UpdateConfig("repeatDays=\"7\"", "");
  for (const std::wstring& text : std::vector<std::wstring>{L"soon", L"-9223372036854775808", L"-99999999999999999999999", L"-9000000000000000000",
        L"9223372036854775807", std::wstring(1 << 16, L'9'), std::wstring(1 << 16, L'-')}) {
    SCOPED_TRACE(testkit::Narrow(text.substr(0, 30)));
    SetValue(testkit::kProductKey, L"szLastUpdChkTime", text);
    EXPECT_TRUE(ProductUpdate().isProductUpdateRequired());
  }
}

// The product updater runs from a private copy with its library; the content
// updater and the stop job from the program folder, whose path has a blank.
// Each is one argument vector, in a session of its own.
TEST_F(UpdateTest, LaunchesCarryTheirExactArgvAndTheStopItsOwn) {
  ASSERT_NE(InstallFolder().find(L' '), std::wstring::npos);
  StageUpdater(false);
  FakeOrders(0);
  UpdateConfig(R"(checktimeout="333" completetimeout="444")",
               R"(checktimeout="111" completetimeout="222")");
  DeleteProductValue(L"szLastUpdChkTime");
  Bind();
  ProductUpdate update;
  const std::string programUpdater = testkit::Narrow(vp::JoinPath(InstallFolder(), L"vexarefresh"));

  EXPECT_EQ(update.doProductUpdate(L"VEXAPROD1000", -1), 0);
  auto starts = FakeStarts();
  ASSERT_EQ(starts.size(), 1u);
  const fs::path exe(starts[0].exe);
  EXPECT_EQ(exe.parent_path().parent_path(), fs::path(testkit::Narrow(Root())) / "Temp");
  EXPECT_EQ(exe.parent_path().filename().string().rfind("TEL", 0), 0u) << exe;
  EXPECT_EQ(exe.filename(), "vexarefresh");
  EXPECT_EQ(starts[0].folderMode, "700");
  // The updater, the platform it links and the cabinet module the platform
  // loads on demand.
  EXPECT_EQ(starts[0].folderFiles, "vexacabinet.so,vexaplatform.so,vexarefresh");
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"/Start", "/SoftwareId=VEXAPROD1000", "/updchecktimeout=333",
                                      "/updcompletetimeout=444"}));
  EXPECT_TRUE(starts[0].sessionLeader);
  // This process has logged (its log files are open): the long-lived
  // updater inherits none of them and no socket, only its own folder, whose
  // in-use mark it holds for its whole run. What the test runner gave this
  // process may pass through.
  std::string inherited = FakeInheritedDescriptors(starts[0].pid);
  const std::string folderMark = "=" + exe.parent_path().string();
  const std::size_t mark = inherited.find(folderMark);
  ASSERT_NE(mark, std::string::npos) << inherited;
  inherited.erase(mark, folderMark.size());
  EXPECT_EQ(inherited.find(testkit::Narrow(Root())), std::string::npos) << inherited;
  EXPECT_EQ(inherited.find("socket:"), std::string::npos) << inherited;
  EXPECT_NE(inherited, "(no record)");
  EXPECT_EQ(FakeEnd(starts[0].pid), "ran");
  EXPECT_TRUE(TempFolders().empty());
  EXPECT_EQ(ProductString(L"szLastUpdChkTime"), TelemetryCommonUtils::GetCurrentTimeMsString());
  // Started, and no outcome recorded (this stand-in records none).
  EXPECT_EQ(ProductDwordOr(L"bProductUpdateInProgress", 77), 1u);

  ClearFakeRecords();
  DeleteProductValue(L"szLastUpdChkTime");
  EXPECT_EQ(update.doProductUpdate(L"VEXACONT1000", -1), 0);
  starts = FakeStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, programUpdater);
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"/Start", "/SoftwareId=VEXACONT1000", "/updchecktimeout=111",
                                      "/updcompletetimeout=222"}));
  EXPECT_EQ(ProductString(L"szLastUpdChkTime"), L"");  // only a product launch writes it
  DeleteProductValue(L"bProductUpdateInProgress");
  EXPECT_EQ(update.doProductUpdate(L"VEXACONT1000", -1), 0);
  EXPECT_EQ(ProductDwordOr(L"bProductUpdateInProgress", 77), 77u);  // nor the mark

  ClearFakeRecords();
  EXPECT_EQ(update.stopUpdater(), 0);
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; }));
  starts = FakeStarts();
  EXPECT_EQ(starts[0].exe, programUpdater);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"/Stop"});
  EXPECT_TRUE(Has(ServiceMessages(),
                  "Product Updater launched Successfully as \"" + programUpdater + "\" /Stop"));
  EXPECT_TRUE(WaitUntil([] { return Zombies().empty(); }, 5000));
}

TEST_F(UpdateTest, LaunchFailuresGiveMinus72AndLeaveNoFolder) {
  StageUpdater(false);
  FakeOrders(0);
  DeleteProductValue(L"szLastUpdChkTime");
  Bind();
  const auto stop = Telemetry::GetServiceStopEvent();
  ProductUpdate update;
  const vp::Dword kFailed = static_cast<vp::Dword>(-72);

  // From the program folder: no temporary folder at all.
  UpdateConfig(R"(LaunchFromTemp="0")", "");
  EXPECT_EQ(update.UpdateWorkerThread(L"VEXAPROD1000", stop), 0u);
  ASSERT_EQ(FakeStarts().size(), 1u);
  EXPECT_EQ(FakeStarts()[0].exe, testkit::Narrow(vp::JoinPath(InstallFolder(), L"vexarefresh")));
  EXPECT_TRUE(TempFolders().empty());
  EXPECT_NE(ProductString(L"szLastUpdChkTime"), L"");

  // A copy that cannot be written.
  ClearFakeRecords();
  DeleteProductValue(L"szLastUpdChkTime");
  UpdateConfig("", "");
  vp::SetFailingOpenForTesting(L"/TEL", vp::kErrorAccessDenied);
  WriteBytes(LogPath(L"service.txt"), "");
  EXPECT_EQ(update.UpdateWorkerThread(L"VEXAPROD1000", stop), kFailed);
  vp::SetFailingOpenForTesting(L"", 0);
  EXPECT_TRUE(Has(ServiceMessages(), "Failed to copy to ")) << Joined(ServiceMessages());
  EXPECT_TRUE(Has(ServiceMessages(), "Failed to launch updater with: -72"));
  EXPECT_TRUE(TempFolders().empty());

  // An updater that cannot be run: from the copy, from the program folder,
  // and for the content; and one that is missing.
  ASSERT_EQ(::chmod((Program() / "vexarefresh").c_str(), 0644), 0);
  for (const char* fromTemp : {"1", "0"}) {
    UpdateConfig(std::string("LaunchFromTemp=\"") + fromTemp + "\"", "");
    WriteBytes(LogPath(L"service.txt"), "");
    EXPECT_EQ(update.UpdateWorkerThread(L"VEXAPROD1000", stop), kFailed) << fromTemp;
    EXPECT_TRUE(Has(ServiceMessages(), "Failed to launch Updater Successfully as \""));
    EXPECT_TRUE(TempFolders().empty());
  }
  EXPECT_EQ(update.UpdateWorkerThread(L"VEXACONT1000", stop), kFailed);
  fs::remove(Program() / "vexarefresh");
  EXPECT_EQ(update.UpdateWorkerThread(L"VEXAPROD1000", stop), kFailed);
  EXPECT_EQ(update.stopUpdater(), -1);
  EXPECT_TRUE(FakeStarts().empty());
  EXPECT_EQ(ProductString(L"szLastUpdChkTime"), L"");
  // No updater started: nothing is in progress.
  EXPECT_EQ(ProductDwordOr(L"bProductUpdateInProgress", 77), 77u);
  EXPECT_EQ(update.UpdateWorkerThread(L"OTHER", stop), 0u);
}

// Past the worker's wait the updater is told to stop, and ends.
TEST_F(UpdateTest, AnUpdaterPastTheWaitIsStopped) {
  StageUpdater(false);
  FakeOrders(20000);
  Bind();
  ProductUpdate update({200, 700});
  EXPECT_EQ(update.doProductUpdate(L"VEXAPROD1000", -1), 0);
  const auto messages = ServiceMessages();
  EXPECT_TRUE(Has(messages, "WAIT_TIMEOUT is signled")) << Joined(messages);
  // The updater and its stop job, which is not waited for.
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 2; }));
  EXPECT_EQ(FakeStarts()[1].args, std::vector<std::string>{"/Stop"});
  const std::string pid = FakeStarts()[0].pid;
  EXPECT_TRUE(WaitUntil([&] { return FakeEnd(pid) == "stopped"; }));
  // The folder went with the worker, or, when the updater still ran from it
  // then, goes at the next start or update once the updater has exited.
  EXPECT_TRUE(WaitUntil([&] {
    Telemetry::RemoveStaleTemporaryFiles();
    return TempFolders().empty();
  }));
}

// The in-progress mark of a product update: an update started but never
// recorded counts as not done once no updater runs; while one runs, its
// outcome is still to come and the interval decides.
TEST_F(UpdateTest, AProductUpdateThatRecordedNoOutcomeIsDueOnceNoUpdaterRuns) {
  const struct {
    const char* what;
    bool mark;
    bool updaterRuns;
    bool due;
  } cases[] = {
      {"recorded", false, false, false},
      {"never recorded, no updater", true, false, true},
      {"never recorded, an updater runs", true, true, false},
  };
  SetValue(testkit::kProductKey, L"dwLastUpdateStatus", vp::Dword{0});
  SetValue(testkit::kProductKey, L"szLastUpdChkTime", std::to_wstring(NowMs() - kDay));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mark) {
      SetValue(testkit::kProductKey, L"bProductUpdateInProgress", vp::Dword{1});
    } else {
      DeleteProductValue(L"bProductUpdateInProgress");
    }
    vp::NamedEventHandle updater;
    if (c.updaterRuns) {
      ASSERT_EQ(vp::NamedEvent::Create(Telemetry::kUpdaterStopEventName, true, false, updater),
                vp::kErrorSuccess);
    }
    WriteBytes(LogPath(L"service.txt"), "");
    EXPECT_EQ(ProductUpdate().isProductUpdateRequired(), c.due);
    EXPECT_EQ(Has(ServiceMessages(), "Last Product Update recorded no outcome, attempting an update now"),
              c.due)
        << Joined(ServiceMessages());
  }
}

// Each update holds its own reference to the service's stop event: a stop
// ends the wait with 1 and leaves the updater running; a teardown that clears
// the published event meanwhile neither fails the wait nor stops the updater;
// without a published event nothing is launched.
TEST_F(UpdateTest, TheStopEventOfEachUpdate) {
  StageUpdater(false);
  FakeOrders(20000);
  Bind();
  ProductUpdate update;
  int result = -1;
  vp::ThreadHandle caller = vp::Thread::Start(
      [&] { return static_cast<vp::Dword>(result = update.doProductUpdate(L"VEXAPROD1000", -1)); });
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; }));
  // The worker is counted: a stop of the service waits for it.
  EXPECT_EQ(Telemetry::TaskTracker::Instance().Running(), 1u);
  stopEvent_->Set();
  ASSERT_EQ(vp::WaitForSingle(caller, 20000), vp::kWaitObject0);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(WaitUntil([] { return Telemetry::TaskTracker::Instance().Running() == 0; }));
  EXPECT_TRUE(UpdaterRunning());
  EXPECT_EQ(FakeEnd(FakeStarts()[0].pid), "");
  StopRunningUpdater();
  ASSERT_TRUE(WaitUntil([&] { return FakeEnd(FakeStarts()[0].pid) == "stopped"; }));

  // A fresh event, cleared while the update waits.
  ClearFakeRecords();
  FakeOrders(500);
  vp::Result error = vp::kErrorSuccess;
  stopEvent_ = Telemetry::ServiceStopEvent::Create(false, error);
  Telemetry::PublishServiceStopEvent(stopEvent_);
  WriteBytes(LogPath(L"service.txt"), "");
  caller = vp::Thread::Start(
      [&] { return static_cast<vp::Dword>(result = update.doProductUpdate(L"VEXAPROD1000", -1)); });
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; }));
  Telemetry::PublishServiceStopEvent(nullptr);
  ASSERT_EQ(vp::WaitForSingle(caller, 20000), vp::kWaitObject0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(FakeEnd(FakeStarts()[0].pid), "ran");
  EXPECT_EQ(FakeStarts().size(), 1u);  // no stop job
  const auto messages = ServiceMessages();
  EXPECT_TRUE(Has(messages, "hUpdaterProcess is signled")) << Joined(messages);
  EXPECT_FALSE(Has(messages, "WAIT_FAILED is signled"));

  ClearFakeRecords();
  EXPECT_EQ(update.doProductUpdate(L"VEXACONT1000", -1), 1);
  EXPECT_TRUE(FakeStarts().empty());
}

// A collection whose product update sees the service stop: no content
// update, no collection, status 1.
TEST_F(UpdateTest, ACollectionEndsWhenTheServiceStopsDuringItsUpdate) {
  StageUpdater(false);
  FakeOrders(20000);
  DeleteProductValue(L"szLastUpdChkTime");
  Bind();
  EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--async"}), as::kExitDone);
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; }));
  EXPECT_EQ(Task()->getTaskStatus(0), HLXExtension::HA_TaskRunning);
  stopEvent_->Set();
  EXPECT_TRUE(WaitUntil([&] { return Task()->getTaskStatus(0) == HLXExtension::HA_TaskFinished; }));
  EXPECT_TRUE(WaitUntil([] { return Telemetry::TaskTracker::Instance().Running() == 0; }));
  const auto messages = ServiceMessages();
  EXPECT_FALSE(Has(messages, "Inside doProductUpdate with ProductID: VEXACONT1000"))
      << Joined(messages);
  EXPECT_FALSE(Has(messages, "Entering Collect Data Thread"));
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_EQ(FakeStarts().size(), 1u);
  EXPECT_TRUE(UpdaterRunning());
}

// Cookie 2 reports 0 exactly while an updater holds its event (also one
// started by hand); stopping it gives -5 and ends it.
TEST_F(UpdateTest, TaskStatusAndStopOfTheUpdater) {
  StageUpdater(false);
  FakeOrders(20000);
  Bind();
  auto* task = Task();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->getTaskStatus(2), HLXExtension::HA_TaskNotRunning);
  ChildGuard byHand(nullptr);
  vp::ProcessHandle p;
  ASSERT_EQ(vp::Process::Start(vp::JoinPath(InstallFolder(), L"vexarefresh"), {L"/Start"}, p),
            vp::kErrorSuccess);
  byHand.Reset(p);
  ASSERT_TRUE(WaitUntil([] { return UpdaterRunning(); }));
  EXPECT_EQ(task->getTaskStatus(2), HLXExtension::HA_TaskRunning);
  EXPECT_EQ(AgentText({"task-status", "2"}), "0\n");
  EXPECT_EQ(AgentText({"stop-task", "2"}), "-5\n");
  EXPECT_EQ(WaitExit(p), 0u);
  EXPECT_EQ(FakeEnd(FakeStarts()[0].pid), "stopped");
  // The stop job holds the event too until it closes its handle.
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 2; }));
  EXPECT_EQ(FakeStarts()[1].args, std::vector<std::string>{"/Stop"});
  ASSERT_TRUE(WaitUntil([&] { return !FakeEnd(FakeStarts()[1].pid).empty(); }));
  EXPECT_EQ(FakeEnd(FakeStarts()[1].pid), "set");
  EXPECT_EQ(task->getTaskStatus(2), HLXExtension::HA_TaskNotRunning);
  EXPECT_EQ(task->getTaskStatus(7), HLXExtension::HA_TaskNotRunning);
  EXPECT_TRUE(WaitUntil([] { return Zombies().empty(); }, 5000));
}

// The update task: its gates, its switch, and the worker's priority, which
// the updater inherits.
TEST_F(UpdateTest, UpdateTaskGatesSwitchAndPriority) {
  StageUpdater(false);
  FakeOrders(0);
  Bind();
  struct Case {
    int optIn, serverOptIn;
    std::int64_t enabled;  // kNoValue: missing
    const char* updatetask;
    const char* line;
    int nice;  // -100: no launch
  } cases[] = {
      {0, 1, 1, "", "Client Opt-in for Telemetry disabled and updates are not allowed", -100},
      {1, 0, 1, "", "Server Opt-in for Telemetry disabled and updates are not allowed", -100},
      {1, 1, kNoValue, "", "Telemetry Product Auto Update is Disabled", -100},
      {1, 1, 0, "", "Telemetry Product Auto Update is Disabled", -100},
      {1, 1, 1, "", "Telemetry Update Task is triggered", 5},
      {1, 1, 1, R"(threadPriority="-2")", "Telemetry Update Task is triggered", 10},
      {1, 1, 1, R"(threadPriority="-15")", "Telemetry Update Task is triggered", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + std::string(" ") + c.updatetask);
    SetValue(testkit::kProductKey, L"optIn", vp::Dword(c.optIn));
    SetValue(testkit::kProductKey, L"ServerOptIn", vp::Dword(c.serverOptIn));
    if (c.enabled == kNoValue) {
      DeleteProductValue(L"bEnableProductAutoUpdate");
    } else {
      SetValue(testkit::kProductKey, L"bEnableProductAutoUpdate", vp::Dword(c.enabled));
    }
    UpdateConfig(c.updatetask, "");
    ClearFakeRecords();
    WriteBytes(LogPath(L"service.txt"), "");
    std::string out;
    ASSERT_EQ(Agent({"run-task", kUpdateTaskId, "--wait"}, &out), as::kExitDone) << out;
    EXPECT_TRUE(Has(ServiceMessages(), c.line)) << Joined(ServiceMessages());
    const auto starts = FakeStarts();
    if (c.nice == -100) {
      EXPECT_TRUE(starts.empty());
    } else {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].nice, c.nice);
      EXPECT_EQ(out, "2\n-5\n");
    }
  }
}

// An update task and a collection task at the same time: each worker starts
// the updater for its own identifier.
TEST_F(UpdateTest, AnUpdateTaskAndACollectionLaunchTheirOwnIds) {
  StageUpdater(false);
  FakeOrders(300);
  SetValue(testkit::kProductKey, L"bEnableProductAutoUpdate", vp::Dword{1});
  Bind();
  EXPECT_EQ(Agent({"run-task", kUpdateTaskId, "--async"}), as::kExitDone);
  EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--async"}), as::kExitDone);
  auto settled = [&] {
    const auto starts = FakeStarts();
    bool product = false, content = false;
    for (const auto& s : starts) {
      if (FakeEnd(s.pid).empty()) return false;
      product = product || s.args[1] == "/SoftwareId=VEXAPROD1000";
      content = content || s.args[1] == "/SoftwareId=VEXACONT1000";
    }
    return product && content && Task()->getTaskStatus(0) == 1;
  };
  ASSERT_TRUE(WaitUntil(settled)) << Joined(ServiceMessages());
  const std::string programUpdater = testkit::Narrow(vp::JoinPath(InstallFolder(), L"vexarefresh"));
  for (const auto& s : FakeStarts()) {
    if (s.args[1] == "/SoftwareId=VEXAPROD1000") {
      EXPECT_NE(s.exe, programUpdater);
      EXPECT_NE(s.exe.find("/Temp/TEL"), std::string::npos) << s.exe;
    } else {
      EXPECT_EQ(s.args[1], "/SoftwareId=VEXACONT1000");
      EXPECT_EQ(s.exe, programUpdater);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return TempFolders().empty(); }));
  EXPECT_TRUE(WaitUntil([] { return Zombies().empty(); }, 5000));
}

// The updater's code playing the scripted agent (the tests' program),
// started by collections and by the update task, records what the agent's
// updater reported.
TEST_F(UpdateTest, TheUpdaterRecordsTheScriptedOutcome) {
  StageScriptedUpdater();
  UpdateConfig(R"(checktimeout="150" completetimeout="300")",
               R"(checktimeout="150" completetimeout="300")");
  DeleteProductValue(L"szLastUpdChkTime");
  Bind();
  const fs::path script = fs::path(testkit::Narrow(Root())) / "script.json";
  auto install = [&](const std::string& json) {
    testkit::WriteAll(script, json);
    ASSERT_EQ(Agent({"updater-script", script.string()}), as::kExitDone);
  };

  install(R"({"states":[10,1]})");
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_EQ(ProductDwordOr(L"dwLastUpdateStatus", 77), 0u);
  // The updater's record cleared the service's mark.
  EXPECT_EQ(ProductDwordOr(L"bProductUpdateInProgress", 77), 77u);
  EXPECT_NE(ProductString(L"szLastUpdChkTime"), L"");
  EXPECT_TRUE(TempFolders().empty());
  const std::string journal = AgentText({"updater-journal"});
  const std::size_t product = journal.find("\"softwareId\":\"VEXAPROD1000\"");
  const std::size_t content = journal.find("\"softwareId\":\"VEXACONT1000\"");
  ASSERT_NE(product, std::string::npos) << journal;
  ASSERT_NE(content, std::string::npos) << journal;
  EXPECT_LT(product, content);
  EXPECT_EQ(EngineCalls().front(), "GetDataCollector");

  install(R"({"states":[10,5]})");
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_EQ(ProductDwordOr(L"dwLastUpdateStatus", 77), 5u);
  WriteBytes(LogPath(L"service.txt"), "");
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_TRUE(Has(ServiceMessages(), "Last Update failed, attempting an update now"));

  // Stopped through the task: the agent is told to stop, and the cancelled
  // update records -1, never success.
  install(R"({"states":[10]})");
  UpdateConfig(R"(checktimeout="150" completetimeout="600000")", "");
  SetValue(testkit::kProductKey, L"bEnableProductAutoUpdate", vp::Dword{1});
  SetValue(testkit::kProductKey, L"dwLastUpdateStatus", vp::Dword{77});
  EXPECT_EQ(Agent({"run-task", kUpdateTaskId, "--async"}), as::kExitDone);
  ASSERT_TRUE(WaitUntil([&] { return AgentText({"task-status", "2"}) == "0\n"; }));
  ASSERT_TRUE(WaitUntil([&] {
    return AgentText({"updater-journal"}).find("\"call\":\"getUpdateState\",\"pid\"") !=
           std::string::npos;
  }));
  EXPECT_EQ(AgentText({"stop-task", "2"}), "-5\n");
  EXPECT_TRUE(WaitUntil([&] { return AgentText({"task-status", "2"}) == "-5\n"; }));
  EXPECT_TRUE(WaitUntil([&] { return ProductDwordOr(L"dwLastUpdateStatus", 77) == 4294967295u; }));
  EXPECT_NE(AgentText({"updater-journal"}).find("\"call\":\"stopUpdate\""), std::string::npos);
}

// The product updater runs from a copy in a temporary folder that holds
// every module it may load: a roll of its log there packs the rolled file
// into a cabinet, as in the program folder.
TEST_F(UpdateTest, ALogRollInTheUpdatersCopyMakesACabinet) {
  StageUpdater(true);
  // The updater's lines to a file of their own that rolls after a few lines.
  WriteTopic(L"spare1", {{L"filter", std::wstring(L"TelemetryUpdater.*.*")},
                         {L"filename", std::wstring(L"updater.txt")},
                         {L"maxfilesize", vp::Dword{300}}});
  SetValue(testkit::kProductKey, L"bEnableProductAutoUpdate", vp::Dword{1});
  Bind();
  EXPECT_EQ(Agent({"run-task", kUpdateTaskId, "--async"}), as::kExitDone);
  // Rolled files are "updater.<stamp>.cab", or ".txt" when no cabinet was made.
  auto rolled = [&](const std::wstring& extension) {
    std::vector<std::wstring> out;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.rfind(L"updater.", 0) == 0 && name != L"updater.txt" &&
          name.size() > extension.size() &&
          name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
        out.push_back(name);
      }
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] {
    return !(rolled(L".cab").empty() && rolled(L".txt").empty()) && !UpdaterRunning() &&
           TempFolders().empty();
  })) << Joined(ServiceMessages());
  EXPECT_TRUE(rolled(L".txt").empty()) << testkit::Narrow(rolled(L".txt").front());
  const auto cabinets = rolled(L".cab");
  ASSERT_FALSE(cabinets.empty());
  const std::wstring& cabinet = cabinets.front();
  const std::string member = testkit::Narrow(cabinet.substr(0, cabinet.size() - 4)) + ".txt";
  const std::string text = ExtractCabinetMember(LogPath(cabinet), member);
  EXPECT_NE(text.find("/Temp/TEL"), std::string::npos) << text;
  EXPECT_NE(text.find("/SoftwareId=VEXAPROD1000"), std::string::npos) << text;
}

// A service stop during the wait ends the collection without a content
// update or a collection, and leaves the updater running.
TEST_F(UpdateTest, AServiceStopLeavesTheUpdaterRunning) {
  StageUpdater(false);
  FakeOrders(30000);
  DeleteProductValue(L"szLastUpdChkTime");
  const fs::path bin(testkit::Narrow(testkit::BinFolder()));
  fs::copy_file(bin / "vexaservice", Program() / "vexaservice",
                fs::copy_options::overwrite_existing);
  ChildGuard service;
  vp::ProcessHandle process;
  ASSERT_EQ(vp::Process::Start(vp::Utf8ToWide((Program() / "vexaservice").string()), {L"/Start"},
                               process),
            vp::kErrorSuccess);
  service.Reset(process);
  const std::string session = "pid=" + std::to_string(process->Id()) + "\n";
  ASSERT_TRUE(WaitUntil([&] {
    const std::string status = AgentText({"status"});
    return status.find(session) != std::string::npos &&
           status.find("endpoints: property datachannel policy task update") != std::string::npos;
  })) << AgentText({"status"});
  EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--async"}), as::kExitDone);
  ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; })) << Joined(ServiceMessages());
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(process), 0u);
  const auto starts = FakeStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(FakeEnd(starts[0].pid), "");
  EXPECT_TRUE(UpdaterRunning());
  const auto messages = ServiceMessages();
  EXPECT_TRUE(Has(messages, "Inside doProductUpdate with ProductID: VEXAPROD1000"));
  EXPECT_FALSE(Has(messages, "Inside doProductUpdate with ProductID: VEXACONT1000"))
      << Joined(messages);
  EXPECT_FALSE(Has(messages, "Entering Collect Data Thread"));
  EXPECT_TRUE(EngineCalls().empty());
  StopRunningUpdater();
  EXPECT_TRUE(WaitUntil([&] { return FakeEnd(starts[0].pid) == "stopped"; }));
}

}  // namespace
}  // namespace vexa::servicetest
