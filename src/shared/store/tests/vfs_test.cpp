// The read-ahead file layer: the same bytes and answers as the layer below it
// (short reads, errors, the end of the file), and never a page another
// connection changed between two of our transactions (rollback journal and
// write-ahead log). The layer is tried here over the library's "unix" VFS,
// and over a failing one of this test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "SqliteLibrary.h"
#include "StoreVfs.h"
#include "store_fixture.h"

namespace vexa::testkit {
namespace {

constexpr int kWindow = 64 * 1024;

// A byte the test file holds at `offset`, changed by `generation`.
unsigned char Pattern(std::int64_t offset, int generation) {
  return static_cast<unsigned char>((offset * 131 + offset / 4096 * 7 + generation * 29) & 0xFF);
}

void WritePattern(const std::string& path, std::int64_t size, int generation) {
  std::vector<char> bytes(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(Pattern(i, generation));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Changes bytes in place through a file handle of its own (as another process would).
void Overwrite(const std::string& path, std::int64_t offset, int length, int generation) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  for (int i = 0; i < length; ++i) out.put(static_cast<char>(Pattern(offset + i, generation)));
}

// A VFS over "unix" whose reads touching [badStart, badEnd) fail, which
// counts reads and syncs, and fails the next `syncsToFail` syncs.
struct FailingVfs {
  static inline std::int64_t badStart = -1;
  static inline std::int64_t badEnd = -1;
  static inline int readsSeen = 0;
  static inline int syncsSeen = 0;
  static inline int syncsToFail = 0;
  sqlite3_vfs vfs{};
  sqlite3_vfs* below = nullptr;
  // Our methods over each table the layer below hands out (the database
  // file's and the journals' differ).
  struct Methods {
    sqlite3_io_methods ours;  // first: a file's methods pointer is this object's
    const sqlite3_io_methods* real;
  };
  std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>> tables;

  static FailingVfs& Get() {
    static FailingVfs one;
    return one;
  }
  static const sqlite3_io_methods* RealOf(sqlite3_file* file) {
    return reinterpret_cast<const Methods*>(file->pMethods)->real;
  }
  static int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    ++readsSeen;
    if (offset < badEnd && offset + amount > badStart) return SQLITE_IOERR_READ;
    return RealOf(file)->xRead(file, buffer, amount, offset);
  }
  static int Sync(sqlite3_file* file, int flags) {
    ++syncsSeen;
    if (syncsToFail > 0) {
      --syncsToFail;
      return SQLITE_IOERR_FSYNC;
    }
    return RealOf(file)->xSync(file, flags);
  }
  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    FailingVfs& self = Get();
    const int rc = self.below->xOpen(self.below, name, file, flags, out);
    if (file->pMethods != nullptr) {
      std::unique_ptr<Methods>& table = self.tables[file->pMethods];
      if (!table) {
        table = std::make_unique<Methods>(Methods{*file->pMethods, file->pMethods});
        table->ours.xRead = Read;
        table->ours.xSync = Sync;
      }
      file->pMethods = &table->ours;
    }
    return rc;
  }
  static sqlite3_vfs* Install() {
    FailingVfs& self = Get();
    if (self.below == nullptr) {
      self.below = sqlite3_vfs_find("unix");
      self.vfs = *self.below;
      self.vfs.pNext = nullptr;
      self.vfs.zName = "failing-test";
      self.vfs.xOpen = Open;
      sqlite3_vfs_register(&self.vfs, 0);
    }
    return &self.vfs;
  }
};

// One file opened through a given VFS's own methods.
class RawFile {
 public:
  RawFile(sqlite3_vfs* vfs, const std::string& path, int flags = SQLITE_OPEN_MAIN_DB)
      : vfs_(vfs), memory_(static_cast<std::size_t>(vfs->szOsFile)), path_(path) {
    file_ = reinterpret_cast<sqlite3_file*>(memory_.data());
    int out = 0;
    rc_ = vfs->xOpen(vfs, path_.c_str(), file_, flags | SQLITE_OPEN_READWRITE, &out);
  }
  ~RawFile() {
    if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
  }
  int openCode() const { return rc_; }
  sqlite3_file* file() { return file_; }
  const sqlite3_io_methods* m() { return file_->pMethods; }
  // The code and the bytes of one read.
  std::pair<int, std::vector<unsigned char>> Read(std::int64_t offset, int amount) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(amount), 0xEE);
    const int rc = m()->xRead(file_, bytes.data(), amount, offset);
    return {rc, bytes};
  }

 private:
  sqlite3_vfs* vfs_;
  std::vector<std::max_align_t> memory_;
  std::string path_;
  sqlite3_file* file_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

