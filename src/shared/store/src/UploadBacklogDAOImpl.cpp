#include <algorithm>
#include <cstdint>
#include <limits>

#include "DaoImpl.h"
#include "DataObjects.h"
#include "IntegrityChecker.h"
#include "Logging.h"
#include "platform/registry.h"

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

// The batch ids are the correlation ids the agent confirms, possibly long
// after the hand-over. SQLite keeps an AUTOINCREMENT sequence only within its
// file, so the ids a store may hand out are reserved beside the store's stamp
// before they are committed, and a file made anew (the old one deleted) starts
// past them: a late confirmation of a batch of a deleted file never names a
// batch of the new one. Reserved a block at a time, so the key is written
// once per kIdsReservedAhead batches.
constexpr wchar_t kIdsReservedValue[] = L"dwUploadBatchIdsReserved";  // REG_DWORD
constexpr std::int64_t kIdsReservedAhead = 1024;
// Registry failures stop the recording: an id not reserved could be reused.
constexpr int kIdsNotReserved = SQLITE_CANTOPEN;

// The sequence of a file whose backlog table has never held a row has no row.
constexpr char16_t kSequence[] =
    u"SELECT seq FROM sqlite_sequence WHERE name = 'UploadbacklogData' COLLATE NOCASE;";
// Named as the schema names the table, which is how SQLite looks it up.
constexpr char16_t kStartSequence[] =
    u"INSERT INTO sqlite_sequence(name, seq) SELECT name, ? FROM sqlite_master "
    u"WHERE type = 'table' AND name = 'UploadbacklogData' COLLATE NOCASE;";

namespace vp = vexa::platform;

// The highest id reserved so far; 0 before the first reservation.
int ReadReservedIds(std::int64_t& reserved) {
  vp::RegistryKey key;
  vp::Result rc = OpenStampKey(vp::RegistryAccess::Read, key);
  vp::Dword value = 0;
  if (rc == vp::kErrorSuccess) rc = key.QueryDword(kIdsReservedValue, value);
  if (rc == vp::kErrorFileNotFound && key.IsOpen()) {
    reserved = 0;
    return SQLITE_OK;
  }
  if (rc != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"The reserved upload batch ids cannot be read, err=%u",
             static_cast<unsigned>(rc));
    return kIdsNotReserved;
  }
  reserved = value;
  return SQLITE_OK;
}

// Reserves every id up to `last` (and a block beyond) unless it already is.
// Durable when it returns SQLITE_OK.
int ReserveIdsThrough(std::int64_t last) {
  std::int64_t reserved = 0;
  int rc = ReadReservedIds(reserved);
  if (rc != SQLITE_OK || last <= reserved) return rc;
  const std::int64_t next =
      std::min<std::int64_t>(last + kIdsReservedAhead, std::numeric_limits<std::int32_t>::max());
  vp::RegistryKey key;
  vp::Result written = OpenStampKey(vp::RegistryAccess::ReadWrite, key);
  if (written == vp::kErrorSuccess) {
    written = key.SetDword(kIdsReservedValue, static_cast<vp::Dword>(next));
  }
  if (written != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Upload batch ids cannot be reserved, err=%u",
             static_cast<unsigned>(written));
    return kIdsNotReserved;
  }
  return SQLITE_OK;
}

// The file's sequence (-1 when it has none yet), read under the connection
// lock its caller holds.
int ReadSequence(CSqliteDataMgr* mgr, std::int64_t& sequence) VEXA_REQUIRES(mgr->connectionLock()) {
  sequence = -1;
  return RunQueryLocked(mgr, kSequence, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    sequence = api.column_int64(s, 0);
  });
}

// Before a file's first backlog row: its ids start past the reserved ones.
int StartPastReservedIds(CSqliteDataMgr* mgr) VEXA_REQUIRES(mgr->connectionLock()) {
  // A file with a sequence started past the reservation already: the
  // registry is read only for a file that has none.
  std::int64_t sequence = -1;
  int rc = ReadSequence(mgr, sequence);
  if (rc != SQLITE_OK || sequence >= 0) return rc;
  std::int64_t reserved = 0;
  rc = ReadReservedIds(reserved);
  if (rc != SQLITE_OK || reserved == 0) return rc;
  mgr->MarkWriting();
  return RunQueryLocked(
      mgr, kStartSequence,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int64(s, 1, reserved); },
      nullptr);
}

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
    : mgr_("UploadBacklogDAOImpl", u"UploadbacklogData", kCreateUploadbacklogData) {
  // A file that handed out ids before they were reserved (written by an
  // earlier version) has them reserved now, before it could be deleted. A
  // failure is logged; the next recording tries again.
  CSqliteDataMgr* mgr = mgr_.get();
  vp::CriticalSectionLock lock(mgr->connectionLock());
  std::int64_t sequence = -1;
  if (ReadSequence(mgr, sequence) == SQLITE_OK && sequence > 0) {
    (void)ReserveIdsThrough(sequence);  // logged; retried by the next recording
  }
}

int UploadBacklogDAOImpl::addUploadGroup(IUploadBacklogData* range, int* id) {
  if (range == nullptr) return SQLITE_MISUSE;
  int start = 0;
  int end = 0;
  range->getRange(&start, &end);
  const std::int64_t now = NowMs();
  CSqliteDataMgr* mgr = mgr_.get();
  {
    vp::CriticalSectionLock lock(mgr->connectionLock());
    const int started = StartPastReservedIds(mgr);
    if (started != SQLITE_OK) return started;
  }
  int newId = 0;
  // The new id is read inside the insert's transaction, under the connection
  // lock, so no other insert on the shared connection can come between; it is
  // reserved before the commit.
  const int rc = RunInTransaction(
      mgr, kInsert,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        api.bind_int(s, 1, start);
        api.bind_int(s, 2, end);
        api.bind_int64(s, 3, now);
      },
      OnFailure::SchemaOrStepCode, [&]() VEXA_REQUIRES(mgr->connectionLock()) {
        const int read = ReadLastId(mgr, newId);
        return read != SQLITE_OK ? read : ReserveIdsThrough(newId);
      });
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
  rc = StartPastReservedIds(mgr);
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
  // The ids are reserved before they are committed, so before any is handed over.
  if (rc == SQLITE_OK) rc = ReserveIdsThrough(ids[count - 1]);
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
