#include "DaoSupport.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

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

int StoredTextEncoding(CSqliteDataMgr* mgr) {
  int encoding = 0;
  (void)RunQueryLocked(  // a failure leaves it unknown
      mgr, u"PRAGMA encoding;", nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        const unsigned char* name = api.column_text(s, 0);
        if (name == nullptr) return;
        const std::string_view text(reinterpret_cast<const char*>(name));
        if (text == "UTF-8") encoding = SQLITE_UTF8;
        if (text == "UTF-16le") encoding = SQLITE_UTF16LE;
        if (text == "UTF-16be") encoding = SQLITE_UTF16BE;
      });
  return encoding;
}

namespace {

// Reads a TEXT column stored as UTF-16LE whose characters are all ASCII: the
// same bytes SQLite's conversion to UTF-8 gives, without the conversion and
// its allocation. `untilZero` ends the text at its first zero unit. False,
// with nothing read, for any other value: the caller converts through SQLite.
// The stored bytes come from column_blob, which gives a TEXT value unchanged,
// with column_bytes counting them.
bool ReadAsciiStoredText(const SqliteFunctions& api, sqlite3_stmt* statement, int column,
                         int encoding, bool untilZero, std::string& out) {
  if (encoding != SQLITE_UTF16LE || api.column_type(statement, column) != SQLITE_TEXT) return false;
  const auto* stored = static_cast<const unsigned char*>(api.column_blob(statement, column));
  const int bytes = api.column_bytes(statement, column);
  if (bytes < 0 || bytes % 2 != 0 || (stored == nullptr && bytes != 0)) return false;
  const std::size_t units = static_cast<std::size_t>(bytes) / 2;
  out.resize(units);
  char* const narrow = &out[0];
  std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four units at a time: each below 0x80, their low bytes packed together.
  for (; i + 4 <= units; i += 4) {
    std::uint64_t four;
    std::memcpy(&four, stored + 2 * i, sizeof four);
    if ((four & 0xFF80FF80FF80FF80ull) != 0) break;
    four = (four | (four >> 8)) & 0x0000FFFF0000FFFFull;
    const auto packed = static_cast<std::uint32_t>(four | (four >> 16));
    std::memcpy(narrow + i, &packed, sizeof packed);
  }
#endif
  for (; i < units; ++i) {
    if (stored[2 * i] >= 0x80 || stored[2 * i + 1] != 0) break;
    narrow[i] = static_cast<char>(stored[2 * i]);
  }
  if (i != units) {
    out.clear();
    return false;
  }
  if (untilZero) out.resize(std::strlen(out.c_str()));
  return true;
}

}  // namespace

std::string ColumnText(const SqliteFunctions& api, sqlite3_stmt* statement, int column,
                       int encoding) {
  std::string text;
  if (ReadAsciiStoredText(api, statement, column, encoding, true, text)) return text;
  const unsigned char* converted = api.column_text(statement, column);
  if (converted == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(converted));
}

std::string ColumnBytes(const SqliteFunctions& api, sqlite3_stmt* statement, int column,
                        int encoding) {
  std::string text;
  if (ReadAsciiStoredText(api, statement, column, encoding, false, text)) {
    if (text.empty()) text.assign(1, '\0');  // as a value of zero bytes reads below
    return text;
  }
  const unsigned char* converted = api.column_text(statement, column);
  if (converted == nullptr) {
    // NULL, or a value SQLite could not convert: nothing to copy.
    return std::string();
  }
  const int bytes = api.column_bytes(statement, column);
  if (bytes <= 0) return std::string(1, '\0');
  return std::string(reinterpret_cast<const char*>(converted), static_cast<std::size_t>(bytes));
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
