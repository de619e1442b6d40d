// Tasks, the collection run, the aggregator and acknowledgements, against the
// agent stand-in in this process and a staged program folder.
#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "delivery_fixture.h"
#include "platform/bytes.h"
#include "platform/com.h"
#include "service/AgentEndpoints.h"
#include "service/Aggregator.h"
#include "service/CollectionRun.h"
#include "service/CommonUtilsContext.h"
#include "service/TaskTracker.h"
#include "service/TelemetryDataSender.h"

namespace vexa::servicetest {
namespace {

using Telemetry::Aggregator;
namespace tcu = TelemetryCommonUtils;

bool Has(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// Records the update steps the collection path asks for.
class RecordingUpdate : public Telemetry::IProductUpdate {
 public:
  explicit RecordingUpdate(int answer) : answer_(answer) {}
  bool isProductUpdateRequired() override { return true; }
  int doProductUpdate(std::wstring softwareId, int) override {
    calls.push_back(vp::WideToUtf8(softwareId));
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  const int answer_;
};

TEST_F(DeliveryTest, GatesDecideForEveryTask) {
  const std::wstring collection = L"{e3351f27-82df-4273-a4a9-3a422d6f691d}";  // any case
  const std::wstring restore = L"{E3351F27-82DF-4273-A4A9-3A422D6F691E}";
  const std::wstring update = L"{C23E258C-9C5B-4D40-9C02-C53F1E6D58CD}";
  const std::wstring unknown = L"{00000000-0000-0000-0000-000000000000}";
  struct Case {
    const char* managed;  // agent-info kind 0
    int optIn, serverOptIn;
    const std::wstring* task;
    int status;        // getTaskStatus(0) afterwards
    int cookie;        // -7: untouched
    const char* line;  // "" none expected
    bool registryRead;
    const char* engineCall;  // "" none
  } cases[] = {
      {"0", 1, 1, &collection, 1, -7, "Agent is NOT managed. Hence not collecting data", false, ""},
      {"0", 1, 1, &restore, 1, -7, "Agent is NOT managed", false, ""},
      {"1", 0, 1, &collection, 1, -7,
       "Client Opt-in for Telemetry disabled. Hence not collecting data", true, ""},
      {"1", 0, 1, &update, 1, -7,
       "Client Opt-in for Telemetry disabled and updates are not allowed", true, ""},
      {"1", 0, 1, &restore, 1, -7, "", true, ""},
      {"1", 2, 0, &collection, 1, -7,
       "Server Opt-in for Telemetry disabled. Hence not collecting data", true, ""},
      {"1", 1, 0, &update, 1, -7,
       "Server Opt-in for Telemetry disabled and updates are not allowed", true, ""},
      {"1", 1, 0, &restore, 1, -7, "", true, ""},
      {"1", 1, 1, &restore, -5, 1, "", true, "RestoreTelemetryContent"},
      {"1", 1, 1, &update, -5, 2, "Telemetry Product Auto Update is Disabled", true, ""},
      {"1", 1, 1, &unknown, -5, -7, "Task with taskid={00000000", true, ""},
      {"1", 7, 9, &collection, 0, 0, "Product Update is NOT required", true, "GetDataCollector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vp::WideToUtf8(*c.task) + " managed=" + c.managed +
                 " optIn=" + std::to_string(c.optIn) + " server=" + std::to_string(c.serverOptIn));
    Bind();
    ASSERT_EQ(Agent({"agent-info", "0", c.managed}), as::kExitDone);
    SetValue(testkit::kProductKey, L"optIn", vp::Dword(c.optIn));
    SetValue(testkit::kProductKey, L"ServerOptIn", vp::Dword(c.serverOptIn));
    WriteBytes(LogPath(L"service.txt"), "");
    testkit::WriteAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-engine-calls.txt", "");
    auto* task = dynamic_cast<Telemetry::TelemetryTaskEnforcementImpl*>(
        HLXExtension::HlxAgent::getInstance()->getTaskEnforcementService());
    ASSERT_NE(task, nullptr);
    HLXExtension::HlxCookie cookie = -7;
    EXPECT_EQ(task->runTask(*c.task, &cookie), 0);
    if (c.status == 0) {
      // The collection runs on: wait for its end.
      EXPECT_TRUE(WaitUntil([&] { return task->getTaskStatus(0) == 1; }));
    } else {
      EXPECT_EQ(task->getTaskStatus(0), c.status);
    }
    EXPECT_EQ(cookie, c.cookie);
    const auto messages = ServiceMessages();
    if (*c.line != '\0') {
      EXPECT_TRUE(Has(messages, c.line)) << Joined(messages);
    }
    EXPECT_EQ(Has(messages, "Checking Opt-in value in registry"), c.registryRead);
    for (const char* gate : {"Client Opt-in", "Server Opt-in"}) {
      if (*c.line == '\0') {
        EXPECT_FALSE(Has(messages, gate)) << Joined(messages);
      }
    }
    const auto calls = EngineCalls();
    if (*c.engineCall != '\0') {
      EXPECT_NE(std::find(calls.begin(), calls.end(), c.engineCall), calls.end());
    } else {
      EXPECT_TRUE(calls.empty()) << calls.front();
    }
    wrapper_.reset();
  }
}

TEST_F(DeliveryTest, ACollectionRunsTheEngineOnceUnloadsItAndUploadsItsRows) {
  Bind();
  EngineRows({{"alpha", 300}, {"beta", 400}});
  EXPECT_EQ(RunCollection(), "0\n1\n");
  const std::vector<std::string> expected = {"GetDataCollector", "collect(null)", "release",
                                             "unloaded outbox=0"};
  EXPECT_EQ(EngineCalls(), expected);  // unloaded before anything was uploaded
  const auto sent = Outbox();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 1u);
  const std::string envelope = sent[0].bytes.substr(4);
  EXPECT_EQ(envelope.rfind("{\"body\":[{\"result\":{\"marker\":\"alpha\"", 0), 0u) << envelope;
  EXPECT_NE(envelope.find("\"rule\":\"beta\""), std::string::npos);
  EXPECT_NE(envelope.find("\"machineguid\":\"0f0e0d0c-0b0a-0908-0706-050403020100\""),
            std::string::npos);
  const auto store = Store();
  ASSERT_EQ(store.backlog.size(), 1u);
  EXPECT_EQ(store.backlog[0].start, 1);
  EXPECT_EQ(store.backlog[0].end, 2);

  // The engine's rows and the upload went through one open of the store: the
  // run held it while the engine let go of its own use.
  EXPECT_EQ(testkit::ReadAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-engine-store.txt"),
            "open=1\n");

  // The acknowledgement deletes the batch's rows and its backlog row.
  EXPECT_EQ(Agent({"ack", "1"}), as::kExitDone);
  EXPECT_TRUE(Store().rows.empty());
  EXPECT_TRUE(Store().backlog.empty());
}

// Without COM the collection thread runs neither the engine nor the upload,
// and the task ends as finished.
TEST_F(DeliveryTest, ACollectionThreadWithoutComRunsNothingAndEnds) {
  Bind();
  EngineRows({{"alpha", 300}});
  auto* task = dynamic_cast<Telemetry::TelemetryTaskEnforcementImpl*>(
      HLXExtension::HlxAgent::getInstance()->getTaskEnforcementService());
  ASSERT_NE(task, nullptr);
  task->m_collectStatus.store(HLXExtension::HA_TaskRunning);
  vp::SetCoInitializeFailureForTesting(vp::kE_OUTOFMEMORY);
  EXPECT_EQ(Telemetry::CollectDataThread(task), static_cast<vp::Dword>(-1));
  vp::SetCoInitializeFailureForTesting(vp::kS_OK);
  EXPECT_EQ(task->getTaskStatus(0), HLXExtension::HA_TaskFinished);
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_TRUE(OutboxIds().empty());
  EXPECT_TRUE(Has(ServiceMessages(), "CoInitialize failed")) << Joined(ServiceMessages());
  EXPECT_EQ(vp::CoInitializeCountForThread(), 0);
}

TEST_F(DeliveryTest, WithoutAnEngineTheUploadStillRuns) {
  for (const Engine engine : {Engine::kNone}) {
    StageProgramFolder(engine);
    Bind();
    Seed({{"kept", 100}});
    EXPECT_EQ(RunCollection(), "0\n1\n");
    const auto messages = ServiceMessages();
    EXPECT_TRUE(Has(messages, "Failed to collect data with error -27")) << Joined(messages);
    EXPECT_TRUE(Has(messages, "Failed to initialize the Content Rule Engine DataCollector"));
    EXPECT_EQ(OutboxIds(), std::vector<std::uint32_t>{1});
  }
  Telemetry::DataCollectoryFactory factory;
  EXPECT_EQ(factory.create("rule_engine"), nullptr);
  EXPECT_EQ(factory.create("RULE_ENGINE"), nullptr);  // still no engine staged
}

TEST_F(DeliveryTest, BudgetFollowsMaxSizeAndMaxServerSize) {
  const struct {
    const char* upload;  // attributes of <Upload>; nullptr: no Config.xml
    unsigned budget;
  } cases[] = {
      {"MaxSize=\"50000\" MaxServerSize=\"20000\"", 20000},
      {"MaxSize=\"0\"", 102400},
      {"MaxSize=\"200000\" MaxServerSize=\"150000\"", 102400},
      {"MaxSize=\"30000\" MaxServerSize=\"0\"", 30000},
      {"", 102400},
      {nullptr, 102400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload != nullptr ? c.upload : "no Config.xml");
    fs::remove(Program() / "Config.xml");
    fs::remove(fs::path(testkit::Narrow(Telemetry::WorkingConfigPath())));
    if (c.upload != nullptr) {
      testkit::WriteAll(Program() / "Config.xml",
                        std::string("<settings><Upload ") + c.upload + "/></settings>");
    }
    Aggregator aggregator;
    ASSERT_EQ(aggregator.initDAL(), 0);
    (void)aggregator.loadConfig();
    EXPECT_EQ(aggregator.m_maxSize, c.budget);
  }
  EXPECT_TRUE(
      Has(ServiceMessages(), "Config file doesn't exist, trying to copy over the config.xml"));
}

TEST_F(DeliveryTest, RowsAreCutIntoBatchesWithinTheBudgetAndOversizeRowsAreDropped) {
  Bind();
  Seed({{"r60000", 60000}, {"r50000", 50000}, {"r10000", 10000}, {"huge", 200000}});
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_EQ(OutboxIds(), (std::vector<std::uint32_t>{1, 2}));
  const auto store = Store();
  ASSERT_EQ(store.backlog.size(), 2u);
  EXPECT_EQ(store.backlog[0].start, 1);
  EXPECT_EQ(store.backlog[0].end, 1);
  EXPECT_EQ(store.backlog[1].start, 2);
  EXPECT_EQ(store.backlog[1].end, 3);
  ASSERT_EQ(store.rows.size(), 3u);  // the 200000-byte row is gone, never sent
  for (const auto& sent : Outbox()) EXPECT_EQ(sent.bytes.find("huge"), std::string::npos);
}

// The hand-overs run beside the cut, a group of batches at a time: every
// batch still reaches the agent before the run ends, in the order of its
// backlog id, new batches and resent ones alike.
TEST_F(DeliveryTest, ManyBatchesReachTheAgentInTheirOrderBeforeTheRunEnds) {
  Bind();
  std::vector<testkit::SeedRow> rows;
  for (int i = 1; i <= 11; ++i) rows.push_back({"row-" + std::to_string(i), 60000});  // one a batch
  Seed(rows);
  EXPECT_EQ(RunCollection(), "0\n1\n");
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= 11; ++id) ids.push_back(id);
  EXPECT_EQ(OutboxIds(), ids);
  const auto sent = Outbox();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].bytes.find("\"rule\":\"row-" + std::to_string(i + 1) + "\""),
              std::string::npos)
        << i;
  }
  // Unacknowledged, all are resent by the next run, in the same order.
  EXPECT_EQ(RunCollection(), "0\n1\n");
  std::vector<std::uint32_t> twice = ids;
  twice.insert(twice.end(), ids.begin(), ids.end());
  EXPECT_EQ(OutboxIds(), twice);
  EXPECT_EQ(Store().backlog.size(), 11u);
}

