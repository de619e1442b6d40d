// The service's binding to the management agent, against the agent stand-in
// running in this process: the binding and its failures step by step, the
// teardown, the policy, property, update and data-channel endpoints.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "platform/module.h"
#include "service/AgentEndpoints.h"
#include "service/CollectionSchedule.h"
#include "service/CommonUtilsContext.h"
#include "service/ServiceModule.h"
#include "testing/files.h"

namespace vexa::servicetest {
namespace {

using Telemetry::TelemetryHLXAgentWrapper;

class AgentBindingTest : public AgentStandInTest {
 protected:
  void SetUp() override {
    AgentStandInTest::SetUp();
    SetValue(testkit::kProductKey, L"szMachineID", std::wstring(L"id"));
  }

  // True when Find locates `prefix` among the service's logged messages.
  bool Logged(const std::string& prefix) { return Find(ServiceMessages(), prefix) >= 0; }

  // The agent drops a session when it sees the connection close, a moment
  // after the release returned.
  bool AgentSeesNoService() {
    // Polls the agent's status for up to 5000 ms until it answers that no service is bound.
    return WaitUntil([&] { return Agent({"status"}) == as::kExitNoService; }, 5000);
  }
};

// The status must list all five endpoints in registration order, the acknowledgement subscription
// and the task id. After Unbind the agent singleton must be gone, and a second Bind must succeed.
TEST_F(AgentBindingTest, BindsEveryEndpointAndUnbinds) {
  Bind();
  EXPECT_TRUE(wrapper_->m_bInitialized);
  const std::string status = AgentText({"status"});
  EXPECT_NE(status.find("vexaservice"), std::string::npos) << status;
  EXPECT_NE(status.find("endpoints: property datachannel policy task update"), std::string::npos)
      << status;
  EXPECT_NE(status.find("subscriptions: VEXAPROD1000_ack"), std::string::npos) << status;
  EXPECT_NE(AgentText({"schedule"}).find("{E3351F27-82DF-4273-A4A9-3A422D6F691D}"),
            std::string::npos);
  EXPECT_TRUE(Logged("Task enforecement registered successfully")) << Joined(ServiceMessages());
  EXPECT_TRUE(Logged("Update Callback registered successfully"));

  Unbind();
  EXPECT_TRUE(AgentSeesNoService());
  EXPECT_EQ(HLXExtension::HlxAgent::getInstance(), nullptr);
  // A new binding presents a new passphrase and binds again.
  Bind();
  EXPECT_TRUE(wrapper_->m_bInitialized);
}

// Passphrase bytes: zero where `zeroAt` says, else 0x5A.
int g_zeroAt = 0;
// Each byte is 0x5A except the one at index g_zeroAt, so a zero byte inside the passphrase cannot
// cut it short.
vp::Result PassphraseWithAZero(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<int>(i) == g_zeroAt ? 0 : 0x5A;
  return vp::kErrorSuccess;
}

TEST_F(AgentBindingTest, PassphrasesWithZeroBytesBind) {
  // A zero in the first byte and one at index 63. The random source is reset right after Bind, so
  // later bindings draw real bytes.
  for (const int zeroAt : {0, 63}) {
    SCOPED_TRACE(zeroAt);
    g_zeroAt = zeroAt;
    vp::SetRandomSourceForTesting(PassphraseWithAZero);
    Bind();
    vp::SetRandomSourceForTesting(nullptr);
    EXPECT_TRUE(wrapper_->m_bInitialized) << Joined(ServiceMessages());
    Unbind();
  }
}

// Each case makes one step refuse. `registered` is what the agent then lists: the endpoints
// registered before that step. A null `registered` means no instance remained, so the agent sees
// no service.
TEST_F(AgentBindingTest, AFailingStepEndsTheBindingThere) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;  // empty: the agent key is missing
    const char* line;                // empty: no line
    const char* registered;          // endpoints the agent then lists
  } cases[] = {
      {"passphrase", {}, "Failed to generatePassphraseAndSaveToRegistry", nullptr},
      {"instance",
       {"create-instance", "refused"},
       "Failed to Create Instance using HLXAgent",
       nullptr},
      {"property",
       {"register", "property"},
       "Failed to register Property Collection Service",
       "endpoints:\n"},
      {"data channel",
       {"register", "datachannel"},
       "Failed to register Datachannel Service",
       "endpoints: property\n"},
      {"policy", {"register", "policy"}, "", "endpoints: property datachannel\n"},
      {"task",
       {"register", "task"},
       "Failed to register Task Enforcement",
       "endpoints: property datachannel policy\n"},
      {"update",
       {"register", "update"},
       "Failed to register Update Callback",
       "endpoints: property datachannel policy task\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the key each time drops the previous case's Install Path; the passphrase case
    // relies on the key being absent.
    DeleteKeyTree(kAgentPluginKey);
    if (!c.fault.empty()) {
      SetValue(kAgentPluginKey, L"Install Path", InstallFolder());
      std::vector<std::string> set = {"fault"};
      set.insert(set.end(), c.fault.begin(), c.fault.end());
      ASSERT_EQ(Agent(set), as::kExitDone);
    }
    Bind();
    EXPECT_FALSE(wrapper_->m_bInitialized);
    // The policy case has an empty line because its refusal is not logged.
    if (*c.line != '\0') {
      EXPECT_TRUE(Logged(c.line)) << Joined(ServiceMessages());
    }
    // That line comes only from addOrUpdateTask, which Bind reaches after every endpoint is
    // registered.
    EXPECT_FALSE(Logged("Scheduling the telemetry collection task"));
    if (c.registered != nullptr) {
      EXPECT_NE(AgentText({"status"}).find(c.registered), std::string::npos)
          << AgentText({"status"});
    } else {
      EXPECT_TRUE(AgentSeesNoService());
    }
    Unbind();
    EXPECT_TRUE(AgentSeesNoService());
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
    // Emptying the log lets the next case's Logged see only its own lines.
    WriteBytes(LogPath(L"service.txt"), "");  // each case reads its own lines
  }
}

// The core service's side of the binding: LoadCommonServices answers false
// with the one line that says why, or true once bound with a data channel;
// UnLoadCommonServices leaves the agent without the service in every case.
TEST_F(AgentBindingTest, LoadCommonServicesSaysWhyTheServiceIsNotBound) {
  // The loop below compares pointers: a case's line matches only the kLines entry it was built
  // from. The bound case's "" is a different pointer, so all three lines must be absent.
  const char* const kLines[] = {"Use IPC in Registry is not set to 1",
                                "Failed to intialize the hlx agent",
                                "Failed to get Datachannel Instance"};
  const struct {
    const char* name;
    vp::Dword useIpc;
    std::vector<std::string> fault;
    bool bound;
    const char* line;  // one of kLines, or "" for none
  } cases[] = {
      {"ipc off", 0, {}, false, kLines[0]},
      {"ipc 2", 2, {}, false, kLines[0]},
      {"no instance", 1, {"create-instance", "refused"}, false, kLines[1]},
      {"an endpoint refused", 1, {"register", "task"}, false, kLines[1]},
      {"no data channel", 1, {"data-channel", "none"}, false, kLines[2]},
      {"bound", 1, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both 0 and 2 are refused with the same line: only 1 lets the service bind.
    SetValue(kAgentPluginKey, L"Use Ipc", c.useIpc);
    if (!c.fault.empty()) {
      std::vector<std::string> set = {"fault"};
      set.insert(set.end(), c.fault.begin(), c.fault.end());
      ASSERT_EQ(Agent(set), as::kExitDone);
    }
    WriteBytes(LogPath(L"service.txt"), "");
    {
      // Scoped so that the core service is destroyed before AgentSeesNoService is checked.
      Telemetry::TelemetryCoreService core(false);
      EXPECT_EQ(core.LoadCommonServices(), c.bound);
      for (const char* line : kLines) {
        EXPECT_EQ(Logged(line), line == c.line) << line << "\n" << Joined(ServiceMessages());
      }
      EXPECT_EQ(Logged("Leaving TelemetryCoreService::LoadCommonServices"), c.bound);
      // Unloading returns true whether or not the load bound.
      EXPECT_TRUE(core.UnLoadCommonServices());
    }
    EXPECT_TRUE(AgentSeesNoService());
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
  }
}

// Binding completes when subscribing or scheduling fails. Scheduling happens after the
// subscription, so in the scheduler cases an acknowledgement with correlation id 5 is still
// delivered and logged; in the subscribe cases it is refused.
TEST_F(AgentBindingTest, SubscriptionAndScheduleFailuresDoNotEndTheBinding) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    const char* line;
    bool subscribed;
  } cases[] = {
      {"subscribe fails", {"subscribe", "-7"}, "Data channel subscribe failed", false},
      {"no data channel", {"data-channel", "none"}, "Data channel subscribe failed", false},
      {"scheduler says no", {"schedule", "false"}, "Add or Update task failed", true},
      {"scheduler throws", {"schedule", "throw"}, "Scheduler throwed exception", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> set = {"fault"};
    set.insert(set.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(Agent(set), as::kExitDone);
    Bind();
    EXPECT_TRUE(wrapper_->m_bInitialized);
    EXPECT_TRUE(Logged(c.line)) << Joined(ServiceMessages());
    EXPECT_NE(AgentText({"status"}).find("endpoints: property datachannel policy task update"),
              std::string::npos);
    // Acknowledgements reach only a subscribed service.
    EXPECT_EQ(Agent({"ack", "5"}), c.subscribed ? as::kExitDone : as::kExitNoService);
    EXPECT_EQ(Logged("Entered TelemetryDataChannelImpl::DeliveryConfirmed with ulCorrelationID = "
                     "5, sSubscriberID = VEXAPROD1000_ack"),
              c.subscribed);
    Unbind();
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
    WriteBytes(LogPath(L"service.txt"), "");
  }
}

// A Config.xml time that the agent's scheduler would turn into no run (a start
// centuries ahead, a refused task that leaves the old one, no run after the
// first) is refused with a line: the task the service program hands the agent
// has the defaults.
TEST_F(AgentBindingTest, OutOfRangeScheduleTimesScheduleTheDefaults) {
  // Lets the "/Start" process bind, so it reaches the scheduling step.
  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
  struct Case {
    // Each value is outside the range the service accepts: too large, beyond 64 bits, negative, or
    // zero repeat days.
    const char* attributes;  // of <collectiontask>
    bool collectedBefore;    // else the after-install delay applies
    const char* line;
  } cases[] = {
      {"initialDelayMins=\"2147483647\"", true, "initialDelayMins is out of range"},
      {"initialDelayMins=\"9223372036854775808\"", true, "initialDelayMins is out of range"},
      {"initialDelayMins=\"-2147483648\"", true, "initialDelayMins is out of range"},
      {"initialDelayMinsAfterInstall=\"-1\"", false,
       "initialDelayMinsAfterInstall is out of range"},
      {"randomizationMins=\"2147483647\"", true, "randomizationMins is out of range"},
      {"repeatDays=\"0\"", true, "repeatDays is out of range"},
      {"repeatDays=\"99999999999\"", true, "repeatDays is out of range"},
  };
  // The start's year, as the agent shows it; 0 when there is none.
  const auto startYear = [](const std::string& schedule) {
    // Reads the digits after " start=" (7 characters), which begin with the year; a missing start
    // gives 0, so the range check fails.
    const std::size_t at = schedule.find(" start=");
    return at == std::string::npos ? 0 : std::atoi(schedule.c_str() + at + 7);
  };
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  // The current year in UTC. The check allows it and the next one, because a default delay may
  // cross New Year.
  ASSERT_NE(::gmtime_r(&now, &today), nullptr);
  const std::filesystem::path config(testkit::Narrow(Telemetry::WorkingConfigPath()));
  std::filesystem::create_directories(config.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    testkit::WriteAll(config, std::string("<settings><collectiontask ") + c.attributes +
                                  "/></settings>");
    // With a last-run value present, initialDelayMins applies; with it deleted,
    // initialDelayMinsAfterInstall applies instead.
    if (c.collectedBefore) {
      SetValue(testkit::kProductKey, L"szLastCollectionTaskRunTime", std::wstring(L"1"));
    } else {
      vp::RegistryKey key;
      ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                      vp::RegistryAccess::Write, vp::RegistryView::Default, key),
                vp::kErrorSuccess);
      (void)key.DeleteValue(L"szLastCollectionTaskRunTime");  // missing already is fine
    }
    WriteBytes(LogPath(L"service.txt"), "");
    // Runs the service in the foreground as a child process for this case only.
    ChildGuard service(StartService({L"/Start"}));
    // Waits until the scheduler has accepted the task, which is logged only after the start time
    // was computed.
    ASSERT_TRUE(WaitUntil([&] { return Logged("Leaving TelemetryCoreService::addOrUpdateTask"); }))
        << Joined(ServiceMessages());
    EXPECT_TRUE(Logged(std::string("The collection task's setting ") + c.line))
        << Joined(ServiceMessages());
    const std::string schedule = AgentText({"schedule"});
    // The default delays start within a day: this year or, at its end, the next.
    EXPECT_GE(startYear(schedule), today.tm_year + 1900) << schedule;
    EXPECT_LE(startYear(schedule), today.tm_year + 1901) << schedule;
    // The defaults the schedule must fall back to: repeat every day and 480 randomization minutes.
    EXPECT_NE(schedule.find("repeatDays=1 "), std::string::npos) << schedule;
    EXPECT_NE(schedule.find("randomizationMinutes=480"), std::string::npos) << schedule;
    // "/Stop" and the started process must both exit with 0, and the agent must drop the session
    // before the next case starts a new service.
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(service.get()), 0u);
    ASSERT_TRUE(AgentSeesNoService());
  }
}

