#include <cstdint>

#include "DaoImpl.h"
#include "DataObjects.h"
#include "Logging.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

const char16_t kCreateClientData[] =
    u"CREATE TABLE ClientData(AutoId INTEGER PRIMARY KEY AUTOINCREMENT, Key VARCHAR(100), Value "
    u"CLOB,  ValueSize UNSIGNED INTEGER, LastModified INTEGER);";

// TOTAL, as in the correlated form, counts a NULL size as 0.
const char16_t kBatchWindowSql[] =
    u"SELECT MAX(AutoId) FROM (SELECT AutoId, TOTAL(ValueSize) OVER (ORDER BY AutoId ROWS "
    u"BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS RunningTotal FROM ClientData WHERE "
    u"AutoId >= ?) WHERE RunningTotal <= ?;";

const char16_t kBatchWindowCorrelatedSql[] =
    u"SELECT MAX(AutoId), SUM(ValueSize) FROM ClientData AS D0 WHERE (SELECT TOTAL(ValueSize) "
    u"FROM ClientData AS D1 WHERE D1.AutoId<=D0.AutoId AND AutoId>=? ORDER BY AutoId) <= ? AND "
    u"AutoId>=?;";

namespace {

constexpr char16_t kInsert[] =
    u"INSERT INTO ClientData(Key,Value,ValueSize,LastModified) VALUES(?,?,?,?);";
constexpr char16_t kByKey[] = u"SELECT Key,Value,ValueSize FROM CLIENTDATA WHERE Key = ? ;";
constexpr char16_t kFirst[] =
    u"SELECT Key,Value,ValueSize FROM CLIENTDATA ORDER BY AutoId ASC LIMIT ? ;";
constexpr char16_t kRange[] =
    u"SELECT Key,Value,ValueSize FROM CLIENTDATA WHERE AutoId >= ? AND AutoId <= ?;";
constexpr char16_t kBatchFirst[] =
    u"SELECT MIN(AutoId) FROM ClientData WHERE AutoId >= ? AND Key IS NOT NULL;";
constexpr char16_t kDeleteByKey[] = u"DELETE FROM CLIENTDATA WHERE key = ? ;";
constexpr char16_t kDeleteFirst[] = u"DELETE FROM CLIENTDATA ORDER BY AutoId ASC LIMIT ? ;";
constexpr char16_t kDeleteRange[] = u"DELETE FROM CLIENTDATA WHERE AutoId >= ? AND AutoId <= ?;";
constexpr char16_t kDeleteRangeLarger[] =
    u"DELETE FROM CLIENTDATA WHERE AutoId >= ? AND AutoId <= ? AND ValueSize > ?;";
constexpr char16_t kCount[] = u"SELECT COUNT(*) FROM ClientData;";
constexpr char16_t kDeleteAll[] = u"DELETE FROM CLIENTDATA ;";
constexpr char16_t kDeleteOlder[] = u"delete from ClientData where LastModified < ? ;";
constexpr char16_t kAnyOlder[] = u"SELECT 1 FROM ClientData WHERE LastModified < ? LIMIT 1;";
constexpr char16_t kDeleteLarger[] = u"delete from ClientData where ValueSize > ?;";
constexpr char16_t kAnyLarger[] = u"SELECT 1 FROM ClientData WHERE ValueSize > ? LIMIT 1;";

constexpr std::int64_t kDayMs = 86400000;

// Runs `remove` only when `look` finds a row: most runs find nothing to
// delete, and such a run neither marks the file as being written nor runs an
// empty transaction. A look that fails deletes as before.
int DeleteWhenFound(CSqliteDataMgr* mgr, const char16_t* look, const char16_t* remove,
                    const Binder& bind) {
  bool found = false;
  const int looked =
      RunQuery(mgr, look, bind, [&](const SqliteFunctions&, sqlite3_stmt*) { found = true; });
  if (looked == SQLITE_OK && !found) return SQLITE_OK;
  return RunInTransaction(mgr, remove, bind, OnFailure::StepCode);
}

// Binds a key or value as UTF-16 converted here, where every invalid UTF-8
// sequence becomes U+FFFD: SQLite's own conversion of UTF-8 text would store
// some of them as other, wrong characters. Lookups bind their key the same
// way, so a key finds the row it was stored with.
void BindValidText(const SqliteFunctions& api, sqlite3_stmt* statement, int index,
                   const std::string& text) {
  const std::u16string wide = vexa::platform::Utf8ToUtf16(text);
  api.bind_text16(statement, index, wide.data(), static_cast<int>(wide.size() * 2),
                  SQLITE_TRANSIENT);
}

}  // namespace

ClientDAOImpl::ClientDAOImpl() : mgr_("ClientDAOImpl", u"ClientData", kCreateClientData) {}

