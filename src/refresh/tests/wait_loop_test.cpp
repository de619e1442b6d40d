// The update wait loop, the worker and run, in this process, against the
// scripted agent.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include "common/CmdLine.h"
#include "platform/named_event.h"
#include "platform/sync.h"
#include "refresh/TelemetryUpdater.h"
#include "refresh_test_support.h"

namespace vexa::refreshtest {
namespace {

using Telemetry::TelemetryUpdater;

class WaitLoopTest : public RefreshTest {
 protected:
  struct Outcome {
    std::int32_t result;
    std::vector<std::string> calls;
  };

  // Binds the scripted agent and runs one update with the two time-outs.
  Outcome Perform(const std::string& script, vp::Dword check, vp::Dword complete,
                  bool stopFirst = false, bool withStopEvent = true) {
    Script(script);
    TelemetryUpdater updater;
    updater.softwareId = "VEXAPROD1000";
    updater.updateCheckTimeout = check;
    updater.updateCompleteTimeout = complete;
    if (withStopEvent) {
      EXPECT_EQ(
          vp::NamedEvent::Create(Telemetry::kUpdaterStopEventName, true, false, updater.stopEvent),
          vp::kErrorSuccess);
      if (stopFirst) updater.stopEvent->Set();
    }
    EXPECT_TRUE(updater.LoadCommonServices());
    const std::int32_t result = updater.performUpdate();
    updater.UnLoadCommonServices();
    return {result, Calls()};
  }
};

// Every row of the outcome table; a cancelled, stopped or interrupted update
// never gives the 0 that reads as success.
TEST_F(WaitLoopTest, OutcomeTable) {
  struct Case {
    const char* what;
    std::string script;
    std::int32_t result;
    int stops;  // stopUpdate calls
  } cases[] = {
      {"state 1", R"({"states":[1]})", 0, 0},
      {"state 2", R"({"states":[2]})", 0, 0},
      {"state 3", R"({"states":[3]})", 0, 0},
      {"state 7", R"({"states":[7]})", 7, 0},
      {"callback 9 with state 4", R"({"states":[4],"callbacks":[{"at":1,"state":9}]})", 9, 0},
      {"callback 9 with state 2", R"({"states":[2],"callbacks":[{"at":1,"state":9}]})", 9, 0},
      {"callback 9 with state 1", R"({"states":[1],"callbacks":[{"at":1,"state":9}]})", 0, 0},
      {"state 0: cancel, -1", R"({"states":[0]})", -1, 1},
      {"state 0 after a failed run request", R"({"runUpdateNow":-5,"states":[0]})", -5, 1},
      {"state below 0: cancel, the state", R"({"states":[-3]})", -3, 1},
      {"no state at all", R"({})", -1, 1},
      {"10 then 12 at the complete time-out", R"({"states":[10,12]})", 12, 1},
      {"10 then 1", R"({"states":[10,1]})", 0, 0},
      {"10 then 5", R"({"states":[10,5]})", 5, 0},
      {"query error", R"({"states":[{"state":10,"error":-7}]})", -1, 0},
      {"query error after 10", R"({"states":[10,{"state":1,"error":3}]})", -1, 0},
      {"complete event", R"({"callbacks":[{"at":"run","state":26}]})", 0, 0},
      {"complete event keeps the run code",
       R"({"runUpdateNow":6,"callbacks":[{"at":"run","state":26}]})", 6, 0},
      {"9 then 26", R"({"callbacks":[{"at":"run","state":9},{"at":"run","state":26}]})", 9, 0},
      {"26 at the second query",
       R"({"states":[10],"callbacks":[{"at":1,"state":9},{"at":1,"state":26}]})", 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Perform(c.script, 20, 40);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(Count(o.calls, "runUpdateNow"), 1);
    EXPECT_EQ(Count(o.calls, "stopUpdate"), c.stops);
    EXPECT_EQ(o.calls.back(), "release");
    vp::SleepMs(0);
    ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);
  }
}

// The stop event asks the agent to stop exactly once and records the run
// request's code, or -1 for an accepted request; a failed wait the same
// without a stop.
TEST_F(WaitLoopTest, StopEventAndFailedWait) {
  Outcome o = Perform(R"({"states":[10]})", 100000, 100000, true);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(Count(o.calls, "stopUpdate"), 1);
  EXPECT_EQ(Count(o.calls, "getUpdateState"), 0);
  ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);

  o = Perform(R"({"runUpdateNow":4,"states":[10]})", 100000, 100000, true);
  EXPECT_EQ(o.result, 4);
  ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);

