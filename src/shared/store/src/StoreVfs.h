// A SQLite file layer that reads the store's main database file in larger
// pieces. SQLite reads a database one page (4 KiB) at a time; a whole-file
// pass (the integrity check at open, a scan of ClientData) then costs one
// system call per page. Over another VFS (the library's "unix" one), this
// layer serves page reads of a main database file from private windows of it,
// each filled by one read of the underlying file.
//
// A window never serves a byte another process may have changed since it
// was read: all are emptied at every lock change, every shared-memory call
// (the write-ahead log's index and read marks), every write, truncation and
// file control of the file, so they live inside one read transaction at most.
// Journals, write-ahead logs and temporary files are read through untouched,
// and a read no window can answer whole (past the end of the file, a failed
// fill) is the underlying layer's own read, with its own answer.
//
// A sync of any file the layer opened that was neither written, truncated
// nor resized since its last successful sync (as strong) is answered without
// a system call; a handle's first sync always goes down.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace TelemetryCommonUtils {
namespace store {

// Bytes one fill of a window reads (aligned to its own size in the file).
constexpr int kReadAheadWindowBytes = 128 * 1024;
// Windows one open file keeps; a miss refills the least recently used one.
// A pass over a table reads its leaves in order but steps aside to interior
// pages elsewhere in the file: with one window each step threw away the
// window the pass came back to, and a second window keeps it. More windows
// save few reads more and cost fresh memory (a page fault per 4 KiB) in every
// process that opens the store.
constexpr int kReadAheadWindowCount = 2;
constexpr int kMaxReadAheadWindows = 16;

// The start of the name the store's layer is registered under (each module
// holding the store's code registers a layer of its own).
constexpr char kReadAheadVfsName[] = "vexa-readahead";

// One read-ahead layer over `base`; `vfs` is what SQLite is given (first
// member, so SQLite's pointer is this object's).
struct ReadAheadVfs {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  int windowBytes = kReadAheadWindowBytes;
  int windowCount = kReadAheadWindowCount;
  std::string name;
};

// Builds a layer named `name` over `base` (not registered). `windowBytes` is
// a power of two of at least 4 KiB; `windowCount` is 1 to kMaxReadAheadWindows.
std::unique_ptr<ReadAheadVfs> MakeReadAheadVfs(sqlite3_vfs* base, const std::string& name,
                                               int windowBytes = kReadAheadWindowBytes,
                                               int windowCount = kReadAheadWindowCount);

// Registers the read-ahead layer over the "unix" VFS in the SQLite library
// these functions belong to and gives its name; a second call only counts a
// user.
// Never the default VFS: other modules of the process may share the library
// and open files through it after this module is unloaded. Null (the store
// opens through the library's default) when the library has no "unix" VFS or
// is a second copy of the library beside the one holding the layer.
const char* InstallReadAheadVfs(decltype(&::sqlite3_vfs_find) find,
                         decltype(&::sqlite3_vfs_register) registerVfs);
// One user fewer; the last one unregisters the layer. Every connection
// opened through it must be closed.
void UninstallReadAheadVfs(decltype(&::sqlite3_vfs_unregister) unregisterVfs);

}  // namespace store
}  // namespace TelemetryCommonUtils
