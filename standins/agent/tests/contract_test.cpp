// The framework library's contract, against an agent core in this process:
// threads per call, waits of deregistration and release, handles that outlive
// the instance, the outbox, acknowledgements, policies, the scheduler, faults
// and reconnection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent_test_support.h"
#include "platform/files.h"
#include "platform/text.h"
#include "wire.h"

namespace vexa::agenttest {
namespace {

using namespace HLXExtension;
namespace as = vexa::agentstandin;
using namespace std::chrono_literals;

// Runs the agent core inside this process (StartCore in SetUp) and checks the framework library's
// behaviour against it, through HlxAgent calls and through subcommands given to Run. ContractTest
// adds RunAsync, which runs one subcommand on its own thread so that a test can keep an endpoint
// call open while other calls go on, and OutboxRecords, which parses `outbox --json` into a cJSON
// array. Tests order their steps around the endpoints_ gate: holdRunTask keeps runTask waiting
// until release is opened, and counters such as held, inside, entered and runTasks show where
// calls stand. Faults, deregistration, release, a stopped core and a restart are driven while such
// calls are held or after them.
class ContractTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    StartCore();
  }
  // Runs a subcommand on a thread of its own.
  std::future<int> RunAsync(std::vector<std::string> args) {
    // args is captured by value because the task may run after the caller's vector is gone; this
    // is captured to reach Run.
    return std::async(std::launch::async, [this, args] { return Run(args); });
  }
  // The outbox's records as `outbox --json` lists them (null when it fails).
  agentwire::JsonPtr OutboxRecords() {
    std::string out;
    // A failed listing gives an empty pointer, and cJSON_Parse also gives null for text that does
    // not parse.
    if (Run({"outbox", "--json"}, &out) != as::kExitDone) return agentwire::JsonPtr();
    return agentwire::JsonPtr(cJSON_Parse(out.c_str()));
  }
};

TEST_F(ContractTest, StatusListsEndpointsAndSubscription) {
  ASSERT_NE(Bind(), nullptr);
  std::string out;
  ASSERT_EQ(Run({"status"}, &out), as::kExitDone);
  // Bind registers all five endpoints and subscribes to VEXAPROD1000_ack; the names are matched as
  // one substring, so their order matters.
  EXPECT_NE(out.find("endpoints: property datachannel policy task update"), std::string::npos)
      << out;
  EXPECT_NE(out.find("subscriptions: VEXAPROD1000_ack"), std::string::npos) << out;
}

TEST_F(ContractTest, HeldCallDelaysItsDeregistration) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  endpoints_.holdRunTask = true;
  auto run = RunAsync({"run-task", "{X}"});
  // Deregistration starts only once runTask is inside and held, so it has a call to wait for.
  ASSERT_TRUE(Eventually([&] { return endpoints_.held == 1; }));
  auto deregistered =
      std::async(std::launch::async, [&] { return agent->deregisterTaskEnforcementService(); });
  // No answer within 300 ms is taken as the deregistration blocking on the held call.
  EXPECT_EQ(deregistered.wait_for(300ms), std::future_status::timeout);
  // New calls are refused while it waits, and the endpoint is no longer offered.
  EXPECT_EQ(agent->getTaskEnforcementService(), nullptr);
  std::string out;
  // Another call on the same endpoint must not get in while it drains.
  EXPECT_NE(Run({"task-status", "7"}, &out), as::kExitDone) << out;
  endpoints_.release.Open();
  // With the gate open, the held call finishes, deregistration returns true, and no call is left
  // inside.
  EXPECT_TRUE(deregistered.get());
  EXPECT_EQ(endpoints_.inside, 0);
  EXPECT_EQ(run.get(), as::kExitDone);
  EXPECT_EQ(Run({"run-task", "{X}"}), as::kExitNoService);
  EXPECT_FALSE(agent->deregisterTaskEnforcementService());  // nothing left to deregister
}

