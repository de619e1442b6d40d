// The service program killed outright at the steps of a delivery, then
// started again: no row is lost (each reaches the agent at least once and
// the store ends empty once everything is acknowledged), the store is never
// thrown away as damaged, and no upload file or updater folder of the killed
// run is left behind. A service (and its updater) killed during a product
// update: the updater's folder stays exactly as long as the updater runs, and
// an update whose outcome was never recorded runs again at the next task.
//
// VEXA_KILL_RESTART_ROUNDS sets how many random moments are tried (default
// 4); VEXA_KILL_RESTART_SEED replays one series.
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include <signal.h>

#include "update_fixture.h"

namespace vexa::servicetest {
namespace {

// One message of the agent's outbox, decoded.
struct OutboxMessage {
  std::uint32_t correlationId = 0;  // as the agent recorded it
  std::string type;
  std::uint32_t idInBytes = 0;  // the first four bytes, little-endian
  std::vector<std::string> rules;
  bool envelopeParsed = false;
};

class KillRestartTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // A copy of the program in the staged folder finds the modules and the
    // stand-in engine there, as an installed service finds its own.
    const fs::path bin(testkit::Narrow(testkit::BinFolder()));
    fs::copy_file(bin / "vexaservice", Program() / "vexaservice",
                  fs::copy_options::overwrite_existing);
  }

  // Starts the service program and waits until it is bound and subscribed.
  vp::ProcessHandle StartBoundService() {
    vp::ProcessHandle process;
    EXPECT_EQ(vp::Process::Start(vp::Utf8ToWide((Program() / "vexaservice").string()), {L"/Start"},
                                 process),
              vp::kErrorSuccess);
    if (!process) return process;
    const std::string session = "pid=" + std::to_string(process->Id()) + "\n";
    const bool bound = WaitUntil([&] {
      const std::string status = AgentText({"status"});
      const std::size_t at = status.find(session);
      return at != std::string::npos &&
             status.find("endpoints: property datachannel policy task update\n", at) ==
                 at + session.size() + 2 &&
             status.find("subscriptions: VEXAPROD1000_ack", at) != std::string::npos;
    });
    EXPECT_TRUE(bound) << AgentText({"status"}) << Joined(ServiceMessages());
    return process;
  }

  // The seed of a test's random moments: VEXA_KILL_RESTART_SEED replays one
  // series, else the clock picks one (each test traces the seed it used).
  static std::uint32_t RandomSeed() { return testkit::RandomSeed("VEXA_KILL_RESTART_SEED"); }

  // SIGKILL: no handler, no teardown, whatever the program was writing.
  void Kill(const vp::ProcessHandle& process) {
    ASSERT_EQ(process->Terminate(137), vp::kErrorSuccess);
    ASSERT_EQ(WaitExit(process, 5000), 137u);
  }

  // Upload files and updater folders in the machine's temporary folder.
  std::vector<std::wstring> Temporaries() const {
    std::vector<std::wstring> out;
    for (const auto& name : ListFolder(vp::JoinPath(Root(), L"Temp"))) {
      if (vp::WildcardMatch(L"Upl*.TMP", name) || name.rfind(L"TEL", 0) == 0) out.push_back(name);
    }
    return out;
  }
  static std::string Names(const std::vector<std::wstring>& names) {
    std::string out;
    for (const auto& n : names) out += vp::WideToUtf8(n) + " ";
    return out;
  }

  // Rows with markers unique to `tag`: seeded now, and inserted by the engine
  // at the next collection. Three batches at least (two 40000-byte rows fill
  // one). Returns every marker.
  std::vector<std::string> MakeRows(const std::string& tag) {
    std::vector<testkit::SeedRow> seeded, collected;
    std::vector<std::string> markers;
    for (int i = 0; i < 6; ++i) {
      seeded.push_back({"seed-" + tag + "-" + std::to_string(i), 40000});
      markers.push_back(seeded.back().key);
    }
    for (int i = 0; i < 3; ++i) {
      collected.push_back({"engine-" + tag + "-" + std::to_string(i), 30000});
      markers.push_back(collected.back().key);
    }
    Seed(seeded);
    EngineRows(collected);
    return markers;
  }

