#include "SqliteDataMgr.h"

#include <atomic>
#include <stdexcept>
#include <string_view>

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

#if VEXA_TEST_HOOKS
std::atomic<SleepFunction> g_sleep{nullptr};
#endif
std::atomic<std::uint64_t> g_created{0};
// The references to the instance, whether a layer wants the manager kept
// open, and whether one of the references is that layer's.
int g_references VEXA_GUARDED_BY(CSqliteDataMgr::CreationLock()) = 0;
bool g_layerWantsHold VEXA_GUARDED_BY(CSqliteDataMgr::CreationLock()) = false;
bool g_layerHolds VEXA_GUARDED_BY(CSqliteDataMgr::CreationLock()) = false;

// Drops one reference with the creation lock held; the last deletes the
// instance (closing the connection). The library goes with its last holder.
// SQLite is not shut down: another user of it in the process may still be open.
void DropReference(CSqliteDataMgr*& instance) VEXA_REQUIRES(CSqliteDataMgr::CreationLock()) {
  CSqliteDataMgr::CreationLock().AssertHeld();
  if (instance == nullptr || g_references <= 0) return;
  if (--g_references == 0) {
    delete instance;
    instance = nullptr;
  }
}

// A text of the check's first row that means "sound".
bool IsOk(const void* text) {
  return text != nullptr && std::u16string(static_cast<const char16_t*>(text)) == u"ok";
}

// The create statement with "IF NOT EXISTS" after its "CREATE TABLE", so that
// a table another process made between our look and our create is no error.
// SQLite keeps the statement without that clause in its schema.
std::u16string CreateIfNotExists(const char16_t* create) {
  static const std::u16string kCreateTable = u"CREATE TABLE ";
  std::u16string text(create);
  if (text.size() > kCreateTable.size() &&
      vp::EqualsNoCase(vp::Utf16ToWide(text.substr(0, kCreateTable.size())),
                       vp::Utf16ToWide(kCreateTable)) &&
      !vp::EqualsNoCase(vp::Utf16ToWide(text.substr(kCreateTable.size(), 14)),
                        std::wstring(L"IF NOT EXISTS "))) {
    text.insert(kCreateTable.size(), u"IF NOT EXISTS ");
  }
  return text;
}

// Codes that tell the store's state (another program's lock, a file that
// refuses writes, a full disk, failing I/O) rather than the statement's own
// fault: what one statement met, the next one meets too.
bool IsStoreState(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

// What a statement does to the file: a write, a COMMIT (which writes what
// its transaction changed), a read, a ROLLBACK, or neither (BEGIN,
// SAVEPOINT: they succeed whatever the store's state).
enum class StatementKind { Write, Commit, Read, Rollback, Neither };

StatementKind KindOf(const SqliteFunctions& api, sqlite3_stmt* statement) {
  if (api.stmt_readonly(statement) == 0) return StatementKind::Write;
  const char* sql = api.sql(statement);
  std::string_view text(sql != nullptr ? sql : "");
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  const auto starts = [&](std::string_view word) {
    return text.size() >= word.size() && vp::EqualsNoCase(text.substr(0, word.size()), word);
  };
  if (starts("COMMIT") || starts("END")) return StatementKind::Commit;
  if (starts("RELEASE")) return StatementKind::Write;
  if (starts("ROLLBACK")) return StatementKind::Rollback;
  if (starts("BEGIN") || starts("SAVEPOINT")) return StatementKind::Neither;
  return StatementKind::Read;
}

bool IsEnd(const void* tail) {
  return tail == nullptr || *static_cast<const char16_t*>(tail) == u'\0';
}

}  // namespace

#if VEXA_TEST_HOOKS
void SetStoreSleepForTesting(SleepFunction sleep) { g_sleep.store(sleep); }
#endif

