// The RuleData and StaticData tables.
#include <cstdint>

#include "DaoImpl.h"
#include "DataObjects.h"

namespace TelemetryCommonUtils {
namespace store {

// This goes to mgr_ together with the table name. SQLite numbers AutoId; the statements below
// write every other column. LastModified and LastSuccessfulRunTime hold NowMs milliseconds.
const char16_t kCreateRuleData[] =
    u"CREATE TABLE RuleData(AutoId INTEGER PRIMARY KEY AUTOINCREMENT,RuleId  VARCHAR(100), "
    u"BookmarkData  VARCHAR(100), LastModified INTEGER, LastSuccessfulRunTime INTEGER "
    u",LastRunStatus VARCHAR(100));";
// Value is a BLOB column, and getStaticData reads it back as bytes through ColumnBytes.
const char16_t kCreateStaticData[] =
    u"CREATE TABLE StaticData(AutoId INTEGER PRIMARY KEY AUTOINCREMENT, Key VARCHAR(100), Value "
    u"BLOB, LastModified INTEGER);";

namespace {

// insertRuleData binds in this order: RuleId 1, BookmarkData 2, LastSuccessfulRunTime 3,
// LastRunStatus 4, LastModified 5.
constexpr char16_t kRuleInsert[] =
    u"INSERT INTO RuleData(RuleId,BookmarkData,LastSuccessfulRunTime,LastRunStatus, LastModified) "
    u"VALUES(?,?,?,?,?);";
constexpr char16_t kRuleBookmark[] = u"SELECT BookmarkData FROM RuleData where RuleId =?;";
constexpr char16_t kRuleLastSuccess[] =
    u"SELECT LastSuccessfulRunTime FROM RuleData where RuleId =?;";
constexpr char16_t kRuleLastStatus[] = u"SELECT LastRunStatus FROM RuleData where RuleId =?;";
// Each update matches on RuleId and changes every row that has it, while a missing RuleId changes
// nothing. The binds go value, then time, then id.
constexpr char16_t kRuleUpdateBookmark[] =
    u"UPDATE RuleData SET BookmarkData=? , LastModified=?  where RuleId=?;";
constexpr char16_t kRuleUpdateStatus[] =
    u"UPDATE RuleData SET LastRunStatus=? , LastModified=? where RuleId=?;";
constexpr char16_t kRuleUpdateSuccess[] =
    u"UPDATE RuleData SET LastSuccessfulRunTime=? , LastModified=? where RuleId=?;";
constexpr char16_t kRuleDelete[] = u"DELETE from RuleData where RuleId=?;";
constexpr char16_t kRuleDeleteAll[] = u"DELETE from RuleData;";

constexpr char16_t kStaticInsert[] =
    u"INSERT INTO StaticData(Key,Value,LastModified) VALUES(?,?,?);";
constexpr char16_t kStaticGet[] = u"SELECT Key,Value FROM StaticData WHERE Key = ? ;";
// SQLite matches column names without regard to case, so "key" here and "Key" in the table are the
// same column.
constexpr char16_t kStaticUpdate[] =
    u"UPDATE StaticData SET Value = ?, LastModified = ? WHERE key = ? ;";
constexpr char16_t kStaticDelete[] = u"DELETE FROM StaticData WHERE key = ? ;";
constexpr char16_t kStaticDeleteAll[] = u"DELETE FROM StaticData ;";

}  // namespace

// --- RuleData ------------------------------------------------------------------

RuleDAOImpl::RuleDAOImpl() : mgr_("RuleDAOImpl", u"RuleData", kCreateRuleData) {}

// A null row gets SQLITE_MISUSE before any statement runs. The fields are copied into locals
// first, so the binding lambda refers to values that live through RunInTransaction.
int RuleDAOImpl::insertRuleData(IRuleData* row) {
  if (row == nullptr) return SQLITE_MISUSE;
  const std::string ruleId = row->getRuleId();
  const std::string bookmark = row->getBookmarkData();
  const std::string status = row->getLastRunStatus();
  const std::int64_t now = NowMs();
  return RunInTransaction(
      mgr_.get(), kRuleInsert,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindText(api, s, 1, ruleId);
        BindText(api, s, 2, bookmark);
        // The row's own success time is never read: a new row records now both as its last
        // successful run and as its modification time.
        api.bind_int64(s, 3, now);
        BindText(api, s, 4, status);
        api.bind_int64(s, 5, now);
      },
      OnFailure::FinalizeCode);
}

// The three single-column getters share this. It binds ruleId as ?1 and copies column 0 of the
// first row into out, so with no matching row out is left as the caller had it.
int RuleDAOImpl::ReadText(const char16_t* sql, const std::string& ruleId, std::string& out) {
  return RunQuery(
      mgr_.get(), sql,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindText(api, s, 1, ruleId); },
      [&, found = false](const SqliteFunctions& api, sqlite3_stmt* s) mutable {
        if (found) return;  // the first row only
        found = true;
        out = ColumnText(api, s, 0);
      });
}