int ClientDAOImpl::insertClientData(IClientData* row) {
  if (row == nullptr) return 1;
  const std::string key = row->getKey();
  const std::string value = row->getValue();
  if (key.empty() || value.empty()) return 1;
  const int valueSize = row->getValueSize();
  const std::int64_t now = NowMs();
  return RunInTransaction(
      mgr_.get(), kInsert,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindValidText(api, s, 1, key);
        BindValidText(api, s, 2, value);
        api.bind_int(s, 3, valueSize);
        api.bind_int64(s, 4, now);
      },
      OnFailure::SchemaOrStepCode);
}

int ClientDAOImpl::ReadRows(const char16_t* sql, const Binder& bind, std::list<IClientData*>& out) {
  CSqliteDataMgr* mgr = mgr_.get();
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  // The connection's file keeps its encoding for as long as this object
  // holds the connection.
  if (textEncoding_ == 0) textEncoding_ = StoredTextEncoding(mgr);
  const int encoding = textEncoding_;
  return RunQueryLocked(mgr, sql, bind, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    auto* row = new ClientData();
    // The stored ValueSize wins over the length of the bytes read.
    row->assign(ColumnText(api, s, 0, encoding), ColumnBytes(api, s, 1, encoding),
                api.column_int(s, 2));
    out.push_back(row);
  });
}

int ClientDAOImpl::getClientDataByKey(const std::string& key, std::list<IClientData*>& out) {
  return ReadRows(
      kByKey,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindValidText(api, s, 1, key); }, out);
}

int ClientDAOImpl::getFirstClientData(int count, std::list<IClientData*>& out) {
  return ReadRows(
      kFirst, [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, count); }, out);
}

int ClientDAOImpl::getClientDataRange(int first, int last, std::list<IClientData*>& out) {
  return ReadRows(
      kRange,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        api.bind_int(s, 1, first);
        api.bind_int(s, 2, last);
      },
      out);
}

int ClientDAOImpl::getBatchRange(int start, int budget, int* first, int* last) {
  if (first == nullptr || last == nullptr) return SQLITE_MISUSE;
  CSqliteDataMgr* mgr = mgr_.get();
  // Both queries see the same rows.
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  int found = 0;
  int rc = RunQueryLocked(
      mgr, kBatchFirst,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, start); },
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { found = api.column_int(s, 0); });
  *first = found;
  if (rc != SQLITE_OK) return rc;
  if (found == 0) return SQLITE_EMPTY;
  int end = 0;
  rc = cutter_.Cut(mgr, found, budget, &end);
  if (rc != SQLITE_OK) return rc;
  *last = end;
  return rc;
}

int ClientDAOImpl::deleteClientDataByKey(const std::string& key) {
  return RunInTransaction(
      mgr_.get(), kDeleteByKey,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindValidText(api, s, 1, key); },
      OnFailure::StepCode);
}

int ClientDAOImpl::deleteFirstClientData(int count) {
  return RunInTransaction(
      mgr_.get(), kDeleteFirst,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, count); },
      OnFailure::StepCode);
}

int ClientDAOImpl::deleteClientDataRange(int first, int last) {
  return deleteClientDataRangeLargerThan(first, last, 0);
}

int ClientDAOImpl::deleteClientDataRangeLargerThan(int first, int last, int size) {
  return RunInTransaction(
      mgr_.get(), size == 0 ? kDeleteRange : kDeleteRangeLarger,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        api.bind_int(s, 1, first);
        api.bind_int(s, 2, last);
        if (size != 0) api.bind_int(s, 3, size);
      },
      OnFailure::StepCode);
}

int ClientDAOImpl::getClientDataCount() {
  bool gotRow = false;
  int count = 0;
  const int rc =
      RunQuery(mgr_.get(), kCount, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        if (!gotRow) count = api.column_int(s, 0);
        gotRow = true;
      });
  return gotRow ? count : rc;
}

int ClientDAOImpl::deleteAllClientData() {
  return RunInTransaction(mgr_.get(), kDeleteAll, nullptr, OnFailure::StepCode);
}

int ClientDAOImpl::deleteClientDataOlderThan(unsigned days) {
  const std::int64_t cutoff = NowMs() - static_cast<std::int64_t>(days) * kDayMs;
  return DeleteWhenFound(mgr_.get(), kAnyOlder, kDeleteOlder,
                         [&](const SqliteFunctions& api, sqlite3_stmt* s) {
                           api.bind_int64(s, 1, cutoff);
                         });
}

int ClientDAOImpl::deleteClientDataLargerThan(int size) {
  CSqliteDataMgr* mgr = mgr_.get();
  const Binder bind = [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    api.bind_int(s, 1, size);
  };
  int looked;
  bool larger = false;
  {
    // A new cutter reads the whole table before its first cut: the same pass
    // tells whether any row is too large, so the table is read once for both.
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    looked = cutter_.LookForLarger(mgr, size, &larger);
  }
  if (looked == SQLITE_DONE) return DeleteWhenFound(mgr, kAnyLarger, kDeleteLarger, bind);
  if (looked == SQLITE_OK && !larger) return SQLITE_OK;
  // The rows deleted may be among those the cutter counts on.
  const int rc = RunInTransaction(mgr, kDeleteLarger, bind, OnFailure::StepCode);
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  cutter_.Forget();
  return rc;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
