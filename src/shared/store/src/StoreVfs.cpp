#include "StoreVfs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/sync.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

// Requests smaller than this (the header's change counter read at every
// transaction's start, the 100-byte header) are passed through: filling a
// window for them would read far more than they need.
constexpr int kSmallestWindowedRead = 512;
constexpr std::size_t kWindowAlignment = 4096;

// One piece of the file held in memory.
struct Window {
  unsigned char* bytes;    // allocated on first use, kept until the file closes
  sqlite3_int64 start;
  int length;              // 0: empty
  unsigned lastUse;
};

// One open file: our methods, then the underlying layer's file object.
struct ReadAheadFile {
  sqlite3_file io;
  sqlite3_file* real;
  Window windows[kMaxReadAheadWindows];
  int windowCount;
  unsigned useClock;
  sqlite3_int64 fileSize;  // -1: not read since the windows were last emptied
  int windowBytes;
  bool mainDatabase;
  // Nothing written, truncated or resized through this handle since its last
  // successful sync, which had `syncedFlags` and left the file `syncedSize`
  // bytes long.
  bool synced;
  int syncedFlags;
  sqlite3_int64 syncedSize;
};

constexpr int kRealOffset =
    static_cast<int>((sizeof(ReadAheadFile) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

ReadAheadFile* Of(sqlite3_file* file) { return reinterpret_cast<ReadAheadFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real; }
ReadAheadVfs* Layer(sqlite3_vfs* vfs) { return static_cast<ReadAheadVfs*>(vfs->pAppData); }
sqlite3_vfs* Base(sqlite3_vfs* vfs) { return Layer(vfs)->base; }

void Forget(ReadAheadFile* f) {
  for (int i = 0; i < f->windowCount; ++i) f->windows[i].length = 0;
  f->fileSize = -1;
}

void FreeWindows(ReadAheadFile* f) {
  for (int i = 0; i < f->windowCount; ++i) {
    Window& w = f->windows[i];
    if (w.bytes != nullptr) {
      ::operator delete(w.bytes, std::align_val_t(kWindowAlignment));
      w.bytes = nullptr;
    }
  }
  Forget(f);
}

// --- File methods --------------------------------------------------------------

int Close(sqlite3_file* file) {
  ReadAheadFile* f = Of(file);
  FreeWindows(f);
  return f->real->pMethods->xClose(f->real);
}

// The window holding [offset, offset + amount), or null.
Window* Holding(ReadAheadFile* f, sqlite3_int64 offset, int amount) {
  for (int i = 0; i < f->windowCount; ++i) {
    Window& w = f->windows[i];
    if (w.length > 0 && offset >= w.start && offset + amount <= w.start + w.length) return &w;
  }
  return nullptr;
}

// The window a fill may take: an empty one (one with memory first), else the
// least recently used.
Window& Victim(ReadAheadFile* f) {
  Window* victim = &f->windows[0];
  for (int i = 0; i < f->windowCount; ++i) {
    Window& w = f->windows[i];
    if (w.length == 0) {
      if (w.bytes != nullptr) return w;
      if (victim->length != 0) victim = &w;
    } else if (victim->length != 0 && w.lastUse < victim->lastUse) {
      victim = &w;
    }
  }
  return *victim;
}

// Fills a window with the aligned piece of the file holding [offset,
// offset + amount); null when that piece cannot be read whole.
Window* Fill(ReadAheadFile* f, sqlite3_int64 offset, int amount) {
  sqlite3_file* real = f->real;
  if (f->fileSize < 0) {
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size < 0) return nullptr;
    f->fileSize = size;
  }
  // Past or across the end: the underlying layer's zero-filled short read.
  if (offset + amount > f->fileSize) return nullptr;
  const sqlite3_int64 start = offset - offset % f->windowBytes;
  if (offset + amount > start + f->windowBytes) return nullptr;
  Window& w = Victim(f);
  w.length = 0;
  if (w.bytes == nullptr) {
    w.bytes = static_cast<unsigned char*>(::operator new(
        static_cast<std::size_t>(f->windowBytes), std::align_val_t(kWindowAlignment), std::nothrow));
    if (w.bytes == nullptr) return nullptr;
  }
  const sqlite3_int64 left = f->fileSize - start;
  const int length = left < f->windowBytes ? static_cast<int>(left) : f->windowBytes;
  if (real->pMethods->xRead(real, w.bytes, length, start) != SQLITE_OK) {
    Forget(f);
    return nullptr;
  }
  w.start = start;
  w.length = length;
  return &w;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  ReadAheadFile* f = Of(file);
  if (f->mainDatabase && amount >= kSmallestWindowedRead && amount <= f->windowBytes / 2 &&
      offset >= 0) {
    Window* w = Holding(f, offset, amount);
    if (w == nullptr) w = Fill(f, offset, amount);
    if (w != nullptr) {
      w->lastUse = ++f->useClock;
      std::memcpy(buffer, w->bytes + (offset - w->start), static_cast<std::size_t>(amount));
      return SQLITE_OK;
    }
  }
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

// The file may have changed through this handle: windows emptied, the next
// sync goes to the disk.
void Changed(ReadAheadFile* f) {
  Forget(f);
  f->synced = false;
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  Changed(Of(file));
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  Changed(Of(file));
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

// Whether a sync with `done` flags makes one with `wanted` flags needless: as
// full, and not data-only unless data-only is all that is wanted.
bool Covers(int done, int wanted) {
  const int kind = 0x0F;
  return (done & kind) >= (wanted & kind) &&
         ((done & SQLITE_SYNC_DATAONLY) == 0 || (wanted & SQLITE_SYNC_DATAONLY) != 0);
}

// A sync of a handle that wrote nothing since its last successful sync (the
// write-ahead log synced by a commit, then again by the checkpoint at close)
// is answered without going to the disk. The first sync of a handle always
// goes down (the layer below syncs a new file's folder then), a failed one
// leaves the handle unsynced, and a file whose size moved since (another
// handle appended to it) is synced.
int Sync(sqlite3_file* file, int flags) {
  ReadAheadFile* f = Of(file);
  sqlite3_file* real = f->real;
  sqlite3_int64 size = -1;
  if (f->synced && Covers(f->syncedFlags, flags) &&
      real->pMethods->xFileSize(real, &size) == SQLITE_OK && size == f->syncedSize) {
    return SQLITE_OK;
  }
  f->synced = false;
  const int rc = real->pMethods->xSync(real, flags);
  if (rc == SQLITE_OK && real->pMethods->xFileSize(real, &size) == SQLITE_OK) {
    f->synced = true;
    f->syncedFlags = flags;
    f->syncedSize = size;
  }
  return rc;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

// Another process may write the file once our lock is given up, and may have
// written it before our lock was taken: each lock change starts afresh.
int Lock(sqlite3_file* file, int level) {
  Forget(Of(file));
  return Real(file)->pMethods->xLock(Real(file), level);
}

int Unlock(sqlite3_file* file, int level) {
  Forget(Of(file));
  return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

// A file control may size or write the file (a size hint, for one).
int FileControl(sqlite3_file* file, int op, void* arg) {
  Changed(Of(file));
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }

int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

// Write-ahead log: read transactions begin and end with shared-memory locks.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  Forget(Of(file));
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  Forget(Of(file));
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
  Forget(Of(file));
  Real(file)->pMethods->xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  Forget(Of(file));
  return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

// One table per method version the underlying file offers: SQLite looks at
// the version before it calls the shared-memory and mapping methods.
constexpr sqlite3_io_methods MethodsOfVersion(int version) {
  return sqlite3_io_methods{version,
                            Close,
                            Read,
                            Write,
                            Truncate,
                            Sync,
                            FileSize,
                            Lock,
                            Unlock,
                            CheckReservedLock,
                            FileControl,
                            SectorSize,
                            DeviceCharacteristics,
                            version >= 2 ? ShmMap : nullptr,
                            version >= 2 ? ShmLock : nullptr,
                            version >= 2 ? ShmBarrier : nullptr,
                            version >= 2 ? ShmUnmap : nullptr,
                            version >= 3 ? Fetch : nullptr,
                            version >= 3 ? Unfetch : nullptr};
}

const sqlite3_io_methods kMethods[3] = {MethodsOfVersion(1), MethodsOfVersion(2),
                                        MethodsOfVersion(3)};

// --- VFS methods ---------------------------------------------------------------

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  ReadAheadFile* f = Of(file);
  f->io.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  f->windowCount = Layer(vfs)->windowCount;
  for (Window& w : f->windows) w = Window{nullptr, 0, 0, 0};
  f->useClock = 0;
  f->fileSize = -1;
  f->windowBytes = Layer(vfs)->windowBytes;
  f->synced = false;
  f->syncedFlags = 0;
  f->syncedSize = -1;
  f->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  sqlite3_vfs* base = Base(vfs);
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  // SQLite closes a file whose methods are set, even after a failed open.
  const sqlite3_io_methods* methods = f->real->pMethods;
  if (methods == nullptr) return rc;
  const int version = methods->iVersion < 1 ? 1 : (methods->iVersion > 3 ? 3 : methods->iVersion);
  f->io.pMethods = &kMethods[version - 1];
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return Base(vfs)->xDelete(Base(vfs), name, syncDir);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Base(vfs)->xAccess(Base(vfs), name, flags, out);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Base(vfs)->xFullPathname(Base(vfs), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Base(vfs)->xDlOpen(Base(vfs), name); }

void DlError(sqlite3_vfs* vfs, int size, char* out) { Base(vfs)->xDlError(Base(vfs), size, out); }

void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Base(vfs)->xDlSym(Base(vfs), handle, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* handle) { Base(vfs)->xDlClose(Base(vfs), handle); }

int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Base(vfs)->xRandomness(Base(vfs), size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return Base(vfs)->xSleep(Base(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return Base(vfs)->xCurrentTime(Base(vfs), out);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return Base(vfs)->xGetLastError(Base(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return Base(vfs)->xCurrentTimeInt64(Base(vfs), out);
}

int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return Base(vfs)->xSetSystemCall(Base(vfs), name, call);
}

sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Base(vfs)->xGetSystemCall(Base(vfs), name);
}

const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Base(vfs)->xNextSystemCall(Base(vfs), name);
}

void Build(ReadAheadVfs& layer, sqlite3_vfs* base, const std::string& name, int windowBytes,
           int windowCount) {
  layer.base = base;
  layer.windowBytes = windowBytes;
  layer.windowCount = windowCount < 1 ? 1
                      : windowCount > kMaxReadAheadWindows ? kMaxReadAheadWindows
                                                           : windowCount;
  layer.name = name;
  sqlite3_vfs& v = layer.vfs;
  v = sqlite3_vfs{};
  v.iVersion = base->iVersion < 3 ? base->iVersion : 3;
  v.szOsFile = kRealOffset + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = layer.name.c_str();
  v.pAppData = &layer;
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xDlOpen = base->xDlOpen != nullptr ? DlOpen : nullptr;
  v.xDlError = base->xDlError != nullptr ? DlError : nullptr;
  v.xDlSym = base->xDlSym != nullptr ? DlSym : nullptr;
  v.xDlClose = base->xDlClose != nullptr ? DlClose : nullptr;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = base->xGetLastError != nullptr ? GetLastError : nullptr;
  if (v.iVersion >= 2) {
    v.xCurrentTimeInt64 = base->xCurrentTimeInt64 != nullptr ? CurrentTimeInt64 : nullptr;
  }
  if (v.iVersion >= 3) {
    v.xSetSystemCall = base->xSetSystemCall != nullptr ? SetSystemCall : nullptr;
    v.xGetSystemCall = base->xGetSystemCall != nullptr ? GetSystemCall : nullptr;
    v.xNextSystemCall = base->xNextSystemCall != nullptr ? NextSystemCall : nullptr;
  }
}

// --- The store's registration ----------------------------------------------------

// The store's layer over the loaded library's "unix" VFS, while a loaded
// library uses it.
vp::Mutex g_installLock;
ReadAheadVfs* g_layer VEXA_GUARDED_BY(g_installLock) = nullptr;
int g_users VEXA_GUARDED_BY(g_installLock) = 0;

}  // namespace

std::unique_ptr<ReadAheadVfs> MakeReadAheadVfs(sqlite3_vfs* base, const std::string& name,
                                               int windowBytes, int windowCount) {
  auto layer = std::make_unique<ReadAheadVfs>();
  Build(*layer, base, name, windowBytes, windowCount);
  return layer;
}

const char* InstallReadAheadVfs(decltype(&::sqlite3_vfs_find) find,
                                decltype(&::sqlite3_vfs_register) registerVfs) {
  vp::MutexLock guard(g_installLock);
  if (g_layer != nullptr) {
    // Another copy of the library (loaded from another file) has no layer.
    if (find(g_layer->name.c_str()) != &g_layer->vfs) return nullptr;
    ++g_users;
    return g_layer->name.c_str();
  }
  sqlite3_vfs* base = find("unix");
  if (base == nullptr) return nullptr;
  // Named after this module's own state: a program that links the store's
  // code and loads vexashared.so beside it has two layers, one each.
  const std::string name = std::string(kReadAheadVfsName) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&g_layer));
  std::unique_ptr<ReadAheadVfs> layer = MakeReadAheadVfs(base, name);
  if (registerVfs(&layer->vfs, 0) != SQLITE_OK) return nullptr;
  g_layer = layer.release();
  g_users = 1;
  return g_layer->name.c_str();
}

void UninstallReadAheadVfs(decltype(&::sqlite3_vfs_unregister) unregisterVfs) {
  vp::MutexLock guard(g_installLock);
  if (g_layer == nullptr || --g_users > 0) return;
  (void)unregisterVfs(&g_layer->vfs);
  delete g_layer;
  g_layer = nullptr;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
