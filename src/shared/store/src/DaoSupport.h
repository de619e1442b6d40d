// The statement patterns the data-access objects share. Each runs with the
// connection lock held for its whole length; a pattern that writes marks the
// manager as a writer before it changes anything.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "SqliteDataMgr.h"

namespace TelemetryCommonUtils {
namespace store {

using Binder = std::function<void(const SqliteFunctions& api, sqlite3_stmt* statement)>;
using RowReader = std::function<void(const SqliteFunctions& api, sqlite3_stmt* statement)>;
// Like RowReader; returning false ends the query before its next row.
using RowVisitor = std::function<bool(const SqliteFunctions& api, sqlite3_stmt* statement)>;

// What a write returns when its statement did not finish.
enum class OnFailure {
  StepCode,          // the step's code
  SchemaOrStepCode,  // 17 when the finalize reported SQLITE_SCHEMA, else the step's code
  FinalizeCode,      // the finalize's code
};

// "BEGIN;", prepare, bind, step. When the step finished: finalize, run
// `beforeCommit` (a non-zero code from it rolls back and is returned), then
// "COMMIT;" and return the finalize code. Otherwise finalize, "ROLLBACK;",
// and return what `onFailure` names. A failed BEGIN is returned without
// running the statement; a failed COMMIT is rolled back and returned; a
// statement that cannot be prepared is rolled back and its code returned.
[[nodiscard]] int RunInTransaction(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                                   OnFailure onFailure,
                                   const std::function<int()>& beforeCommit = nullptr);

// Prepare, bind, step once, finalize; returns the finalize code (or the
// prepare's). A write keeps the integrity stamp current.
[[nodiscard]] int RunOnce(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind, bool write);

// Prepare, bind, and hand every row to `onRow`; returns the finalize code
// (or the prepare's). RunQueryLocked runs under the lock its caller holds.
[[nodiscard]] int RunQuery(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                           const RowReader& onRow);
[[nodiscard]] int RunQueryLocked(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                                 const RowReader& onRow) VEXA_REQUIRES(mgr->connectionLock());
// RunQueryLocked that stops at the first row `onRow` answers false to.
[[nodiscard]] int RunQueryLockedWhile(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                                      const RowVisitor& onRow)
    VEXA_REQUIRES(mgr->connectionLock());

// Binds the bytes of `text` without a copy: the string must outlive the
// statement.
void BindText(const SqliteFunctions& api, sqlite3_stmt* statement, int index,
              const std::string& text);
// The text encoding of the connection's database (SQLITE_UTF8,
// SQLITE_UTF16LE or SQLITE_UTF16BE), or 0 when it cannot be read.
[[nodiscard]] int StoredTextEncoding(CSqliteDataMgr* mgr) VEXA_REQUIRES(mgr->connectionLock());

// A text column up to its first zero byte; NULL reads as empty text.
// `encoding`, the database's text encoding when known (StoredTextEncoding),
// lets ASCII text stored as UTF-16LE be read without SQLite's conversion:
// the bytes are the same either way.
std::string ColumnText(const SqliteFunctions& api, sqlite3_stmt* statement, int column,
                       int encoding = 0);
// All bytes of a column read as text; a value of zero bytes reads as one zero
// byte, NULL as empty text. `encoding` as for ColumnText.
std::string ColumnBytes(const SqliteFunctions& api, sqlite3_stmt* statement, int column,
                        int encoding = 0);

// What a data-access object's constructor raises when the database or its
// table is not available.
class dao_excep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start every data-access object shares: one manager reference for its
// life and its table made when missing. Raises dao_excep ("<owner> - failed
// to load sqlitedatamgr", "<owner> - failed to create the <table> table").
class DaoConnection {
 public:
  DaoConnection(const char* owner, const char16_t* table, const char16_t* create);
  ~DaoConnection();
  DaoConnection(const DaoConnection&) = delete;
  DaoConnection& operator=(const DaoConnection&) = delete;
  CSqliteDataMgr* get() const { return mgr_; }

 private:
  CSqliteDataMgr* const mgr_;
};

}  // namespace store
}  // namespace TelemetryCommonUtils
