#include "DaoSupport.h"

#include <cctype>
#include <cstring>

#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

[[nodiscard]] int Prepare(CSqliteDataMgr* mgr, const char16_t* sql, sqlite3_stmt** statement) {
  const void* tail = nullptr;
  const int bytes = static_cast<int>(std::char_traits<char16_t>::length(sql) * sizeof(char16_t));
  int rc = sqlite3_prepare16x(mgr, sql, bytes, statement, &tail);
  if (rc == SQLITE_OK && *statement == nullptr) rc = SQLITE_MISUSE;
  return rc;
}

}  // namespace

int RunInTransaction(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                     OnFailure onFailure, const std::function<int()>& beforeCommit) {
  vp::CriticalSectionLock lock(mgr->connectionLock());
  mgr->MarkWriting();
  int rc = ExecSQL(mgr, u"BEGIN;");
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* statement = nullptr;
  rc = Prepare(mgr, sql, &statement);
  if (rc != SQLITE_OK) {
    (void)ExecSQL(mgr, u"ROLLBACK;");  // the prepare's code is the answer
    return rc;
  }
  if (bind) bind(mgr->api(), statement);
  const int step = sqlite3_stepx(mgr, statement);
  const int finalized = sqlite3_finalizex(mgr, statement);
  if (step != SQLITE_DONE) {
    (void)ExecSQL(mgr, u"ROLLBACK;");  // the step's code is the answer
    switch (onFailure) {
      case OnFailure::StepCode:
        return step;
      case OnFailure::SchemaOrStepCode:
        return finalized == SQLITE_SCHEMA ? SQLITE_SCHEMA : step;
      case OnFailure::FinalizeCode:
        return finalized;
    }
    return step;
  }
  if (beforeCommit) {
    const int extra = beforeCommit();
    if (extra != SQLITE_OK) {
      (void)ExecSQL(mgr, u"ROLLBACK;");  // the check's code is the answer
      return extra;
    }
  }
  const int commit = ExecSQL(mgr, u"COMMIT;");
  if (commit != SQLITE_OK) {
    // A failed COMMIT leaves the transaction open; end it so the next
    // operation does not run inside it.
    (void)ExecSQL(mgr, u"ROLLBACK;");  // the commit's code is the answer
    return commit;
  }
  return finalized;
}

int RunOnce(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind, bool write) {
  vp::CriticalSectionLock lock(mgr->connectionLock());
  if (write) mgr->MarkWriting();
  sqlite3_stmt* statement = nullptr;
  const int rc = Prepare(mgr, sql, &statement);
  if (rc != SQLITE_OK) return rc;
  if (bind) bind(mgr->api(), statement);
  (void)sqlite3_stepx(mgr, statement);  // its failure shows in the finalize code
  return sqlite3_finalizex(mgr, statement);
}

int RunQueryLockedWhile(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                        const RowVisitor& onRow) {
  mgr->AssertLocked();
  sqlite3_stmt* statement = nullptr;
  const int rc = Prepare(mgr, sql, &statement);
  if (rc != SQLITE_OK) return rc;
  if (bind) bind(mgr->api(), statement);
  while (sqlite3_stepx(mgr, statement) == SQLITE_ROW) {
    if (onRow && !onRow(mgr->api(), statement)) break;
  }
  return sqlite3_finalizex(mgr, statement);
}

int RunQueryLocked(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind,
                   const RowReader& onRow) {
  return RunQueryLockedWhile(mgr, sql, bind, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    if (onRow) onRow(api, s);
    return true;
  });
}

int RunQuery(CSqliteDataMgr* mgr, const char16_t* sql, const Binder& bind, const RowReader& onRow) {
  vp::CriticalSectionLock lock(mgr->connectionLock());
  return RunQueryLocked(mgr, sql, bind, onRow);
}

void BindText(const SqliteFunctions& api, sqlite3_stmt* statement, int index,
              const std::string& text) {
  api.bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(const SqliteFunctions& api, sqlite3_stmt* statement, int column) {
  const unsigned char* text = api.column_text(statement, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text));
}

std::string ColumnBytes(const SqliteFunctions& api, sqlite3_stmt* statement, int column) {
  const unsigned char* text = api.column_text(statement, column);
  if (text == nullptr) {
    // NULL, or a value SQLite could not convert: nothing to copy.
    return std::string();
  }
  const int bytes = api.column_bytes(statement, column);
  if (bytes <= 0) return std::string(1, '\0');
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

DaoConnection::DaoConnection(const char* owner, const char16_t* table, const char16_t* create)
    : mgr_(CSqliteDataMgr::getSqliteDataMgr()) {
  if (mgr_ == nullptr) throw dao_excep(std::string(owner) + " - failed to load sqlitedatamgr");
  int rc;
  {
    vp::CriticalSectionLock lock(mgr_->connectionLock());
    rc = createTableIfMissing(mgr_, table, create);
  }
  if (rc != SQLITE_OK) {
    CSqliteDataMgr::releaseSqliteDataMgr();
    std::string name = vp::WideToUtf8(vp::Utf16ToWide(table));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    throw dao_excep(std::string(owner) + " - failed to create the " + name + " table");
  }
}

DaoConnection::~DaoConnection() { CSqliteDataMgr::releaseSqliteDataMgr(); }

}  // namespace store
}  // namespace TelemetryCommonUtils