std::string QueryText(sqlite3* db, const char* sql);

class ReadAheadVfsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    folder_ = Narrow(Root()) + "/vfs";
    std::filesystem::create_directories(folder_);
    path_ = folder_ + "/data.db";
    unix_ = sqlite3_vfs_find("unix");
    ASSERT_NE(unix_, nullptr);
    // Room for the three windows the freshness cases fill.
    layer_ = st::MakeReadAheadVfs(unix_, "readahead-test", kWindow, 4);
    ASSERT_EQ(sqlite3_vfs_register(&layer_->vfs, 0), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_vfs_unregister(&layer_->vfs);
    if (failingLayer_) sqlite3_vfs_unregister(&failingLayer_->vfs);
    FailingVfs::badStart = FailingVfs::badEnd = -1;
    FailingVfs::syncsToFail = 0;
    StoreTest::TearDown();
  }

  std::string folder_;
  std::string path_;
  sqlite3_vfs* unix_ = nullptr;
  std::unique_ptr<st::ReadAheadVfs> layer_;
  std::unique_ptr<st::ReadAheadVfs> failingLayer_;
};

// Sizes that are no multiple of the window nor of a page.
constexpr std::int64_t kFileSize = 3 * kWindow + 5000;

TEST_F(ReadAheadVfsTest, EveryReadAnswersAsTheLayerBelow) {
  WritePattern(path_, kFileSize, 0);
  RawFile below(unix_, path_);
  RawFile ours(&layer_->vfs, path_);
  ASSERT_EQ(below.openCode(), SQLITE_OK);
  ASSERT_EQ(ours.openCode(), SQLITE_OK);
  struct Case {
    const char* what;
    std::int64_t offset;
    int amount;
  } cases[] = {
      {"first page", 0, 4096},
      {"a page inside the window filled", 8192, 4096},
      {"header bytes (passed through)", 24, 16},
      {"a page in the second window", kWindow + 4096, 4096},
      {"across two windows", kWindow - 512, 1024},
      {"last whole page of a full window", 2 * kWindow - 4096, 4096},
      {"inside the last, short window", 3 * kWindow + 512, 4096},
      {"ending exactly at the end", kFileSize - 4096, 4096},
      {"across the end: zero-filled short read", kFileSize - 1000, 4096},
      {"at the end", kFileSize, 4096},
      {"past the end", kFileSize + 3 * kWindow, 4096},
      {"larger than half a window", 0, kWindow / 2 + 4096},
      {"back to the first window", 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto expected = below.Read(c.offset, c.amount);
    const auto got = ours.Read(c.offset, c.amount);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.second, expected.second);
  }
  // A file shorter than one window, and an empty one.
  for (std::int64_t size : {std::int64_t{6000}, std::int64_t{0}}) {
    SCOPED_TRACE(size);
    const std::string small = folder_ + "/small" + std::to_string(size);
    WritePattern(small, size, 1);
    RawFile smallBelow(unix_, small);
    RawFile smallOurs(&layer_->vfs, small);
    for (std::int64_t offset : {0, 1024, 4096, 8192}) {
      EXPECT_EQ(smallOurs.Read(offset, 1024), smallBelow.Read(offset, 1024)) << offset;
    }
  }
}