TEST_F(ContractTest, HeldRunTaskDoesNotBlockOtherCalls) {
  ASSERT_NE(Bind(), nullptr);
  endpoints_.holdRunTask = true;
  auto run = RunAsync({"run-task", "{X}"});
  ASSERT_TRUE(Eventually([&] { return endpoints_.held == 1; }));
  std::string out;
  // task-status is answered while runTask is held, so calls on one endpoint do not wait for each
  // other.
  EXPECT_EQ(Run({"task-status", "7"}, &out), as::kExitDone);
  EXPECT_EQ(out, "1\n");
  // stopTask reaches the instance from inside the endpoint.
  EXPECT_EQ(Run({"stop-task", "0"}, &out), as::kExitDone);
  EXPECT_EQ(out, "-2\n");
  EXPECT_EQ(Run({"is-software", "VEXAPROD1000"}, &out), as::kExitDone);
  EXPECT_EQ(out, "true\n");
  endpoints_.release.Open();
  EXPECT_EQ(run.get(), as::kExitDone);
}

TEST_F(ContractTest, RunTaskWaitPollsUntilTheTaskEnds) {
  ASSERT_NE(Bind(), nullptr);
  std::string out;
  ASSERT_EQ(Run({"run-task", "{E3351F27-82DF-4273-A4A9-3A422D6F691D}", "--wait"}, &out),
            as::kExitDone);
  // --wait prints run-task's id and then the polled status, 7 and then 1, the values the endpoints
  // give for these calls.
  EXPECT_EQ(out, "7\n1\n");
}

