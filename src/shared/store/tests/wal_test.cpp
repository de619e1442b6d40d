// The store's write-ahead log: the file it is kept in, the stamp over a file
// whose commits reach it at a checkpoint, readers of other programs, and a
// damaged file's leftover log.
#include <algorithm>
#include <chrono>
#include <thread>

#include "store_fixture.h"
#include "testing/child_process.h"
#include "testing/commands.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class WalTest : public StoreTest {
 protected:
  // A helper process that stores rows until killed, once `record` lists at
  // least `rows` of them (or 20 s passed).
  vp::ProcessHandle StartStoringUntilKilled(const std::wstring& record, int rows) {
    vp::ProcessHandle process =
        StartProgram(kStoreHelper, {L"store", record, L"k", L"1000000", L"1"});
    for (int waited = 0; process && waited < 20000 && Lines(record) < rows; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return process;
  }
  // The rows a helper recorded as stored.
  int Lines(const std::wstring& record) const {
    const std::string text = ReadBytes(record);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The rows of the database file alone, read from a copy without its log.
  std::int64_t RowsInTheFileAlone() const {
    const std::string copy = Narrow(vp::JoinPath(Root(), L"copy.db"));
    std::filesystem::remove(copy + "-wal");
    std::filesystem::copy_file(DbFsPath(), copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM ClientData;", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        rows = sqlite3_column_int64(s, 0);
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
  }
  std::filesystem::file_time_type FileTime() const {
    return std::filesystem::last_write_time(DbFsPath());
  }
  std::string Shell(const std::string& options, const std::string& sql) const {
    return RunCommand("sqlite3 " + options + " " + Q(DbFsPath()) + " " + ShellQuote(sql) +
                      " 2>&1");
  }
};

TEST_F(WalTest, CommitsGoThroughALogThatTheLastCloseCopiesAndRemoves) {
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
    EXPECT_EQ(Shell("-readonly", "PRAGMA journal_mode;"), "wal\n");
    EXPECT_GT(std::filesystem::file_size(Narrow(DbPath() + L"-wal")), 0u);
  }
  EXPECT_FALSE(Exists(DbPath() + L"-wal"));
  EXPECT_FALSE(Exists(DbPath() + L"-shm"));
  EXPECT_FALSE(Exists(DbPath() + L"-journal"));
  EXPECT_EQ(RowsInTheFileAlone(), 1);
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_EQ(Marks(), 0u);
}

// A file of the rollback journal (an earlier version's) is switched at its
// next open; the switch rewrites the file's header under the writer's mark and
// the stamp covers it.
TEST_F(WalTest, FileWithARollbackJournalIsSwitchedUnderTheStamp) {
  Collect(2);
  ASSERT_EQ(Shell("", "PRAGMA journal_mode=DELETE;"), "delete\n");
  AgeFile(100);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  const std::string before = StoredStamp();
  EXPECT_EQ(RowsNow(), 2);
  EXPECT_EQ(Shell("", "PRAGMA journal_mode;"), "wal\n");
  EXPECT_NE(StoredStamp(), before);  // the header's rewrite moved the file
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_EQ(Marks(), 0u);
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db"));
}

// Another program reading the file (with a rollback journal) keeps the switch
// from happening: the open waits briefly, says so, and the store works in its
// journal; a later open switches.
TEST_F(WalTest, FileThatCannotSwitchKeepsItsJournalAndWorks) {
  Collect(1);
  ASSERT_EQ(Shell("", "PRAGMA journal_mode=DELETE;"), "delete\n");
  // The shell's rewrite may or may not move the file's time within the
  // clock's tick; the stamp is taken afresh so the open never finds a file
  // changed behind its back.
  AgeFile(100);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  static sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM ClientData;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    EXPECT_TRUE(Logged("TelemetryClientDB.db keeps its delete journal (err=5)"))
        << ReadLog(L"telemetry.txt");
    // The insert's commit waits for the reader, which then lets go.
    SleepLog::hook = [] {
      if (reader == nullptr) return;
      sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(reader);
      reader = nullptr;
    };
    EXPECT_EQ(Insert(dao.get(), "k", "v"), 0);
    SleepLog::hook = nullptr;
    EXPECT_EQ(dao->getClientDataCount(), 2);
  }
  if (reader != nullptr) sqlite3_close(reader);
  reader = nullptr;
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_EQ(RowsNow(), 2);
  EXPECT_EQ(Shell("", "PRAGMA journal_mode;"), "wal\n");
}