// The run's workers and its hand-over thread: whichever of them cannot be
// started, the batches are enveloped and handed over on a thread that runs,
// every one of them, in the order of its id.
TEST_F(DeliveryTest, EveryBatchReachesTheAgentInOrderWhateverThreadCannotStart) {
  Bind();
  std::vector<testkit::SeedRow> rows;
  for (int i = 1; i <= 9; ++i) rows.push_back({"row-" + std::to_string(i), 60000});  // one a batch
  Seed(rows);
  // The run starts its two envelope workers first, then its hand-over thread.
  for (int failing = 0; failing <= 3; ++failing) {
    SCOPED_TRACE(std::to_string(failing) + " thread starts fail");
    const std::size_t before = OutboxIds().size();
    {
      Aggregator aggregator;
      vp::SetFailingThreadStartsForTesting(failing);
      aggregator.run();
      vp::SetFailingThreadStartsForTesting(0);
      aggregator.cleanup();
    }
    const std::vector<std::uint32_t> all = OutboxIds();
    ASSERT_EQ(all.size(), before + 9);
    const std::vector<std::uint32_t> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 1; id <= 9; ++id) want.push_back(static_cast<std::uint32_t>(before) + id);
    EXPECT_EQ(sent, want);
    EXPECT_EQ(Store().backlog.size(), 9u);
    // The rows stay unsent for the next run, which records them anew.
    Aggregator reset;
    ASSERT_EQ(reset.initDAL(), 0);
    ASSERT_EQ(reset.m_backlogDAO->purgeAll(), 0);
  }
}