// The unsubscribe refusal is set after Bind, so only the teardown meets it; deregistration and
// release must still happen.
TEST_F(AgentBindingTest, AFailedUnsubscribeIsLoggedAndTheTeardownGoesOn) {
  Bind();
  ASSERT_EQ(Agent({"fault", "unsubscribe", "-9"}), as::kExitDone);
  Unbind();
  EXPECT_TRUE(Logged("Data channel unsubscribe failed"));
  EXPECT_TRUE(AgentSeesNoService());
  EXPECT_EQ(HLXExtension::HlxAgent::getInstance(), nullptr);
}

// Each case sends these policy pairs. `result` is the printed answer, and -1 means the registry
// value is absent afterwards.
TEST_F(AgentBindingTest, PolicySetsTheOptInValues) {
  struct Case {
    std::vector<std::string> policy;
    const char* result;  // the endpoint's answer as `policy` prints it
    int optIn;           // -1: not written
    int serverOptIn;
  } cases[] = {
      {{"optIn=true", "ServerOptIn=true"}, "true", 1, 1},
      {{"optIn=True", "ServerOptIn=false"}, "true", 0, 0},
      {{"optIn=true"}, "false", 1, -1},
      {{"ServerOptIn=true"}, "true", -1, 1},
      {{}, "false", -1, -1},
  };
  Bind();
  for (const Case& c : cases) {
    {
      // Both values are removed before each case, so whatever is read afterwards was written by
      // this policy call.
      vp::RegistryKey product;
      ASSERT_EQ(
          vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                vp::RegistryAccess::Write, vp::RegistryView::Default, product),
          vp::kErrorSuccess);
      (void)product.DeleteValue(L"OptIn");  // absent in the first case
      (void)product.DeleteValue(L"ServerOptIn");
    }
    std::vector<std::string> args = {"policy"};
    args.insert(args.end(), c.policy.begin(), c.policy.end());
    std::string out;
    ASSERT_EQ(Agent(args, &out), as::kExitDone);
    EXPECT_NE(out.find(c.result), std::string::npos) << out;
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                    vp::RegistryAccess::Read, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    vp::Dword value = 0;
    // A failed read counts as -1, which matches the "not written" cases.
    EXPECT_EQ(key.QueryDword(L"OptIn", value) == vp::kErrorSuccess ? int(value) : -1, c.optIn);
    EXPECT_EQ(key.QueryDword(L"ServerOptIn", value) == vp::kErrorSuccess ? int(value) : -1,
              c.serverOptIn);
  }
  // A product key that cannot be written keeps its values.
  vp::SetRegistryReadOnlyForTesting(true);
  // With the registry read-only, the answer is false and each of the two failed writes logs its
  // own line.
  const std::string out = AgentText({"policy", "optIn=false", "ServerOptIn=false"});
  vp::SetRegistryReadOnlyForTesting(false);
  EXPECT_NE(out.find("false"), std::string::npos) << out;
  EXPECT_TRUE(Logged("Unable to edit the Client OptIn registry key"));
  EXPECT_TRUE(Logged("Unable to edit the server OptIn registry key"));
}

