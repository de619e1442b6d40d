#include "SqliteDataMgr.h"

#include <atomic>
#include <stdexcept>

#include "IntegrityChecker.h"
#include "Logging.h"
#include "common/product_helpers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

constexpr int kRetries = 100;
constexpr vp::Dword kRetrySleepMs = 50;
constexpr vp::Dword kBusyWaitMs = 2000;
constexpr int kBusyTimeoutMs = 2000;
// A statement whose schema keeps changing under it is prepared again at most
// this often.
constexpr int kSchemaRetries = 25;

std::atomic<SleepFunction> gSleep{nullptr};
std::atomic<std::uint64_t> gCreated{0};
int gReferences = 0;  // guarded by the creation lock

bool IsEnd(const void* tail) {
  return tail == nullptr || *static_cast<const char16_t*>(tail) == u'\0';
}

}  // namespace

void SetStoreSleepForTesting(SleepFunction sleep) { gSleep.store(sleep); }

void StoreSleep(vp::Dword milliseconds) {
  SleepFunction sleep = gSleep.load();
  if (sleep != nullptr) {
    sleep(milliseconds);
  } else {
    vp::SleepMs(milliseconds);
  }
}

std::int64_t NowMs() {
  // One reading of the clock, so seconds and milliseconds belong together.
  const vp::SystemTime utc = vp::UtcTime();
  const std::int64_t days = vp::DaysFromCivil(utc.year, utc.month, utc.day);
  const std::int64_t seconds = ((days * 24 + utc.hour) * 60 + utc.minute) * 60 + utc.second;
  return seconds * 1000 + utc.milliseconds % 1000;
}

std::wstring DatabasePath() {
  const std::wstring folder = GetProductDataFolder();
  if (folder.empty()) return std::wstring();
  return vp::JoinPath(folder, L"TelemetryClientDB.db");
}

void DeleteDatabaseFiles(const std::wstring& path) {
  // The journal files first: a hot journal left beside a new file would be
  // played back into it.
  for (const wchar_t* suffix : {L"-journal", L"-wal", L"-shm"}) {
    const std::wstring companion = path + suffix;
    if (vp::FileExists(companion)) vp::DeleteFile(companion);
  }
  vp::DeleteFile(path);
}

// --- The process-wide manager ----------------------------------------------

std::mutex& CSqliteDataMgr::CreationLock() {
  static std::mutex lock;
  return lock;
}

CSqliteDataMgr*& CSqliteDataMgr::Instance() {
  static CSqliteDataMgr* instance = nullptr;
  return instance;
}

std::uint64_t CSqliteDataMgr::CreatedCount() { return gCreated.load(); }

CSqliteDataMgr::CSqliteDataMgr(std::shared_ptr<SqliteLibrary> library)
    : library_(std::move(library)) {}

CSqliteDataMgr::~CSqliteDataMgr() { closeDatabase(); }

CSqliteDataMgr* CSqliteDataMgr::getSqliteDataMgr() {
  std::lock_guard<std::mutex> guard(CreationLock());
  CSqliteDataMgr*& instance = Instance();
  if (instance != nullptr) {
    ++gReferences;
    return instance;
  }
  try {
    auto library = std::make_shared<SqliteLibrary>();
    std::string why;
    if (!library->Load(why)) throw std::runtime_error(why);
    const std::wstring path = DatabasePath();
    if (path.empty()) throw std::runtime_error("Invalid database path provided");
    auto manager = std::make_unique<CSqliteDataMgr>(library);
    if (manager->openDatabase(path) != SQLITE_OK) {
      throw std::runtime_error("CSqliteDataMgr - failed to open the database");
    }
    instance = manager.release();
    gCreated.fetch_add(1);
    gReferences = 1;
    return instance;
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "Exception caught in CSqliteDataMgr::getSqliteDataMgr %s", e.what());
    return nullptr;
  }
}

void CSqliteDataMgr::releaseSqliteDataMgr() {
  std::lock_guard<std::mutex> guard(CreationLock());
  CSqliteDataMgr*& instance = Instance();
  if (instance == nullptr || gReferences <= 0) return;
  if (--gReferences == 0) {
    // Closes the connection; the library goes with the last holder. SQLite
    // is not shut down: another user of it in the process may still be open.
    delete instance;
    instance = nullptr;
  }
}