// Once every batch is enveloped the run lets go of the store: while the agent
// still holds the last hand-over the store is closed (its log removed), and
// the batch arrives once released.
TEST_F(DeliveryTest, TheStoreIsClosedWhileTheLastBatchIsHandedOver) {
  Bind();
  Seed({{"row-1", 60000}, {"row-2", 60000}, {"row-3", 60000}});  // one a batch
  const fs::path log = fs::path(testkit::Narrow(Root())) /
                       "ProgramData/Corvane/Telemetry/TelemetryClientDB.db-wal";
  std::thread run;
  const bool held = StartRunHeldAt(3, run);
  // The close runs beside the held hand-over: give it its moment.
  const bool closed = held && WaitUntil([&] { return !fs::exists(log); }, 5000);
  ASSERT_EQ(Agent({"fault", "release"}), as::kExitDone);
  if (run.joinable()) run.join();
  ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
  ASSERT_TRUE(held);
  EXPECT_TRUE(closed);
  EXPECT_EQ(OutboxIds(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(DeliveryTest, BacklogIsResentEmptyBatchesPurgedAndNewRowsFollowTheLastEnd) {
  Bind();
  // Backlog rows 7 (its rows gone) and 9 over rows 1-2 and 3-4.
  Seed({{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}});
  {
    Aggregator aggregator;
    ASSERT_EQ(aggregator.initDAL(), 0);
    for (int i = 1; i <= 9; ++i) {
      int id = 0;
      std::string error;
      ASSERT_TRUE(
          testkit::AddBacklogRow(InstallFolder(), i == 7 ? 1 : 3, i == 7 ? 2 : 4, id, error));
      if (i != 7 && i != 9) {
        EXPECT_EQ(aggregator.m_backlogDAO->purgeByUploadGroupId(id), 0);
      }
    }
    EXPECT_EQ(aggregator.m_clientDAO->deleteClientDataRange(1, 2), 0);
  }
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_TRUE(Has(ServiceMessages(), "client data empty for batch id 7"));
  EXPECT_EQ(OutboxIds(), (std::vector<std::uint32_t>{9, 10}));  // 9 again, then row 5
  auto store = Store();
  ASSERT_EQ(store.backlog.size(), 2u);
  EXPECT_EQ(store.backlog[1].start, 5);

  EXPECT_EQ(Agent({"ack", "9"}), as::kExitDone);
  store = Store();
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows[0].key, "e");
  ASSERT_EQ(store.backlog.size(), 1u);
  EXPECT_EQ(store.backlog[0].id, 10);
  Aggregator again;
  EXPECT_EQ(again.purge(9), -37);
  EXPECT_TRUE(Has(ServiceMessages(), "Failed to do the delete the record with batchID 9"));
  EXPECT_EQ(again.purge(-1), -37);
}

TEST_F(DeliveryTest, ABatchThatCannotBeFormattedOrRecordedIsNeitherSentNorSkipped) {
  Bind();
  Seed({{"one", 60000}, {"two", 60000}, {"three", 60000}});
  // No machine identifier: no envelope, no upload, no backlog row.
  {
    vp::RegistryKey product;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                    vp::RegistryAccess::Write, vp::RegistryView::Default, product),
              vp::kErrorSuccess);
    ASSERT_EQ(product.DeleteValue(L"szMachineID"), vp::kErrorSuccess);
  }
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_TRUE(Has(ServiceMessages(), "Failed to format the batch with error -17"));
  EXPECT_TRUE(Outbox().empty());
  EXPECT_TRUE(Store().backlog.empty());
  EXPECT_EQ(Store().rows.size(), 3u);

  // The second backlog insert fails: one upload; the next run sends the rest.
  SetValue(testkit::kProductKey, L"szMachineID", std::wstring(L"id"));
  Aggregator::FailBacklogInsertForTesting(2);
  EXPECT_EQ(RunCollection(), "0\n1\n");
  Aggregator::FailBacklogInsertForTesting(0);
  EXPECT_EQ(OutboxIds(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(Has(ServiceMessages(),
                  "Failed to upload the data with error 1 because upload "
                  "backlog could not be created"));
  EXPECT_EQ(RunCollection(), "0\n1\n");
  EXPECT_EQ(OutboxIds(), (std::vector<std::uint32_t>{1, 1, 2, 3}));
  const auto store = Store();
  ASSERT_EQ(store.backlog.size(), 3u);
  EXPECT_EQ(store.backlog[1].start, 2);
  EXPECT_EQ(store.backlog[2].start, 3);
}

// The body of the envelope, byte for byte, for stored values of every shape the
// serialiser tells apart: embedded JSON (reprinted compact), texts (escaped),
// invalid UTF-8 and a NUL (each replaced, the text kept whole), and keys alike; the
// same bytes whether the batch is formatted alone or goes the whole way to the
// agent's outbox.
TEST_F(DeliveryTest, TheEnvelopeBodyKeepsItsBytesForEveryShapeOfStoredValue) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"obj", "{ \"a\" : 1, \"b\": [true, false, null], \"c\": \"x\xc3\xa9\" }"},
      {"arr", "[1, 2.5, -3e10, 12345678901234567890, \"s\"]"},
      {"text", "hello \"quoted\" \\ back/slash"},
      {"number", "42"},
      {"invalid", "\xff\xfe" "abc\xc3"},
      {"utf8", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nul", std::string("ab\0cd", 5)},
      {"escaped nul", "{\"n\":\"ab\\u0000cd\"}"},
      {"beyond", "a\xf4\x90\x80\x80" "b"},
      {"controls", "\t\n\x01\x1f end"},
      {"trailing", "{\"a\":1} x"},
      {"surrogates", "{\"s\":\"\\ud83d\\ude00\\u00e9\"}"},
      {"k\xff" "ey", "[]"},
      {"deep", "{\"a\":{\"b\":{\"c\":[{},[],\"\"]}},\"n\":-0.000001}"},
      {"escapes", "{\"q\":\"\\/ \\b\\f\\r \\u0041\"}"},
      {"numbers", "{\"tiny\":5e-324,\"neg\":-0,\"exp\":1E+2,\"m\":-2147483649,\"f\":0.1}"},
      {"r\xc3\xa8gle \"k\" \\", "[1,\"two\",{\"three\":3}]"},
  };
  Bind();
  Aggregator aggregator;
  ASSERT_EQ(aggregator.initDAL(), 0);
  tcu::IDataObjectFactory* factory = nullptr;
  ASSERT_EQ(aggregator.m_dataAccessLayer->getDataObjectFactory("SQLITE_OBJECT", &factory), 0);
  for (const auto& [key, value] : rows) {
    tcu::IDataObject* object = nullptr;
    ASSERT_EQ(factory->createDataObject("clientdata", &object), 0);
    auto* row = tcu::DataAccessAs<tcu::IClientData>(object);
    row->setKey(key.c_str());
    row->setValue(value.data(), static_cast<int>(value.size()));
    EXPECT_EQ(aggregator.m_clientDAO->insertClientData(row), 0) << key;
    row->destroy();
  }
  factory->destroy();

  std::string text;
  ASSERT_EQ(aggregator.formatBatch(aggregator.buildBatchBody(1, static_cast<int>(rows.size())),
                                   text),
            0);
  const std::size_t header = text.find(",\"header\":{");
  ASSERT_NE(header, std::string::npos);
  const std::string body =
      "{\"body\":[{\"result\":{\"a\":1,\"b\":[true,false,null],\"c\":\"x\xc3\xa9\"},\"rule\":\"obj\""
      "},{\"result\":[1,2.5,-30000000000,1.2345678901234567e+19,\"s\"],\"rule\":\"arr\""
      "},{\"result\":\"hello \\\"quoted\\\" \\\\ back/slash\",\"rule\":\"text\""
      "},{\"result\":\"42\",\"rule\":\"number\""
      "},{\"result\":\"\xef\xbf\xbd\xef\xbf\xbd" "abc\xef\xbf\xbd\",\"rule\":\"invalid\""
      "},{\"result\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\",\"rule\":\"utf8\""
      "},{\"result\":\"ab\xef\xbf\xbd" "cd\",\"rule\":\"nul\""
      "},{\"result\":{\"n\":\"ab\xef\xbf\xbd" "cd\"},\"rule\":\"escaped nul\""
      "},{\"result\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b\",\"rule\":\"beyond\""
      "},{\"result\":\"\\t\\n\\u0001\\u001f end\",\"rule\":\"controls\""
      "},{\"result\":\"{\\\"a\\\":1} x\",\"rule\":\"trailing\""
      "},{\"result\":{\"s\":\"\xf0\x9f\x98\x80\xc3\xa9\"},\"rule\":\"surrogates\""
      "},{\"result\":[],\"rule\":\"k\xef\xbf\xbd" "ey\""
      "},{\"result\":{\"a\":{\"b\":{\"c\":[{},[],\"\"]}},\"n\":-1e-06},\"rule\":\"deep\""
      "},{\"result\":{\"q\":\"/ \\b\\f\\r A\"},\"rule\":\"escapes\""
      "},{\"result\":{\"tiny\":4.94065645841247e-324,\"neg\":-0,\"exp\":100,"
      "\"m\":-2147483649,\"f\":0.1},\"rule\":\"numbers\""
      "},{\"result\":[1,\"two\",{\"three\":3}],\"rule\":\"r\xc3\xa8gle \\\"k\\\" \\\\\"}]";
  EXPECT_EQ(text.substr(0, header), body);
  // The whole road (cut, backlog row, envelope, uploader, hand-over) gives
  // the agent the same body bytes.
  aggregator.run();
  const auto sent = Outbox();
  ASSERT_EQ(sent.size(), 1u);
  const std::string envelope = sent[0].bytes.substr(4);
  EXPECT_EQ(envelope.substr(0, envelope.find(",\"header\":{")), body);
  // The header around it, its times and the content's version left out.
  const std::string around =
      ",\"header\":{\"contentver\":\"T\""
      ",\"datetimeformat\":{\"longdate\":\"\""
      ",\"shortdate\":\"\""
      ",\"timeformat\":\"\"}"
      ",\"machineguid\":\"0f0e0d0c-0b0a-0908-0706-050403020100\""
      ",\"productver\":\"1.0.0.0\""
      ",\"szLastCollectionTaskRunTime\":\"T\""
      ",\"timeuploaded\":\"T\""
      ",\"timezone\":{\"daylightoffsetmins\":0"
      ",\"timezoneoffsetmins\":0"
      ",\"tzdisplay\":\"\"}"
      ",\"type\":\"clientdata\"}}";
  static const std::regex kTimes(
      "\"(szLastCollectionTaskRunTime|timeuploaded|contentver)\":\"[0-9.]+\"");
  EXPECT_EQ(std::regex_replace(text.substr(header), kTimes, "\"$1\":\"T\""), around);
}

