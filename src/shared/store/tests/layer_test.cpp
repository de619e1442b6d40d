// The data-access layer: factories, the integrity stamp over the life of the
// layer, and the store as callers reach it through vexashared.so.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "platform/fault_injection.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/system.h"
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
  std::size_t LiveMarks() const {
    const st::WriterMarks marks = st::FindWriterMarks(DbPath());
    return Marks() - marks.deadFiles.size() - marks.deadValues.size();
  }
  // A mark as an earlier version set it: a value under the product key and
  // the writer's event, held in `event` while the writer is at work.
  static void SetRegistryMark(const std::wstring& id,
                              std::shared_ptr<vp::NamedEvent>* event = nullptr) {
    if (event != nullptr) {
      ASSERT_EQ(vp::NamedEvent::Create(L"Local\\VexaDatabaseWriter." + id, true, false, *event),
                vp::kErrorSuccess);
    }
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.SetString(L"DatabaseWriter." + id, L"pid 1"), vp::kErrorSuccess);
  }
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
  EXPECT_EQ(MarkFiles().size(), 0u) << "no stamp to wait for, no mark";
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
    int keyWrites;  // rewrites of the product key: the stamp (the writer
                    // mark is a file beside the database)
    int syncs;      // of the platform: the stamp's file and its folder (the
                    // mark costs none; SQLite's own are not counted here)
  } runs[] = {
      {"no data-access object", 0, false, false, false, 0, 0, 0, 0},
      {"reads only", 0, true, false, false, 1, 0, 0, 0},
      {"a purge that finds nothing old", 0, false, true, false, 1, 0, 0, 0},
      {"a drop that finds nothing oversize", 0, false, false, true, 1, 0, 0, 0},
      {"one store", 1, false, false, false, 1, 1, 1, 2},
      {"a purge and 25 stores", 25, false, true, false, 1, 1, 1, 2},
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
    EXPECT_EQ(vp::SysCallCount(vp::SysCall::Sync), static_cast<std::uint64_t>(run.syncs))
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
    bool registry;  // the mark as an earlier version set it
    bool damage;    // the file no longer a database
    int rowsAfter;
    bool deleted;  // logged as a failed stamp check
  } cases[] = {
      {"another program, no write of ours", Writer::None, false, false, 0, true},
      {"a writer of ours at work", Writer::AtWork, false, false, 3, false},
      {"a writer of ours that died before its stamp", Writer::Gone, false, false, 3, false},
      {"a writer that died, file damaged since", Writer::Gone, false, true, 0, false},
      {"an earlier version's writer at work", Writer::AtWork, true, false, 3, false},
      {"an earlier version's writer that died", Writer::Gone, true, false, 3, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    FreshStart();
    Collect(2);
    AgeFile(100);
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    st::WriterMark mark;
    std::shared_ptr<vp::NamedEvent> registryWriter;
    if (c.writer != Writer::None && c.registry) {
      SetRegistryMark(L"1." + std::to_wstring(++round) + L".0",
                      c.writer == Writer::AtWork ? &registryWriter : nullptr);
    } else if (c.writer != Writer::None) {
      ASSERT_TRUE(mark.Set(DbPath()));
      ASSERT_EQ(MarkFiles().size(), 1u);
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
    if (c.writer == Writer::AtWork) {
      EXPECT_EQ(LiveMarks(), 1u) << c.what;
    }
    mark.Clear();
    registryWriter.reset();
    if (c.registry) {
      // Gone now: the next start whose stamp matches removes it.
      ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
      EXPECT_EQ(RowsNow(), c.rowsAfter) << c.what;
    }
    EXPECT_EQ(Marks(), 0u) << c.what;
  }
}

// At a run's end the stamp is written durably, then the mark file goes. A
// crash before the stamp leaves the old stamp and the mark of a writer that
// is gone: the next start checks the file, keeps its rows and stamps it
// again. A crash between the two leaves a dead mark beside a file its stamp
// covers: the next start removes it and checks nothing.
TEST_F(LayerTest, ACrashAtTheRunsEndKeepsTheRows) {
  struct Case {
    const char* what;
    bool stampLost;
    bool checked;  // logged as a file checked after a writer that ended early
  } cases[] = {
      {"before the stamp", true, true},
      {"between the stamp and the mark's removal", false, false},
  };
  int rows = 1;
  Collect(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgeFile(100);
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    const std::wstring record =
        vp::JoinPath(Root(), L"registry/hklm/software/corvane/telemetry/=key");
    std::string beforeTheEnd;
    std::vector<std::string> marks;
    {
      auto layer = Layer();
      auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
      ASSERT_TRUE(dao);
      ASSERT_EQ(Insert(dao.get(), "k", "a"), 0);
      ASSERT_EQ(Insert(dao.get(), "k", "b"), 0);
      rows += 2;
      marks = MarkFiles();
      ASSERT_EQ(marks.size(), 1u);
      beforeTheEnd = ReadBytes(record);
    }
    ASSERT_EQ(Marks(), 0u);
    ASSERT_EQ(StoredStamp(), FileTimeText());
    // What the disk holds after the crash.
    if (c.stampLost) WriteBytes(record, beforeTheEnd);
    WriteBytes(vp::JoinPath(vp::ParentFolder(DbPath()), vp::Utf8ToWide(marks[0])), "");
    ASSERT_EQ(st::FindWriterMarks(DbPath()).deadFiles.size(), 1u);
    ASSERT_EQ(StoredStamp() != FileTimeText(), c.stampLost);

    logFrom_ = ReadLog(L"telemetry.txt").size();
    EXPECT_EQ(RowsNow(), rows);
    EXPECT_FALSE(LoggedSinceFreshStart("Deleting TelemetryClientDB.db"));
    EXPECT_EQ(LoggedSinceFreshStart("Database written by a process that ended early; checking it"),
              c.checked);
    EXPECT_EQ(Marks(), 0u);
    EXPECT_EQ(StoredStamp(), FileTimeText());
  }
}

// A mark file is made only by a process that may write the database's folder,
// as a registry mark only by one that may write the product key: one planted
// there makes the next start check the file with SQLite's own check instead
// of deleting it, as a planted registry mark does; a damaged file is still
// deleted. Folders and links under a mark's name are not marks, and nothing
// a mark names is ever opened or followed.
TEST_F(LayerTest, PlantedMarkFilesAreNoWorseThanPlantedRegistryMarks) {
  const std::wstring folder = vp::ParentFolder(DbPath());
  const std::string outside = Narrow(vp::JoinPath(Root(), L"outside"));
  WriteBytes(vp::Utf8ToWide(outside), "untouched");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    bool isMark;
  } cases[] = {
      {"a file of any name", [](const std::string& path) { WriteBytes(vp::Utf8ToWide(path), "x"); },
       true},
      {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       false},
      {"a link to a file outside",
       [&](const std::string& path) { ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); },
       true},
  };
  Collect(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        Narrow(vp::JoinPath(folder, L"TelemetryClientDB.db-writer.not a writer"));
    AgeFile(100);
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    c.plant(path);
    InsertByAnotherProgram();
    logFrom_ = ReadLog(L"telemetry.txt").size();
    const int rows = RowsNow();
    EXPECT_EQ(rows > 0, c.isMark);
    EXPECT_EQ(LoggedSinceFreshStart("Integrity failed. Deleting TelemetryClientDB.db"), !c.isMark);
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), !c.isMark);
    std::filesystem::remove_all(path, ignored);
    if (rows == 0) Collect(2);
  }
  EXPECT_EQ(ReadBytes(vp::Utf8ToWide(outside)), "untouched");
}