  // After a kill: the service again, a collection, every pending batch
  // acknowledged, until the store is empty; then a normal stop. The engine
  // makes its rows again at the first collection (the killed one may not have
  // reached it), none after.
  void RestartAndDrain() {
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);  // lets a held send go
    ASSERT_EQ(Agent({"auto-ack", "off"}), as::kExitDone);
    ChildGuard service(StartBoundService());
    ASSERT_TRUE(service.get());
    // The killed run's upload file (one was open at every kill while a send
    // was held) went at the start.
    EXPECT_TRUE(Temporaries().empty()) << Names(Temporaries());
    bool empty = false;
    for (int round = 0; round < 5 && !empty; ++round) {
      std::string out;
      ASSERT_EQ(Agent({"run-task", kCollectionTaskId, "--wait"}, &out), as::kExitDone)
          << out << AgentText({"status"}) << "exited " << service.get()->Finished() << "\n"
          << Joined(ServiceMessages());
      EngineRows({});
      for (const auto& batch : Store().backlog) {
        EXPECT_EQ(Agent({"ack", std::to_string(batch.id)}), as::kExitDone);
      }
      const auto store = Store();
      empty = store.rows.empty() && store.backlog.empty();
    }
    EXPECT_TRUE(empty) << "rows " << Store().rows.size() << ", batches " << Store().backlog.size();
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(service.get()), 0u);
    EXPECT_TRUE(Temporaries().empty()) << Names(Temporaries());
  }

  std::vector<OutboxMessage> DecodedOutbox() const {
    std::vector<OutboxMessage> out;
    const fs::path folder =
        fs::path(testkit::Narrow(Root())) / "ProgramData/Halbrook/Keystane/agent/outbox";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() != ".bin") continue;
      OutboxMessage m;
      fs::path record = entry.path();
      record.replace_extension(".json");
      const std::string recordText = testkit::ReadAll(record);
      if (cJSON* json = cJSON_Parse(recordText.c_str())) {
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(json, "correlationId");
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(json, "type");
        if (cJSON_IsNumber(id)) m.correlationId = static_cast<std::uint32_t>(id->valuedouble);
        if (cJSON_IsString(type)) m.type = type->valuestring;
        cJSON_Delete(json);
      }
      const std::string bytes = testkit::ReadAll(entry.path());
      if (bytes.size() >= 4) {
        m.idInBytes = vp::LoadLe32(bytes, 0);
        if (cJSON* envelope = cJSON_ParseWithLength(bytes.data() + 4, bytes.size() - 4)) {
          m.envelopeParsed = true;
          const cJSON* row = nullptr;
          cJSON_ArrayForEach(row, cJSON_GetObjectItemCaseSensitive(envelope, "body")) {
            const cJSON* rule = cJSON_GetObjectItemCaseSensitive(row, "rule");
            if (cJSON_IsString(rule)) m.rules.push_back(rule->valuestring);
          }
          cJSON_Delete(envelope);
        }
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  // Every marker is in at least one well-formed message; nothing was thrown
  // away as damaged.
  void ExpectEveryMarkerDelivered(const std::vector<std::string>& markers) {
    std::set<std::string> delivered;
    for (const OutboxMessage& m : DecodedOutbox()) {
      EXPECT_EQ(m.type, "VEXAPROD1000_telemetryData");
      EXPECT_EQ(m.idInBytes, m.correlationId);
      EXPECT_TRUE(m.envelopeParsed) << "batch " << m.correlationId;
      delivered.insert(m.rules.begin(), m.rules.end());
    }
    for (const std::string& marker : markers) EXPECT_EQ(delivered.count(marker), 1u) << marker;
    EXPECT_EQ(ReadLog(L"service.txt").find("Integrity failed"), std::string::npos);
  }
};