TEST_F(ContractTest, SendFileBytesReachTheOutboxThoughTheFileIsDeletedAtOnce) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  // The explicit length 18 keeps the embedded zero bytes that a C string would stop at; with the
  // filler the file holds 300,018 bytes.
  std::string bytes("\x05\x00\x00\x00{\"body\":[1,2]}", 18);
  bytes += std::string(300000, 'z');
  const std::string path = platform::NativePathUtf8(Root()) + "/Temp-upload.bin";
  WriteBytes(platform::Utf8ToWide(path), bytes);
  ASSERT_EQ(agent->getDataChannel()->iSendFile(L"VEXAPROD1000_telemetryData",
                                               platform::Utf8ToWide(path), 5, 31, 0),
            0);
  // Unlinked as soon as iSendFile returns, so the outbox must already hold its own copy of the
  // bytes.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(agent->getDataChannel()->iSend(L"VEXAPROD1000_telemetryData", "plain", 6, 31, 0), 0);

  const std::string outbox = core_->state().OutboxFolder();
  // Outbox files are numbered by arrival, 1 for the file and 2 for the data, independently of
  // correlation ids 5 and 6.
  EXPECT_EQ(ReadBytes(platform::Utf8ToWide(outbox + "/1.bin")), bytes);
  EXPECT_EQ(ReadBytes(platform::Utf8ToWide(outbox + "/2.bin")), "plain");
  agentwire::JsonPtr records = OutboxRecords();
  ASSERT_EQ(cJSON_GetArraySize(records.get()), 2);
  const cJSON* first = cJSON_GetArrayItem(records.get(), 0);
  EXPECT_EQ(agentwire::JsonString(first, "type"), "VEXAPROD1000_telemetryData");
  EXPECT_EQ(agentwire::JsonInt(first, "correlationId"), 5);
  EXPECT_EQ(agentwire::JsonInt(first, "flags"), 31);
  EXPECT_EQ(agentwire::JsonString(first, "kind"), "file");
  EXPECT_EQ(agentwire::JsonInt(first, "size"), static_cast<std::int64_t>(bytes.size()));
  // The default of true makes a missing acked field fail.
  EXPECT_FALSE(agentwire::JsonBool(first, "acked", true));
  EXPECT_EQ(agentwire::JsonString(cJSON_GetArrayItem(records.get(), 1), "kind"), "data");
  for (const char* name : {"/1.bin", "/1.json", "/2.json"}) {
    struct stat st;
    ASSERT_EQ(::stat((outbox + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A missing file is refused before anything is sent.
  EXPECT_EQ(agent->getDataChannel()->iSendFile(L"t", L"/nonexistent/x", 7, 31, 0), HLX_E_FILE);
}

// A stop between writing a batch's bytes and its record leaves bytes without
// a record: no entry, and the number comes again. The next hand-over takes the
// number and replaces those bytes, and only its own entry is listed.
TEST_F(ContractTest, BytesLeftWithoutTheirRecordAreReplacedByTheNextHandOver) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  const std::string outbox = core_->state().OutboxFolder();
  // 5000 bytes in 1.bin with no 1.json: bytes without their record, as the comment above
  // describes.
  WriteBytes(platform::Utf8ToWide(outbox + "/1.bin"), std::string(5000, 'o'));
  ASSERT_EQ(agent->getDataChannel()->iSend(L"t", "fresh", 6, 31, 0), 0);
  // The new hand-over reuses number 1 and overwrites those bytes; size 5 is the length of "fresh".
  EXPECT_EQ(ReadBytes(platform::Utf8ToWide(outbox + "/1.bin")), "fresh");
  agentwire::JsonPtr records = OutboxRecords();
  ASSERT_EQ(cJSON_GetArraySize(records.get()), 1);
  const cJSON* record = cJSON_GetArrayItem(records.get(), 0);
  EXPECT_EQ(agentwire::JsonInt(record, "seq"), 1);
  EXPECT_EQ(agentwire::JsonInt(record, "size"), 5);
  // No temporary file stays behind.
  std::vector<std::string> names;
  // Listing the whole folder catches any leftover temporary file that named checks would miss.
  for (const auto& e : std::filesystem::directory_iterator(outbox))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.bin", "1.json"}));
}

TEST_F(ContractTest, AcknowledgementsReachOnlyASubscribedProcess) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(agent->getDataChannel()->iSend(L"t", "x", 5, 31, 0), 0);
  std::string out;
  // ack 5 matches the send's correlation id; purged 6 reaches the endpoint even though nothing
  // with id 6 was sent.
  ASSERT_EQ(Run({"ack", "5"}, &out), as::kExitDone) << out;
  ASSERT_EQ(Run({"purged", "6"}, &out), as::kExitDone) << out;
  std::vector<std::string> calls = endpoints_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeliveryConfirmed 5 VEXAPROD1000_ack"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "PurgedNotDelivered 6"), calls.end());
  ASSERT_EQ(Run({"outbox"}, &out), as::kExitDone);
  EXPECT_NE(out.find("correlationId=5 data size=1 acked=yes"), std::string::npos) << out;

  // After unsubscribing, no process takes the ack topic: ack gives no service, and the unchanged
  // entered count shows that no endpoint was entered.
  ASSERT_EQ(agent->getDataChannel()->iUnSubscribe(L"VEXAPROD1000_ack"), 0);
  const int before = endpoints_.entered;
  EXPECT_EQ(Run({"ack", "5"}, &out), as::kExitNoService);
  EXPECT_EQ(endpoints_.entered, before);
}

TEST_F(ContractTest, AutoAckAcknowledgesEachEntryAfterItsDelay) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  // Acks follow each entry after the given delay of 50.
  ASSERT_EQ(Run({"auto-ack", "on", "50"}), as::kExitDone);
  ASSERT_EQ(agent->getDataChannel()->iSend(L"t", "x", 41, 31, 0), 0);
  ASSERT_EQ(agent->getDataChannel()->iSend(L"t", "y", 42, 31, 0), 0);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(endpoints_.mu);
    return endpoints_.acks.size() == 2;
  }));
  ASSERT_EQ(Run({"auto-ack", "off"}), as::kExitDone);
  ASSERT_EQ(agent->getDataChannel()->iSend(L"t", "z", 43, 31, 0), 0);
  // With auto-ack off, 400 ms is far past the delay, and entry 43 must still have no ack.
  std::this_thread::sleep_for(400ms);
  std::lock_guard<std::mutex> lock(endpoints_.mu);
  std::sort(endpoints_.acks.begin(), endpoints_.acks.end());  // acks run on threads of their own
  EXPECT_EQ(endpoints_.acks, (std::vector<std::uint32_t>{41, 42}));
}