// Each call that may follow another process's change empties the window:
// `before` runs before the window is filled, `call` after the file changed.
TEST_F(ReadAheadVfsTest, ChangesMadeBetweenTransactionsAreReadFresh) {
  using Step = std::function<void(RawFile&)>;
  const Step nothing = [](RawFile&) {};
  const Step map = [](RawFile& f) {
    void volatile* region = nullptr;
    ASSERT_EQ(f.m()->xShmMap(f.file(), 0, 32768, 1, &region), SQLITE_OK);
  };
  struct Case {
    const char* what;
    Step before;
    Step call;
    Step after;
  } cases[] = {
      {"shared lock taken", nothing,
       [](RawFile& f) { f.m()->xLock(f.file(), SQLITE_LOCK_SHARED); },
       [](RawFile& f) { f.m()->xUnlock(f.file(), SQLITE_LOCK_NONE); }},
      {"lock given up", [](RawFile& f) { f.m()->xLock(f.file(), SQLITE_LOCK_SHARED); },
       [](RawFile& f) { f.m()->xUnlock(f.file(), SQLITE_LOCK_NONE); }, nothing},
      {"file control", nothing,
       [](RawFile& f) {
         int moved = 0;
         f.m()->xFileControl(f.file(), SQLITE_FCNTL_HAS_MOVED, &moved);
       },
       nothing},
      {"shared memory mapped", nothing, map,
       [](RawFile& f) { f.m()->xShmUnmap(f.file(), 1); }},
      {"shared memory read mark taken", map,
       [](RawFile& f) {
         ASSERT_EQ(f.m()->xShmLock(f.file(), 3, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED),
                   SQLITE_OK);
       },
       [](RawFile& f) {
         f.m()->xShmLock(f.file(), 3, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
         f.m()->xShmUnmap(f.file(), 1);
       }},
      {"shared memory read mark given up",
       [&map](RawFile& f) {
         map(f);
         ASSERT_EQ(f.m()->xShmLock(f.file(), 3, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED),
                   SQLITE_OK);
       },
       [](RawFile& f) { f.m()->xShmLock(f.file(), 3, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED); },
       [](RawFile& f) { f.m()->xShmUnmap(f.file(), 1); }},
      {"shared memory barrier", nothing, [](RawFile& f) { f.m()->xShmBarrier(f.file()); },
       nothing},
      {"shared memory unmapped", map, [](RawFile& f) { f.m()->xShmUnmap(f.file(), 1); },
       nothing},
      {"own write elsewhere", nothing,
       [](RawFile& f) {
         std::vector<unsigned char> page(4096);
         for (int i = 0; i < 4096; ++i) page[i] = Pattern(3 * kWindow + i, 0);
         f.m()->xWrite(f.file(), page.data(), 4096, 3 * kWindow);
       },
       nothing},
      {"truncation to the same size", nothing,
       [](RawFile& f) { f.m()->xTruncate(f.file(), kFileSize); }, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePattern(path_, kFileSize, 0);
    RawFile ours(&layer_->vfs, path_);
    ASSERT_EQ(ours.openCode(), SQLITE_OK);
    c.before(ours);
    // Fills three windows, the first one last.
    for (std::int64_t w : {2, 1, 0}) ASSERT_EQ(ours.Read(w * kWindow + 8192, 4096).first, SQLITE_OK);
    // Another handle changes, in each window, a page it holds and one it
    // will hold.
    for (std::int64_t w : {0, 1, 2}) {
      Overwrite(path_, w * kWindow + 12288, 4096, 1);
      Overwrite(path_, w * kWindow + 16384, 4096, 1);
    }
    c.call(ours);
    RawFile below(unix_, path_);
    for (std::int64_t w : {0, 1, 2}) {
      SCOPED_TRACE(w);
      const std::int64_t at = w * kWindow + 12288;
      EXPECT_EQ(ours.Read(at, 4096), below.Read(at, 4096));
      EXPECT_EQ(ours.Read(at + 4096, 4096), below.Read(at + 4096, 4096));
      EXPECT_EQ(ours.Read(at, 4096).second.front(), Pattern(at, 1));
    }
    c.after(ours);
  }
}

// The file shortened by another handle between two transactions: the pages
// gone are short reads, as below.
TEST_F(ReadAheadVfsTest, AFileShortenedMeanwhileGivesTheShortRead) {
  WritePattern(path_, kFileSize, 0);
  RawFile ours(&layer_->vfs, path_);
  RawFile below(unix_, path_);
  ours.m()->xLock(ours.file(), SQLITE_LOCK_SHARED);
  ASSERT_EQ(ours.Read(kWindow, 4096).first, SQLITE_OK);
  ours.m()->xUnlock(ours.file(), SQLITE_LOCK_NONE);
  std::filesystem::resize_file(path_, kWindow + 2048);
  ours.m()->xLock(ours.file(), SQLITE_LOCK_SHARED);
  for (std::int64_t offset : {std::int64_t{kWindow}, std::int64_t{kWindow} + 4096, std::int64_t{0}}) {
    SCOPED_TRACE(offset);
    const auto got = ours.Read(offset, 4096);
    EXPECT_EQ(got, below.Read(offset, 4096));
  }
  EXPECT_EQ(ours.Read(kWindow, 4096).first, SQLITE_IOERR_SHORT_READ);
  ours.m()->xUnlock(ours.file(), SQLITE_LOCK_NONE);
}

// Several windows: reads that go back and forth between them are served
// from memory; a miss refills the least recently used window, and every
// answer is the file's.
TEST_F(ReadAheadVfsTest, SeveralWindowsServeInterleavedReadsAndTheLeastRecentlyUsedGoes) {
  WritePattern(path_, 6 * kWindow, 0);
  sqlite3_vfs* counting = FailingVfs::Install();
  failingLayer_ = st::MakeReadAheadVfs(counting, "readahead-three-test", kWindow, 3);
  RawFile ours(&failingLayer_->vfs, path_);
  RawFile below(unix_, path_);
  ASSERT_EQ(ours.openCode(), SQLITE_OK);
  // (window, reads below the layer the read costs)
  const std::pair<int, int> steps[] = {
      {0, 1}, {1, 1}, {2, 1},          // three fills
      {0, 0}, {2, 0}, {1, 0}, {0, 0},  // back and forth: no read
      {3, 1},                          // evicts window 2, used longest ago
      {0, 0}, {1, 0}, {3, 0},
      {2, 1},                          // read again; evicts window 0
      {1, 0}, {0, 1},
  };
  int step = 0;
  for (const auto& [window, reads] : steps) {
    SCOPED_TRACE(testing::Message() << "step " << step++ << ", window " << window);
    const std::int64_t at = std::int64_t{window} * kWindow + 4096 * (step % 7);
    FailingVfs::readsSeen = 0;
    const auto got = ours.Read(at, 4096);
    EXPECT_EQ(FailingVfs::readsSeen, reads);
    EXPECT_EQ(got, below.Read(at, 4096));
  }
}

// A sync goes to the disk only when the handle may have something to make
// durable: its first sync, any after a write, truncation, file control or a
// failed sync, one stronger than the last, and one of a file another handle
// resized. Journals and logs count as the database does.
TEST_F(ReadAheadVfsTest, ASyncReachesTheDiskOnlyAfterAChange) {
  WritePattern(path_, kFileSize, 0);
  sqlite3_vfs* counting = FailingVfs::Install();
  failingLayer_ = st::MakeReadAheadVfs(counting, "readahead-sync-test", kWindow);
  using Step = std::function<void(RawFile&)>;
  const Step nothing = [](RawFile&) {};
  const Step write = [](RawFile& f) {
    std::vector<unsigned char> page(4096, 0x5A);
    ASSERT_EQ(f.m()->xWrite(f.file(), page.data(), 4096, 4096), SQLITE_OK);
  };
  const Step failNext = [](RawFile&) { FailingVfs::syncsToFail = 1; };
  const Step append = [this](RawFile&) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << "more";
  };
  const int normal = SQLITE_SYNC_NORMAL;
  const int full = SQLITE_SYNC_FULL;
  const int dataOnly = SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY;
  struct Case {
    const char* what;
    Step before;
    int flags;
    int reachesBelow;
    int rc;
  };
  for (int kind : {SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL, SQLITE_OPEN_MAIN_JOURNAL}) {
    SCOPED_TRACE(kind);
    const Case steps[] = {
        {"first sync of the handle", nothing, normal, 1, SQLITE_OK},
        {"again, nothing written", nothing, normal, 0, SQLITE_OK},
        {"after a write", write, normal, 1, SQLITE_OK},
        {"data only, after a sync of all", nothing, dataOnly, 0, SQLITE_OK},
        {"stronger than the last", nothing, full, 1, SQLITE_OK},
        {"weaker than the last", nothing, normal, 0, SQLITE_OK},
        {"after a truncation", [](RawFile& f) { f.m()->xTruncate(f.file(), kFileSize); }, full, 1,
         SQLITE_OK},
        {"after a size hint",
         [](RawFile& f) {
           sqlite3_int64 hint = kFileSize + 8192;
           f.m()->xFileControl(f.file(), SQLITE_FCNTL_SIZE_HINT, &hint);
         },
         full, 1, SQLITE_OK},
        {"a failing sync after a write",
         [&](RawFile& f) {
           write(f);
           failNext(f);
         },
         full, 1, SQLITE_IOERR_FSYNC},
        {"the one after the failure", nothing, full, 1, SQLITE_OK},
        {"then nothing to do", nothing, full, 0, SQLITE_OK},
        {"another handle appended", append, full, 1, SQLITE_OK},
        {"locks change nothing",
         [](RawFile& f) {
           f.m()->xLock(f.file(), SQLITE_LOCK_SHARED);
           f.m()->xUnlock(f.file(), SQLITE_LOCK_NONE);
         },
         full, 0, SQLITE_OK},
    };
    WritePattern(path_, kFileSize, 0);
    FailingVfs::syncsToFail = 0;
    RawFile ours(&failingLayer_->vfs, path_, kind);
    ASSERT_EQ(ours.openCode(), SQLITE_OK);
    for (const Case& c : steps) {
      SCOPED_TRACE(c.what);
      c.before(ours);
      FailingVfs::syncsSeen = 0;
      EXPECT_EQ(ours.m()->xSync(ours.file(), c.flags), c.rc);
      EXPECT_EQ(FailingVfs::syncsSeen, c.reachesBelow);
    }
    FailingVfs::syncsToFail = 0;
    // Another handle of the same file: its first sync goes down.
    RawFile second(&failingLayer_->vfs, path_, kind);
    FailingVfs::syncsSeen = 0;
    EXPECT_EQ(second.m()->xSync(second.file(), normal), SQLITE_OK);
    EXPECT_EQ(FailingVfs::syncsSeen, 1);
  }
}

// Through SQLite with the write-ahead log: a commit syncs the log, and the
// checkpoint after it syncs only the database file.
TEST_F(ReadAheadVfsTest, ACheckpointAfterACommitSyncsOnlyTheDatabaseFile) {
  failingLayer_ = st::MakeReadAheadVfs(FailingVfs::Install(), "readahead-sync-test", kWindow);
  ASSERT_EQ(sqlite3_vfs_register(&failingLayer_->vfs, 0), SQLITE_OK);
  auto checkpointSyncs = [this](const char* vfs) {
    const std::string db = folder_ + "/" + vfs + ".db";
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(c,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                           "CREATE TABLE t(v); INSERT INTO t VALUES(1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    FailingVfs::syncsSeen = 0;
    EXPECT_EQ(sqlite3_exec(c, "INSERT INTO t VALUES(2);", nullptr, nullptr, nullptr), SQLITE_OK);
    const int commit = FailingVfs::syncsSeen;
    FailingVfs::syncsSeen = 0;
    EXPECT_EQ(QueryText(c, "PRAGMA wal_checkpoint(FULL);"), "0");
    const int checkpoint = FailingVfs::syncsSeen;
    EXPECT_EQ(QueryText(c, "SELECT group_concat(v) FROM t;"), "1,2");
    sqlite3_close(c);
    return std::make_pair(commit, checkpoint);
  };
  EXPECT_EQ(checkpointSyncs("failing-test"), std::make_pair(1, 2));
  EXPECT_EQ(checkpointSyncs("readahead-sync-test"), std::make_pair(1, 1));
}

// A failing read below: the pages beside it still read, the failing one
// fails with the same code.
TEST_F(ReadAheadVfsTest, AReadErrorBelowIsTheSameErrorAndSparesItsNeighbours) {
  WritePattern(path_, kFileSize, 0);
  sqlite3_vfs* failing = FailingVfs::Install();
  failingLayer_ = st::MakeReadAheadVfs(failing, "readahead-failing-test", kWindow);
  FailingVfs::badStart = kWindow + 8192;
  FailingVfs::badEnd = kWindow + 8192 + 4096;
  RawFile below(failing, path_);
  RawFile ours(&failingLayer_->vfs, path_);
  for (std::int64_t offset :
       {std::int64_t{kWindow}, std::int64_t{kWindow} + 4096, std::int64_t{kWindow} + 8192,
        std::int64_t{kWindow} + 12288, std::int64_t{2} * kWindow - 4096}) {
    SCOPED_TRACE(offset);
    const auto expected = below.Read(offset, 4096);
    const auto got = ours.Read(offset, 4096);
    EXPECT_EQ(got.first, expected.first);
    if (expected.first == SQLITE_OK) {
      EXPECT_EQ(got.second, expected.second);
    }
  }
  EXPECT_EQ(ours.Read(kWindow + 8192, 4096).first, SQLITE_IOERR_READ);

  // Through SQLite: the check of a store with one unreadable page fails as
  // it does without the layer.
  FailingVfs::badStart = FailingVfs::badEnd = -1;
  const std::string db = folder_ + "/fail.db";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                         " INSERT INTO t SELECT i, printf('%.300c', 'a') FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  ASSERT_EQ(sqlite3_vfs_register(&failingLayer_->vfs, 0), SQLITE_OK);
  FailingVfs::badStart = 40 * 4096;
  FailingVfs::badEnd = 41 * 4096;
  auto check = [&](const char* vfs) {
    sqlite3* db3 = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db3, SQLITE_OPEN_READONLY, vfs), SQLITE_OK);
    const int rc = sqlite3_exec(db3, "PRAGMA integrity_check;", nullptr, nullptr, nullptr);
    sqlite3_close(db3);
    return rc;
  };
  const int expected = check("failing-test");
  EXPECT_EQ(expected & 0xFF, SQLITE_IOERR);
  EXPECT_EQ(check("readahead-failing-test"), expected);
}