TEST_F(KillRestartTest, AKillAtAnyStepOfADeliveryLosesNoRow) {
  enum class Moment { kSecondSendHeld, kAfterTheRun, kRightAfterAnAck };
  const struct {
    const char* tag;
    Moment moment;
  } cases[] = {
      {"held", Moment::kSecondSendHeld},
      {"unacked", Moment::kAfterTheRun},
      {"acked", Moment::kRightAfterAnAck},
  };
  std::vector<std::string> markers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::vector<std::string> ours = MakeRows(c.tag);
    markers.insert(markers.end(), ours.begin(), ours.end());
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      switch (c.moment) {
        case Moment::kSecondSendHeld:
          ASSERT_EQ(Agent({"fault", "sendfile", "hold:2"}), as::kExitDone);
          EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
          ASSERT_TRUE(
              WaitUntil([&] { return AgentText({"fault"}).find("held 1") != std::string::npos; }));
          break;
        case Moment::kAfterTheRun:
          EXPECT_EQ(RunCollection(), "0\n1\n");
          break;
        case Moment::kRightAfterAnAck: {
          EXPECT_EQ(RunCollection(), "0\n1\n");
          const auto backlog = Store().backlog;
          ASSERT_FALSE(backlog.empty());
          EXPECT_EQ(Agent({"ack", std::to_string(backlog.front().id)}), as::kExitDone);
          break;
        }
      }
      Kill(service.get());
    }
    RestartAndDrain();
    ExpectEveryMarkerDelivered(markers);
  }
}

TEST_F(KillRestartTest, AKillAtARandomMomentOfARunLosesNoRow) {
  int rounds = 4;
  if (const char* v = std::getenv("VEXA_KILL_RESTART_ROUNDS")) rounds = std::max(1, std::atoi(v));
  const std::uint32_t seed = RandomSeed();
  SCOPED_TRACE("VEXA_KILL_RESTART_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> markers;
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = "r" + std::to_string(round);
    const std::vector<std::string> ours = MakeRows(tag);
    markers.insert(markers.end(), ours.begin(), ours.end());
    // Acknowledgements race the run, so a kill may also land in a purge.
    ASSERT_EQ(Agent({"auto-ack", "on", "0"}), as::kExitDone);
    const int delayMs = std::uniform_int_distribution<int>(0, 250)(random);
    SCOPED_TRACE(tag + " killed " + std::to_string(delayMs) + " ms into the run");
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
      vp::SleepMs(delayMs);
      Kill(service.get());
    }
    RestartAndDrain();
    ExpectEveryMarkerDelivered(markers);
  }
}