TEST_F(DeliveryTest, ASecondCollectionIsRefusedAndStopReportsStoppedUntilTheEnd) {
  Bind();
  Seed({{"row", 100}});
  ASSERT_EQ(Agent({"fault", "sendfile", "hold:1"}), as::kExitDone);
  EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
  ASSERT_TRUE(WaitUntil([&] { return AgentText({"fault"}).find("held 1") != std::string::npos; }));
  EXPECT_EQ(AgentText({"task-status", "0"}), "0\n");
  EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
  EXPECT_TRUE(
      Has(ServiceMessages(), "A collection is already running. Hence not starting another one"));
  EXPECT_EQ(AgentText({"stop-task", "0"}), "-2\n");
  EXPECT_EQ(AgentText({"task-status", "0"}), "-2\n");
  ASSERT_EQ(Agent({"fault", "release"}), as::kExitDone);
  EXPECT_TRUE(WaitUntil([&] { return AgentText({"task-status", "0"}) == "1\n"; }));
  EXPECT_EQ(OutboxIds(), std::vector<std::uint32_t>{1});  // one collection only
  int threads = 0;
  for (const auto& m : ServiceMessages())
    threads += m.rfind("Entering TelemetryTaskEnforcementImpl::CollectDataThread", 0) == 0;
  EXPECT_EQ(threads, 1);
}

