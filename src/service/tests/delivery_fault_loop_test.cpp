// A delivery with its acknowledgements, with the Nth open, write, sync,
// rename or map of the process failing, for every N until the delivery passes
// untouched (test build: the counting fault mode; the service is bound to the
// agent stand-in in this process: the calls the stand-in makes through the
// platform layer count too, its outbox's plain system calls do not). After
// every N: every stored row is either still stored or was handed to the agent
// (none lost, the store never deleted), and a row that did not reach the agent
// leaves an error line; then deliveries without a fault, each batch
// acknowledged, empty the store, every row having reached the agent at least
// once and at most twice.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "delivery_fixture.h"
#include "platform/registry.h"
#include "testing/fault_loop.h"

namespace vexa::servicetest {
namespace {

using testkit::FaultPass;
using testkit::FaultScenario;

class DeliveryFaultLoopTest : public DeliveryTest {
 protected:
  fs::path OutboxFolder() const {
    return fs::path(testkit::Narrow(Root())) / "ProgramData/Halbrook/Keystane/agent/outbox";
  }
  fs::path Database() const {
    return fs::path(testkit::Narrow(Root())) / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db";
  }
  // No store, no stamp or writer mark, an empty outbox.
  void FreshStoreAndOutbox() {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(Database().string() + suffix, ignored);
    }
    for (const auto& entry : fs::directory_iterator(Database().parent_path(), ignored)) {
      if (entry.path().filename().string().rfind("TelemetryClientDB.db-writer.", 0) == 0)
        fs::remove(entry.path(), ignored);
    }
    for (const auto& entry : fs::directory_iterator(OutboxFolder(), ignored)) {
      fs::remove(entry.path(), ignored);
    }
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    std::vector<vp::RegistryValue> values;
    ASSERT_EQ(key.Values(values), vp::kErrorSuccess);
    for (const auto& value : values) {
      if (value.name == L"LastUpdateTime" || value.name.rfind(L"DatabaseWriter.", 0) == 0) {
        ASSERT_EQ(key.DeleteValue(value.name), vp::kErrorSuccess);
      }
    }
  }
  // Runs the collection task and acknowledges every batch it handed over.
  void DeliverAndAcknowledge() {
    (void)Agent({"run-task", kCollectionTaskId, "--wait"}, &taskOut_);  // the store tells
    // Each hand-over is a file of its own: a batch sent again is acknowledged again.
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(OutboxFolder(), ignored)) {
      if (entry.path().extension() == ".bin") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (!acknowledged_.insert(file.filename().string()).second) continue;
      const std::string bytes = testkit::ReadAll(file);
      if (bytes.size() < 4) continue;
      (void)Agent({"ack", std::to_string(vp::LoadLe32(bytes, 0))});  // the store tells
    }
  }
  // How often each marker reached the agent.
  std::map<std::string, int> Delivered() const {
    std::map<std::string, int> count;
    for (const Sent& sent : Outbox()) {
      for (const std::string& marker : markers_) {
        const std::string rule = "\"rule\":\"" + marker + "\"";
        for (std::size_t at = sent.bytes.find(rule); at != std::string::npos;
             at = sent.bytes.find(rule, at + 1)) {
          ++count[marker];
        }
      }
    }
    return count;
  }
  std::set<std::string> StoredMarkers() {
    std::set<std::string> stored;
    for (const auto& row : Store().rows) stored.insert(row.key);
    return stored;
  }
  std::size_t ErrorLinesFrom(std::size_t from) const {
    const std::string text = ReadLog(L"service.txt");
    std::size_t n = 0;
    for (const std::string& line : SplitLines(text.size() > from ? text.substr(from) : "")) {
      n += line.find("Fail") != std::string::npos || line.find("rror") != std::string::npos;
    }
    return n;
  }

  std::vector<std::string> markers_;
  std::set<std::string> acknowledged_;  // outbox files
  std::size_t logFrom_ = 0;
  std::string taskOut_;
};

TEST_F(DeliveryFaultLoopTest, NoRowIsLostAtAnyFailingCall) {
  Bind();
  std::vector<testkit::SeedRow> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"row-" + std::to_string(i), 40000});  // two a batch: three batches
    markers_.push_back(rows.back().key);
  }
  EngineRows({});

  FaultScenario delivery;
  delivery.prepare = [&] {
    FreshStoreAndOutbox();
    acknowledged_.clear();
    Seed(rows);
    logFrom_ = ReadLog(L"service.txt").size();
  };
  delivery.act = [&] { DeliverAndAcknowledge(); };
  delivery.check = [&](const FaultPass& pass, std::uint64_t, bool fired) {
    std::map<std::string, int> delivered = Delivered();
    const std::set<std::string> stored = StoredMarkers();
    for (const std::string& marker : markers_) {
      EXPECT_TRUE(stored.count(marker) == 1 || delivered[marker] > 0) << marker << " lost";
    }
    if (!fired || pass.error == EINTR) {
      EXPECT_TRUE(stored.empty()) << stored.size() << " rows left";
      for (const std::string& marker : markers_) EXPECT_EQ(delivered[marker], 1) << marker;
      return;
    }
    bool allDelivered = true;
    for (const std::string& marker : markers_) allDelivered &= delivered[marker] > 0;
    if (!allDelivered) {
      EXPECT_GT(ErrorLinesFrom(logFrom_), 0u)
          << "rows held back silently; the task said: " << taskOut_ << "\n"
          << ReadLog(L"service.txt").substr(logFrom_) << "\nagent:" << AgentText({"status"});
    }
    // Deliveries without a fault empty the store; each row went at least once.
    for (int round = 0; round < 4 && !StoredMarkers().empty(); ++round) DeliverAndAcknowledge();
    EXPECT_TRUE(StoredMarkers().empty());
    EXPECT_TRUE(Store().backlog.empty());
    delivered = Delivered();
    for (const std::string& marker : markers_) {
      EXPECT_GE(delivered[marker], 1) << marker;
      EXPECT_LE(delivered[marker], 2) << marker;
    }
  };
  testkit::RunFaultLoops(delivery);
}

}  // namespace
}  // namespace vexa::servicetest