// Confirmations the agent delays past a kill -9 of the service, then stray
// ones: the restarted service gets every batch id of the store and of the
// outbox (and the next two) acknowledged twice, in a random order. Every
// other round starts on a store made anew (the old one changed behind its
// stamp). No row leaves the store unless a batch that carried it reached the
// agent; sent again, acknowledged twice and out of order, every row is
// delivered and the store empties.
TEST_F(KillRestartTest, DelayedAndStrayAcknowledgementsAroundAKillLoseNoRow) {
  int rounds = 6;
  if (const char* v = std::getenv("VEXA_KILL_RESTART_ROUNDS")) rounds = std::max(1, std::atoi(v));
  const std::uint32_t seed = RandomSeed();
  SCOPED_TRACE("VEXA_KILL_RESTART_SEED=" + std::to_string(seed));
  std::printf("VEXA_KILL_RESTART_SEED=%u\n", seed);
  std::mt19937 random(seed);
  const fs::path database =
      fs::path(testkit::Narrow(Root())) / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db";
  std::vector<std::string> markers;
  // Every marker still stored or carried by a message the agent holds.
  const auto expectNoRowLost = [&](const char* when) {
    std::set<std::string> delivered;
    for (const OutboxMessage& m : DecodedOutbox()) delivered.insert(m.rules.begin(), m.rules.end());
    std::set<std::string> stored;
    for (const auto& row : Store().rows) stored.insert(row.key);
    for (const std::string& marker : markers) {
      EXPECT_TRUE(stored.count(marker) == 1 || delivered.count(marker) == 1)
          << marker << " lost " << when;
    }
  };
  // Each id twice, in a random order.
  const auto acknowledge = [&](std::vector<std::uint32_t> ids) {
    ids.insert(ids.end(), ids.begin(), ids.end());
    std::shuffle(ids.begin(), ids.end(), random);
    for (const std::uint32_t id : ids) (void)Agent({"ack", std::to_string(id)});
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = "k" + std::to_string(round);
    if (round % 2 == 1 && fs::exists(database)) {
      // Empty after the last round's drain: nothing of it is lost.
      fs::last_write_time(database, fs::last_write_time(database) + std::chrono::hours(1));
    }
    // Stored before the run (none made by the engine: a killed run may
    // not have reached it), five or six batches.
    std::vector<testkit::SeedRow> rows;
    for (int i = 0; i < 9; ++i) {
      rows.push_back({"stray-" + tag + "-" + std::to_string(i), i % 3 == 2 ? 30000 : 40000});
      markers.push_back(rows.back().key);
    }
    Seed(rows);
    EngineRows({});
    const int ackDelayMs = std::uniform_int_distribution<int>(20, 400)(random);
    const int killMs = std::uniform_int_distribution<int>(0, 60)(random);
    SCOPED_TRACE(tag + ": acknowledged " + std::to_string(ackDelayMs) + " ms after each hand-over, "
                 "killed " + std::to_string(killMs) + " ms into the run");
    ASSERT_EQ(Agent({"auto-ack", "on", std::to_string(ackDelayMs)}), as::kExitDone);
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
      vp::SleepMs(killMs);
      Kill(service.get());
    }
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
    ASSERT_EQ(Agent({"auto-ack", "off"}), as::kExitDone);
    expectNoRowLost("at the kill");
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      vp::SleepMs(500);  // confirmations still due from before the kill arrive
      std::set<std::uint32_t> ids;
      std::uint32_t highest = 0;
      for (const auto& batch : Store().backlog) ids.insert(static_cast<std::uint32_t>(batch.id));
      for (const OutboxMessage& m : DecodedOutbox()) ids.insert(m.correlationId);
      for (const std::uint32_t id : ids) highest = std::max(highest, id);
      ids.insert(highest + 1);
      ids.insert(highest + 2);
      acknowledge(std::vector<std::uint32_t>(ids.begin(), ids.end()));
      expectNoRowLost("after stray acknowledgements");
      // Sent again, then acknowledged twice and out of order.
      for (int run = 0; run < 5 && !(Store().rows.empty() && Store().backlog.empty()); ++run) {
        std::string out;
        ASSERT_EQ(Agent({"run-task", kCollectionTaskId, "--wait"}, &out), as::kExitDone)
            << out << Joined(ServiceMessages());
        std::vector<std::uint32_t> pending;
        for (const auto& batch : Store().backlog)
          pending.push_back(static_cast<std::uint32_t>(batch.id));
        acknowledge(pending);
      }
      EXPECT_TRUE(Store().rows.empty() && Store().backlog.empty())
          << "rows " << Store().rows.size() << ", batches " << Store().backlog.size();
      EXPECT_EQ(RunService({L"/Stop"}), 0u);
      EXPECT_EQ(WaitExit(service.get()), 0u);
    }
    std::set<std::string> delivered;
    for (const OutboxMessage& m : DecodedOutbox()) {
      EXPECT_EQ(m.idInBytes, m.correlationId);
      EXPECT_TRUE(m.envelopeParsed) << "batch " << m.correlationId;
      delivered.insert(m.rules.begin(), m.rules.end());
    }
    for (const std::string& marker : markers) EXPECT_EQ(delivered.count(marker), 1u) << marker;
  }
}

// A confirmation that reaches a restarted service for a batch the service
// before the restart handed over deletes nothing (the new process cannot tell
// it from one for a batch never handed over); the next run sends the batch
// again and its confirmation then deletes the rows, a second one nothing.
TEST_F(KillRestartTest, AConfirmationAfterARestartDeletesOnlyOnceTheBatchIsSentAgain) {
  Seed({{"restart-a", 100}, {"restart-b", 100}});
  EngineRows({});
  std::uint32_t id = 0;
  {
    ChildGuard service(StartBoundService());
    ASSERT_TRUE(service.get());
    EXPECT_EQ(RunCollection(), "0\n1\n");
    const auto sent = DecodedOutbox();
    ASSERT_EQ(sent.size(), 1u);
    id = sent[0].correlationId;
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(service.get()), 0u);
  }
  ChildGuard service(StartBoundService());
  ASSERT_TRUE(service.get());
  EXPECT_EQ(Agent({"ack", std::to_string(id)}), as::kExitDone);
  EXPECT_EQ(Store().rows.size(), 2u);
  EXPECT_EQ(Store().backlog.size(), 1u);
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_EQ(DecodedOutbox().size(), 2u);
  EXPECT_EQ(Agent({"ack", std::to_string(id)}), as::kExitDone);
  EXPECT_TRUE(Store().rows.empty());
  EXPECT_TRUE(Store().backlog.empty());
  EXPECT_EQ(Agent({"ack", std::to_string(id)}), as::kExitDone);
  EXPECT_TRUE(ReadLog(L"service.txt").find("Failed to do the delete the record with batchID " +
                                           std::to_string(id)) != std::string::npos);
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(service.get()), 0u);
}

