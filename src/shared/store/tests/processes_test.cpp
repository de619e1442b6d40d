// The store shared with other processes: product processes killed at random
// moments, several product processes storing at once on a fresh machine, and
// another program holding the database locked or its write lock, and a disk
// that fills up under a run.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "store_fixture.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class ProcessesTest : public StoreTest {
 protected:
  std::wstring RecordPath() const { return vp::JoinPath(Root(), L"stored.txt"); }

  // The rows the helpers saw stored: complete lines only (a kill may cut the last).
  std::multiset<std::string> Recorded() const {
    std::multiset<std::string> rows;
    const std::string text = ReadBytes(RecordPath());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      rows.insert(text.substr(start, end - start));
    }
    return rows;
  }

  // Every Value of ClientData, read by a connection of the test's own.
  std::multiset<std::string> Stored() const {
    std::multiset<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Narrow(DbPath()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT Value FROM ClientData;", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
          rows.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
  }

  // Rows recorded as stored that the database lacks.
  std::vector<std::string> Lost() const {
    const auto stored = Stored();
    std::vector<std::string> lost;
    for (const auto& row : Recorded()) {
      if (stored.count(row) == 0) lost.push_back(row);
    }
    return lost;
  }

  // Some process of the product deleted the database.
  bool AnyDeletion() const {
    return ReadLog(L"telemetry.txt").find("Deleting TelemetryClientDB.db") != std::string::npos;
  }

  // No database, no stamp: the machine as a first run finds it.
  void FreshMachine() const {
    st::DeleteDatabaseFiles(DbPath());
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    (void)key.DeleteValue(L"LastUpdateTime");  // absent before the first round
  }

  vp::ProcessHandle StartStoring(const std::wstring& tag, int rowsPerRun, int runs) const {
    return StartProgram(
        kStoreHelper, {L"store", RecordPath(), tag, std::to_wstring(rowsPerRun), std::to_wstring(runs)});
  }
};

// How many kills: VEXA_STORE_KILLS when set (a nightly run asks for 300 or
// more), else a loop of a few seconds.
int KillCount() {
  const char* text = std::getenv("VEXA_STORE_KILLS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : 40;
}

TEST_F(ProcessesTest, KilledCollectionsLoseNoCommittedRow) {
  const int kills = KillCount();
  const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed);
  // Start-up, the first store and steady storing all get their share of kills.
  std::uniform_int_distribution<int> delayMs(0, 150);
  for (int k = 0; k < kills; ++k) {
    const std::size_t before = ReadBytes(RecordPath()).size();
    vp::ProcessHandle process = StartStoring(L"k" + std::to_wstring(k), 5, 0);
    ASSERT_TRUE(process);
    // Every other kill waits for the run's first commit, so a loaded machine
    // that starts the helper slowly still has kills inside running writes.
    if (k % 2 == 1) {
      for (int waited = 0; waited < 10000 && ReadBytes(RecordPath()).size() == before; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(gen)));
    ASSERT_EQ(process->Terminate(137), vp::kErrorSuccess);
    ASSERT_EQ(vp::WaitForSingle(process, 10000), vp::kWaitObject0);
  }
  // A clean run after the last kill checks the file as every start does.
  EXPECT_EQ(RunProgram(kStoreHelper, {L"store", RecordPath(), L"last", L"1", L"1"}), 0u);
  const auto lost = Lost();
  EXPECT_TRUE(lost.empty()) << lost.size() << " rows lost, first " << lost.front() << "; seed "
                            << seed;
  EXPECT_FALSE(AnyDeletion()) << "seed " << seed << "\n" << ReadLog(L"telemetry.txt");
  EXPECT_GT(Recorded().size(), 1u);
  // Whether a kill fell between a commit and its stamp depends on timing (the
  // stamp holds whole seconds); that recovery itself is proven by
  // MismatchIsExplainedOnlyByAWriterOfOurs.
}

TEST_F(ProcessesTest, FourProcessesStoringAtOnceOnAFreshMachineKeepEveryRow) {
  for (int round = 0; round < 2; ++round) {
    FreshMachine();
    std::vector<vp::ProcessHandle> processes;
    for (int p = 0; p < 4; ++p) {
      processes.push_back(
          StartStoring(L"r" + std::to_wstring(round) + L"p" + std::to_wstring(p), 20, 1));
    }
    for (auto& process : processes) {
      ASSERT_TRUE(process);
      ASSERT_EQ(vp::WaitForSingle(process, 120000), vp::kWaitObject0);
      EXPECT_EQ(process->ExitCode(), 0u) << "stores failed in round " << round;
    }
    const auto lost = Lost();
    EXPECT_TRUE(lost.empty()) << lost.size() << " rows lost in round " << round;
    EXPECT_EQ(Stored().size(), Recorded().size()) << "round " << round;
    EXPECT_FALSE(AnyDeletion()) << ReadLog(L"telemetry.txt");
    std::filesystem::remove(Narrow(RecordPath()));
  }
}