TEST_F(ContractTest, PoliciesArePushedAtRegistrationAndWhenSet) {
  // No policy endpoint exists yet, so the call gives no service, yet its values are kept and
  // pushed when the endpoint registers below.
  ASSERT_EQ(Run({"policy", "optIn=true", "ServerOptIn=false"}), as::kExitNoService);
  HlxAgent* agent = Create();
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->registerPolicyEnforcementService(&endpoints_));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(endpoints_.mu);
    return endpoints_.lastPolicyOptIn == L"true";
  }));
  std::string out;
  // Setting only ServerOptIn replaces the whole set: optIn reaches the endpoint as absent.
  ASSERT_EQ(Run({"policy", "ServerOptIn=true"}, &out), as::kExitDone);
  EXPECT_EQ(out, "false\n");  // the endpoint reports whether optIn was present
  std::lock_guard<std::mutex> lock(endpoints_.mu);
  EXPECT_EQ(endpoints_.lastPolicyOptIn, L"<absent>");
}

TEST_F(ContractTest, ScheduledTaskIsStoredFiredAndShown) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  HlxTaskScheduleInfoImpl schedule;
  schedule.setEnabled(true);
  schedule.setStartYear(2030);
  schedule.setStartMonth(1);
  schedule.setStartDay(2);
  schedule.setStartHour(0);
  schedule.setStartMinute(10);
  schedule.setRepeatDays(7);
  schedule.setRandomizationEnabled(true);
  schedule.setRandomizationMinutes(480);
  schedule.setRepeatOption(3);
  const TaskData data{L"General", L"TaskType", L"Telemetry Collection"};
  ASSERT_TRUE(agent->getSchedulerInstance()->addOrUpdateTask(
      L"{T1}", L"Task one", L"Telemetry Collection", &schedule, data, 1));
  std::string out;
  ASSERT_EQ(Run({"schedule"}, &out), as::kExitDone);
  EXPECT_NE(out.find("{T1} \"Task one\""), std::string::npos) << out;
  EXPECT_NE(out.find("enabled=1 start=2030-01-02 00:10:00 repeatDays=7"), std::string::npos) << out;
  EXPECT_NE(out.find("repeatOption=3"), std::string::npos) << out;
  // No repeat interval was set, so none is listed.
  EXPECT_EQ(out.find("repeatInterval"), std::string::npos) << out;
  EXPECT_NE(out.find("data=General/TaskType=Telemetry Collection"), std::string::npos) << out;

  // fire runs the stored task through the task endpoint, prints runTask's 7 and passes the task id
  // along.
  ASSERT_EQ(Run({"fire", "{T1}"}, &out), as::kExitDone);
  EXPECT_EQ(out, "7\n");
  {
    std::lock_guard<std::mutex> lock(endpoints_.mu);
    EXPECT_EQ(endpoints_.lastTaskId, L"{T1}");
  }
  EXPECT_EQ(Run({"fire", "{unknown}"}), as::kExitFailed);
  // Updating the same id as disabled replaces the entry, and a disabled task cannot be fired.
  schedule.setEnabled(false);
  ASSERT_TRUE(agent->getSchedulerInstance()->addOrUpdateTask(L"{T1}", L"Task one", L"t", &schedule,
                                                             data, 1));
  EXPECT_EQ(Run({"fire", "{T1}"}), as::kExitFailed);
}

