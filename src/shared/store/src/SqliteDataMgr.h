// CSqliteDataMgr: the one connection of the process to TelemetryClientDB.db,
// and the primitives through which the data-access objects run their SQL.
//
// The connection is shared by every thread of the process. SQLite (built
// thread-safe) keeps single calls apart; what keeps one operation's statements
// and transaction apart from another thread's is the connection lock: every
// data-access operation holds it from its BEGIN to its COMMIT or ROLLBACK, and
// a read from its prepare to its finalize.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SqliteLibrary.h"
#include "WriterMark.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/types.h"

namespace TelemetryCommonUtils {
namespace store {

class CSqliteDataMgr {
 public:
  // The manager (made and opened on first use) with one more reference, or
  // null after logging when it cannot be made.
  static CSqliteDataMgr* getSqliteDataMgr();
  // Drops one reference; the last closes the connection and unloads SQLite.
  static void releaseSqliteDataMgr();

  // While a data-access layer lives, the manager it opened stays open: a run
  // of the layer opens and checks the file once, however many data-access
  // objects come and go. HoldForLayer starts that (holding a manager that is
  // open, or the next one made); ReleaseLayerHold ends it and drops the hold.
  static void HoldForLayer();
  static void ReleaseLayerHold();

  // Runs `action` under the manager's creation lock when no manager exists in
  // the process (so no connection to the file is open and none opens
  // meanwhile); false without running it otherwise.
  template <typename Action>
  [[nodiscard]] static bool RunWhileClosed(Action&& action) {
    vexa::platform::CriticalSectionLock guard(CreationLock());
    if (Instance() != nullptr) return false;
    action();
    return true;
  }

  // The connection lock (see above); take it with a CriticalSectionLock.
  vexa::platform::CriticalSection& connectionLock() const VEXA_RETURN_CAPABILITY(connectionLock_) {
    return connectionLock_;
  }
  void AssertLocked() const VEXA_ASSERT_CAPABILITY(connectionLock_) { connectionLock_.AssertHeld(); }

  const SqliteFunctions& api() const { return library_->api(); }
  sqlite3* connection() const { return connection_; }
  const std::wstring& path() const { return path_; }

  // Opens `path` (its folders made as needed), installs the busy handling,
  // checks it, and deletes and recreates the file once when the check proves
  // it damaged. A check that gets no answer (the file locked by another
  // program) fails the open and keeps the file. A sound file is then written
  // through a write-ahead log ("-wal"). Returns the SQLite code.
  [[nodiscard]] int openDatabase(const std::wstring& path);
  void closeDatabase();

  // Called before anything changes the file (with the connection lock held
  // once the manager is shared): marks this manager as a writer whose changes
  // the stamp does not cover yet. The first call of a manager's life sets the
  // mark; closing the manager stamps the file and clears it, so a run that
  // changes nothing writes no stamp, and a run cut short by a crash leaves a
  // mark that explains the newer file to the next start.
  void MarkWriting();

  // Made and destroyed only through getSqliteDataMgr/releaseSqliteDataMgr
  // (public for tests that open a file of their own choosing).
  explicit CSqliteDataMgr(std::shared_ptr<SqliteLibrary> library);
  ~CSqliteDataMgr();
  CSqliteDataMgr(const CSqliteDataMgr&) = delete;
  CSqliteDataMgr& operator=(const CSqliteDataMgr&) = delete;

  // A statement that met another program's lock (or a store that refuses
  // writes) keeps the whole wait of the retries and the busy handler; once
  // one has run out of it, later statements of this manager are tried once,
  // after a short wait, until a write reaches the file (or, when a read gave
  // up, until a read gets through). A collection
  // of many rows against a lock kept for good then costs one full wait, not
  // one per row. Used by the wrappers below.
  enum class GaveUp : int { None = 0, Read = 1, Write = 2 };
  void NoteStep(sqlite3_stmt* statement, int code, bool retried);
  [[nodiscard]] bool WaitsShort() const { return gaveUp_.load() != 0; }

  // How many times a manager was made in this process (for tests).
  static std::uint64_t CreatedCount();

