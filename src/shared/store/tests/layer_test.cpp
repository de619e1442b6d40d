// The data-access layer: factories, the integrity stamp over the life of the
// layer, and the store as callers reach it through vexashared.so.
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "platform/fault_injection.h"
#include "platform/module.h"
#include "store_fixture.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class LayerTest : public StoreTest {
 protected:
  int Validate() {
    st::IDataIntegrityChecker* checker = st::NewIntegrityChecker(DbPath());
    if (checker == nullptr) return -100;
    const int rc = checker->ValidateIntegrity();
    checker->destroy();
    return rc;
  }
  void DeleteStamp() {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              0);
    const vp::Result rc = key.DeleteValue(L"LastUpdateTime");
    ASSERT_TRUE(rc == vp::kErrorSuccess || rc == vp::kErrorFileNotFound) << rc;
  }
  // A row added by a connection that is not the store's.
  void InsertByAnotherProgram() const {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO ClientData(Key,Value) VALUES('planted','x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  // The writer marks of writers still at work.
  static std::size_t LiveMarks() { return Marks() - st::FindWriterMarks().dead.size(); }
  // How often the product key's values were rewritten so far: one record per
  // write in the registry's change log.
  std::size_t ProductKeyWrites() const {
    const std::string log = ReadBytes(vp::JoinPath(Root(), L"registry/=changes"));
    const std::string record = " V hklm/software/corvane/telemetry\n";
    std::size_t writes = 0;
    for (std::size_t at = log.find(record); at != std::string::npos; at = log.find(record, at + 1))
      ++writes;
    return writes;
  }
  // No database and no stamp; the log read from here on.
  void FreshStart() {
    st::DeleteDatabaseFiles(DbPath());
    DeleteStamp();
    logFrom_ = ReadLog(L"telemetry.txt").size();
  }
  bool LoggedSinceFreshStart(const std::string& message) const {
    return ReadLog(L"telemetry.txt").find(LibraryLine(message), logFrom_) != std::string::npos;
  }
  std::size_t logFrom_ = 0;
};

TEST_F(LayerTest, FactoriesByNameWithoutRegardToCase) {
  auto layer = Layer();
  EXPECT_EQ(Layer().get(), layer.get());  // one layer while held
  struct TypeCase {
    const char* type;
    int daoRc, objectRc;
  } types[] = {
      {"sqlite", 0, -3},        {"Sqlite", 0, -3}, {"SQLITE", 0, -3}, {"SQLITE_OBJECT", -3, 0},
      {"sqlite_Object", -3, 0}, {"xml", -3, -3},   {"", -2, -2},      {nullptr, -2, -2}};
  for (const auto& c : types) {
    tcu::IDAOFactory* daos = nullptr;
    tcu::IDataObjectFactory* objects = nullptr;
    EXPECT_EQ(layer->getDAOFactory(c.type, &daos), c.daoRc) << (c.type ? c.type : "null");
    EXPECT_EQ(layer->getDataObjectFactory(c.type, &objects), c.objectRc)
        << (c.type ? c.type : "null");
    if (daos != nullptr) daos->destroy();
    if (objects != nullptr) objects->destroy();
  }
  EXPECT_EQ(layer->getDAOFactory("SQLITE", nullptr), -2);

  tcu::IDAOFactory* daos = nullptr;
  ASSERT_EQ(layer->getDAOFactory("SQLITE", &daos), 0);
  struct DaoCase {
    const char* name;
    int rc;
    bool (*is)(tcu::IDAO*);
  } names[] = {
      {"CLIENTDAO", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IClientDAO>(d) != nullptr; }},
      {"RuleDAO", 0, [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IRuleDAO>(d) != nullptr; }},
      {"staticdao", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IStaticDAO>(d) != nullptr; }},
      {"UploadBacklogDAO", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IUploadBacklogDAO>(d) != nullptr; }},
      {"clientdata", -3, nullptr},
      {"", -2, nullptr},
  };
  for (const auto& c : names) {
    tcu::IDAO* dao = reinterpret_cast<tcu::IDAO*>(0x1);
    EXPECT_EQ(daos->getDAO(c.name, &dao), c.rc) << c.name;
    if (c.rc == 0) {
      ASSERT_NE(dao, nullptr);
      EXPECT_TRUE(c.is(dao)) << c.name;
      delete dao;  // the test's shortcut: every object's last operation does the same
    } else if (c.rc == -3) {
      EXPECT_EQ(dao, nullptr) << c.name;
    }
  }
  daos->destroy();

  tcu::IDataObjectFactory* objects = nullptr;
  ASSERT_EQ(layer->getDataObjectFactory("SQLITE_OBJECT", &objects), 0);
  for (const char* name : {"ClientData", "ruledata", "STATICDATA", "uploadbacklogdata"}) {
    tcu::IDataObject* object = nullptr;
    EXPECT_EQ(objects->createDataObject(name, &object), 0) << name;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getCommonField(), 0);
    delete object;
  }
  tcu::IDataObject* object = nullptr;
  EXPECT_EQ(objects->createDataObject("ClientDAO", &object), -3);
  EXPECT_EQ(object, nullptr);
  tcu::IDataObject* row = nullptr;
  ASSERT_EQ(objects->createDataObject("ClientData", &row), 0);
  tcu::IClientData* client = tcu::DataAccessAs<tcu::IClientData>(row);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(tcu::DataAccessAs<tcu::IStaticData>(row), nullptr);
  client->destroy();
  objects->destroy();
}