TEST_F(DeliveryTest, UpdateStepsComeFirstAndAStoppingServiceEndsTheTask) {
  for (const int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    testkit::WriteAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-engine-calls.txt", "");
    auto update = std::make_unique<RecordingUpdate>(answer);
    RecordingUpdate* seen = update.get();
    Telemetry::TelemetryTaskEnforcementImpl task(std::move(update));
    HLXExtension::HlxCookie cookie = -7;
    EXPECT_EQ(task.runTask(vp::Utf8ToWide(kCollectionTaskId), &cookie), 0);
    EXPECT_TRUE(WaitUntil([&] { return task.getTaskStatus(0) == 1; }));
    EXPECT_TRUE(WaitUntil([] { return !Telemetry::TaskTracker::Instance().CollectionRunning(); }));
    EXPECT_EQ(seen->calls, answer == 1
                               ? std::vector<std::string>{"VEXAPROD1000"}
                               : (std::vector<std::string>{"VEXAPROD1000", "VEXACONT1000"}));
    EXPECT_EQ(EngineCalls().empty(), answer == 1) << Joined(ServiceMessages());
  }
}

TEST_F(DeliveryTest, TheSenderTakesTheChannelAtEachCall) {
  auto* sender = new Telemetry::TelemetryDataSender();  // no binding: no channel
  EXPECT_EQ(sender->send(L"t", "x", 1), -1);
  EXPECT_EQ(sender->sendFile(L"t", L"/nonexistent", 1), -1);
  Bind();
  EXPECT_EQ(sender->send(L"VEXAPROD1000_telemetryData", "abc", 0xFFFFFFFFu), 0);
  wrapper_.reset();  // the binding goes while the sender lives
  EXPECT_EQ(sender->send(L"t", "x", 1), -1);
  sender->release();
  EXPECT_TRUE(Has(ServiceMessages(), "Failed to get Datachannel Instance"));
  EXPECT_EQ(OutboxIds(), std::vector<std::uint32_t>{0xFFFFFFFFu});
}

}  // namespace
}  // namespace vexa::servicetest