// Two connections to one store: one reads through the layer, the other
// changes rows between its reads (and, with the log, checkpoints them into
// the file the layer reads).
// (journal mode, rows): 100 rows fit in one window, 3000 rows span many.
class ReadAheadConnectionsTest
    : public ReadAheadVfsTest,
      public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

// The first column of the first row of `sql`, as text.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string answer;
  const int rc = sqlite3_step(s);
  EXPECT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(db);
  if (rc == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return answer;
}

std::string Answer(sqlite3* db) {
  return QueryText(db, "SELECT group_concat(substr(v, 1, 1) || length(v), '') FROM t");
}

TEST_P(ReadAheadConnectionsTest, NoPageChangedByAnotherConnectionIsServedStale) {
  const std::string mode = std::get<0>(GetParam());
  const std::string rows = std::to_string(std::get<1>(GetParam()));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            "unix"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, ("PRAGMA journal_mode=" + mode + ";").c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         (std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);") +
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                             rows + ") INSERT INTO t SELECT i, printf('%.300c', 'a') FROM n;")
                            .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, "readahead-test"),
            SQLITE_OK);
  // A small cache: the reader goes back to the file for most pages.
  ASSERT_EQ(sqlite3_exec(reader, "PRAGMA cache_size=8;", nullptr, nullptr, nullptr), SQLITE_OK);
  const char* letters = "bcdefgh";
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Answer(reader), Answer(writer));
    const std::string change = "UPDATE t SET v = printf('%." + std::to_string(200 + round * 20) +
                               "c', '" + std::string(1, letters[round]) + "') WHERE id % " +
                               std::to_string(round + 2) + " = 0;";
    ASSERT_EQ(sqlite3_exec(writer, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    if (mode == "wal") {
      ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  }
  EXPECT_EQ(Answer(reader), Answer(writer));
  EXPECT_EQ(QueryText(reader, "PRAGMA integrity_check;"), "ok");
  sqlite3_close(reader);
  sqlite3_close(writer);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadAheadConnectionsTest,
                         ::testing::Combine(::testing::Values("delete", "wal"),
                                            ::testing::Values(100, 3000)));

// The store's library load registers the layer over "unix" once and leaves
// the default alone (other modules of the process share the library and may
// outlive this one); the store's connection reads through the layer, and the
// last library object unregisters it.
bool IsOurs(sqlite3_vfs* v) {
  return std::strncmp(v->zName, st::kReadAheadVfsName, std::strlen(st::kReadAheadVfsName)) == 0;
}

TEST_F(ReadAheadVfsTest, TheStoreOpensThroughItsLayerAndLeavesTheDefault) {
  auto countOurs = [] {
    int n = 0;
    for (sqlite3_vfs* v = sqlite3_vfs_find(nullptr); v != nullptr; v = v->pNext) {
      n += IsOurs(v) ? 1 : 0;
    }
    return n;
  };
  sqlite3_vfs* const before = sqlite3_vfs_find(nullptr);
  std::string why;
  {
    st::SqliteLibrary first;
    ASSERT_TRUE(first.Load(why)) << why;
    st::SqliteLibrary second;
    ASSERT_TRUE(second.Load(why)) << why;
    EXPECT_EQ(countOurs(), 1);
    EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
    EXPECT_NE(first.api().vfs, nullptr);
    EXPECT_EQ(second.api().vfs, first.api().vfs);
    sqlite3_vfs* ours = sqlite3_vfs_find(first.api().vfs);
    ASSERT_NE(ours, nullptr);
    EXPECT_TRUE(IsOurs(ours));
    EXPECT_EQ(static_cast<st::ReadAheadVfs*>(ours->pAppData)->base, sqlite3_vfs_find("unix"));
  }
  EXPECT_EQ(countOurs(), 0);

  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  EXPECT_EQ(Insert(dao.get(), "key", "{\"v\":1}"), 0);
  st::CSqliteDataMgr* manager = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(manager, nullptr);
  sqlite3_vfs* used = nullptr;
  ASSERT_EQ(sqlite3_file_control(manager->connection(), "main", SQLITE_FCNTL_VFS_POINTER, &used),
            SQLITE_OK);
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(IsOurs(used)) << used->zName;
  st::CSqliteDataMgr::releaseSqliteDataMgr();
  EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
  // A file the store made holds UTF-16 text, as one sqlite3_open16 makes.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Narrow(DbPath()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  EXPECT_EQ(QueryText(db, "PRAGMA encoding;"), "UTF-16le");
  sqlite3_close(db);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 1);
}

}  // namespace
}  // namespace vexa::testkit