TEST_F(LayerTest, StampScenarios) {
  // No database: nothing to check, nothing made by the layer alone.
  EXPECT_EQ(Validate(), 0);
  { auto layer = Layer(); }
  EXPECT_FALSE(Exists(DbPath()));

  // The last release stamps the file; the next start keeps the rows.
  Collect(3);
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_EQ(Validate(), 0);
  EXPECT_EQ(RowsNow(), 3);

  // Changed outside the product (its time moved): deleted on the next start.
  AgeFile(100);
  EXPECT_EQ(Validate(), -19);
  EXPECT_EQ(RowsNow(), 0);
  EXPECT_TRUE(Logged("Integrity failed. Deleting TelemetryClientDB.db"));

  // No stamp at all: -1, deleted.
  Collect(2);
  DeleteStamp();
  EXPECT_EQ(Validate(), -1);
  EXPECT_EQ(RowsNow(), 0);

  // An empty stamp passes.
  Collect(2);
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                  vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            0);
  ASSERT_EQ(key.SetString(L"LastUpdateTime", L""), vp::kErrorSuccess);
  AgeFile(100);
  EXPECT_EQ(Validate(), 0);
  EXPECT_EQ(RowsNow(), 2);
}

TEST_F(LayerTest, ChangeByAnotherProgramIsDetected) {
  Collect(2);
  // The product's last write was a while ago (the stamp holds whole seconds).
  AgeFile(100);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  ASSERT_EQ(Validate(), 0);
  InsertByAnotherProgram();
  EXPECT_EQ(RowsNow(), 0);
}

TEST_F(LayerTest, MissingProductKeyWritesNoStamp) {
  DeleteKeyTree(kProductKey);
  Collect(1);
  st::IDataIntegrityChecker* checker = st::NewIntegrityChecker(DbPath());
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->ApplyIntegrity(), -19);
  EXPECT_EQ(checker->ValidateIntegrity(), -1);
  checker->destroy();
  EXPECT_EQ(StoredStamp(), "");
}

TEST_F(LayerTest, OneOpenAndAtMostOneStampPerRun) {
  Collect(1);
  struct RunCase {
    const char* what;
    int stores;     // rows stored, each through a data-access object of its own
    bool readOnly;  // one object that only counts
    bool purge;     // one object that purges rows older than 30 days (none are)
    bool oversize;  // one object that drops rows larger than a batch (none are)
    int opens;      // connections opened by the run
    int stamps;     // stamps written by the run
    int keyWrites;  // rewrites of the product key: the writer mark set, then
                    // the stamp and the mark's removal together
    int keySyncs;   // of the product key's file and folder: the mark's write
                    // is durable (2), the stamp's only atomic (1)
  } runs[] = {
      {"no data-access object", 0, false, false, false, 0, 0, 0, 0},
      {"reads only", 0, true, false, false, 1, 0, 0, 0},
      {"a purge that finds nothing old", 0, false, true, false, 1, 0, 0, 0},
      {"a drop that finds nothing oversize", 0, false, false, true, 1, 0, 0, 0},
      {"one store", 1, false, false, false, 1, 1, 2, 3},
      {"a purge and 25 stores", 25, false, true, false, 1, 1, 2, 3},
  };
  for (const auto& run : runs) {
    AgeFile(100);  // so that a stamp written by the run is told from the last one
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    const std::string stampBefore = StoredStamp();
    const auto opens = st::CSqliteDataMgr::CreatedCount();
    const auto stamps = st::StampWritesForTesting();
    const std::size_t keyWrites = ProductKeyWrites();
    vp::ClearSysCallFaults();  // counts the platform's syncs from here
    {
      auto layer = Layer();
      if (run.readOnly) {
        auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
        ASSERT_TRUE(dao);
        EXPECT_GE(dao->getClientDataCount(), 1);
      }
      if (run.purge) {
        auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
        ASSERT_TRUE(dao);
        EXPECT_EQ(dao->deleteClientDataOlderThan(30), 0);
        EXPECT_EQ(Marks(), 0u) << run.what;
      }
      if (run.oversize) {
        auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
        ASSERT_TRUE(dao);
        EXPECT_EQ(dao->deleteClientDataLargerThan(102400), 0);
        EXPECT_EQ(Marks(), 0u) << run.what;
      }
      for (int i = 0; i < run.stores; ++i) {
        auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
        ASSERT_TRUE(dao);
        ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
        // The stamp waits for the run's end; the mark explains the newer file.
        EXPECT_EQ(StoredStamp(), stampBefore) << run.what;
        EXPECT_EQ(LiveMarks(), 1u) << run.what;
      }
    }
    EXPECT_EQ(st::CSqliteDataMgr::CreatedCount() - opens, static_cast<std::uint64_t>(run.opens))
        << run.what;
    EXPECT_EQ(st::StampWritesForTesting() - stamps, static_cast<std::uint64_t>(run.stamps))
        << run.what;
    EXPECT_EQ(ProductKeyWrites() - keyWrites, static_cast<std::size_t>(run.keyWrites))
        << run.what;
    EXPECT_EQ(vp::SysCallCount(vp::SysCall::Sync), static_cast<std::uint64_t>(run.keySyncs))
        << run.what;
    EXPECT_EQ(StoredStamp(), FileTimeText()) << run.what;
    EXPECT_EQ(Marks(), 0u) << run.what;
  }
}