  // Guards the instance, its reference count and the layer's hold.
  static vexa::platform::CriticalSection& CreationLock();

 private:
  // What an integrity check proved.
  enum class Integrity { Sound, Damaged, Unanswered };

  // The instance: read and changed only with the creation lock held.
  static CSqliteDataMgr*& Instance() VEXA_REQUIRES(CreationLock());
  [[nodiscard]] Integrity checkIntegrity(int& code);
  // Switches the connection to a write-ahead log synced at each commit; a
  // file that cannot switch now keeps its journal until a later open.
  void useWriteAheadLog();
  // The first column of a one-row PRAGMA as text (empty when it gives none).
  [[nodiscard]] std::u16string pragmaText(const char16_t* sql, int& code);
  // Copies every commit in the write-ahead log into the file; false when a
  // reader of an older state or another writer kept part of it in the log.
  [[nodiscard]] bool checkpoint();
  static int busyHandler(void* context, int count);

  std::shared_ptr<SqliteLibrary> library_;
  // The connection and the path: set by openDatabase before the manager is
  // shared, read-only afterwards.
  sqlite3* connection_ = nullptr;
  std::wstring path_;
  // Keeps one operation's statements and transaction apart from another
  // thread's (see the head of this file).
  mutable vexa::platform::CriticalSection connectionLock_;
  WriterMark mark_ VEXA_GUARDED_BY(connectionLock_);
  bool markTried_ VEXA_GUARDED_BY(connectionLock_) = false;
  // A GaveUp: whether statements wait short (see NoteStep). Written by the
  // steps of any thread; a race costs at most one more full or short wait.
  std::atomic<int> gaveUp_{0};
};

// The wrappers of the SQLite calls: retries and log lines as described with
// each; they return the SQLite code.
[[nodiscard]] int sqlite3_prepare16x(CSqliteDataMgr* mgr, const char16_t* sql, int bytes,
                                     sqlite3_stmt** out, const void** tail);
[[nodiscard]] int sqlite3_stepx(CSqliteDataMgr* mgr, sqlite3_stmt* statement);
[[nodiscard]] int sqlite3_finalizex(CSqliteDataMgr* mgr, sqlite3_stmt* statement);
[[nodiscard]] int sqlite3_open16x(CSqliteDataMgr* mgr, const std::wstring& path, sqlite3** out);

// Runs every statement of a UTF-16 SQL text in turn: 0 or a SQLite code.
// With the connection lock held.
[[nodiscard]] int ExecSQL(CSqliteDataMgr* mgr, const char16_t* sql)
    VEXA_REQUIRES(mgr->connectionLock());
// 0 when the table exists or was made by `create` (also when another process
// made it meanwhile); a SQLite code otherwise. With the connection lock held.
[[nodiscard]] int createTableIfMissing(CSqliteDataMgr* mgr, const char16_t* table,
                                       const char16_t* create)
    VEXA_REQUIRES(mgr->connectionLock());

// TelemetryClientDB.db in the product data folder; empty when there is no
// data folder.
std::wstring DatabasePath();
// A write-ahead log with bytes is beside the database file: commits in it may
// not have reached the file yet.
[[nodiscard]] bool HasWriteAheadLog(const std::wstring& path);
// Deletes the database file with its "-journal", "-wal" and "-shm" files.
// Only while no connection to it is open.
void DeleteDatabaseFiles(const std::wstring& path);
// The longest database path accepted, in UTF-8 bytes (the system's limit
// less the longest suffix SQLite adds to it).
constexpr std::size_t kMaxDatabasePathBytes = 4095 - 8;

// The sleeps of the wrappers and of the busy handler; tests replace them to
// stay fast (null restores the real sleep).
#if VEXA_TEST_HOOKS
using SleepFunction = void (*)(vexa::platform::Dword milliseconds);
void SetStoreSleepForTesting(SleepFunction sleep);
#endif
void StoreSleep(vexa::platform::Dword milliseconds);

// Milliseconds since 1970-01-01 UTC from the system clock.
std::int64_t NowMs();

}  // namespace store
}  // namespace TelemetryCommonUtils