// One service program throughout: its store is deleted between two
// collections (another program changed the file behind its stamp) and made
// anew; the agent's late confirmation of the deleted store's batch, reaching
// the service after the new store's batch was handed over, deletes nothing
// of the new store.
TEST_F(KillRestartTest, ALateConfirmationFromADeletedStoreReachesTheSameServiceAndDeletesNothing) {
  Seed({{"before-delete", 100}});
  EngineRows({});
  ChildGuard service(StartBoundService());
  ASSERT_TRUE(service.get());
  EXPECT_EQ(RunCollection(), "0\n1\n");
  ASSERT_EQ(DecodedOutbox().size(), 1u);
  const std::uint32_t oldId = DecodedOutbox()[0].correlationId;
  const fs::path database =
      fs::path(testkit::Narrow(Root())) / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db";
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(database.string() + "-wal"); }));  // closed
  fs::last_write_time(database, fs::last_write_time(database) + std::chrono::hours(1));
  Seed({{"after-delete", 100}});
  ASSERT_EQ(Store().rows.size(), 1u) << "the store was not made anew";
  EXPECT_EQ(RunCollection(), "0\n1\n");
  std::uint32_t newId = 0;
  for (const OutboxMessage& m : DecodedOutbox()) {
    if (std::find(m.rules.begin(), m.rules.end(), "after-delete") != m.rules.end())
      newId = m.correlationId;
  }
  ASSERT_NE(newId, 0u);
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(Agent({"ack", std::to_string(oldId)}), as::kExitDone);
  ASSERT_EQ(Store().rows.size(), 1u);
  EXPECT_EQ(Store().rows[0].key, "after-delete");
  EXPECT_EQ(Agent({"ack", std::to_string(newId)}), as::kExitDone);
  EXPECT_TRUE(Store().rows.empty());
  EXPECT_TRUE(Store().backlog.empty());
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(service.get()), 0u);
}

// A stop signal (SIGTERM as systemd sends one, SIGINT, SIGHUP) at a random
// moment of a collection or of its uploads: the program ends well within a
// bound as a "Stop" would, loses no row, and the next start runs and delivers
// everything. VEXA_KILL_RESTART_ROUNDS repeats the three signals.
TEST_F(KillRestartTest, AStopSignalDuringARunEndsTheProgramAndLosesNoRow) {
  const std::uint32_t seed = RandomSeed();
  SCOPED_TRACE("VEXA_KILL_RESTART_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int passes = 1;
  if (const char* v = std::getenv("VEXA_KILL_RESTART_ROUNDS")) passes = std::max(1, std::atoi(v));
  std::vector<std::string> markers;
  int round = 0;
  std::vector<int> signals;
  for (int pass = 0; pass < passes; ++pass) {
    signals.insert(signals.end(), {SIGTERM, SIGINT, SIGHUP});
  }
  for (const int signal : signals) {
    const std::string tag = "s" + std::to_string(round++);
    const std::vector<std::string> ours = MakeRows(tag);
    markers.insert(markers.end(), ours.begin(), ours.end());
    ASSERT_EQ(Agent({"auto-ack", "on", "0"}), as::kExitDone);
    // From the collection's start to past its last upload.
    const int delayMs = std::uniform_int_distribution<int>(0, 400)(random);
    SCOPED_TRACE(tag + " signal " + std::to_string(signal) + " " + std::to_string(delayMs) +
                 " ms into the run");
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
      vp::SleepMs(delayMs);
      ASSERT_EQ(::kill(static_cast<pid_t>(service.get()->Id()), signal), 0);
      EXPECT_EQ(WaitExit(service.get(), 60000), 0u) << Joined(ServiceMessages());
    }
    RestartAndDrain();
    ExpectEveryMarkerDelivered(markers);
  }
}