int RuleDAOImpl::getBookmarkData(const std::string& ruleId, std::string& out) {
  return ReadText(kRuleBookmark, ruleId, out);
}

int RuleDAOImpl::getLastSuccessfulRunTime(const std::string& ruleId, std::string& out) {
  return ReadText(kRuleLastSuccess, ruleId, out);
}

int RuleDAOImpl::getLastRunStatus(const std::string& ruleId, std::string& out) {
  return ReadText(kRuleLastStatus, ruleId, out);
}

int RuleDAOImpl::updateBookmarkData(const std::string& ruleId, const std::string& bookmark) {
  const std::int64_t now = NowMs();
  return RunInTransaction(
      mgr_.get(), kRuleUpdateBookmark,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindText(api, s, 1, bookmark);
        api.bind_int64(s, 2, now);
        BindText(api, s, 3, ruleId);
      },
      OnFailure::FinalizeCode);
}

int RuleDAOImpl::updateLastRunStatus(const std::string& ruleId, const std::string& status) {
  const std::int64_t now = NowMs();
  return RunOnce(
      mgr_.get(), kRuleUpdateStatus,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindText(api, s, 1, status);
        api.bind_int64(s, 2, now);
        BindText(api, s, 3, ruleId);
      },
      true);
}

int RuleDAOImpl::updateLastSuccessfulRunTime(const std::string& ruleId) {
  const std::int64_t now = NowMs();
  return RunOnce(
      mgr_.get(), kRuleUpdateSuccess,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        // ?1 (LastSuccessfulRunTime) and ?2 (LastModified) get the same clock reading, so the two
        // columns agree.
        api.bind_int64(s, 1, now);
        api.bind_int64(s, 2, now);
        BindText(api, s, 3, ruleId);
      },
      true);
}

int RuleDAOImpl::deleteRuleData(const std::string& ruleId) {
  return RunOnce(
      mgr_.get(), kRuleDelete,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindText(api, s, 1, ruleId); }, true);
}

// The statement has no parameters, so nullptr is passed in place of a binder.
int RuleDAOImpl::deleteAllRuleData() { return RunOnce(mgr_.get(), kRuleDeleteAll, nullptr, true); }

// --- StaticData ------------------------------------------------------------------

StaticDAOImpl::StaticDAOImpl() : mgr_("StaticDAOImpl", u"StaticData", kCreateStaticData) {}

int StaticDAOImpl::insertStaticData(IStaticData* row) {
  if (row == nullptr) return SQLITE_MISUSE;
  const std::string key = row->getKey();
  const std::string value = row->getValue();
  const std::int64_t now = NowMs();
  return RunInTransaction(
      mgr_.get(), kStaticInsert,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindText(api, s, 1, key);
        BindText(api, s, 2, value);
        api.bind_int64(s, 3, now);
      },
      OnFailure::SchemaOrStepCode);
}

// out must not be null. On a match, *out gets a new StaticData that the caller owns and frees with
// destroy(); with no match, *out is not written.
int StaticDAOImpl::getStaticData(const std::string& key, IStaticData** out) {
  if (out == nullptr) return SQLITE_MISUSE;
  // found lives in this frame, and the row lambda captures it by reference, so only the first row
  // makes an object.
  bool found = false;
  return RunQuery(
      mgr_.get(), kStaticGet,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindText(api, s, 1, key); },
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        if (found) return;  // the first row only
        found = true;
        auto* row = new StaticData();
        const std::string rowKey = ColumnText(api, s, 0);
        // The value is read as bytes with their length, so it may hold zero bytes, and setValue
        // gets the size so they are kept. The key goes in through c_str(), so it ends at its first
        // zero byte.
        const std::string value = ColumnBytes(api, s, 1);
        row->setKey(rowKey.c_str());
        row->setValue(value.data(), static_cast<int>(value.size()));
        *out = row;
      });
}

int StaticDAOImpl::updateStaticData(const std::string& key, const std::string& value) {
  const std::int64_t now = NowMs();
  return RunInTransaction(
      mgr_.get(), kStaticUpdate,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        BindText(api, s, 1, value);
        api.bind_int64(s, 2, now);
        BindText(api, s, 3, key);
      },
      OnFailure::StepCode);
}

int StaticDAOImpl::deleteStaticData(const std::string& key) {
  return RunInTransaction(
      mgr_.get(), kStaticDelete,
      [&](const SqliteFunctions& api, sqlite3_stmt* s) { BindText(api, s, 1, key); },
      OnFailure::StepCode);
}

int StaticDAOImpl::deleteAllStaticData() {
  return RunInTransaction(mgr_.get(), kStaticDeleteAll, nullptr, OnFailure::StepCode);
}

}  // namespace store
}  // namespace TelemetryCommonUtils