TEST_F(ContractTest, DueTaskRunsOnItsOwnThenRepeats) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  // The start is two minutes in the past with seconds dropped, so the scheduler finds the task due
  // at once.
  const std::time_t past = std::time(nullptr) - 120;
  std::tm local;
  localtime_r(&past, &local);
  HlxTaskScheduleInfoImpl schedule;
  schedule.setEnabled(true);
  schedule.setStartYear(local.tm_year + 1900);
  schedule.setStartMonth(local.tm_mon + 1);
  schedule.setStartDay(local.tm_mday);
  schedule.setStartHour(local.tm_hour);
  schedule.setStartMinute(local.tm_min);
  schedule.setRepeatDays(1);
  ASSERT_TRUE(agent->getSchedulerInstance()->addOrUpdateTask(L"{DUE}", L"n", L"t", &schedule,
                                                             TaskData{}, 1));
  // The scheduler runs it on its own, without fire.
  EXPECT_TRUE(Eventually([&] { return endpoints_.runTasks == 1; }));
  std::string out;
  ASSERT_EQ(Run({"schedule"}, &out), as::kExitDone);
  // The next run is the start plus one day: mktime normalizes tm_mday + 1 across month ends,
  // tm_isdst = -1 lets it choose daylight time, and localtime_r refills the fields, so a start of
  // 2030-01-31 10:05 gives next=2030-02-01 10:05:00.
  std::tm tomorrow = local;
  tomorrow.tm_mday += 1;
  tomorrow.tm_sec = 0;
  tomorrow.tm_isdst = -1;
  const std::time_t next = std::mktime(&tomorrow);
  localtime_r(&next, &tomorrow);
  char expected[40];
  std::strftime(expected, sizeof expected, "next=%Y-%m-%d %H:%M:00", &tomorrow);
  EXPECT_NE(out.find(expected), std::string::npos) << out << " wanted " << expected;
  // A further 400 ms must not run it again, since the next run is a day away.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(endpoints_.runTasks, 1);
}

TEST_F(ContractTest, ScheduleNumbersOutOfRangeRefuseTheTask) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  struct Case {
    const char* name;
    std::function<void(HlxTaskScheduleInfoImpl&)> set;
  };
  const Case cases[] = {
      {"startYear INT_MIN", [](auto& s) { s.setStartYear(INT_MIN); }},
      {"startYear INT_MAX", [](auto& s) { s.setStartYear(INT_MAX); }},
      {"startMonth 13", [](auto& s) { s.setStartMonth(13); }},
      {"randomizationMinutes INT_MAX",
       [](auto& s) {
         s.setRandomizationEnabled(true);
         s.setRandomizationMinutes(INT_MAX);
       }},
      {"repeatDays INT_MAX", [](auto& s) { s.setRepeatDays(INT_MAX); }},
  };
  // Each case changes one field of an otherwise enabled 2030 schedule; a refusal must leave the
  // schedule empty.
  for (const Case& c : cases) {
    HlxTaskScheduleInfoImpl schedule;
    schedule.setEnabled(true);
    schedule.setStartYear(2030);
    c.set(schedule);
    EXPECT_FALSE(agent->getSchedulerInstance()->addOrUpdateTask(L"{R}", L"n", L"t", &schedule,
                                                                TaskData{}, 1))
        << c.name;
    std::string out;
    ASSERT_EQ(Run({"schedule"}, &out), as::kExitDone);
    EXPECT_EQ(out, "no tasks\n") << c.name;
  }
  HlxTaskScheduleInfoImpl schedule;
  schedule.setRandomizationEnabled(true);
  // INT_MAX / 60 is 35,791,394 minutes, and 35,791,394 × 60 = 2,147,483,640 still fits in an int;
  // unlike INT_MAX it is accepted, on an otherwise default schedule.
  schedule.setRandomizationMinutes(INT_MAX / 60);
  EXPECT_TRUE(
      agent->getSchedulerInstance()->addOrUpdateTask(L"{R}", L"n", L"t", &schedule, TaskData{}, 1));
}