// Two service programs on one machine root at once (a "Start" beside
// another): both bind, a collection runs, and every row reaches the agent
// once the batches are acknowledged; one "Stop" ends both.
TEST_F(KillRestartTest, TwoServicesOnOneRootLoseNoRow) {
  const std::vector<std::string> markers = MakeRows("two");
  ASSERT_EQ(Agent({"auto-ack", "on", "0"}), as::kExitDone);
  ChildGuard first(StartBoundService());
  ASSERT_TRUE(first.get());
  ChildGuard second(StartBoundService());
  ASSERT_TRUE(second.get());
  std::string out;
  EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--wait"}, &out), as::kExitDone)
      << out << Joined(ServiceMessages());
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(first.get()), 0u);
  EXPECT_EQ(WaitExit(second.get()), 0u);
  RestartAndDrain();
  ExpectEveryMarkerDelivered(markers);
}

// A kill during a product update: the service alone (its updater runs on,
// records its outcome, and its folder goes once it has ended), or the service
// and its updater (the folder goes at the restart, and the update whose
// outcome was never recorded runs again at the next collection instead of
// waiting out "repeatDays").
TEST_F(KillRestartTest, AKillDuringAProductUpdateLeavesNoFolderAndNoForgottenUpdate) {
  StageUpdater(false);
  for (const bool updaterKilledToo : {true, false}) {
    SCOPED_TRACE(updaterKilledToo ? "service and updater killed" : "service killed");
    DeleteProductValue(L"szLastUpdChkTime");
    SetValue(testkit::kProductKey, L"dwLastUpdateStatus", vp::Dword{0});
    ClearFakeRecords();
    // A long run; the survivor records success when told to stop.
    FakeOrders(60000, 0);
    std::string pid;
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      // The task's call returns only after the update: not waited for.
      EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--async"}), as::kExitDone);
      ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; })) << Joined(ServiceMessages());
      pid = FakeStarts()[0].pid;
      // Once the launch is recorded: a kill before that leaves no start time,
      // and the update is due for that reason alone.
      ASSERT_TRUE(WaitUntil([&] { return !ProductString(L"szLastUpdChkTime").empty(); }));
      Kill(service.get());
    }
    ASSERT_EQ(TempFolders().size(), 1u);
    if (updaterKilledToo) {
      ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
      ASSERT_TRUE(WaitUntil([] { return !UpdaterRunning(); }));
    }
    {
      ChildGuard service(StartBoundService());
      ASSERT_TRUE(service.get());
      // The folder of a running updater stays; a dead one's goes.
      EXPECT_EQ(TempFolders().size(), updaterKilledToo ? 0u : 1u);
      if (!updaterKilledToo) {
        StopRunningUpdater();
        ASSERT_TRUE(WaitUntil([&] { return FakeEnd(pid) == "stopped"; }));
      }
      FakeOrders(0, 0);
      WriteBytes(LogPath(L"service.txt"), "");
      EXPECT_EQ(RunCollection(), "0\n1\n");
      std::vector<std::string> products;
      for (const auto& start : FakeStarts()) {
        if (start.args.size() > 1 && start.args[1] == "/SoftwareId=VEXAPROD1000") {
          products.push_back(start.pid);
        }
      }
      const auto messages = ServiceMessages();
      if (updaterKilledToo) {
        EXPECT_EQ(products.size(), 2u) << Joined(messages);
        EXPECT_GE(Find(messages, "Last Product Update recorded no outcome"), 0) << Joined(messages);
      } else {
        EXPECT_EQ(products.size(), 1u) << Joined(messages);
        EXPECT_GE(Find(messages, "Skipping Product Update"), 0) << Joined(messages);
      }
      EXPECT_EQ(ProductDwordOr(L"bProductUpdateInProgress", 77), 77u);
      // The content update's clean-up took what the first updater left.
      EXPECT_TRUE(TempFolders().empty());
      EXPECT_EQ(RunService({L"/Stop"}), 0u);
      EXPECT_EQ(WaitExit(service.get()), 0u);
    }
  }
}

}  // namespace
}  // namespace vexa::servicetest