// A reader of another program that is open while we write: our commits are
// copied into the file before the stamp, so the reader's close (the last
// one) finds nothing to copy and leaves the file as stamped. A reader that
// keeps an older state for good keeps part of the log from the file: the
// writer's mark then stays, and the start after the reader's close checks the
// file instead of deleting it.
TEST_F(WalTest, ReaderOfAnotherProgramNeverMakesTheStampWrong) {
  struct Case {
    const char* what;
    bool readerLetsGo;  // ends its read at the writer's first wait
  } cases[] = {{"the reader lets go", true}, {"the reader holds an older state", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st::DeleteDatabaseFiles(DbPath());
    Collect(1);
    static sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM ClientData;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    SleepLog::Clear();
    if (c.readerLetsGo) {
      SleepLog::hook = [] { sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr); };
    }
    Collect(3);  // the reader does not hold the commits up
    SleepLog::hook = nullptr;
    EXPECT_EQ(sqlite3_get_autocommit(reader), c.readerLetsGo ? 1 : 0);
    EXPECT_EQ(StoredStamp(), FileTimeText());
    EXPECT_EQ(RowsInTheFileAlone(), c.readerLetsGo ? 4 : 1);
    EXPECT_EQ(Marks(), c.readerLetsGo ? 0u : 1u);
    // Time passes (the stamp holds whole seconds); a start meanwhile finds
    // the stamp right and keeps the mark while the log is there.
    AgeFile(100);
    ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
    { auto layer = Layer(); }
    EXPECT_EQ(Marks(), c.readerLetsGo ? 0u : 1u);
    const auto stampedTime = FileTime();
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    ASSERT_EQ(sqlite3_close(reader), SQLITE_OK);
    reader = nullptr;
    EXPECT_FALSE(Exists(DbPath() + L"-wal"));
    EXPECT_EQ(FileTime() == stampedTime, c.readerLetsGo);
    EXPECT_EQ(RowsNow(), 4);
    EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db")) << ReadLog(L"telemetry.txt");
    EXPECT_EQ(Marks(), 0u);
    EXPECT_EQ(StoredStamp(), FileTimeText());
  }
}

// sqlite3's own shell reads the store while a run writes and after it; its
// reads change nothing the stamp covers.
TEST_F(WalTest, ShellReadsTheStoreWhileAndAfterWeWrite) {
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
    EXPECT_EQ(Shell("", "SELECT COUNT(*) FROM ClientData;"), "3\n");
    EXPECT_EQ(Shell("-readonly", "SELECT COUNT(*) FROM ClientData;"), "3\n");
    ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
    EXPECT_EQ(Shell("", "SELECT COUNT(*) FROM ClientData;"), "4\n");
  }
  AgeFile(100);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  const auto stamped = FileTime();
  EXPECT_EQ(Shell("", "SELECT COUNT(*) FROM ClientData;"), "4\n");
  EXPECT_EQ(Shell("-readonly", "SELECT COUNT(*) FROM ClientData;"), "4\n");
  EXPECT_EQ(FileTime(), stamped);
  EXPECT_EQ(RowsNow(), 4);
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db"));
  EXPECT_FALSE(Logged("Database written by a process that ended early; checking it"));
}