void StoreSleep(vp::Dword milliseconds) {
#if VEXA_TEST_HOOKS
  if (SleepFunction sleep = g_sleep.load()) {
    sleep(milliseconds);
    return;
  }
#endif
  vp::SleepMs(milliseconds);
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

bool HasWriteAheadLog(const std::wstring& path) {
  std::uint64_t bytes = 0;
  return vp::GetFileSize(path + L"-wal", bytes) == vp::kErrorSuccess && bytes > 0;
}

void DeleteDatabaseFiles(const std::wstring& path) {
  // The journal files first: a hot journal left beside a new file would be
  // played back into it.
  for (const wchar_t* suffix : {L"-journal", L"-wal", L"-shm"}) {
    const std::wstring companion = path + suffix;
    if (vp::FileExists(companion) && vp::DeleteFile(companion) != vp::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, L"Cannot delete %s", companion.c_str());
    }
  }
  if (vp::DeleteFile(path) != vp::kErrorSuccess && vp::FileExists(path)) {
    VEXA_LOG(Error, nullptr, L"Cannot delete %s", path.c_str());
  }
}

// --- The process-wide manager ----------------------------------------------

vp::CriticalSection& CSqliteDataMgr::CreationLock() {
  static vp::CriticalSection lock;
  return lock;
}

CSqliteDataMgr*& CSqliteDataMgr::Instance() VEXA_REQUIRES(CreationLock()) {
  static CSqliteDataMgr* instance = nullptr;
  return instance;
}

std::uint64_t CSqliteDataMgr::CreatedCount() { return g_created.load(); }

CSqliteDataMgr::CSqliteDataMgr(std::shared_ptr<SqliteLibrary> library)
    : library_(std::move(library)) {}

CSqliteDataMgr::~CSqliteDataMgr() {
  // A writer copies its commits from the log into the file before it lets go:
  // the stamp is the file's time, and commits left in the log would move that
  // time after the stamp, when a connection of another process closes last.
  bool copied = true;
  {
    vp::CriticalSectionLock guard(connectionLock_);
    if (markTried_ && connection_ != nullptr) copied = checkpoint();
  }
  closeDatabase();
  // No reference is left, so no write can be under way: the stamp now covers
  // every change of this manager's life, and the mark can go.
  vp::CriticalSectionLock guard(connectionLock_);
  // Nothing written: the stamp still covers the file.
  if (!markTried_) return;
  if (!mark_.IsSet()) {
    // Writes whose mark could not be set went ahead all the same: the stamp
    // must cover them too, or the next start takes them for another program's.
    if (!path_.empty()) (void)ApplyDatabaseStamp(path_);
    return;
  }
  if (!copied) {
    // The rest of the log reaches the file when the last connection closes,
    // after this stamp: the mark stays as a writer's that is gone, so the next
    // start checks the file instead of deleting it.
    if (!path_.empty()) (void)ApplyDatabaseStamp(path_);
    mark_.Abandon();
    return;
  }
  // The stamp's write is durable before the mark goes: the two live in
  // different folders, and only a sync orders them on the disk.
  if (!path_.empty() && ApplyDatabaseStamp(path_)) {
    mark_.Clear();
  } else {
    // The file stays unexplained by the stamp: left as a writer's that is
    // gone, the mark makes the next start check the file instead of deleting it.
    mark_.Abandon();
  }
}

CSqliteDataMgr* CSqliteDataMgr::getSqliteDataMgr() {
  vp::CriticalSectionLock guard(CreationLock());
  CSqliteDataMgr*& instance = Instance();
  if (instance != nullptr) {
    ++g_references;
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
    g_created.fetch_add(1);
    g_references = 1;
    if (g_layerWantsHold) {
      ++g_references;
      g_layerHolds = true;
    }
    return instance;
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "Exception caught in CSqliteDataMgr::getSqliteDataMgr %s", e.what());
    return nullptr;
  }
}

void CSqliteDataMgr::releaseSqliteDataMgr() {
  vp::CriticalSectionLock guard(CreationLock());
  DropReference(Instance());
}

void CSqliteDataMgr::HoldForLayer() {
  vp::CriticalSectionLock guard(CreationLock());
  g_layerWantsHold = true;
  if (Instance() != nullptr && !g_layerHolds) {
    ++g_references;
    g_layerHolds = true;
  }
}