  o = Perform(R"({"states":[10]})", 100000, 100000, false, false);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(Count(o.calls, "stopUpdate"), 0);
}

// A running update at the check time-out moves on to the complete one, where
// it is cancelled, whatever the two time-outs are: equal ones, or two of 0,
// give one check and one complete wait, never an endless (or busy) round of
// checks while the agent keeps reporting the update running. The complete
// phase reads the callback state twice.
TEST_F(WaitLoopTest, PhaseSwitch) {
  struct Case {
    vp::Dword check, complete;
  } cases[] = {{20, 40}, {20, 20}, {0, 0}, {40, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.check) + "/" + std::to_string(c.complete));
    const Outcome o = Perform(R"({"states":[10,10,10,10,10,10,10,1]})", c.check, c.complete);
    EXPECT_EQ(o.result, 10);
    EXPECT_EQ(Count(o.calls, "getUpdateState"), 2);
    EXPECT_EQ(Count(o.calls, "getLastUpdateState"), 3);
    EXPECT_EQ(Count(o.calls, "stopUpdate"), 1);
    ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);
  }
}

// The check and complete time-outs run on the platform clock: a test that
// moves the test clock on sees a running update pass the check time-out into
// the complete phase and be cancelled at the complete time-out, each ended
// by the clock and not by the real time. (Test build.)
TEST_F(WaitLoopTest, TimeOutsRunOnThePlatformClock) {
  struct Case {
    const char* what;
    std::string script;
    std::int32_t result;
    int stateQueries;
  } cases[] = {
      {"cancelled at the complete time-out", R"({"states":[10,12]})", 12, 2},
      {"cancelled at the check time-out", R"({"states":[0]})", -1, 1},
      {"finished in the complete phase", R"({"states":[10,1]})", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script);
    TelemetryUpdater updater;
    updater.softwareId = "VEXAPROD1000";
    updater.updateCheckTimeout = 20000;
    updater.updateCompleteTimeout = 40000;
    ASSERT_EQ(
        vp::NamedEvent::Create(Telemetry::kUpdaterStopEventName, true, false, updater.stopEvent),
        vp::kErrorSuccess);
    ASSERT_TRUE(updater.LoadCommonServices());
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        AdvanceClock(1000);
        vp::SleepMs(1);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = updater.performUpdate();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    mover.join();
    updater.UnLoadCommonServices();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Count(Calls(), "getUpdateState"), c.stateQueries);
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the time-outs waited in real time";
    ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);
  }
}

class WorkerTest : public RefreshTest {
 protected:
  static std::vector<std::string> RunWorker(const std::string& softwareId) {
    TelemetryUpdater updater;
    updater.softwareId = softwareId;
    updater.updateCheckTimeout = 0;
    updater.startedEvent = vp::Event::Create(true, false);
    EXPECT_EQ(
        vp::NamedEvent::Create(Telemetry::kUpdaterStopEventName, true, false, updater.stopEvent),
        vp::kErrorSuccess);
    EXPECT_EQ(TelemetryUpdater::UpdateWorkerThread(&updater), 0u);
    EXPECT_TRUE(updater.startedEvent->IsSet());
    EXPECT_EQ(updater.agent, nullptr);
    return Calls();
  }
};

// Only exactly "VEXAPROD1000" records its outcome, into an existing key.
TEST_F(WorkerTest, RecordsOnlyTheProductsOutcome) {
  Script(R"({"states":[7]})");
  for (const char* id : {"vexaprod1000", "VEXACONT1000", "VEXAPROD1000 "}) {
    SCOPED_TRACE(id);
    (void)RunWorker(id);
    vp::Dword status = 0;
    EXPECT_FALSE(LastStatus(status));
  }
  (void)RunWorker("VEXAPROD1000");
  vp::Dword status = 0;
  ASSERT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 7u);

  Script(R"({"states":[0]})");
  (void)RunWorker("VEXAPROD1000");
  ASSERT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 4294967295u);

  DeleteKeyTree(testkit::kProductKey);
  (void)RunWorker("VEXAPROD1000");
  vp::RegistryKey key;
  EXPECT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, key),
            vp::kErrorFileNotFound);
}

