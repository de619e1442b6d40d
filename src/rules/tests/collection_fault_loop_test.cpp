// A collection run that stores rows, with the Nth open, write, sync, rename
// or map of the process failing, for every N until the run passes untouched
// (test build: the counting fault mode; the engine runs in this process and
// loads the store from the program folder). After every N: the rows stored
// before the run are all there once (the store is never deleted), no row of
// the run is there twice, a run that stored fewer rows says so (its code or an
// error line), and the next run without a fault stores every row, so each row
// of the run is there at least once and at most twice.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "rules_fixture.h"
#include "testing/fault_loop.h"
#include "testing/store_seeder.h"

namespace rules_test {
namespace {

namespace vp = vexa::platform;
using vexa::testkit::FaultPass;
using vexa::testkit::FaultScenario;

class CollectionFaultLoopTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    // The store's lines, Debug ones too, in store.txt.
    WriteTopic(L"spare1", {{L"filter", std::wstring(L"telemetrycommonutils.*.Debug")},
                           {L"filename", std::wstring(L"store.txt")},
                           {L"format", std::wstring(L"%l|%F|%m")}});
  }
  // No store, no stamp and no writer mark.
  void FreshStore() {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(Database().string() + suffix, ignored);
    }
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, vexa::testkit::kProductKey,
                                      vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    std::vector<vp::RegistryValue> values;
    ASSERT_EQ(key.Values(values), vp::kErrorSuccess);
    for (const auto& value : values) ASSERT_EQ(key.DeleteValue(value.name), vp::kErrorSuccess);
    ASSERT_EQ(key.SetString(L"szInstallDir", L"x"), vp::kErrorSuccess);
  }
  std::wstring Program() const { return vp::Utf8ToWide(program_.string()); }
  // How often each stored key ("k:<key>") and value ("v:<value>") is there.
  std::map<std::string, int> Stored() {
    vexa::testkit::StoreSnapshot snapshot;
    std::string error;
    EXPECT_TRUE(vexa::testkit::ReadStore(Program(), snapshot, error)) << error;
    std::map<std::string, int> stored;
    for (const auto& row : snapshot.rows) {
      ++stored["k:" + row.key];
      ++stored["v:" + row.value];
    }
    return stored;
  }
  // From here on, the log lines ErrorsLogged counts.
  void MarkLogs() {
    rulesFrom_ = Lines().size();
    storeFrom_ = ReadLog(L"store.txt").size();
  }
  // Error lines of the engine or the store since MarkLogs.
  bool ErrorsLogged() const {
    const std::vector<LogLine> lines = Lines();
    for (std::size_t i = rulesFrom_; i < lines.size(); ++i) {
      if (lines[i].severity == "Error") return true;
    }
    for (const LogLine& l : ParseLogLines(ReadLog(L"store.txt").substr(storeFrom_))) {
      if (l.severity == "Error") return true;
    }
    return false;
  }
  // The store's lines since MarkLogs, to explain a failure.
  std::string StoreLines() const { return ReadLog(L"store.txt").substr(storeFrom_); }
  std::size_t rulesFrom_ = 0;
  std::size_t storeFrom_ = 0;
  fs::path Database() const { return root_ / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db"; }
};

TEST_F(CollectionFaultLoopTest, NoStoredRowIsLostOrDoubledAtAnyFailingCall) {
  constexpr int kRunRows = 4;
  std::string source = Marker("main");
  std::vector<std::string> runValues;
  for (int i = 0; i < kRunRows; ++i) {
    source += "\nscriptabledatacollector():store({m = 'run" + std::to_string(i) +
              "'}, {id = 'r', teletype = 't'})";
    runValues.push_back("v:{\"m\":\"run" + std::to_string(i) + "\"}");
  }
  const std::string content = SignedContent(source);
  const std::vector<vexa::testkit::SeedRow> seeded = {{"before-0", 40}, {"before-1", 40}};
  std::vector<std::string> seededKeys;
  for (const auto& row : seeded) seededKeys.push_back("k:" + row.key);

  std::int32_t result = 0;
  FaultScenario run;
  run.prepare = [&] {
    FreshStore();
    std::string error;
    ASSERT_TRUE(vexa::testkit::SeedClientRows(Program(), seeded, error)) << error;
    WriteContent("main.lua", content);
    MarkLogs();
  };
  run.act = [&] { result = Collect(nullptr); };
  run.check = [&](const FaultPass& pass, std::uint64_t, bool fired) {
    std::map<std::string, int> values = Stored();
    for (const auto& value : seededKeys) {
      EXPECT_EQ(values[value], 1) << value << "\n" << StoreLines();
    }
    int stored = 0;
    for (const auto& value : runValues) {
      EXPECT_LE(values[value], 1) << value;
      stored += values[value];
    }
    if (!fired || pass.error == EINTR) {
      EXPECT_EQ(result, 0) << AllLines();
      EXPECT_EQ(stored, kRunRows);
    } else if (stored < kRunRows) {
      // Rows the run did not store are reported, by its code or a line.
      EXPECT_TRUE(result != 0 || ErrorsLogged()) << AllLines();
    }
    // The next run, untouched, stores every row once more.
    EXPECT_EQ(Collect(nullptr), 0) << AllLines();
    values = Stored();
    for (const auto& value : seededKeys) EXPECT_EQ(values[value], 1) << value;
    for (const auto& value : runValues) {
      EXPECT_GE(values[value], 1) << value;
      EXPECT_LE(values[value], 2) << value;
    }
  };
  vexa::testkit::RunFaultLoops(run);
}

}  // namespace
}  // namespace rules_test