void CSqliteDataMgr::ReleaseLayerHold() {
  vp::CriticalSectionLock guard(CreationLock());
  g_layerWantsHold = false;
  if (!g_layerHolds) return;
  g_layerHolds = false;
  DropReference(Instance());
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
  // Existing folders are fine; a folder that cannot be made fails the open.
  (void)vp::CreateDirectories(folder);
  closeDatabase();
  {
    // A writer from before the file was named.
    vp::CriticalSectionLock guard(connectionLock_);
    if (markTried_ && !mark_.IsSet()) (void)mark_.Set(path_);
  }
  // Opening makes a new file, or plays back the journal a writer left when it
  // died, or takes on a log whose commits this connection's close may copy
  // into the file: each is a change of ours to the file. (A reader that may
  // not write leaves an empty log behind.)
  if (!vp::FileExists(path_) || vp::FileExists(path_ + L"-journal") ||
      HasWriteAheadLog(path_)) {
    MarkWriting();
  }

  for (int attempt = 0;; ++attempt) {
    sqlite3* connection = nullptr;
    int rc = sqlite3_open16x(this, path_, &connection);
    if (rc != SQLITE_OK) {
      if (connection != nullptr) api().close(connection);
      path_.clear();
      return rc;
    }
    connection_ = connection;
    // Before the check: a lock held by another connection is waited for as
    // every other statement waits for it.
    api().busy_timeout(connection_, kBusyTimeoutMs);
    api().busy_handler(connection_, &CSqliteDataMgr::busyHandler, this);
    const Integrity integrity = checkIntegrity(rc);
    if (integrity == Integrity::Unanswered) {
      VEXA_LOG(Error, nullptr,
               L"TelemetryClientDB.db is locked by another program (err=%d); kept unchecked", rc);
      closeDatabase();
      path_.clear();
      return rc != SQLITE_OK ? rc : SQLITE_BUSY;
    }
    if (integrity == Integrity::Sound || attempt > 0) break;
    // Close before deleting: a file deleted under an open connection lives
    // on, unseen, and takes that connection's writes.
    closeDatabase();
    MarkWriting();
    VEXA_LOG(Error, nullptr, L"Deleting TelemetryClientDB.db");
    DeleteDatabaseFiles(path_);
  }
  useWriteAheadLog();
  return SQLITE_OK;
}

void CSqliteDataMgr::useWriteAheadLog() {
  // A commit then costs one sync of the log instead of four (the journal, its
  // folder, its header and the file). Set after the check: a damaged file is
  // replaced before anything is written to it.
  int rc = SQLITE_OK;
  const std::u16string mode = pragmaText(u"PRAGMA journal_mode;", rc);
  if (mode != u"wal") {
    MarkWriting();  // the switch rewrites the file's header
    // Waited for no longer than a lock at open: a file another program keeps
    // busy (or one we may only read) keeps its journal until a later open.
    api().busy_timeout(connection_, kBusyTimeoutMs);
    const bool switched = pragmaText(u"PRAGMA journal_mode=WAL;", rc) == u"wal";
    api().busy_handler(connection_, &CSqliteDataMgr::busyHandler, this);
    if (!switched) {
      VEXA_LOG(Warning, nullptr, L"TelemetryClientDB.db keeps its %s journal (err=%d)",
               vp::Utf16ToWide(mode).c_str(), rc);
    }
  }
  // Every commit synced before it is reported, whatever the journal.
  (void)pragmaText(u"PRAGMA synchronous=FULL;", rc);
  if (rc != SQLITE_OK) VEXA_LOG(Error, nullptr, L"PRAGMA synchronous failed, err=%d", rc);
}

std::u16string CSqliteDataMgr::pragmaText(const char16_t* sql, int& code) {
  sqlite3_stmt* statement = nullptr;
  const void* tail = nullptr;
  std::u16string text;
  code = sqlite3_prepare16x(this, sql, -1, &statement, &tail);
  if (code != SQLITE_OK || statement == nullptr) return text;
  code = api().step(statement);
  if (code == SQLITE_ROW) {
    if (const void* value = api().column_text16(statement, 0)) {
      text = static_cast<const char16_t*>(value);
    }
    code = SQLITE_OK;
  } else if (code == SQLITE_DONE) {
    code = SQLITE_OK;
  }
  (void)sqlite3_finalizex(this, statement);  // the answer is read; a failure is logged
  return text;
}