TEST_F(AgentBindingTest, PropertiesReportVersionContentActivationAndOptIn) {
  // Optin is Yes only when optIn and ServerOptIn are both 1, and Activation is Yes only for
  // bActivated 1, so 2 in either reads as No. A rules file with this header gives ContentVersion
  // 1.7; without the file it is 0.0.
  struct Case {
    vp::Dword optIn, serverOptIn, activated;
    bool rules;
    const char* optin;
    const char* activation;
    const char* content;
  } cases[] = {
      {1, 1, 1, true, "Optin=Yes", "Activation=Yes", "ContentVersion=1.7"},
      {2, 1, 0, false, "Optin=No", "Activation=No", "ContentVersion=0.0"},
      {0, 1, 2, true, "Optin=No", "Activation=No", "ContentVersion=1.7"},
  };
  Bind();
  for (const Case& c : cases) {
    SetValue(testkit::kProductKey, L"optIn", c.optIn);
    SetValue(testkit::kProductKey, L"ServerOptIn", c.serverOptIn);
    SetValue(testkit::kProductKey, L"bActivated", c.activated);
    const std::wstring rules = vp::JoinPath(InstallFolder(), L"Content/rules.lua");
    if (c.rules) {
      std::string header = "CVNTCONT";
      // Each word is appended low byte first, so 7 becomes the bytes 07 00 00 00.
      for (std::uint32_t word : {1u, 7u, 0x100u, 0u, 0u, 0u}) {
        for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(word >> (8 * i)));
      }
      WriteBytes(rules, header);
    } else {
      (void)vp::DeleteFile(rules);  // absent already in some cases
    }
    const std::string out = AgentText({"properties"});
    for (const char* expected :
         {c.optin, c.activation, c.content, "szProductVer=1.5.1.604", "szLanguage=0409"}) {
      EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
  }
  // The software id is compared case-sensitively: the upper-case id answers true, the lower-case
  // one false.
  EXPECT_EQ(Agent({"is-software", "VEXAPROD1000"}), as::kExitDone);
  EXPECT_NE(AgentText({"is-software", "VEXAPROD1000"}).find("true"), std::string::npos);
  EXPECT_NE(AgentText({"is-software", "vexaprod1000"}).find("false"), std::string::npos);
}