// A damaged file whose log is left beside it: both go, and the new file
// starts empty (the old log's rows are never played into it).
TEST_F(WalTest, DamagedFileWithALeftoverLogIsReplacedWithoutIt) {
  // A log of another file that holds a commit of one page (not the first):
  // beside a file whose first page is garbage, the pair fails the check.
  const std::string stale = Narrow(vp::JoinPath(Root(), L"stale.db"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(stale.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE ClientData(AutoId INTEGER "
                         "PRIMARY KEY AUTOINCREMENT, Key, Value, ValueSize, LastModified);"
                         "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO ClientData(Key,Value) VALUES('stale','old');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(std::filesystem::file_size(stale + "-wal"), 0u);
  ASSERT_EQ(vp::CreateDirectories(vp::ParentFolder(DbPath())), vp::kErrorSuccess);
  std::filesystem::copy_file(stale + "-wal", Narrow(DbPath() + L"-wal"));
  sqlite3_close(db);
  std::string garbage(8192, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  WriteBytes(DbPath(), garbage);
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    EXPECT_TRUE(Logged("Deleting TelemetryClientDB.db")) << ReadLog(L"telemetry.txt");
    EXPECT_EQ(dao->getClientDataCount(), 0);
    EXPECT_EQ(Insert(dao.get(), "k", "new"), 0);
  }
  EXPECT_FALSE(Exists(DbPath() + L"-wal"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData WHERE Key='stale'"), 0);
  EXPECT_EQ(RowsNow(), 1);
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

// A run killed while its commits are only in the log: the file is as its
// stamp says, the log beside it holds the rows. The next start neither takes
// the file for another program's nor loses a row, and stamps the file once
// the log is copied into it.
TEST_F(WalTest, KilledRunWithCommitsOnlyInTheLogKeepsThem) {
  const std::wstring record = vp::JoinPath(Root(), L"stored.txt");
  ASSERT_EQ(RunProgram(kStoreHelper, {L"store", record, L"first", L"1", L"1"}), 0u);
  AgeFile(100);  // a write to the file from here on moves its time
  ASSERT_TRUE(st::ApplyDatabaseStamp(DbPath()));
  // One run that stores until killed.
  vp::ProcessHandle process = StartStoringUntilKilled(record, 6);
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Terminate(137), vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(process, 10000), vp::kWaitObject0);
  const int stored = Lines(record);
  ASSERT_GE(stored, 6);
  EXPECT_TRUE(st::HasWriteAheadLog(DbPath()));
  EXPECT_EQ(StoredStamp(), FileTimeText());  // the file did not move
  EXPECT_EQ(Marks(), 1u);                    // the killed writer's
  EXPECT_GE(RowsNow(), stored);
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db")) << ReadLog(L"telemetry.txt");
  EXPECT_FALSE(Exists(DbPath() + L"-wal"));
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_GE(RowsInTheFileAlone(), stored);
  EXPECT_GE(RowsNow(), stored);
  EXPECT_EQ(Marks(), 0u);
}

// The mark of a writer at work in another process is a file beside the
// store whose event that process holds: a start here that finds the file
// newer than its stamp leaves it alone; once that writer is killed, its mark
// reads as dead and the next start checks the file and keeps its rows.
TEST_F(WalTest, AWriterAtWorkInAnotherProcessIsSeenLiveThenDead) {
  const std::wstring record = vp::JoinPath(Root(), L"stored.txt");
  ASSERT_EQ(RunProgram(kStoreHelper, {L"store", record, L"first", L"1", L"1"}), 0u);
  vp::ProcessHandle process = StartStoringUntilKilled(record, 4);
  ASSERT_TRUE(process);
  ASSERT_GE(Lines(record), 4);
  st::WriterMarks marks = st::FindWriterMarks(DbPath());
  EXPECT_TRUE(marks.live);
  EXPECT_FALSE(marks.AnyDead());
  EXPECT_EQ(MarkFiles().size(), 1u);
  {
    // The stamp no longer matches (as after that writer's checkpoint).
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.DeleteValue(L"LastUpdateTime"), vp::kErrorSuccess);
  }
  EXPECT_GE(RowsNow(), 4);
  ASSERT_EQ(process->Terminate(137), vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(process, 10000), vp::kWaitObject0);
  const int stored = Lines(record);
  marks = st::FindWriterMarks(DbPath());
  EXPECT_FALSE(marks.live);
  // The killed writer's mark is dead. (This process's own reads above may
  // leave one more: a reader whose copy of the log the writer kept busy
  // leaves its mark for the next start, as any writer does.)
  const std::wstring killed = vp::FormatString(L"-writer.%u.", static_cast<unsigned>(process->Id()));
  EXPECT_EQ(std::count_if(marks.deadFiles.begin(), marks.deadFiles.end(),
                          [&](const std::wstring& file) {
                            return file.find(killed) != std::wstring::npos;
                          }),
            1);
  EXPECT_GE(RowsNow(), stored);
  EXPECT_FALSE(Logged("Deleting TelemetryClientDB.db")) << ReadLog(L"telemetry.txt");
  EXPECT_GE(RowsNow(), stored);
  EXPECT_EQ(Marks(), 0u);
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

}  // namespace
}  // namespace vexa::testkit