bool CSqliteDataMgr::checkpoint() {
  static const char16_t kCheckpoint[] = u"PRAGMA wal_checkpoint(FULL);";
  int rc = SQLITE_OK;
  // Blocked by another connection (after the busy handler's wait), it is
  // asked again as a blocked step is. (Right after the switch to the log, with
  // no statement since, the connection also finds its own file locked once.)
  for (int retry = 0; retry <= kRetries; ++retry) {
    if (retry > 0) StoreSleep(kRetrySleepMs);
    sqlite3_stmt* statement = nullptr;
    const void* tail = nullptr;
    rc = sqlite3_prepare16x(this, kCheckpoint, -1, &statement, &tail);
    if (rc != SQLITE_OK || statement == nullptr) break;
    // One row: blocked (1 or 0), frames in the log, frames copied into the
    // file (-1 and -1 without a log).
    rc = api().step(statement);
    bool blocked = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    bool copied = false;
    if (rc == SQLITE_ROW) {
      blocked = api().column_int(statement, 0) != 0;
      copied = !blocked && api().column_int(statement, 1) == api().column_int(statement, 2);
    }
    (void)api().finalize(statement);  // its code repeats the step's
    if (copied) return true;
    if (!blocked) break;
  }
  VEXA_LOG(Warning, nullptr, L"TelemetryClientDB.db: the log was not copied into the file (err=%d)",
           rc);
  return false;
}

void CSqliteDataMgr::closeDatabase() {
  if (connection_ != nullptr) {
    api().close(connection_);
    connection_ = nullptr;
  }
}

CSqliteDataMgr::Integrity CSqliteDataMgr::checkIntegrity(int& code) {
  static const char16_t kCheck[] = u"PRAGMA integrity_check;";
  sqlite3_stmt* statement = nullptr;
  const void* tail = nullptr;
  code = sqlite3_prepare16x(this, kCheck, static_cast<int>(sizeof kCheck - sizeof(char16_t)),
                            &statement, &tail);
  Integrity answer = Integrity::Unanswered;
  if (code == SQLITE_OK && statement != nullptr) {
    code = sqlite3_stepx(this, statement);
    if (code == SQLITE_ROW) {
      answer = IsOk(api().column_text16(statement, 0)) ? Integrity::Sound : Integrity::Damaged;
      code = SQLITE_OK;
    }
    (void)sqlite3_finalizex(this, statement);  // the answer is read; a failure is logged
  }
  // Only the file's own answer proves damage; busy, locked or out of memory
  // prove nothing.
  const int primary = code & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) answer = Integrity::Damaged;
  return answer;
}

int CSqliteDataMgr::busyHandler(void* context, int count) {
  if (count > 1000) return 1;
  const auto* mgr = static_cast<const CSqliteDataMgr*>(context);
  StoreSleep(mgr != nullptr && mgr->WaitsShort() ? kRetrySleepMs : kBusyWaitMs);
  return 0;
}

void CSqliteDataMgr::NoteStep(sqlite3_stmt* statement, int code, bool retried) {
  const bool succeeded = code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE;
  // Every row a read steps through comes here: with no short waits to end,
  // a success has nothing to note.
  if (succeeded && gaveUp_.load() == static_cast<int>(GaveUp::None)) return;
  const StatementKind kind = KindOf(api(), statement);
  if (succeeded) {
    // A write that reached the file (no transaction left open) ends the short
    // waits; a read ends only those a read began (reads pass a writer's lock
    // that writes do not).
    if ((kind == StatementKind::Write || kind == StatementKind::Commit) &&
        api().get_autocommit(connection_) != 0) {
      gaveUp_.store(static_cast<int>(GaveUp::None));
    } else if (kind == StatementKind::Read) {
      int expected = static_cast<int>(GaveUp::Read);
      (void)gaveUp_.compare_exchange_strong(expected, static_cast<int>(GaveUp::None));
    }
    return;
  }
  if (!retried || !IsStoreState(code)) return;
  if (gaveUp_.load() == static_cast<int>(GaveUp::None)) {
    VEXA_LOG(Error, nullptr,
             L"TelemetryClientDB.db: a statement failed after every retry (err=%d); later "
             L"statements are tried once until one gets through",
             code);
  }
  const GaveUp gaveUp = kind == StatementKind::Read ? GaveUp::Read : GaveUp::Write;
  if (static_cast<int>(gaveUp) > gaveUp_.load()) gaveUp_.store(static_cast<int>(gaveUp));
}