// Another program keeps the write lock for good (the sqlite3 shell with
// "BEGIN EXCLUSIVE;" open): every row of a run fails with busy, and the run
// pays the full wait once, not once per row. A write that gets through ends
// the short waits: the next lock costs the full wait again.
TEST_F(ProcessesTest, AWriteLockKeptByAnotherProgramCostsARunOneFullWait) {
  Collect(1);
  const auto waited = [] {
    std::lock_guard<std::mutex> guard(SleepLog::lock);
    std::uint64_t ms = 0;
    for (auto w : SleepLog::waits) ms += w;
    return ms;
  };
  const std::wstring ready = vp::JoinPath(Root(), L"locked");
  const auto hold = [&] {
    std::filesystem::remove(Narrow(ready));
    vp::ProcessHandle locker = StartProgram(kStoreHelper, {L"writelock", DbPath(), ready});
    for (int i = 0; i < 1000 && locker && !Exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return locker;
  };
  const auto stop = [](vp::ProcessHandle& locker) {
    ASSERT_EQ(locker->Terminate(137), vp::kErrorSuccess);
    ASSERT_EQ(vp::WaitForSingle(locker, 10000), vp::kWaitObject0);
  };
  // One statement's full wait: 101 tries of a 2 s busy wait, 50 ms apart.
  constexpr std::uint64_t kFullWaitMs = 101 * 2000 + 100 * 50;

  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  vp::ProcessHandle locker = hold();
  ASSERT_TRUE(locker && Exists(ready));
  std::uint64_t before = waited();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Insert(dao.get(), "k", "held" + std::to_string(i)), 5);
  EXPECT_GE(waited() - before, kFullWaitMs);
  EXPECT_LT(waited() - before, kFullWaitMs + 20 * 1000) << "a full wait per row";
  EXPECT_EQ(dao->getClientDataCount(), 1) << "reads go on beside the lock";
  stop(locker);

  ASSERT_EQ(Insert(dao.get(), "k", "free"), 0);
  locker = hold();
  ASSERT_TRUE(locker && Exists(ready));
  before = waited();
  EXPECT_EQ(Insert(dao.get(), "k", "held again"), 5);
  EXPECT_GE(waited() - before, kFullWaitMs) << "the short waits outlived the lock";
  stop(locker);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 2);
  EXPECT_TRUE(Logged("TelemetryClientDB.db: a statement failed after every retry (err=5); later "
                     "statements are tried once until one gets through"))
      << ReadLog(L"telemetry.txt");
}

// The store's folder on a small disk of its own (a tmpfs in a private mount
// namespace) that fills up while a run stores rows: the run ends with its
// failures reported (no hang), every row it was told was stored is in the
// file, and the file is sound. Skipped where mounts are not allowed.
TEST_F(ProcessesTest, ADiskThatFillsUpLosesNoRowReportedStoredAndTheFileStaysSound) {
  const std::string folder = DbFsPath().parent_path().string();
  const std::string copy = Narrow(Root()) + "/copy";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(copy);
  const std::wstring helper = vp::JoinPath(BinFolder(), kStoreHelper);
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77\n"
      "\"$2\" store \"$3\" full 20000 1; echo $? > \"$4/exit\"\n"
      "cp \"$1\"/TelemetryClientDB.db* \"$4\"/\n";
  vp::ProcessHandle shell;
  ASSERT_EQ(vp::Process::Start(L"/usr/bin/unshare",
                               {L"-m", L"--propagation", L"private", L"/bin/sh", L"-c",
                                vp::Utf8ToWide(script), L"sh", vp::Utf8ToWide(folder), helper,
                                RecordPath(), vp::Utf8ToWide(copy)},
                               shell),
            vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(shell, 120000), vp::kWaitObject0) << "the run hung";
  if (shell->ExitCode() == 77 || !Exists(vp::Utf8ToWide(copy + "/exit"))) {
    GTEST_SKIP() << "no private tmpfs here";
  }
  const int failed = std::atoi(ReadBytes(vp::Utf8ToWide(copy + "/exit")).c_str());
  EXPECT_GT(failed, 0) << "the disk never filled";
  const auto recorded = Recorded();
  EXPECT_GT(recorded.size(), 100u);
  EXPECT_LT(recorded.size(), 20000u);

  std::multiset<std::string> stored;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((copy + "/TelemetryClientDB.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Value FROM ClientData;", -1, &s, nullptr), SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) {
    stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::size_t lost = 0;
  for (const auto& row : recorded) lost += stored.count(row) == 0;
  EXPECT_EQ(lost, 0u) << "of " << recorded.size() << " rows reported stored";
}

TEST_F(ProcessesTest, DatabaseLockedByAnotherProgramIsKeptAndNotOpened) {
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Insert(dao.get(), "k", "v" + std::to_string(i)), 0);
  }
  const std::wstring ready = vp::JoinPath(Root(), L"locked");
  vp::ProcessHandle locker = StartProgram(kStoreHelper, {L"lock", DbPath(), ready});
  ASSERT_TRUE(locker);
  for (int i = 0; i < 1000 && !Exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Exists(ready));
  {
    // The check cannot run while the other program holds the lock: this run
    // stores nothing, says why, and leaves the file alone.
    auto layer = Layer();
    int rc = 0;
    EXPECT_FALSE(Dao<tcu::IClientDAO>(layer.get(), "ClientDAO", &rc));
    EXPECT_EQ(rc, -18);
    EXPECT_GE(SleepLog::Count(2000), 1u);  // the busy handling was in force
  }
  EXPECT_FALSE(AnyDeletion());
  EXPECT_TRUE(Logged("TelemetryClientDB.db is locked by another program (err=5); kept unchecked"))
      << ReadLog(L"telemetry.txt");
  ASSERT_EQ(locker->Terminate(137), vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(locker, 10000), vp::kWaitObject0);
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  EXPECT_EQ(dao->getClientDataCount(), 3);
}

}  // namespace
}  // namespace vexa::testkit