// Locations come from the product's own folders. The size query echoes "kept", an update notice
// with state 26 is logged and answered with 0, and an unknown plugin's version is 0.0.0.0.
TEST_F(AgentBindingTest, UpdateEndpointAnswersTheAgentsUpdater) {
  Bind();
  EXPECT_NE(AgentText({"product-info", "Plugin:abcextn.so", "location"}).find("/extensions"),
            std::string::npos);
  EXPECT_NE(AgentText({"product-info", "Content:winutils.lua", "location"})
                .find("/Content/package/windows"),
            std::string::npos);
  std::string out;
  EXPECT_EQ(Agent({"product-info", "Content:rules.lua", "size", "kept"}, &out), as::kExitDone);
  EXPECT_NE(out.find("kept"), std::string::npos) << out;
  EXPECT_EQ(Agent({"update-notify", "Content", "extra", "done", "26"}, &out), as::kExitDone);
  EXPECT_NE(out.find("0"), std::string::npos) << out;
  EXPECT_TRUE(Logged("CurrentState :26"));
  EXPECT_NE(AgentText({"product-info", "Plugin:goneextn.so", "version"}).find("0.0.0.0"),
            std::string::npos);
  EXPECT_TRUE(Logged("File ")) << Joined(ServiceMessages());
}