TEST_F(ContractTest, InjectedFaultsReachTheCaller) {
  HlxAgent* agent = Create();
  ASSERT_NE(agent, nullptr);
  // The register fault names endpoints in a list: task and update refuse while property still
  // registers.
  ASSERT_EQ(Run({"fault", "register", "task,update"}), as::kExitDone);
  EXPECT_TRUE(agent->registerPropertyCollectionService(&endpoints_));
  EXPECT_FALSE(agent->registerTaskEnforcementService(&endpoints_));
  EXPECT_EQ(agent->getTaskEnforcementService(), nullptr);
  EXPECT_FALSE(agent->registerUpdateService(&endpoints_));
  ASSERT_EQ(Run({"fault", "subscribe", "-7"}), as::kExitDone);
  ASSERT_EQ(Run({"fault", "send", "-9"}), as::kExitDone);
  EXPECT_EQ(agent->getDataChannel()->iSubscribe(L"VEXAPROD1000_ack"), -7);
  EXPECT_EQ(agent->getDataChannel()->iSend(L"t", "x", 1, 31, 0), -9);
  // throw makes addOrUpdateTask throw std::runtime_error into the caller; false makes it return
  // false.
  ASSERT_EQ(Run({"fault", "schedule", "throw"}), as::kExitDone);
  HlxTaskScheduleInfoImpl schedule;
  EXPECT_THROW((void)agent->getSchedulerInstance()->addOrUpdateTask(L"{A}", L"n", L"t", &schedule,
                                                                    TaskData{}, 1),
               std::runtime_error);
  ASSERT_EQ(Run({"fault", "schedule", "false"}), as::kExitDone);
  EXPECT_FALSE(
      agent->getSchedulerInstance()->addOrUpdateTask(L"{A}", L"n", L"t", &schedule, TaskData{}, 1));
  ASSERT_EQ(Run({"fault", "clear"}), as::kExitDone);
  // After clear, the refused endpoint registers and sends succeed again.
  EXPECT_TRUE(agent->registerTaskEnforcementService(&endpoints_));
  EXPECT_EQ(agent->getDataChannel()->iSend(L"t", "x", 1, 31, 0), 0);
}

TEST_F(ContractTest, NoDataChannelFault) {
  // Set before Create, so the new instance comes up with no data channel.
  ASSERT_EQ(Run({"fault", "data-channel", "none"}), as::kExitDone);
  HlxAgent* agent = Create();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->getDataChannel(), nullptr);
}

TEST_F(ContractTest, ReleaseWaitsForHeldSendAndForCallsInEndpoints) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  HlxAgentDataChannel* channel = agent->getDataChannel();
  // hold:1 keeps the next send inside the agent until `fault release`; the `fault` listing showing
  // "held 1" confirms it is held before the release starts.
  ASSERT_EQ(Run({"fault", "send", "hold:1"}), as::kExitDone);
  auto send = std::async(std::launch::async, [&] { return channel->iSend(L"t", "x", 9, 31, 0); });
  endpoints_.holdRunTask = true;
  auto run = RunAsync({"run-task", "{X}"});
  ASSERT_TRUE(Eventually([&] { return endpoints_.held == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::string faults;
    return Run({"fault"}, &faults) == as::kExitDone && faults.find("held 1") != std::string::npos;
  }));
  // Release on its own thread, because it must wait for both the held send and the held runTask.
  auto released = std::async(std::launch::async, [] { HlxAgent::releaseInstance(); });
  EXPECT_EQ(released.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(HlxAgent::getInstance(), nullptr);  // gone for new callers at once
  ASSERT_EQ(Run({"fault", "release"}), as::kExitDone);
  // The freed send still returns 0, although the instance is being released.
  EXPECT_EQ(send.get(), 0);
  EXPECT_EQ(released.wait_for(300ms), std::future_status::timeout);  // runTask still inside
  endpoints_.release.Open();
  // Release returns only after runTask leaves its endpoint.
  released.get();
  EXPECT_EQ(endpoints_.inside, 0);
  EXPECT_EQ(run.get(), as::kExitDone);
}