// --- Opening -----------------------------------------------------------------

int CSqliteDataMgr::openDatabase(const std::wstring& path) {
  const std::string native = vp::NativePathUtf8(path);
  if (native.empty() || native.size() > kMaxDatabasePathBytes ||
      native.find('\0') != std::string::npos) {
    // A path is never cut short: that would open another file.
    VEXA_LOG(Error, nullptr, "Invalid database path provided");
    return SQLITE_CANTOPEN;
  }
  path_ = vp::NativePath(path);
  const std::wstring folder = vp::ParentFolder(path_);
  if (folder.empty() || folder == path_) {
    path_.clear();
    return SQLITE_CANTOPEN;
  }
  vp::CreateDirectories(folder);
  closeDatabase();

  for (int attempt = 0;; ++attempt) {
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open16x(this, path_, &connection);
    if (rc != SQLITE_OK) {
      if (connection != nullptr) api().close(connection);
      path_.clear();
      return rc;
    }
    connection_ = connection;
    if (checkIntegrity() || attempt > 0) break;
    // Close before deleting: a file deleted under an open connection lives
    // on, unseen, and takes that connection's writes.
    closeDatabase();
    VEXA_LOG(Error, nullptr, L"Deleting TelemetryClientDB.db");
    DeleteDatabaseFiles(path_);
  }
  api().busy_timeout(connection_, kBusyTimeoutMs);
  api().busy_handler(connection_, &CSqliteDataMgr::busyHandler, this);
  // A new file counts as the product's own change.
  WriteCommitted();
  return SQLITE_OK;
}

void CSqliteDataMgr::closeDatabase() {
  if (connection_ != nullptr) {
    api().close(connection_);
    connection_ = nullptr;
  }
}

bool CSqliteDataMgr::checkIntegrity() {
  static const char16_t kCheck[] = u"PRAGMA integrity_check;";
  sqlite3_stmt* statement = nullptr;
  const void* tail = nullptr;
  if (sqlite3_prepare16x(this, kCheck, static_cast<int>(sizeof kCheck - sizeof(char16_t)),
                         &statement, &tail) != SQLITE_OK ||
      statement == nullptr) {
    return false;
  }
  bool sound = false;
  if (sqlite3_stepx(this, statement) == SQLITE_ROW) {
    const void* text = api().column_text16(statement, 0);
    sound = text != nullptr && std::u16string(static_cast<const char16_t*>(text)) == u"ok";
  }
  sqlite3_finalizex(this, statement);
  return sound;
}

int CSqliteDataMgr::busyHandler(void*, int count) {
  if (count > 1000) return 1;
  StoreSleep(kBusyWaitMs);
  return 0;
}

void CSqliteDataMgr::WriteCommitted() {
  vp::FileTime written;
  if (vp::GetLastWriteTime(path_, written) != vp::kErrorSuccess) return;
  // The stamp holds whole seconds: a write within the stamped second
  // leaves it correct.
  if (written.seconds == stampedSeconds_) return;
  stampedSeconds_ = written.seconds;
  ApplyDatabaseStamp(path_);
}

// --- Wrappers ------------------------------------------------------------------

int sqlite3_open16x(CSqliteDataMgr* mgr, const std::wstring& path, sqlite3** out) {
  const std::u16string wide = vp::WideToUtf16(vp::NativePath(path));
  int rc = mgr->api().open16(wide.c_str(), out);
  for (int retry = 1; rc == SQLITE_BUSY && retry <= kRetries; ++retry) {
    VEXA_LOG(Error, nullptr, L"sqlite3_open16x busy(%d)", retry);
    StoreSleep(kRetrySleepMs);
    if (*out != nullptr) {
      mgr->api().close(*out);
      *out = nullptr;
    }
    rc = mgr->api().open16(wide.c_str(), out);
  }
  if (rc != SQLITE_OK) VEXA_LOG(Error, nullptr, L"sqlite3_open16x failed, err=%d", rc);
  return rc;
}

