// The SQLite manager: loading, opening and checking the file, the retry
// wrappers, table creation and the transaction pattern's failure paths.
#include <fstream>
#include <random>

#include "store_fixture.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class ManagerTest : public StoreTest {
 protected:
  static std::string RandomBytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    return bytes;
  }
};

TEST_F(ManagerTest, DamagedFileIsDeletedWithItsJournalAndRecreated) {
  // A file of random bytes that carries a valid stamp passes the layer's check
  // and fails the manager's own: it is replaced by an empty database.
  ASSERT_EQ(vp::CreateDirectories(vp::ParentFolder(DbPath())), vp::kErrorSuccess);
  WriteBytes(DbPath(), RandomBytes(8192));
  WriteBytes(DbPath() + L"-journal", RandomBytes(4096));
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  EXPECT_TRUE(Logged("Deleting TelemetryClientDB.db")) << ReadLog(L"telemetry.txt");
  EXPECT_FALSE(Exists(DbPath() + L"-journal"));
  EXPECT_EQ(dao->getClientDataCount(), 0);
  EXPECT_EQ(Insert(dao.get(), "k", "v"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name='ClientData'"), 1);
}

TEST_F(ManagerTest, LibraryWithoutTheFunctionsGivesNoObject) {
  st::SetSqliteLibraryNameForTesting(L"libm.so.6");
  auto layer = Layer();
  int rc = 0;
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO", &rc);
  EXPECT_FALSE(dao);
  EXPECT_EQ(rc, -18);
  EXPECT_TRUE(
      Logged("Exception caught in CSqliteDataMgr::getSqliteDataMgr Failed to get required "
             "function addresses"))
      << ReadLog(L"telemetry.txt");
  EXPECT_TRUE(
      Logged("Exception caught in SQLiteDAOFactory::getDAO ClientDAOImpl - failed to load "
             "sqlitedatamgr"));
  st::SetSqliteLibraryNameForTesting(L"no-such-library.so.0");
  EXPECT_FALSE(Dao<tcu::IStaticDAO>(layer.get(), "StaticDAO", &rc));
  EXPECT_EQ(rc, -18);
  EXPECT_TRUE(
      Logged("Exception caught in CSqliteDataMgr::getSqliteDataMgr CSqliteDataMgr - failed "
             "to load dll"));
}

TEST_F(ManagerTest, PathsAreNeverCut) {
  auto library = std::make_shared<st::SqliteLibrary>();
  std::string why;
  ASSERT_TRUE(library->Load(why)) << why;
  // Longer than Windows' 259 characters: opened at exactly that path.
  std::wstring folder = Root();
  while (folder.size() < 300) folder = vp::JoinPath(folder, L"a-rather-long-folder-name");
  const std::wstring longPath = vp::JoinPath(folder, L"TelemetryClientDB.db");
  {
    st::CSqliteDataMgr mgr(library);
    ASSERT_EQ(mgr.openDatabase(longPath), SQLITE_OK);
    vexa::platform::CriticalSectionLock lock(mgr.connectionLock());
    ASSERT_EQ(st::ExecSQL(&mgr, u"CREATE TABLE T(x);"), SQLITE_OK);
  }
  EXPECT_TRUE(Exists(longPath));
  // Beyond the system's limit: refused, nothing created at a shortened path.
  std::wstring tooLong = Root() + L"/" + std::wstring(5000, L'x') + L"/db";
  st::CSqliteDataMgr mgr(library);
  EXPECT_NE(mgr.openDatabase(tooLong), SQLITE_OK);
  EXPECT_EQ(mgr.connection(), nullptr);
  EXPECT_TRUE(Logged("Invalid database path provided"));
}

TEST_F(ManagerTest, FailingStepIsTriedOneHundredAndOneTimes) {
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  ASSERT_EQ(Exec("CREATE TABLE U(x UNIQUE); INSERT INTO U VALUES(1);"), SQLITE_OK);
  SleepLog::Clear();
  const int rc = Exec("INSERT INTO U VALUES(1);");
  EXPECT_NE(rc, SQLITE_OK);
  EXPECT_NE(rc, SQLITE_DONE);
  EXPECT_EQ(SleepLog::Count(50), 100u);
  EXPECT_TRUE(Logged("sqlite3_stepx busy(100), Error Codes(ext, normal): (" + std::to_string(rc) +
                     "," + std::to_string(rc & 0xFF) + ")"))
      << ReadLog(L"telemetry.txt");
  EXPECT_TRUE(Logged("sqlite3_stepx failed, err=" + std::to_string(rc)));
  EXPECT_FALSE(Logged("sqlite3_stepx busy(101), Error Codes(ext, normal): (" + std::to_string(rc) +
                      "," + std::to_string(rc & 0xFF) + ")"));
}

TEST_F(ManagerTest, WriterOfAnotherConnectionIsWaitedFor) {
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  // Another program holds the file locked; it lets go after a few waits.
  static sqlite3* other = nullptr;
  static int waits = 0;  // counted afresh for every run of the test (--gtest_repeat)
  waits = 0;
  ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  SleepLog::Clear();
  SleepLog::hook = [] {
    if (++waits == 5) sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(Insert(dao.get(), "k", "v"), SQLITE_OK);
  SleepLog::hook = nullptr;
  EXPECT_GE(SleepLog::Count(2000), 1u);  // the busy handler's wait
  EXPECT_EQ(dao->getClientDataCount(), 1);
  sqlite3_close(other);
  other = nullptr;
}

TEST_F(ManagerTest, TablesAreFoundWhateverTheirCase) {
  auto layer = Layer();
  ASSERT_TRUE(Dao<tcu::IRuleDAO>(layer.get(), "RuleDAO"));
  ASSERT_EQ(Exec("CREATE TABLE clientdata(AutoId INTEGER PRIMARY KEY AUTOINCREMENT, Key, Value, "
                 "ValueSize, LastModified);"),
            SQLITE_OK);
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(mgr, nullptr);
  {
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    EXPECT_EQ(st::createTableIfMissing(mgr, u"ClientData", u"CREATE TABLE ClientData(x);"),
              SQLITE_OK);
    // A missing one is made.
    EXPECT_EQ(st::createTableIfMissing(mgr, u"Fresh", u"CREATE TABLE Fresh(x);"), SQLITE_OK);
  }
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  // A second object of an existing table does not make it again.
  EXPECT_TRUE(Dao<tcu::IClientDAO>(layer.get(), "ClientDAO"));
  EXPECT_TRUE(Dao<tcu::IClientDAO>(layer.get(), "ClientDAO"));
  EXPECT_EQ(
      QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'clientdata'"),
      1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name='Fresh'"), 1);
}

TEST_F(ManagerTest, LastReleaseClosesAndTheNextOpenChecksAgain) {
  const auto made = st::CSqliteDataMgr::CreatedCount();
  {
    auto layer = Layer();
    {
      auto a = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
      auto b = Dao<tcu::IStaticDAO>(layer.get(), "StaticDAO");
      ASSERT_TRUE(a && b);
    }
    // Objects come and go; the run's one connection stays open until the layer goes.
    ASSERT_TRUE(Dao<tcu::IClientDAO>(layer.get(), "ClientDAO"));
    EXPECT_EQ(st::CSqliteDataMgr::CreatedCount(), made + 1);
  }
  // Closed: the file can be replaced, and the next run checks it.
  WriteBytes(DbPath(), RandomBytes(4096));
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  auto layer = Layer();
  auto c = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(c);
  EXPECT_EQ(st::CSqliteDataMgr::CreatedCount(), made + 2);
  EXPECT_TRUE(Logged("Deleting TelemetryClientDB.db"));
  EXPECT_EQ(c->getClientDataCount(), 0);
}

// --- Transactions --------------------------------------------------------------

TEST_F(ManagerTest, FailedCommitIsRolledBackAndReported) {
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  // Every insert breaks a deferred foreign key: the statement succeeds, COMMIT fails.
  ASSERT_EQ(
      Exec("PRAGMA foreign_keys=ON;"
           "CREATE TABLE P(id INTEGER PRIMARY KEY);"
           "CREATE TABLE C(p REFERENCES P(id) DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TRIGGER T AFTER INSERT ON ClientData BEGIN INSERT INTO C VALUES(99); END;"),
      SQLITE_OK);
  const int rc = Insert(dao.get(), "k", "v");
  EXPECT_NE(rc, SQLITE_OK);
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(mgr, nullptr);
  // No transaction left open on the connection, and nothing stored.
  EXPECT_EQ(sqlite3_get_autocommit(mgr->connection()), 1);
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  EXPECT_EQ(dao->getClientDataCount(), 0);
  ASSERT_EQ(Exec("DROP TRIGGER T;"), SQLITE_OK);
  EXPECT_EQ(Insert(dao.get(), "k", "v"), SQLITE_OK);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 1);
}

TEST_F(ManagerTest, FailedBeginRunsNoStatement) {
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  // A transaction already open on the connection: BEGIN fails, and the insert
  // must not run inside the foreign transaction (nor commit it).
  ASSERT_EQ(Exec("BEGIN; INSERT INTO ClientData(Key,Value,ValueSize) VALUES('outer','x',1);"),
            SQLITE_OK);
  EXPECT_NE(Insert(dao.get(), "k", "v"), SQLITE_OK);
  ASSERT_EQ(Exec("ROLLBACK;"), SQLITE_OK);
  EXPECT_EQ(dao->getClientDataCount(), 0);
}

TEST_F(ManagerTest, ExecRunsEveryStatementAndStopsAtTheFirstFailure) {
  auto layer = Layer();
  ASSERT_TRUE(Dao<tcu::IClientDAO>(layer.get(), "ClientDAO"));
  EXPECT_EQ(Exec("CREATE TABLE A(x); INSERT INTO A VALUES(1); INSERT INTO A VALUES(2);  "),
            SQLITE_OK);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM A"), 2);
  EXPECT_NE(
      Exec("INSERT INTO A VALUES(3); INSERT INTO Missing VALUES(1); INSERT INTO A VALUES(4);"),
      SQLITE_OK);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM A"), 3);
  EXPECT_TRUE(Logged("CMngr::sqlite3_prepare16x failed in ExecSQL, 1"));
}

}  // namespace
}  // namespace vexa::testkit