namespace vexa::servicetest {
namespace {

// The service program stopped while the agent holds a send of its running
// collection: it waits for the collection, up to its bound. A collection
// released while the stop waits ends within the full bound (60 s: the release
// and the end of the run are real work, whatever the machine's load); one held
// past a bound of 2 s is given up.
TEST_F(DeliveryTest, StopWaitsForARunningCollectionWithinItsBound) {
  SetValue(kAgentPluginKey, L"Install Path", testkit::BinFolder());
  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
  ::setenv("VEXA_TEST_HOOKS", "1", 1);
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released within the bound" : "held past the bound");
    if (released) {
      ::unsetenv("VEXA_STOP_WAIT_MS");
    } else {
      ::setenv("VEXA_STOP_WAIT_MS", "2000", 1);
    }
    WriteBytes(LogPath(L"service.txt"), "");
    ChildGuard service(StartService({L"/Start"}));
    ASSERT_TRUE(WaitUntil([&] {
      return Has(ServiceMessages(), "Leaving TelemetryCoreService::addOrUpdateTask");
    })) << Joined(ServiceMessages());
    ASSERT_EQ(Agent({"fault", "sendfile", "hold:1"}), as::kExitDone);
    EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
    ASSERT_TRUE(
        WaitUntil([&] { return AgentText({"fault"}).find("held 1") != std::string::npos; }));
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    if (released) {
      vp::SleepMs(300);
      EXPECT_FALSE(service.get()->Finished());  // still waiting for the collection
      ASSERT_EQ(Agent({"fault", "release"}), as::kExitDone);
      EXPECT_EQ(WaitExit(service.get()), 0u);
      EXPECT_FALSE(Has(ServiceMessages(), "Timed out waiting"));
      EXPECT_TRUE(Has(ServiceMessages(), "Leaving TelemetryCoreService::UnLoadCommonServices"));
    } else {
      EXPECT_EQ(WaitExit(service.get()), 1u);
      EXPECT_TRUE(
          Has(ServiceMessages(), "Timed out waiting for 1 task threads; exiting without tear-down"))
          << Joined(ServiceMessages());
      ASSERT_EQ(Agent({"fault", "release"}), as::kExitDone);
    }
    ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
  }
  ::unsetenv("VEXA_TEST_HOOKS");
  ::unsetenv("VEXA_STOP_WAIT_MS");
}

}  // namespace
}  // namespace vexa::servicetest

namespace vexa::servicetest {
namespace {

// Every remaining row is either in a batch still awaiting its acknowledgement
// or after the last batch's end, where the next run starts: no row is left
// behind, whatever acknowledgements arrive while a run reads the backlog.
TEST_F(DeliveryTest, AcknowledgementsRacingARunLeaveNoRowBehind) {
  std::string config = testkit::ReadAll(Program() / "Config.xml");
  const std::size_t at = config.find("MaxSize=\"102400\"");
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, 16, "MaxSize=\"2000\"");  // three 600-byte rows a batch
  testkit::WriteAll(Program() / "Config.xml", config);
  Bind();
  const auto rowsOf = [](int round) {
    std::vector<testkit::SeedRow> rows;
    for (int i = 0; i < 45; ++i)
      rows.push_back({"r" + std::to_string(round) + "-" + std::to_string(i), 600});
    return rows;
  };
  Seed(rowsOf(0));
  EXPECT_EQ(RunCollection(), "0\n1\n");  // fifteen batches await acknowledgement
  std::mt19937 random(20261209);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    Seed(rowsOf(round));
    // Batches sent now are acknowledged as they arrive; older ones, in a
    // random order, ahead of the run's resends.
    std::vector<int> waiting;
    for (const auto& batch : Store().backlog) waiting.push_back(batch.id);
    std::shuffle(waiting.begin(), waiting.end(), random);
    waiting.resize(waiting.size() / 2);
    ASSERT_EQ(Agent({"auto-ack", "on", "0"}), as::kExitDone);
    EXPECT_EQ(AgentText({"run-task", kCollectionTaskId}), "0\n");
    for (const int id : waiting) {
      (void)Agent({"ack", std::to_string(id)});  // the run may have resent it meanwhile
      vp::SleepMs(std::uniform_int_distribution<int>(0, 3)(random));
    }
    ASSERT_TRUE(WaitUntil([&] { return AgentText({"task-status", "0"}) == "1\n"; }));
    ASSERT_EQ(Agent({"auto-ack", "off"}), as::kExitDone);
    vp::SleepMs(300);  // acknowledgements already due reach the service
    const auto store = Store();
    int lastEnd = 0;
    for (const auto& batch : store.backlog) lastEnd = std::max(lastEnd, batch.end);
    for (const auto& row : store.rows) {
      const bool inABatch = std::any_of(
          store.backlog.begin(), store.backlog.end(),
          [&](const auto& batch) { return batch.start <= row.id && row.id <= batch.end; });
      EXPECT_TRUE(inABatch || row.id > lastEnd) << row.key << " (row " << row.id << ")";
    }
  }
}

}  // namespace
}  // namespace vexa::servicetest