int sqlite3_prepare16x(CSqliteDataMgr* mgr, const char16_t* sql, int bytes, sqlite3_stmt** out,
                       const void** tail) {
  *out = nullptr;
  int rc = mgr->api().prepare16(mgr->connection(), sql, bytes, out, tail);
  for (int retry = 1; rc == SQLITE_BUSY && retry <= kRetries; ++retry) {
    VEXA_LOG(Error, nullptr, L"sqlite3_prepare16x busy(%d)", retry);
    StoreSleep(kRetrySleepMs);
    rc = mgr->api().prepare16(mgr->connection(), sql, bytes, out, tail);
  }
  if (rc != SQLITE_OK) VEXA_LOG(Error, nullptr, L"sqlite3_prepare16x failed, err=%d", rc);
  return rc;
}

int sqlite3_stepx(CSqliteDataMgr* mgr, sqlite3_stmt* statement) {
  int rc = mgr->api().step(statement);
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  for (int retry = 1; retry <= kRetries; ++retry) {
    StoreSleep(kRetrySleepMs);
    VEXA_LOG(Error, nullptr, L"sqlite3_stepx busy(%d), Error Codes(ext, normal): (%d,%d)", retry,
             rc, rc & 0xFF);
    rc = mgr->api().step(statement);
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  }
  VEXA_LOG(Error, nullptr, L"sqlite3_stepx failed, err=%d", rc);
  return rc;
}

int sqlite3_finalizex(CSqliteDataMgr* mgr, sqlite3_stmt* statement) {
  const int rc = mgr->api().finalize(statement);
  if (rc != SQLITE_OK) VEXA_LOG(Error, nullptr, L"sqlite3_finalizex failed, err=%d", rc);
  return rc;
}

int ExecSQL(CSqliteDataMgr* mgr, const char16_t* sql) {
  int lastFinalize = SQLITE_OK;
  const char16_t* next = sql;
  int schemaRetries = 0;
  while (!IsEnd(next)) {
    const int bytes = static_cast<int>(std::char_traits<char16_t>::length(next) * sizeof(char16_t));
    sqlite3_stmt* statement = nullptr;
    const void* tail = nullptr;
    int rc = sqlite3_prepare16x(mgr, next, bytes, &statement, &tail);
    if (rc != SQLITE_OK) {
      VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_prepare16x failed in ExecSQL, %d", rc);
      return rc;
    }
    // Only blanks or a comment were left.
    if (statement == nullptr) break;
    rc = sqlite3_stepx(mgr, statement);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      lastFinalize = sqlite3_finalizex(mgr, statement);
      if (lastFinalize != SQLITE_OK) {
        VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_finalizex failed in ExecSQL, %d", lastFinalize);
      }
      next = static_cast<const char16_t*>(tail);
      schemaRetries = 0;
      continue;
    }
    const int finalized = sqlite3_finalizex(mgr, statement);
    if (finalized == SQLITE_SCHEMA && !IsEnd(tail) && ++schemaRetries <= kSchemaRetries) {
      continue;  // the same statement once more
    }
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_stepx failed in ExecSQL, %d", rc);
    return rc;
  }
  return lastFinalize;
}

int createTableIfMissing(CSqliteDataMgr* mgr, const char16_t* table, const char16_t* create) {
  const std::wstring name = vp::Utf16ToWide(table);
  const std::wstring query = vp::FormatString(
      L"SELECT name FROM sqlite_master WHERE type like lower('%s') AND name like upper('%s');",
      L"table", name.c_str());
  const std::u16string sql = vp::WideToUtf16(query);
  sqlite3_stmt* statement = nullptr;
  const void* tail = nullptr;
  int rc = sqlite3_prepare16x(mgr, sql.c_str(), static_cast<int>(sql.size() * sizeof(char16_t)),
                              &statement, &tail);
  if (rc != SQLITE_OK || statement == nullptr) {
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_prepare16x failed, %d", rc);
    return rc != SQLITE_OK ? rc : SQLITE_ERROR;
  }
  int rows = 0;
  while ((rc = sqlite3_stepx(mgr, statement)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) {
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_stepx failed, %d", rc);
    sqlite3_finalizex(mgr, statement);
    return rc;
  }
  rc = sqlite3_finalizex(mgr, statement);
  if (rc != SQLITE_OK) {
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_finalizex failed, %d", rc);
    return rc;
  }
  if (rows > 0) return SQLITE_OK;
  rc = ExecSQL(mgr, create);
  if (rc == SQLITE_OK) mgr->WriteCommitted();
  return rc;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