TEST_F(AgentBindingTest, OutsideTextIsLoggedVerbatim) {
  Bind();
  // The value holds printf conversions; it must appear in the log as is and not be read as a
  // format.
  ASSERT_EQ(Agent({"namevalue", "answer", "%s%n%d"}), as::kExitDone);
  EXPECT_TRUE(
      Logged("Entered TelemetryDataChannelImpl::DeliveryConfirmed with sName = answer, sValue = "
             "%s%n%d"))
      << Joined(ServiceMessages());
  // Called directly, with no binding, to check the callback's own formatting.
  TelemetryHLXAgentWrapper::agentLogCallback(HLXExtension::AgentLogError, L"framework %s%n");
  EXPECT_TRUE(Logged("framework %s%n"));
}

// The service program binds when it starts with "Use Ipc" 1 and unbinds when
// it stops, also when "Use Ipc" was switched off meanwhile.
TEST_F(AgentBindingTest, TheServiceProgramBindsAndUnbinds) {
  // The second pass turns "Use Ipc" off while the service runs; stopping must still unbind.
  for (const bool switchOffWhileRunning : {false, true}) {
    SCOPED_TRACE(switchOffWhileRunning ? "Use Ipc switched off while running" : "plain");
    SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
    ChildGuard service(StartService({L"/Start"}));
    // The task is scheduled last: wait for this start's line.
    const auto scheduled = [&] {
      // Counts messages that start with the line. The log is not emptied between passes, so the
      // second pass waits for a count of 2.
      int count = 0;
      for (const std::string& m : ServiceMessages()) {
        count += m.rfind("Leaving TelemetryCoreService::addOrUpdateTask", 0) == 0;
      }
      return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return scheduled() == (switchOffWhileRunning ? 2 : 1); }))
        << Joined(ServiceMessages());
    EXPECT_NE(AgentText({"status"}).find("subscriptions: VEXAPROD1000_ack"), std::string::npos);
    EXPECT_NE(AgentText({"schedule"}).find("Corvane Vexalis data processing Task"),
              std::string::npos);
    // Switched off only after the binding and scheduling have been seen, so the stop path is all
    // that remains to be checked.
    if (switchOffWhileRunning) SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{0});
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(service.get()), 0u);
    EXPECT_TRUE(AgentSeesNoService()) << AgentText({"status"});
  }
}

}  // namespace
}  // namespace vexa::servicetest