TEST_F(LayerTest, MismatchIsExplainedOnlyByAWriterOfOurs) {
  enum class Writer { None, AtWork, Gone };
  struct MarkCase {
    const char* what;
    Writer writer;
    bool damage;  // the file no longer a database
    int rowsAfter;
    bool deleted;  // logged as a failed stamp check
  } cases[] = {
      {"another program, no write of ours", Writer::None, false, 0, true},
      {"a writer of ours at work", Writer::AtWork, false, 3, false},
      {"a writer of ours that died before its stamp", Writer::Gone, false, 3, false},
      {"a writer that died, file damaged since", Writer::Gone, true, 0, false},
  };
  for (const auto& c : cases) {
    FreshStart();
    Collect(2);
    AgeFile(100);
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    st::WriterMark mark;
    if (c.writer != Writer::None) {
      ASSERT_TRUE(mark.Set());
    }
    if (c.writer == Writer::Gone) mark.Abandon();
    InsertByAnotherProgram();  // a third row
    if (c.damage) {
      std::string bytes = ReadBytes(DbPath());
      for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
      WriteBytes(DbPath(), bytes);
    }
    EXPECT_EQ(RowsNow(), c.rowsAfter) << c.what;
    EXPECT_EQ(LoggedSinceFreshStart("Integrity failed. Deleting TelemetryClientDB.db"), c.deleted)
        << c.what;
    EXPECT_EQ(LoggedSinceFreshStart("Deleting TelemetryClientDB.db"), c.damage) << c.what;
    if (c.writer == Writer::Gone) {
      // Checked, accepted and stamped: the mark is gone and the next start is quiet.
      EXPECT_EQ(Marks(), 0u) << c.what;
      EXPECT_EQ(StoredStamp(), FileTimeText()) << c.what;
    }
    mark.Clear();
  }
}

// The stamp and the mark's removal at a run's end are one write that is not
// synced on its own. A crash that loses it leaves the key's record as it was
// before: the old stamp and the mark of a writer that is now gone. The next
// start checks the file, keeps its rows and stamps it again.
TEST_F(LayerTest, ALostStampWriteLeavesAMarkThatExplainsTheFile) {
  Collect(1);
  AgeFile(100);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  const std::wstring record =
      vp::JoinPath(Root(), L"registry/hklm/software/corvane/telemetry/=key");
  std::string beforeTheEnd;
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    ASSERT_EQ(Insert(dao.get(), "k", "a"), 0);
    ASSERT_EQ(Insert(dao.get(), "k", "b"), 0);
    ASSERT_EQ(Marks(), 1u);
    beforeTheEnd = ReadBytes(record);
  }
  ASSERT_EQ(Marks(), 0u);
  ASSERT_EQ(StoredStamp(), FileTimeText());
  // What the disk holds when the rename of that write was lost.
  WriteBytes(record, beforeTheEnd);
  ASSERT_EQ(st::FindWriterMarks().dead.size(), 1u);
  ASSERT_NE(StoredStamp(), FileTimeText());

  EXPECT_EQ(RowsNow(), 3);
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db"));
  EXPECT_TRUE(Logged("Database written by a process that ended early; checking it"));
  EXPECT_EQ(Marks(), 0u);
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