TEST_F(LayerTest, CrashDuringACollectionKeepsTheRows) {
  // Another process stores three rows, leaves a write transaction open and
  // dies without releasing anything: no stamp covers its rows.
  ASSERT_EQ(RunProgram(kStoreHelper, {L"crash", L"3"}), 0u);
  EXPECT_EQ(st::FindWriterMarks(DbPath()).deadFiles.size(), 1u);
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
  static std::function<std::size_t()> liveMarks;
  marksAtCommit = 0;
  commits = 0;
  liveMarks = [this] { return LiveMarks(); };
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(mgr, nullptr);
  sqlite3_commit_hook(
      mgr->connection(),
      [](void*) {
        marksAtCommit = liveMarks();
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

// The last writer's mark is kept as the next one's spare and taken over by
// a rename; whatever else is found under the spare's name is not taken, and
// the mark is made as a new file.
TEST_F(LayerTest, MarksReuseTheSpareAndNothingElseUnderItsName) {
  const std::wstring spare = DbPath() + L"-writer-spare";
  auto inode = [](const std::wstring& path) {
    struct stat st {};
    return ::lstat(Narrow(path).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto markDuringARun = [&](ino_t& markInode, std::size_t& live) {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
    live = LiveMarks();
    const std::vector<std::string> files = MarkFiles();
    ASSERT_EQ(files.size(), 1u);
    markInode = inode(vp::JoinPath(vp::ParentFolder(DbPath()), vp::Utf8ToWide(files[0])));
  };
  Collect(1);
  const ino_t kept = inode(spare);
  ASSERT_NE(kept, ino_t{0});
  ino_t mark = 0;
  std::size_t live = 0;
  markDuringARun(mark, live);
  EXPECT_EQ(mark, kept);
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(inode(spare), kept);

  for (const char* what : {"a folder", "a link to a folder"}) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(Narrow(spare));
    if (std::string(what) == "a folder") {
      ASSERT_EQ(::mkdir(Narrow(spare).c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::symlink(Narrow(vp::ParentFolder(DbPath())).c_str(), Narrow(spare).c_str()), 0);
    }
    const ino_t planted = inode(spare);
    markDuringARun(mark, live);
    EXPECT_EQ(live, 1u);
    EXPECT_NE(mark, planted);
    EXPECT_EQ(Marks(), 0u);
  }
}

// The writer mark is made without a sync of its own: SQLite syncs the
// database's folder at the first sync of every journal or log a connection
// opens, before any page reaches the database file, so each run's mark is on
// the disk before the first change it explains. At a run's end the stamp's
// rename is synced (its folder) before the mark goes. Seen in the system
// calls of a helper process (strace, installed by scripts/bootstrap): a first
// run that makes the file, and a run on a file that exists.
TEST_F(LayerTest, TheMarkReachesTheDiskBeforeTheFileChangesAndGoesAfterTheStamp) {
  const std::string strace = "/usr/bin/strace";
  ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << "strace is missing (scripts/bootstrap)";
  const std::string trace = Narrow(vp::JoinPath(Root(), L"calls.trace"));
  const std::wstring helper = vp::JoinPath(vp::ProgramFolder(), L"vexashared_store_helper");
  // The leak checker of a sanitizer build cannot work under a tracer; the
  // other tests check the helper's leaks.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const std::string untracedLeaks = std::string("ASAN_OPTIONS=") +
                                    (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                    ":detect_leaks=0";
  vp::ProcessHandle traced;
  ASSERT_EQ(
      vp::Process::Start(vp::Utf8ToWide(strace),
                         {L"-f", L"-y", L"-E", vp::Utf8ToWide(untracedLeaks), L"-o",
                          vp::Utf8ToWide(trace), L"-e",
                          L"trace=openat,pwrite64,write,fsync,fdatasync,rename,renameat2,"
                          L"unlink,unlinkat",
                          helper, L"store", vp::JoinPath(Root(), L"stored.txt"), L"t", L"2", L"2"},
                         traced),
      vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(traced, 60000), vp::kWaitObject0);
  ASSERT_EQ(traced->ExitCode(), 0u);
  ASSERT_EQ(RowsNow(), 4);

  const std::string folder = std::filesystem::canonical(DbFsPath().parent_path()).string();
  const std::string database = folder + "/TelemetryClientDB.db";
  const std::string keyFolder = std::filesystem::canonical(DbFsPath().parent_path())
                                    .parent_path()
                                    .parent_path()
                                    .parent_path()
                                    .string() +
                                "/registry/hklm/software/corvane/telemetry";
  std::vector<std::string> calls;
  {
    std::istringstream in(ReadBytes(vp::Utf8ToWide(trace)));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  auto has = [](const std::string& line, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
      if (line.find(part) == std::string::npos) return false;
    return true;
  };
  auto isSyncOf = [&](const std::string& line, const std::string& path) {
    return (has(line, {"fsync("}) || has(line, {"fdatasync("})) &&
           line.find("<" + path + ">) = 0") != std::string::npos;
  };
  int marks = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Made, or the last writer's spare renamed to the mark's name.
    const std::string& call = calls[i];
    const bool made = has(call, {"openat(", "TelemetryClientDB.db-writer.", "O_CREAT"}) ||
                      (has(call, {"rename", "-writer-spare\""}) &&
                       call.find("-writer-spare") < call.find("TelemetryClientDB.db-writer."));
    if (!made || !has(call, {") = "}) || has(call, {") = -1"})) continue;
    ++marks;
    SCOPED_TRACE("run " + std::to_string(marks));
    const std::string name = calls[i].substr(calls[i].find("TelemetryClientDB.db-writer."));
    const std::string mark = name.substr(0, name.find('"'));
    // The first write of the database file after the mark, and a sync of
    // the folder between the two.
    std::size_t write = i + 1;
    while (write < calls.size() && !(has(calls[write], {"write"}) &&
                                     calls[write].find("<" + database + ">,") != std::string::npos))
      ++write;
    ASSERT_LT(write, calls.size()) << "the run never wrote the database file";
    bool folderSynced = false;
    for (std::size_t j = i + 1; j < write; ++j) folderSynced |= isSyncOf(calls[j], folder);
    EXPECT_TRUE(folderSynced) << "the database file changed before its mark was on the disk";
    // The mark's removal comes after the stamp's rename and its folder's sync.
    std::size_t removed = write;
    while (removed < calls.size() && !has(calls[removed], {"unlink", mark.c_str()}) &&
           !has(calls[removed], {"rename", mark.c_str()}))
      ++removed;
    ASSERT_LT(removed, calls.size()) << "the mark was not removed";
    std::size_t renamed = removed;
    while (renamed > write && !has(calls[renamed], {"rename", "/corvane/telemetry/=key\""}))
      --renamed;
    ASSERT_GT(renamed, write) << "no stamp was written before the mark went";
    bool stampSynced = false;
    for (std::size_t j = renamed + 1; j < removed; ++j)
      stampSynced |= isSyncOf(calls[j], keyFolder);
    EXPECT_TRUE(stampSynced) << "the mark went before the stamp was on the disk";
  }
  EXPECT_EQ(marks, 2);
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
