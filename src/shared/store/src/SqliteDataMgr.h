// CSqliteDataMgr: the one connection of the process to TelemetryClientDB.db,
// and the primitives through which the data-access objects run their SQL.
//
// The connection is shared by every thread of the process. SQLite (built
// thread-safe) keeps single calls apart; what keeps one operation's statements
// and transaction apart from another thread's is the connection lock: every
// data-access operation holds it from its BEGIN to its COMMIT or ROLLBACK, and
// a read from its prepare to its finalize.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SqliteLibrary.h"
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

  // Runs `action` under the manager's creation lock when no manager exists in
  // the process (so no connection to the file is open and none opens
  // meanwhile); false without running it otherwise.
  template <typename Action>
  static bool RunWhileClosed(Action&& action) {
    std::lock_guard<std::mutex> guard(CreationLock());
    if (Instance() != nullptr) return false;
    action();
    return true;
  }

  // Runs `action` while no write of this process can be under way: under the
  // creation lock and, when a manager exists, its connection lock.
  template <typename Action>
  static void RunBetweenWrites(Action&& action) {
    std::lock_guard<std::mutex> guard(CreationLock());
    CSqliteDataMgr* instance = Instance();
    if (instance == nullptr) {
      action();
      return;
    }
    auto lock = instance->Lock();
    action();
  }

  // The connection lock (see above).
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(connectionLock_); }

  const SqliteFunctions& api() const { return library_->api(); }
  sqlite3* connection() const { return connection_; }
  const std::wstring& path() const { return path_; }

  // Opens `path` (its folders made as needed), checks it, and deletes and
  // recreates a damaged file once. Returns the SQLite code of the open.
  int openDatabase(const std::wstring& path);
  void closeDatabase();

  // Called after a write has been committed, with the connection lock held:
  // keeps the database's integrity stamp current when the file's
  // modification time moved, so that only a change made outside the product
  // fails the next start's check.
  void WriteCommitted();

  // Made and destroyed only through getSqliteDataMgr/releaseSqliteDataMgr
  // (public for tests that open a file of their own choosing).
  explicit CSqliteDataMgr(std::shared_ptr<SqliteLibrary> library);
  ~CSqliteDataMgr();
  CSqliteDataMgr(const CSqliteDataMgr&) = delete;
  CSqliteDataMgr& operator=(const CSqliteDataMgr&) = delete;

  // How many times a manager was made in this process (for tests).
  static std::uint64_t CreatedCount();

 private:
  static std::mutex& CreationLock();
  static CSqliteDataMgr*& Instance();
  bool checkIntegrity();
  static int busyHandler(void* context, int count);

  std::shared_ptr<SqliteLibrary> library_;
  sqlite3* connection_ = nullptr;
  std::wstring path_;
  std::mutex connectionLock_;
  std::int64_t stampedSeconds_ = INT64_MIN;
};

// The wrappers of the SQLite calls: retries and log lines as described with
// each; they return the SQLite code.
int sqlite3_prepare16x(CSqliteDataMgr* mgr, const char16_t* sql, int bytes, sqlite3_stmt** out,
                       const void** tail);
int sqlite3_stepx(CSqliteDataMgr* mgr, sqlite3_stmt* statement);
int sqlite3_finalizex(CSqliteDataMgr* mgr, sqlite3_stmt* statement);
int sqlite3_open16x(CSqliteDataMgr* mgr, const std::wstring& path, sqlite3** out);

// Runs every statement of a UTF-16 SQL text in turn: 0 or a SQLite code.
int ExecSQL(CSqliteDataMgr* mgr, const char16_t* sql);
// 0 when the table exists or was made by `create`; a SQLite code otherwise.
int createTableIfMissing(CSqliteDataMgr* mgr, const char16_t* table, const char16_t* create);

// TelemetryClientDB.db in the product data folder; empty when there is no
// data folder.
std::wstring DatabasePath();
// Deletes the database file with its "-journal", "-wal" and "-shm" files.
// Only while no connection to it is open.
void DeleteDatabaseFiles(const std::wstring& path);
// The longest database path accepted, in UTF-8 bytes (the system's limit
// less the longest suffix SQLite adds to it).
constexpr std::size_t kMaxDatabasePathBytes = 4095 - 8;

// The sleeps of the wrappers and of the busy handler; tests replace them to
// stay fast (null restores the real sleep).
using SleepFunction = void (*)(vexa::platform::Dword milliseconds);
void SetStoreSleepForTesting(SleepFunction sleep);
void StoreSleep(vexa::platform::Dword milliseconds);

// Milliseconds since 1970-01-01 UTC from the system clock.
std::int64_t NowMs();

}  // namespace store
}  // namespace TelemetryCommonUtils