TEST_F(LayerTest, CrashDuringACollectionKeepsTheRows) {
  // Another process stores three rows, leaves a write transaction open and
  // dies without releasing anything: no stamp covers its rows.
  ASSERT_EQ(RunProgram(kStoreHelper, {L"crash", L"3"}), 0u);
  EXPECT_EQ(st::FindWriterMarks().dead.size(), 1u);
  EXPECT_NE(StoredStamp(), FileTimeText());
  EXPECT_EQ(RowsNow(), 3);
  EXPECT_FALSE(Logged("Integrity failed. Deleting TelemetryClientDB.db"));
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db"));
  EXPECT_EQ(Marks(), 0u);
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

// The writer's mark is set before its first change can reach the file: a
// process that dies just after that commit leaves rows the next start can
// explain instead of deleting them.
TEST_F(LayerTest, WriterMarkIsSetBeforeTheFirstCommit) {
  Collect(1);  // the file exists and its writer is done
  ASSERT_EQ(Marks(), 0u);
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  // The marks are counted as the insert commits, before its rows are written.
  static std::size_t marksAtCommit;
  static int commits;
  marksAtCommit = 0;
  commits = 0;
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(mgr, nullptr);
  sqlite3_commit_hook(
      mgr->connection(),
      [](void*) {
        marksAtCommit = LiveMarks();
        ++commits;
        return 0;
      },
      nullptr);
  EXPECT_EQ(Insert(dao.get(), "k", "v"), SQLITE_OK);
  sqlite3_commit_hook(mgr->connection(), nullptr, nullptr);
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(marksAtCommit, 1u);
}

// A failing platform call while a run writes rows, or while the next start
// checks the stamp, never costs the rows stored before: the Nth open, write,
// rename or sync fails for each N up to past the last such call.
TEST_F(LayerTest, AFailingCallNeverDeletesTheRows) {
  const vp::SysCall calls[] = {vp::SysCall::Open, vp::SysCall::Write, vp::SysCall::Rename,
                               vp::SysCall::Sync};
  for (const vp::SysCall call : calls) {
    for (std::uint64_t n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(vp::SysCallName(call)) + " " + std::to_string(n));
      FreshStart();
      Collect(1);
      AgeFile(100);  // so that the run's writes move the file's time
      ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
      vp::FailNthSysCall(call, n, ENOSPC);
      Collect(2);  // its rows may be lost; the first one never
      vp::ClearSysCallFaults();
      ASSERT_GE(RowsNow(), 1);
      vp::FailNthSysCall(call, n, EIO);
      { auto layer = Layer(); }  // checks the stamp
      vp::ClearSysCallFaults();
      ASSERT_GE(RowsNow(), 1);
    }
  }
}

TEST_F(LayerTest, FileInUseIsNeverDeleted) {
  // A data-access object outlives its layer; the next layer finds no valid
  // stamp but must not delete the file under the open connection.
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
  layer.reset();
  DeleteStamp();
  layer = Layer();
  EXPECT_TRUE(Exists(DbPath()));
  ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 2);
}

// --- Through the built module ------------------------------------------------

TEST_F(LayerTest, StoreThroughTheModule) {
  static const vp::ModuleHandle* journal = [] {
    auto* handle = new vp::ModuleHandle();
    // A failed load shows as an empty handle, asserted below.
    (void)vp::Module::Load(
        vp::JoinPath(vp::ParentFolder(vp::Utf8ToWide(VEXASHARED_SO)), L"vexajournal.so"), *handle);
    return handle;
  }();
  ASSERT_TRUE(journal && *journal) << vp::LastLoadError();
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(vp::Utf8ToWide(VEXASHARED_SO), module), vp::kErrorSuccess)
      << vp::LastLoadError();
  auto get = module->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
      tcu::kGetTelemetryCommonUtilsExport);
  ASSERT_NE(get, nullptr);
  tcu::ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(get(&utils), 0);
  tcu::IDataAccessLayer* layer = utils->getDataAccessLayer();
  ASSERT_NE(layer, nullptr);
  {
    auto dao = Dao<tcu::IClientDAO>(layer, "ClientDAO");
    ASSERT_TRUE(dao);  // the interface is found across the module boundary
    tcu::IDataObjectFactory* objects = nullptr;
    ASSERT_EQ(layer->getDataObjectFactory("SQLITE_OBJECT", &objects), 0);
    tcu::IDataObject* object = nullptr;
    ASSERT_EQ(objects->createDataObject("ClientData", &object), 0);
    objects->destroy();
    tcu::IClientData* row = tcu::DataAccessAs<tcu::IClientData>(object);
    ASSERT_NE(row, nullptr);
    row->setKey("rule");
    row->setValue("{\"a\":1}", 7);
    EXPECT_EQ(dao->insertClientData(row), 0);
    row->destroy();
    EXPECT_EQ(dao->getClientDataCount(), 1);
  }
  layer->release();
  utils->release();
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

}  // namespace
}  // namespace vexa::testkit
