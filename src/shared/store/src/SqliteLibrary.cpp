/*
 * Loads SQLite by name at run time, resolves every function the store calls into one table, and
 * adds the store's read-ahead file layer when it can be installed. A missing export fails the
 * whole load and empties the table, so no partly resolved table is kept. A missing file layer only
 * logs; OpenStore16 then opens through plain sqlite3_open16. With the layer, it opens with
 * sqlite3_open_v2 and sets the UTF-16 encoding itself, matching what sqlite3_open16 gives a new
 * file.
 */
#include "SqliteLibrary.h"

#include <mutex>
#include <type_traits>

#include "Logging.h"
#include "StoreVfs.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

#if VEXA_TEST_HOOKS
namespace {
vp::Mutex g_nameLock;
std::wstring g_nameOverride VEXA_GUARDED_BY(g_nameLock);
}  // namespace

std::wstring SqliteLibraryName() {
  vp::MutexLock guard(g_nameLock);
  // An empty override stands for the default soname, so setting an empty name restores it.
  return g_nameOverride.empty() ? std::wstring(L"libsqlite3.so.0") : g_nameOverride;
}

void SetSqliteLibraryNameForTesting(const std::wstring& name) {
  vp::MutexLock guard(g_nameLock);
  g_nameOverride = name;
}
#else
std::wstring SqliteLibraryName() { return L"libsqlite3.so.0"; }
#endif

bool SqliteLibrary::Load(std::string& why) {
  // Fails on an error code and also on a success that leaves no module handle.
  if (vp::Module::Load(SqliteLibraryName(), module_) != vp::kErrorSuccess || !module_) {
    why = "CSqliteDataMgr - failed to load dll";
    return false;
  }
  bool complete = true;
  // Each export is cast to its slot's own pointer type, so one lambda serves every signature. A
  // missing name only clears `complete`, so every name is tried before the load fails.
  auto resolve = [&](auto& slot, const char* name) {
    slot = module_->GetExportAs<std::remove_reference_t<decltype(slot)>>(name);
    if (slot == nullptr) complete = false;
  };
  // The v2 form prepares a statement again when another connection changed
  // the schema meanwhile (a table created by a second process).
  resolve(api_.prepare16, "sqlite3_prepare16_v2");
  resolve(api_.step, "sqlite3_step");
  resolve(api_.finalize, "sqlite3_finalize");
  resolve(api_.complete16, "sqlite3_complete16");
  resolve(api_.open16, "sqlite3_open16");
  resolve(api_.close, "sqlite3_close");
  resolve(api_.shutdown, "sqlite3_shutdown");
  resolve(api_.bind_int, "sqlite3_bind_int");
  resolve(api_.bind_int64, "sqlite3_bind_int64");
  resolve(api_.bind_null, "sqlite3_bind_null");
  resolve(api_.bind_text, "sqlite3_bind_text");
  resolve(api_.bind_text16, "sqlite3_bind_text16");
  resolve(api_.column_blob, "sqlite3_column_blob");
  resolve(api_.column_bytes, "sqlite3_column_bytes");
  resolve(api_.column_bytes16, "sqlite3_column_bytes16");
  resolve(api_.column_int, "sqlite3_column_int");
  resolve(api_.column_int64, "sqlite3_column_int64");
  resolve(api_.column_text, "sqlite3_column_text");
  resolve(api_.column_text16, "sqlite3_column_text16");
  resolve(api_.column_type, "sqlite3_column_type");
  resolve(api_.column_value, "sqlite3_column_value");
  resolve(api_.busy_timeout, "sqlite3_busy_timeout");
  resolve(api_.busy_handler, "sqlite3_busy_handler");
  resolve(api_.vfs_find, "sqlite3_vfs_find");
  resolve(api_.vfs_register, "sqlite3_vfs_register");
  resolve(api_.vfs_unregister, "sqlite3_vfs_unregister");
  resolve(api_.open_v2, "sqlite3_open_v2");
  resolve(api_.stmt_readonly, "sqlite3_stmt_readonly");
  resolve(api_.sql, "sqlite3_sql");
  resolve(api_.get_autocommit, "sqlite3_get_autocommit");
  if (!complete) {
    // With 29 of the 30 names found, Load still returns false with an empty table and no module.
    api_ = SqliteFunctions();
    module_.reset();
    why = "Failed to get required function addresses";
    return false;
  }
  // Without it the store reads through the library's own default, page by page.
  if (api_.vfs == nullptr) api_.vfs = InstallReadAheadVfs(api_.vfs_find, api_.vfs_register);
  // Load still succeeds here.
  if (api_.vfs == nullptr) {
    VEXA_LOG(Error, nullptr, "CSqliteDataMgr - read-ahead file layer not installed");
  }
  return true;
}

SqliteLibrary::~SqliteLibrary() {
  // Runs only when Load installed the layer.
  if (api_.vfs != nullptr) UninstallReadAheadVfs(api_.vfs_unregister);
}

int SqliteFunctions::OpenStore16(const char16_t* path, sqlite3** out) const {
  if (vfs == nullptr) return open16(path, out);
  const std::string utf8 = vp::Utf16ToUtf8(path);
  // sqlite3_open_v2 takes a UTF-8 path; these flags are the ones sqlite3_open16 uses.
  int rc = open_v2(utf8.c_str(), out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc != SQLITE_OK) return rc;
  // Before anything is read: a file this connection makes holds UTF-16 text,
  // an existing file keeps its own encoding.
  static const char16_t kEncoding[] = u"PRAGMA encoding='UTF-16';";
  sqlite3_stmt* statement = nullptr;
  rc = prepare16(*out, kEncoding, -1, &statement, nullptr);
  if (rc == SQLITE_OK && statement != nullptr) {
    rc = step(statement);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  (void)finalize(statement);
  return rc;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
