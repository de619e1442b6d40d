// SQLite, loaded at run time by its soname, and the table of the functions the
// store calls. The header of the installed SQLite gives the types and
// constants only; the library is never linked.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/module.h"

namespace TelemetryCommonUtils {
namespace store {

struct SqliteFunctions {
  decltype(&::sqlite3_prepare16_v2) prepare16 = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_complete16) complete16 = nullptr;
  decltype(&::sqlite3_open16) open16 = nullptr;
  decltype(&::sqlite3_close) close = nullptr;
  decltype(&::sqlite3_shutdown) shutdown = nullptr;
  decltype(&::sqlite3_bind_int) bind_int = nullptr;
  decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&::sqlite3_bind_null) bind_null = nullptr;
  decltype(&::sqlite3_bind_text) bind_text = nullptr;
  decltype(&::sqlite3_bind_text16) bind_text16 = nullptr;
  decltype(&::sqlite3_column_blob) column_blob = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&::sqlite3_column_bytes16) column_bytes16 = nullptr;
  decltype(&::sqlite3_column_int) column_int = nullptr;
  decltype(&::sqlite3_column_int64) column_int64 = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_text16) column_text16 = nullptr;
  decltype(&::sqlite3_column_type) column_type = nullptr;
  decltype(&::sqlite3_column_value) column_value = nullptr;
  decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&::sqlite3_busy_handler) busy_handler = nullptr;
  decltype(&::sqlite3_vfs_find) vfs_find = nullptr;
  decltype(&::sqlite3_vfs_register) vfs_register = nullptr;
  decltype(&::sqlite3_vfs_unregister) vfs_unregister = nullptr;
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_stmt_readonly) stmt_readonly = nullptr;
  decltype(&::sqlite3_sql) sql = nullptr;
  decltype(&::sqlite3_get_autocommit) get_autocommit = nullptr;
  // The store's file layer (StoreVfs.h) when it is registered.
  const char* vfs = nullptr;

  // Opens the store as sqlite3_open16 does (read-write, created when
  // missing, a new file's text in UTF-16), through the store's file layer.
  int OpenStore16(const char16_t* path, sqlite3** out) const;
};

// The loaded library and its resolved functions.
class SqliteLibrary {
 public:
  SqliteLibrary() = default;
  SqliteLibrary(const SqliteLibrary&) = delete;
  SqliteLibrary& operator=(const SqliteLibrary&) = delete;
  ~SqliteLibrary();  // unregisters the file layer when it was the last user

  // Loads the library and resolves every function; false (with `why` set to
  // the failure text) when the library does not load or lacks a function.
  // The store's read-ahead file layer is registered in the library.
  bool Load(std::string& why);
  const SqliteFunctions& api() const { return api_; }

 private:
  vexa::platform::ModuleHandle module_;
  SqliteFunctions api_;
};

// The library loaded: "libsqlite3.so.0" unless a test names another.
std::wstring SqliteLibraryName();
#if VEXA_TEST_HOOKS
void SetSqliteLibraryNameForTesting(const std::wstring& name);  // empty: the default
#endif

}  // namespace store
}  // namespace TelemetryCommonUtils