void CSqliteDataMgr::MarkWriting() {
  vp::CriticalSectionLock guard(connectionLock_);
  if (markTried_) return;
  markTried_ = true;
  // A mark that cannot be made is logged once; the writes go ahead, as they
  // did before marks existed. Called before the file is named, the mark is
  // set when it is (openDatabase).
  if (!path_.empty()) (void)mark_.Set(path_);
}

// --- Wrappers ------------------------------------------------------------------

int sqlite3_open16x(CSqliteDataMgr* mgr, const std::wstring& path, sqlite3** out) {
  const std::u16string wide = vp::WideToUtf16(vp::NativePath(path));
  int rc = mgr->api().OpenStore16(wide.c_str(), out);
  for (int retry = 1; rc == SQLITE_BUSY && retry <= kRetries; ++retry) {
    VEXA_LOG(Error, nullptr, L"sqlite3_open16x busy(%d)", retry);
    StoreSleep(kRetrySleepMs);
    if (*out != nullptr) {
      mgr->api().close(*out);
      *out = nullptr;
    }
    rc = mgr->api().OpenStore16(wide.c_str(), out);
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
  const bool inTransaction = mgr->api().get_autocommit(mgr->connection()) == 0;
  int rc = mgr->api().step(statement);
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
    mgr->NoteStep(statement, rc, false);
    return rc;
  }
  // After a statement ran out of its retries on the store's state, the next
  // ones are tried once (the busy handler waited briefly already). A COMMIT
  // or ROLLBACK that finds no transaction open (a failed statement or COMMIT
  // made SQLite roll it back already) has nothing left to do: trying it
  // again cannot change that. Nor is a statement whose failure made SQLite
  // roll its transaction back: run again on its own, it would commit without
  // the rest of its transaction.
  bool noTransaction = false;
  if (mgr->api().get_autocommit(mgr->connection()) != 0) {
    const StatementKind kind = KindOf(mgr->api(), statement);
    noTransaction =
        inTransaction || kind == StatementKind::Commit || kind == StatementKind::Rollback;
  }
  const int retries =
      noTransaction || (mgr->WaitsShort() && IsStoreState(rc)) ? 0 : kRetries;
  for (int retry = 1; retry <= retries; ++retry) {
    StoreSleep(kRetrySleepMs);
    VEXA_LOG(Error, nullptr, L"sqlite3_stepx busy(%d), Error Codes(ext, normal): (%d,%d)", retry,
             rc, rc & 0xFF);
    rc = mgr->api().step(statement);
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
      mgr->NoteStep(statement, rc, true);
      return rc;
    }
  }
  mgr->NoteStep(statement, rc, retries > 0);
  VEXA_LOG(Error, nullptr, L"sqlite3_stepx failed, err=%d", rc);
  return rc;
}

int sqlite3_finalizex(CSqliteDataMgr* mgr, sqlite3_stmt* statement) {
  const int rc = mgr->api().finalize(statement);
  if (rc != SQLITE_OK) VEXA_LOG(Error, nullptr, L"sqlite3_finalizex failed, err=%d", rc);
  return rc;
}

int ExecSQL(CSqliteDataMgr* mgr, const char16_t* sql) {
  mgr->AssertLocked();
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
    if (finalized == SQLITE_SCHEMA && ++schemaRetries <= kSchemaRetries) {
      continue;  // the same statement once more
    }
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_stepx failed in ExecSQL, %d", rc);
    return rc;
  }
  return lastFinalize;
}

int createTableIfMissing(CSqliteDataMgr* mgr, const char16_t* table, const char16_t* create) {
  mgr->AssertLocked();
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
    (void)sqlite3_finalizex(mgr, statement);  // the step's code is the answer
    return rc;
  }
  rc = sqlite3_finalizex(mgr, statement);
  if (rc != SQLITE_OK) {
    VEXA_LOG(Error, nullptr, L"CMngr::sqlite3_finalizex failed, %d", rc);
    return rc;
  }
  if (rows > 0) return SQLITE_OK;
  mgr->MarkWriting();
  return ExecSQL(mgr, CreateIfNotExists(create).c_str());
}

}  // namespace store
}  // namespace TelemetryCommonUtils