namespace vexa::servicetest {
namespace {

// The set-up codes of an aggregator whose libraries are missing or lack
// their export: each step's code and line, and a run that stops there
// without touching the store; a purge without its library answers -1.
TEST_F(DeliveryTest, AggregatorSetUpCodesForMissingLibrariesAndExports) {
  Seed({{"kept", 100}});
  const fs::path notALibraryOfOurs(VEXA_RUNDLL_MODULE);  // loads, has neither export
  const struct {
    const char* what;
    const char* library;     // replaced in the program folder
    bool present;            // true: the module above in its place; false: vexashared
                             // removed, vexasender a text file
    std::int32_t dal, uploader;
    const char* line;
    const char* runLine;
  } cases[] = {
      {"no vexashared", "vexashared.so", false, -7, 0, "Failed to do the upload with error -7",
       "Failed to do the upload since DAL initialization failed"},
      // (A missing one would be looked for by the system's search.)
      {"vexasender not a library", "vexasender.so", false, 0, -31, "Failed to load the Uploader",
       "Failed to do the upload since m_uploader initialization failed"},
      {"vexasender without its export", "vexasender.so", true, 0, 1,
       "Failed to locate the UploaderFactory",
       "Failed to do the upload since m_uploader initialization failed"},
      // Last: the module stays loaded under this path for the process, so
      // the store cannot be read back through it afterwards.
      {"vexashared without its export", "vexashared.so", true, -7, 0,
       "Failed to do the upload with error -7",
       "Failed to do the upload since DAL initialization failed"},
  };
  const fs::path bin(testkit::Narrow(testkit::BinFolder()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Program() / c.library);
    if (c.present) {
      fs::create_symlink(notALibraryOfOurs, Program() / c.library);
    } else if (std::string(c.library) == "vexasender.so") {
      testkit::WriteAll(Program() / c.library, "not a library");
    }
    WriteBytes(LogPath(L"service.txt"), "");
    {
      Aggregator aggregator;
      EXPECT_EQ(aggregator.initDAL(), c.dal);
      if (c.dal == 0) {
        EXPECT_EQ(aggregator.initUploader(), c.uploader);
      }
      aggregator.cleanup();
    }
    EXPECT_TRUE(Has(ServiceMessages(), c.line)) << Joined(ServiceMessages());
    WriteBytes(LogPath(L"service.txt"), "");
    {
      Aggregator aggregator;
      aggregator.run();
      aggregator.cleanup();
    }
    EXPECT_TRUE(Has(ServiceMessages(), c.runLine)) << Joined(ServiceMessages());
    if (c.dal != 0) {
      Aggregator aggregator;
      EXPECT_EQ(aggregator.purge(1), -1);
      aggregator.cleanup();
      EXPECT_TRUE(Has(ServiceMessages(), "Failed to do the purge since DAL initialization failed"));
    }
    fs::remove(Program() / c.library);
    fs::create_symlink(bin / c.library, Program() / c.library);
    EXPECT_TRUE(OutboxIds().empty());
    if (c.present && std::string(c.library) == "vexashared.so") continue;
    EXPECT_TRUE(Store().backlog.empty());
    EXPECT_EQ(Store().rows.size(), 1u);
  }
}

// The uploader set-up through a stand-in uploader library: a missing factory
// or uploader gives -32, an exception -23; the sender goes back on every
// failure and the factory on every path.
TEST_F(DeliveryTest, AFailedUploaderSetUpReleasesTheSenderAndTheFactory) {
  fs::remove(Program() / "vexasender.so");
  fs::create_symlink(fs::path(testkit::Narrow(testkit::BinFolder())).parent_path() /
                         "tests/fake-uploader/vexasender.so",
                     Program() / "vexasender.so");
  const fs::path temp = fs::path(testkit::Narrow(Root())) / "Temp";
  const struct {
    const char* mode;
    int result;
    const char* calls;  // of the stand-in, in order
    const char* line;
  } cases[] = {
      {"no-factory", -32, "GetUploaderFactory\n", "Failed to create the UploaderFactory"},
      {"factory-fails", -32, "GetUploaderFactory\nfactory release\n",
       "Failed to create the UploaderFactory"},
      {"refuse", -32, "GetUploaderFactory\ncreateUploader\nfactory release\n",
       "Failed to create the UploaderFactory"},
      {"null", -32, "GetUploaderFactory\ncreateUploader\nfactory release\n",
       "Failed to create the UploaderFactory"},
      {"throw", -23, "GetUploaderFactory\ncreateUploader\nfactory release\n",
       "Exception occured while processing Ack"},
      {"works", 0, "GetUploaderFactory\ncreateUploader\nfactory release\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testkit::WriteAll(temp / "fake-uploader-mode.txt", c.mode);
    testkit::WriteAll(temp / "fake-uploader-calls.txt", "");
    WriteBytes(LogPath(L"service.txt"), "");
    const int sendersBefore = Telemetry::TelemetryDataSender::LiveCount();
    {
      Aggregator aggregator;
      EXPECT_EQ(aggregator.initUploader(), c.result);
      EXPECT_EQ(testkit::ReadAll(temp / "fake-uploader-calls.txt"), c.calls);
      EXPECT_EQ(aggregator.m_uploader != nullptr, c.result == 0);
      // Only an uploader holds a sender.
      EXPECT_EQ(Telemetry::TelemetryDataSender::LiveCount(),
                sendersBefore + (c.result == 0 ? 1 : 0));
      if (*c.line != '\0') {
        EXPECT_TRUE(Has(ServiceMessages(), c.line)) << Joined(ServiceMessages());
      }
    }
    EXPECT_EQ(Telemetry::TelemetryDataSender::LiveCount(), sendersBefore);
  }
}

}  // namespace
}  // namespace vexa::servicetest

namespace vexa::servicetest {
namespace {

fs::path DatabaseFile(const std::wstring& root) {
  return fs::path(testkit::Narrow(root)) / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db";
}

bool StoresRow(const testkit::StoreSnapshot& store, const std::string& key) {
  return std::any_of(store.rows.begin(), store.rows.end(),
                     [&](const auto& row) { return row.key == key; });
}

// A store made anew (here: deleted because another program changed the file
// behind its stamp) numbers its batches on past the ones the deleted store
// handed out: the agent's late acknowledgement of a batch of the deleted store
// names no batch of the new one and deletes none of its rows; the new batch's
// own acknowledgement does, once.
TEST_F(DeliveryTest, ALateAcknowledgementFromADeletedStoreDeletesNoRowOfTheNewOne) {
  Bind();
  Seed({{"old-row", 100}});
  EXPECT_EQ(RunCollection(), "0\n1\n");
  ASSERT_EQ(OutboxIds(), std::vector<std::uint32_t>{1});
  const fs::path db = DatabaseFile(Root());
  fs::last_write_time(db, fs::last_write_time(db) + std::chrono::hours(1));
  Seed({{"new-row", 100}});
  {
    const auto store = Store();
    ASSERT_FALSE(StoresRow(store, "old-row")) << "the store was not made anew";
    ASSERT_TRUE(store.backlog.empty());
  }
  EXPECT_EQ(RunCollection(), "0\n1\n");
  const auto sent = Outbox();
  ASSERT_EQ(sent.size(), 2u);
  const std::uint32_t newId = sent[1].id;
  EXPECT_NE(sent[1].bytes.find("\"rule\":\"new-row\""), std::string::npos);
  EXPECT_NE(newId, 1u);

  EXPECT_EQ(Agent({"ack", "1"}), as::kExitDone);  // late, for the deleted store's batch
  auto store = Store();
  EXPECT_TRUE(StoresRow(store, "new-row"));
  EXPECT_EQ(store.backlog.size(), 1u);

  EXPECT_EQ(Agent({"ack", std::to_string(newId)}), as::kExitDone);
  store = Store();
  EXPECT_TRUE(store.rows.empty());
  EXPECT_TRUE(store.backlog.empty());
}

// The batches of a group are recorded in one commit and handed over one by
// one: while the first hand-over is held, an acknowledgement naming a later
// batch of the group (recorded, not handed over yet) deletes nothing. Once
// handed over, each batch's own acknowledgement deletes its rows, a second one
// nothing more.
TEST_F(DeliveryTest, AnAcknowledgementOfABatchNotHandedOverDeletesNothing) {
  Bind();
  Seed({{"b1", 60000}, {"b2", 60000}, {"b3", 60000}, {"b4", 60000}});  // one a batch
  std::thread run;
  const bool held = StartRunHeldAt(1, run);
  std::size_t recorded = 0, stored = 0;
  if (held) {
    const auto store = Store();
    recorded = store.backlog.size();
    EXPECT_EQ(Agent({"ack", "3"}), as::kExitDone);
    EXPECT_EQ(Agent({"ack", "3"}), as::kExitDone);
    stored = Store().rows.size();
  }
  ASSERT_EQ(Agent({"fault", "release"}), as::kExitDone);
  if (run.joinable()) run.join();
  ASSERT_EQ(Agent({"fault", "clear"}), as::kExitDone);
  ASSERT_TRUE(held);
  EXPECT_EQ(recorded, 4u);
  EXPECT_EQ(stored, 4u);

  const std::vector<std::uint32_t> ids = OutboxIds();
  ASSERT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  for (const auto& sent : Outbox()) {
    EXPECT_NE(sent.bytes.find("\"rule\":\"b" + std::to_string(sent.id) + "\""), std::string::npos)
        << sent.id;
  }
  for (const std::uint32_t id : {3u, 3u, 1u, 4u, 2u, 1u}) {
    EXPECT_EQ(Agent({"ack", std::to_string(id)}), as::kExitDone);
  }
  EXPECT_TRUE(Store().rows.empty());
  EXPECT_TRUE(Store().backlog.empty());
}

}  // namespace
}  // namespace vexa::servicetest