TEST_F(ContractTest, OldHandlesFailCleanlyAfterRelease) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  HlxAgentDataChannel* channel = agent->getDataChannel();
  HlxScheduler* scheduler = agent->getSchedulerInstance();
  HlxAgentInfo* info = agent->getAgentInfoInstance();
  // Released while this test still keeps the channel, scheduler and info handles.
  HlxAgent::releaseInstance();
  EXPECT_EQ(HlxAgent::getInstance(), nullptr);
  EXPECT_EQ(channel->iSend(L"t", "x", 1, 31, 0), HLX_E_RELEASED);
  EXPECT_EQ(channel->iSubscribe(L"x"), HLX_E_RELEASED);
  std::wstring text = L"unchanged";
  // A failed read leaves the caller's text unchanged.
  EXPECT_FALSE(info->getAgentInformation(0, text));
  EXPECT_EQ(text, L"unchanged");
  HlxTaskScheduleInfoImpl schedule;
  EXPECT_FALSE(scheduler->addOrUpdateTask(L"{A}", L"n", L"t", &schedule, TaskData{}, 1));
  EXPECT_EQ(agent->getDataChannel(), nullptr);
  EXPECT_EQ(agent->getTaskEnforcementService(), nullptr);
  EXPECT_FALSE(agent->registerTaskEnforcementService(&endpoints_));
  EXPECT_FALSE(agent->deregisterUpdateService());
  HlxAgent::releaseInstance();  // a second release is harmless
  std::string out;
  // Retried until the core no longer lists this process's endpoints after the release.
  EXPECT_TRUE(Eventually([&] { return Run({"status"}, &out) == as::kExitNoService; })) << out;
  // A new instance is a new object; the old one stays released.
  HlxAgent* again = Create();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, agent);
  // The old channel stays released even though a new instance exists.
  EXPECT_EQ(channel->iSend(L"t", "x", 1, 31, 0), HLX_E_RELEASED);
}

TEST_F(ContractTest, AgentInformationDefaultsToManaged) {
  HlxAgent* agent = Create();
  ASSERT_NE(agent, nullptr);
  std::wstring text;
  // Item 0 reads "1" by default, and item 4 is refused.
  ASSERT_TRUE(agent->getAgentInfoInstance()->getAgentInformation(0, text));
  EXPECT_EQ(text, L"1");
  EXPECT_FALSE(agent->getAgentInfoInstance()->getAgentInformation(4, text));
  // Set from the command line and read back through the library as "0".
  ASSERT_EQ(Run({"agent-info", "0", "0"}), as::kExitDone);
  ASSERT_TRUE(agent->getAgentInfoInstance()->getAgentInformation(0, text));
  EXPECT_EQ(text, L"0");
}

TEST_F(ContractTest, LostConnectionFailsCallsThenReconnectionAnnouncesAgain) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  (void)TakeLog();
  StopCore();
  EXPECT_TRUE(Eventually([] { return LoggedError("lost the connection"); }));
  // Once the connection is lost, calls fail with HLX_E_NOT_CONNECTED and the failure is logged.
  EXPECT_EQ(agent->getDataChannel()->iSend(L"t", "x", 1, 31, 0), HLX_E_NOT_CONNECTED);
  EXPECT_TRUE(LoggedError("iSend failed: not connected"));
  StartCore();
  std::string out;
  // After StartCore, the library reconnects and announces its endpoints and subscription again
  // without a new Bind; the check is retried until status shows both.
  EXPECT_TRUE(Eventually([&] {
    return Run({"status"}, &out) == as::kExitDone &&
           out.find("endpoints: property datachannel policy task update") != std::string::npos &&
           out.find("subscriptions: VEXAPROD1000_ack") != std::string::npos;
  })) << out;
  EXPECT_EQ(agent->getDataChannel()->iSend(L"t", "x", 1, 31, 0), 0);
  // ack 1 reaches the subscription announced again; the send before it used correlation id 1.
  EXPECT_EQ(Run({"ack", "1"}), as::kExitDone);
}

}  // namespace
}  // namespace vexa::agenttest