// "Use Ipc" off: the agent is never asked. A failed initialisation, or the
// agent binding failing without a script, still releases the wrapper, and
// nothing is recorded.
TEST_F(WorkerTest, BindingFailures) {
  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{0});
  Script(R"({"states":[1]})");
  EXPECT_TRUE(RunWorker("VEXAPROD1000").empty());

  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
  Script(R"({"initialize":false,"states":[1]})");
  EXPECT_EQ(RunWorker("VEXAPROD1000"), (std::vector<std::string>{"initialize", "release"}));
  ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterScriptPath()), vp::kErrorSuccess);
  ASSERT_EQ(vp::DeleteFile(Telemetry::UpdaterJournalPath()), vp::kErrorSuccess);
  // Without a script the agent binding itself runs; it finds no updater key.
  EXPECT_TRUE(RunWorker("VEXAPROD1000").empty());
  vp::Dword status = 0;
  EXPECT_FALSE(LastStatus(status));
}

// A wrapper obtained is released although "Use Ipc" went off meanwhile.
TEST_F(WorkerTest, ReleasedWhenUseIpcChangedMeanwhile) {
  Script(R"({"states":[1]})");
  TelemetryUpdater updater;
  ASSERT_TRUE(updater.LoadCommonServices());
  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{0});
  EXPECT_TRUE(updater.UnLoadCommonServices());
  EXPECT_EQ(updater.agent, nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"initialize", "release"}));
}

// A script that other users may write is not played.
TEST_F(WorkerTest, AScriptOthersMayWriteIsRefused) {
  Script(R"({"states":[1]})");
  ASSERT_EQ(::chmod(testkit::Narrow(Telemetry::UpdaterScriptPath()).c_str(), 0666), 0);
  EXPECT_EQ(RunWorker("VEXAPROD1000"), (std::vector<std::string>{"initialize", "release"}));
}

// No worker thread: run logs it, lets go of its events and returns; no
// updater is left registered.
TEST_F(WorkerTest, RunWithoutAWorkerThreadEndsCleanly) {
  Script(R"({"states":[1]})");
  TelemetryUpdater updater;
  vp::SetFailingThreadStartsForTesting(1);
  EXPECT_EQ(updater.run(), 0);
  vp::SetFailingThreadStartsForTesting(0);
  EXPECT_EQ(updater.stopEvent, nullptr);
  EXPECT_EQ(updater.startedEvent, nullptr);
  vp::NamedEventHandle event;
  EXPECT_EQ(vp::NamedEvent::Open(Telemetry::kUpdaterStopEventName, event), vp::kErrorFileNotFound);
  EXPECT_TRUE(Calls().empty());

  // And with a thread the same object runs one update.
  updater.updateCheckTimeout = 0;
  EXPECT_EQ(updater.run(), 0);
  EXPECT_EQ(Count(Calls(), "runUpdateNow"), 1);
}

TEST(UpdaterCommandLine, TimeoutsReadAsTheRuntimeReadsThem) {
  struct Case {
    const wchar_t* text;
    vp::Dword value;
  } cases[] = {
      {L"60000", 60000},
      {L"abc", 0},
      {L"", 0},
      {L"  42x", 42},
      {L"\t5", 5},
      {L"+7", 7},
      {L"-1", 0xFFFFFFFFu},
      {L"99999999999", 2147483647u},
      {L"-99999999999", 0x80000000u},
      {L"4294967295", 2147483647u},
      {L"- 5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Telemetry::ParseTimeout(c.text), c.value) << vp::WideToUtf8(c.text);
  }
}

// The command line rebuilt from argv parses back into the same switches.
TEST(UpdaterCommandLine, RebuiltFromArgv) {
  const std::vector<std::string> argv = {
      "/opt/a b/vexarefresh", "/Start", "/SoftwareId=A B", "/x=", "plain", "two words", ""};
  const std::wstring line = Telemetry::BuildCommandLine(argv);
  EXPECT_EQ(
      line,
      L"\"/opt/a b/vexarefresh\" /Start /SoftwareId=\"A B\" /x=\"\" plain \"two words\" \"\"");
  Telemetry::CCmdLine cmd;
  cmd.parse(line);
  ASSERT_NE(cmd.findSwitch(L"softwareid"), nullptr);
  EXPECT_EQ(cmd.findSwitch(L"softwareid")->switchValue, L"A B");
  ASSERT_NE(cmd.findSwitch(L"x"), nullptr);
  EXPECT_EQ(cmd.findSwitch(L"x")->switchValue, L"");
  EXPECT_EQ(cmd.switches().front()->switchValue, L"/opt/a b/vexarefresh");
  EXPECT_EQ(cmd.switches().size(), 7u);
}

}  // namespace
}  // namespace vexa::refreshtest
