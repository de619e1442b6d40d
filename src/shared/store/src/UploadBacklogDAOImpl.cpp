#include <cstdint>

#include "DaoImpl.h"
#include "DataObjects.h"
#include "Logging.h"

namespace TelemetryCommonUtils {
namespace store {

const char16_t kCreateUploadbacklogData[] =
    u"CREATE TABLE UploadbacklogData(AutoId INTEGER PRIMARY KEY AUTOINCREMENT, StartID INTEGER, "
    u"EndID INTEGER, LastModified INTEGER);";

namespace {

constexpr char16_t kInsert[] =
    u"INSERT INTO UploadbacklogData(StartID,EndID,LastModified) VALUES(?,?,?);";
constexpr char16_t kLastId[] = u"SELECT last_insert_rowid() FROM UploadBacklogData ASC LIMIT 1;";
constexpr char16_t kIdAt[] =
    u"SELECT AutoId FROM UploadBacklogData ORDER BY AutoId ASC LIMIT 1 OFFSET ?;";
constexpr char16_t kMaxEnd[] = u"SELECT MAX(EndId) FROM UploadBacklogData;";
constexpr char16_t kGroup[] = u"SELECT StartId, EndId FROM UploadbacklogData WHERE AutoId = ?;";
constexpr char16_t kPurge[] = u"DELETE FROM UploadbacklogData WHERE AutoId = ?;";
constexpr char16_t kPurgeAll[] = u"DELETE FROM UploadbacklogData ;";
constexpr char16_t kCount[] = u"SELECT COUNT(*) FROM UploadbacklogData;";

// The AutoId of the connection's last insert, read under the connection lock
// its caller holds: SQLITE_OK with `id` set, or the failing code.
int ReadLastId(CSqliteDataMgr* mgr, int& id) VEXA_REQUIRES(mgr->connectionLock()) {
  bool gotId = false;
  const int read =
      RunQueryLocked(mgr, kLastId, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        if (gotId) return;
        gotId = true;
        id = api.column_int(s, 0);
      });
  if (read != SQLITE_OK) return read;
  return gotId ? SQLITE_OK : SQLITE_ERROR;
}

}  // namespace

UploadBacklogDAOImpl::UploadBacklogDAOImpl()
    : mgr_("UploadBacklogDAOImpl", u"UploadbacklogData", kCreateUploadbacklogData) {}

int UploadBacklogDAOImpl::addUploadGroup(IUploadBacklogData* range, int* id) {
  if (range == nullptr) return SQLITE_MISUSE;
  int start = 0;
  int end = 0;
  range->getRange(&start, &end);
  const std::int64_t now = NowMs();
  CSqliteDataMgr* mgr = mgr_.get();
  int newId = 0;
  // The new id is read inside the insert's transaction, under the connection
  // lock, so no other insert on the shared connection can come between.
  const int rc = RunInTransaction(
      mgr, kInsert,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        api.bind_int(s, 1, start);
        api.bind_int(s, 2, end);
        api.bind_int64(s, 3, now);
      },
      OnFailure::SchemaOrStepCode,
      [&]() VEXA_REQUIRES(mgr->connectionLock()) { return ReadLastId(mgr, newId); });
  if (rc == SQLITE_OK && id != nullptr) *id = newId;
  return rc;
}

int UploadBacklogDAOImpl::addUploadGroups(const int* starts, const int* ends, int count,
                                          int* ids) {
  if (count < 0 || (count > 0 && (starts == nullptr || ends == nullptr || ids == nullptr))) {
    return SQLITE_MISUSE;
  }
  if (count == 0) return SQLITE_OK;
  const std::int64_t now = NowMs();
  CSqliteDataMgr* mgr = mgr_.get();
  // Every insert and its id read under one hold of the connection lock and
  // one transaction: all ranges are recorded, or none.
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  mgr->MarkWriting();
  int rc = ExecSQL(mgr, u"BEGIN;");
  if (rc != SQLITE_OK) return rc;
  for (int i = 0; i < count && rc == SQLITE_OK; ++i) {
    // An insert runs to its end in one step; its failure is the finalize code.
    rc = RunQueryLocked(
        mgr, kInsert,
        [&](const SqliteFunctions& api, sqlite3_stmt* s) {
          api.bind_int(s, 1, starts[i]);
          api.bind_int(s, 2, ends[i]);
          api.bind_int64(s, 3, now);
        },
        nullptr);
    if (rc == SQLITE_OK) rc = ReadLastId(mgr, ids[i]);
  }
  if (rc == SQLITE_OK) rc = ExecSQL(mgr, u"COMMIT;");
  // Also after a failed COMMIT, which leaves the transaction open.
  if (rc != SQLITE_OK) (void)ExecSQL(mgr, u"ROLLBACK;");  // the failure's code is the answer
  return rc;
}

int UploadBacklogDAOImpl::getUploadGroupIdAt(int offset, int* id) {
  return RunQuery(
      mgr_.get(), kIdAt,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, offset); },
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        if (id != nullptr) *id = api.column_int(s, 0);
      });
}

int UploadBacklogDAOImpl::getMaxEndId(int* out) {
  return RunQuery(mgr_.get(), kMaxEnd, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    if (out != nullptr) *out = api.column_int(s, 0);
  });
}

int UploadBacklogDAOImpl::getUploadGroup(int id, IUploadBacklogData** out) {
  if (out == nullptr) return SQLITE_MISUSE;
  bool found = false;
  return RunQuery(
      mgr_.get(), kGroup,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, id); },
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        if (found) return;
        found = true;
        auto* row = new UploadBacklogData();
        row->setRange(api.column_int(s, 0), api.column_int(s, 1));
        *out = row;
      });
}

int UploadBacklogDAOImpl::purgeByUploadGroupId(int id) {
  VEXA_LOG(Debug, nullptr, L"Inside UploadBacklogDAOImpl::purgeByUploadGroupId");
  return RunInTransaction(
      mgr_.get(), kPurge,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, id); },
      OnFailure::StepCode);
}

int UploadBacklogDAOImpl::purgeAll() {
  VEXA_LOG(Debug, nullptr, L"Inside UploadBacklogDAOImpl::purgeAll");
  return RunInTransaction(mgr_.get(), kPurgeAll, nullptr, OnFailure::StepCode);
}

int UploadBacklogDAOImpl::getUploadGroupCount() {
  int count = 0;
  // A count that cannot be read is 0, as callers expect of this operation.
  (void)RunQuery(mgr_.get(), kCount, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    count = api.column_int(s, 0);
  });
  return count;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
