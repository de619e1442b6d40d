// The machine's registry, stored under <machine root>/registry.
//
// Layout: one folder per root ("hklm", "hkcu", "hku", "hkcr") and one folder
// per key below it. A key folder's name is the key name case-folded and
// escaped to [a-z0-9_-] plus %XX (long names become "~" and a hash), so the
// file system gives case-insensitive lookup. Each key folder holds "=key": the
// key's identity, its name as given at creation and all its values, rewritten
// as a whole through a temporary file, fsync and rename, so a reader sees the
// old or the new state and a crash leaves one of them. Names starting with '='
// never come from escaping, so they cannot clash with key folders.
//
// Writers of every process serialise on an flock of "=lock". Each write also
// records what it changed in the folder's change log, which change
// notifications follow (registry_changelog.h).
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "files_internal.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "registry_changelog.h"
#include "registry_internal.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace registry_detail {

namespace {
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kMaxValueDataBytes = 1u << 20;
constexpr std::size_t kMaxEscapedName = 200;
// A key's record, all its values together: room for many values of the
// largest size, and a bound on what a read of a damaged or planted record
// costs. A write that would pass it is refused; a larger record is not read.
constexpr std::size_t kMaxKeyRecordBytes = std::size_t{64} << 20;
constexpr const char kKeyFile[] = "=key";
// The record file a key's last write replaced, refilled by its next write.
// Names starting with '.' are no key folders.
constexpr const char kSpareKeyFile[] = ".=key.spare";
constexpr const char kSecondSpareKeyFile[] = ".=key.spare2";
// The record file an atomic write replaced, refilled only after a folder sync.
constexpr const char kUnsyncedKeyFile[] = ".=key.unsynced";
constexpr const char kKeyMagic[] = "VXRK";
constexpr std::uint32_t kKeyFormatVersion = 1;

// Whether the process sees the registry as a 32-bit process does.
std::atomic<bool> g_process32{false};

#if VEXA_TEST_HOOKS
// The one key that refuses to open (test hook): its root and its path below
// the root, as stored; empty path: none.
Mutex g_openFaultMutex;
RegistryRoot g_openFaultRoot VEXA_GUARDED_BY(g_openFaultMutex) = RegistryRoot::LocalMachine;
std::wstring g_openFaultPath VEXA_GUARDED_BY(g_openFaultMutex);
#endif
}  // namespace

Result ErrnoResult(int err) {
  return static_cast<Result>(detail::Win32ErrorFor(detail::ErrnoUse::Registry, err));
}

std::uint64_t RandomId() {
  thread_local std::random_device device;
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return id;
}

std::string Hex64(std::uint64_t value) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4)
    out[static_cast<std::size_t>(i)] = HexDigit(value & 0xF);
  return out;
}

Result ReplaceFile(const std::string& dir, const char* name, std::string_view bytes) {
  return ErrnoResult(detail::AtomicReplace(dir, name, bytes));
}

WriteLock::WriteLock(const std::string& regDir) {
  const std::string path = regDir + "/" + kLockFile;
  fd_.Reset(sys::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_ && errno == ENOENT) {
    // No registry folder yet (a fresh machine root), or it was removed.
    if (CreateDirectories(BytesToWidePath(regDir), true) == kErrorSuccess)
      fd_.Reset(sys::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    else
      errno = ENOENT;
  }
  if (!fd_) {
    error_ = ErrnoResult(errno);
    return;
  }
  if (const int err = detail::LockWithin(fd_.Get(), LOCK_EX)) {
    error_ = ErrnoResult(err);
    fd_.Reset();
  }
}

namespace {

// ---------------------------------------------------------------------------
// Names

std::uint64_t Fnv1a(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The folder name of a key: case-folded, escaped, never starting with '='
// or '.', at most a little over kMaxEscapedName bytes.
std::string EscapeKeyName(std::wstring_view name) {
  const std::string folded = WideToUtf8(ToLower(name));
  std::string out;
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HexDigit(c >> 4, true));
      out.push_back(HexDigit(c, true));
    }
  }
  if (out.size() > kMaxEscapedName) {
    out = "~" + Hex64(Fnv1a(folded, 14695981039346656037ull)) +
          Hex64(Fnv1a(folded, 0x84222325cbf29ce4ull));
  }
  return out;
}

bool IsKeyFolderName(const char* name) {
  return name[0] != '\0' && name[0] != '=' && name[0] != '.';
}

// Splits a key path at backslashes. An empty path names the key itself; one
// trailing backslash is tolerated; empty or oversized components are refused.
[[nodiscard]] Result SplitKeyPath(std::wstring_view path, std::vector<std::wstring>& out) {
  out.clear();
  if (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  if (path.empty()) return kErrorSuccess;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = path.find(L'\\', pos);
    const std::wstring_view part =
        path.substr(pos, end == std::wstring_view::npos ? std::wstring_view::npos : end - pos);
    if (part.empty() || part.size() > kMaxKeyNameChars) return kErrorInvalidParameter;
    if (part.find(L'\0') != std::wstring_view::npos) return kErrorInvalidParameter;
    out.emplace_back(part);
    if (end == std::wstring_view::npos) break;
    pos = end + 1;
  }
  return kErrorSuccess;
}

// LocalMachine\SOFTWARE\X seen through the 32-bit view.
void ApplyView32(std::vector<std::wstring>& parts) {
  if (parts.empty() || !EqualsNoCase(parts[0], L"SOFTWARE")) return;
  if (parts.size() >= 2 && EqualsNoCase(parts[1], L"WOW6432Node")) return;
  parts.insert(parts.begin() + 1, L"WOW6432Node");
}

const char* RootFolderName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::LocalMachine:
      return "hklm";
    case RegistryRoot::CurrentUser:
      return "hkcu";
    case RegistryRoot::Users:
      return "hku";
    case RegistryRoot::ClassesRoot:
      return "hkcr";
  }
  return "hklm";
}

// The registry folder of the machine root. Reading needs nothing created (a
// missing folder holds no keys); the first write lock creates it.
std::string RegistryFolder() {
  bool privateFolder = true;
  return NativePathUtf8(detail::KnownFolderLocation(KnownFolder::Registry, privateFolder));
}

// ---------------------------------------------------------------------------
// Key records

struct KeyRecord {
  std::uint64_t id = 0;
  std::wstring name;
  std::vector<RegistryValue> values;  // sorted by name without regard to case
};

void AppendSized(std::string& out, std::string_view bytes) {
  AppendLe32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  bool ok = true;
  std::uint64_t Get(int bytes) {
    if (!ok || data.size() - pos < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    const std::uint64_t v = LoadLittleEndian(data.data() + pos, bytes);
    pos += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string_view GetBytes() {
    const std::uint64_t n = Get(4);
    if (!ok || data.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view out = data.substr(pos, n);
    pos += n;
    return out;
  }
};

std::string EncodeKey(const KeyRecord& rec) {
  std::string out(kKeyMagic, 4);
  AppendLe32(out, kKeyFormatVersion);
  AppendLe64(out, rec.id);
  AppendSized(out, WideToUtf8(rec.name));
  AppendLe32(out, static_cast<std::uint32_t>(rec.values.size()));
  for (const RegistryValue& v : rec.values) {
    AppendSized(out, WideToUtf8(v.name));
    AppendLe32(out, v.type);
    AppendSized(out, v.data);
  }
  return out;
}

[[nodiscard]] bool DecodeKey(std::string_view bytes, KeyRecord& rec) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view(kKeyMagic, 4)) return false;
  Reader r{bytes, 4};
  if (r.Get(4) != kKeyFormatVersion) return false;
  rec.id = r.Get(8);
  rec.name = Utf8ToWide(r.GetBytes());
  const std::uint64_t count = r.Get(4);
  rec.values.clear();
  for (std::uint64_t i = 0; r.ok && i < count; ++i) {
    RegistryValue v;
    v.name = Utf8ToWide(r.GetBytes());
    v.type = static_cast<Dword>(r.Get(4));
    v.data = std::string(r.GetBytes());
    if (r.ok) rec.values.push_back(std::move(v));
  }
  return r.ok && r.pos == bytes.size();
}

// Opens a key's record file for reading: returns it locked shared and still
// named `dir`/=key (see WriteKeyFile), or an invalid descriptor with errno set.
detail::UniqueFd OpenKeyFile(const std::string& dir) {
  const std::string path = dir + "/" + kKeyFile;
  for (int attempt = 0;; ++attempt) {
    detail::UniqueFd fd;
    if (const int err = detail::OpenRegularFile(path, O_RDONLY, fd); err != 0) {
      errno = err;
      return fd;
    }
    if (const int err = detail::LockWithin(fd.Get(), LOCK_SH); err != 0) {
      fd.Reset();
      errno = err;
      return fd;
    }
    // Held shared while the path names it, the file is the key's record and
    // no writer refills it until we close it. Otherwise it became the spare
    // since we opened it: look again.
    if (detail::PathNamesDescriptor(path, fd.Get()) || attempt == 64) return fd;
  }
}

// Loads a key folder's record: kErrorFileNotFound when the key does not exist.
// kErrorFileTooLarge, without reading it, when the record is over the bound.
[[nodiscard]] Result LoadKey(const std::string& dir, KeyRecord& rec) {
  const detail::UniqueFd fd = OpenKeyFile(dir);
  if (!fd) return ErrnoResult(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoResult(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyRecordBytes) return kErrorFileTooLarge;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  const int err = detail::ReadToEnd(fd.Get(), bytes, kMaxKeyRecordBytes);
  if (err == EFBIG) return kErrorFileTooLarge;  // grew while read
  const Result r = ErrnoResult(err);
  if (r != kErrorSuccess) return r;
  return DecodeKey(bytes, rec) ? static_cast<Result>(kErrorSuccess)
                               : static_cast<Result>(kErrorBadDbDatabase);
}

// A spare record file of `path` that may be refilled now: opened and locked,
// with its current length in `size`; an invalid descriptor when there is none
// to use (missing, not a regular file of ours, or still held by a reader).
// It is not emptied: the refill writes over its bytes from the start and cuts
// what is left (a record keeps about the same length from write to write, and
// on ext4 emptying a file frees its block and the write allocates one again,
// both synced with the record).
detail::UniqueFd TakeSpare(const std::string& path, off_t& size) {
  detail::UniqueFd fd(sys::Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
             detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB) != 0)) {
    fd.Reset();
  }
  size = fd ? st.st_size : 0;
  return fd;
}

// Replaces the record file of the key folder `dir` with `bytes`, crash-
// atomically: the new record is written to a file of its own and synced, then
// takes the record's name in one step, and (for a durable write) the folder is
// synced. The file a write replaces is kept as one of the folder's two spares,
// and the next write refills a spare and exchanges it with the record, so
// rewriting a key creates and deletes no file (the dearest step of a write on
// some file systems). Readers hold the record shared while they read
// (OpenKeyFile); a spare that a reader still holds is left alone and a new
// file made instead.
//
// An atomic write skips the folder sync. Until the folder is synced, the disk
// may still name the record it replaced "=key", so that file must not be
// refilled: it is kept as "unsynced", and the next durable write, once it has
// synced the folder, makes it a spare again. With two spares, a durable write
// after an atomic one still refills a spare.
[[nodiscard]] Result WriteKeyFile(const WriteLock& held, const std::string& dir,
                                  std::string_view bytes, RegistryWrite how) {
  held.AssertHeld();
  // Refused before any file is touched: the key keeps its record.
  if (bytes.size() > kMaxKeyRecordBytes) return kErrorFileTooLarge;
  const bool durable = how == RegistryWrite::Durable;
  const std::string target = dir + "/" + kKeyFile;
  const std::string spares[] = {dir + "/" + kSpareKeyFile, dir + "/" + kSecondSpareKeyFile};
  const std::string unsynced = dir + "/" + kUnsyncedKeyFile;
  std::string written;
  detail::UniqueFd fd;
  off_t oldSize = 0;
  for (const std::string& spare : spares) {
    fd = TakeSpare(spare, oldSize);
    if (fd) {
      written = spare;
      break;
    }
  }
  const bool madeNew = !fd;
  if (madeNew) {
    written = dir + "/." + kKeyFile + ".XXXXXX";
    fd.Reset(sys::MakeTempFile(written.data(), O_CLOEXEC));
    if (!fd) return ErrnoResult(errno);
    // Marked in use until it is the record, so no other writer's sweep
    // below takes it for one a killed writer left.
    if (const int err = detail::MarkNewEntryInUse(fd.Get(), written); err != 0) {
      if (err != ENOENT) (void)sys::Unlink(written.c_str());  // ours, still unmarked
      return ErrnoResult(err);
    }
  }
  // The new files of writers killed before their rename (or between the
  // exchange and keeping the replaced record) would stay for good otherwise.
  // The second spare only looks like one of them.
  (void)detail::RemoveAbandonedTemporaries(dir + "/", kKeyFile, kSecondSpareKeyFile);  // best effort
  int err = detail::WriteAll(fd.Get(), bytes);
  // A longer old record's tail goes; the file is never read before then.
  if (err == 0 && oldSize > static_cast<off_t>(bytes.size()) &&
      sys::Truncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0) {
    err = errno;
  }
  if (err == 0 && sys::Sync(fd.Get()) != 0) err = errno;
  if (err == 0) {
    if (sys::RenameAt2(AT_FDCWD, written.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0) {
      // The replaced record is now at `written`: a spare, or (not synced
      // away from the record's name yet) unsynced. Where it cannot be named,
      // it goes; a leftover only costs a new file later.
      const std::string& keep = durable ? spares[0] : unsynced;
      if ((!durable || madeNew) && sys::Rename(written.c_str(), keep.c_str()) != 0)
        (void)sys::Unlink(written.c_str());
    } else if (sys::Rename(written.c_str(), target.c_str()) != 0) {
      // A new key has no record to exchange with (or the file system cannot
      // exchange): a plain rename.
      err = errno;
    }
  }
  // A failed spare is refilled by the next write; a failed new file goes.
  if (err != 0 && madeNew) (void)sys::Unlink(written.c_str());
  if (err != 0) return ErrnoResult(err);
  fd.Reset();  // lets readers waiting for the new record in
  if (!durable) return kErrorSuccess;
  // The new record is in place either way; an unsyncable folder only leaves
  // the rename's durability to the file system.
  if (detail::SyncFolder(dir) == 0) {
    // Synced with the folder, the record an atomic write replaced is no
    // longer "=key" on the disk: a spare again, or gone when both are there.
    if (sys::RenameAt2(AT_FDCWD, unsynced.c_str(), AT_FDCWD, spares[0].c_str(), RENAME_NOREPLACE) !=
            0 &&
        errno == EEXIST &&
        sys::RenameAt2(AT_FDCWD, unsynced.c_str(), AT_FDCWD, spares[1].c_str(), RENAME_NOREPLACE) !=
            0 &&
        errno == EEXIST) {
      (void)sys::Unlink(unsynced.c_str());
    }
  }
  return kErrorSuccess;
}

[[nodiscard]] Result SaveKey(const WriteLock& held, const std::string& dir, const KeyRecord& rec,
                             RegistryWrite how = RegistryWrite::Durable) {
  return WriteKeyFile(held, dir, EncodeKey(rec), how);
}

// Reads only the start of a key record, enough for the key's name: listing a
// key's subkeys does not read their values.
[[nodiscard]] bool LoadKeyName(const std::string& dir, std::wstring& name) {
  const detail::UniqueFd fd = OpenKeyFile(dir);
  if (!fd) return false;
  char buffer[4096];
  const ssize_t n = sys::ReadAt(fd.Get(), buffer, sizeof buffer, 0);
  if (n < 4 || std::string_view(buffer, 4) != std::string_view(kKeyMagic, 4)) return false;
  Reader r{std::string_view(buffer, static_cast<std::size_t>(n)), 4};
  if (r.Get(4) != kKeyFormatVersion) return false;
  r.Get(8);
  const std::string_view bytes = r.GetBytes();
  if (!r.ok) return false;
  name = Utf8ToWide(bytes);
  return true;
}

// An open folder listing, closed by its owner.
struct CloseDir {
  void operator()(DIR* d) const { (void)::closedir(d); }  // a listing has nothing to flush
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Display names of the subkeys of a key folder, sorted without regard to case.
std::vector<std::wstring> ListSubKeys(const std::string& dir) {
  std::vector<std::wstring> names;
  const DirPtr d(sys::OpenFolder(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsKeyFolderName(e->d_name)) continue;
    std::wstring name;
    if (LoadKeyName(dir + "/" + e->d_name, name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(),
            [](const std::wstring& a, const std::wstring& b) { return CompareNoCase(a, b) < 0; });
  return names;
}

[[nodiscard]] bool HasSubKeys(const std::string& dir) {
  const DirPtr d(sys::OpenFolder(dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsKeyFolderName(e->d_name)) continue;
    struct stat st {};
    if (::lstat((dir + "/" + e->d_name + "/" + kKeyFile).c_str(), &st) == 0) return true;
  }
  return false;
}

// Removes a folder tree without following symbolic links.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> children;
    if (const DirPtr d{sys::OpenFolder(path.c_str())}) {
      while (const dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        children.emplace_back(e->d_name);
      }
    }
    for (const std::string& c : children) RemoveTree(path + "/" + c);
    // What cannot be removed stays in the trash folder, which readers ignore.
    (void)sys::RemoveFolder(path.c_str());
  } else {
    (void)sys::Unlink(path.c_str());
  }
}

constexpr const char kTrashPrefix[] = "=del.";

// Removes what deletions left in `parent`'s trash folders: a deleting process
// killed while it removed its trash leaves the rest there for good otherwise.
// Called with the write lock held, as every removal of trash is.
void SweepTrash(const WriteLock& held, const std::string& parent) {
  held.AssertHeld();
  std::vector<std::string> trash;
  if (const DirPtr d{sys::OpenFolder(parent.c_str())}) {
    while (const dirent* e = ::readdir(d.get())) {
      if (std::strncmp(e->d_name, kTrashPrefix, sizeof kTrashPrefix - 1) == 0)
        trash.emplace_back(e->d_name);
    }
  }
  for (const std::string& t : trash) RemoveTree(parent + "/" + t);
}

std::string ChangePath(RegistryRoot root, const std::vector<std::string>& escaped,
                       std::size_t count) {
  std::string out = RootFolderName(root);
  for (std::size_t i = 0; i < count && i < escaped.size(); ++i) out += "/" + escaped[i];
  return out;
}

// ---------------------------------------------------------------------------
// Handles

// Where an open key lives and which key it was when opened.
struct KeyState {
  std::string regDir;
  RegistryRoot root = RegistryRoot::LocalMachine;
  bool view32 = false;
  bool canWrite = false;
  std::vector<std::string> escaped;
  std::vector<std::wstring> names;
  std::uint64_t id = 0;  // 0: the root, which always exists

  std::string RootDir() const { return regDir + "/" + RootFolderName(root); }
  std::string Dir() const {
    std::string dir = RootDir();
    for (const std::string& e : escaped) dir += "/" + e;
    return dir;
  }
  std::string ChangeKey() const { return ChangePath(root, escaped, escaped.size()); }

  // The key's record; kErrorKeyDeleted when the key was deleted (or replaced
  // by a new key of the same name) since it was opened.
  Result Check(KeyRecord& rec) const {
    const Result r = LoadKey(Dir(), rec);
    if (escaped.empty()) {
      if (r == kErrorFileNotFound) {
        rec = KeyRecord{};
        return kErrorSuccess;
      }
      return r;
    }
    if (r == kErrorFileNotFound) return kErrorKeyDeleted;
    if (r != kErrorSuccess) return r;
    if (rec.id != id) return kErrorKeyDeleted;
    return kErrorSuccess;
  }

  // Steps down to the subkey stored as `esc` whose record is `rec`.
  void Descend(const std::string& esc, const KeyRecord& rec) {
    escaped.push_back(esc);
    names.push_back(rec.name);
    id = rec.id;
  }
};

using StatePtr = std::shared_ptr<KeyState>;

// A copy of `base` with the given access, from which a walk down starts.
StatePtr WalkFrom(const KeyState& base, bool canWrite) {
  auto state = std::make_shared<KeyState>(base);
  state->canWrite = canWrite;
  return state;
}

// The components below the root that a path relative to `base` names.
Result Resolve(const KeyState& base, std::wstring_view path, std::vector<std::wstring>& parts) {
  const Result r = SplitKeyPath(path, parts);
  if (r != kErrorSuccess) return r;
  if (base.view32 && base.root == RegistryRoot::LocalMachine && base.names.empty())
    ApplyView32(parts);
  return kErrorSuccess;
}

#if VEXA_TEST_HOOKS
bool OpenRefusedForTesting(const KeyState& state) {
  MutexLock lock(g_openFaultMutex);
  if (g_openFaultPath.empty() || state.root != g_openFaultRoot) return false;
  std::wstring path;
  for (const std::wstring& name : state.names) path += (path.empty() ? L"" : L"\\") + name;
  return EqualsNoCase(path, g_openFaultPath);
}
#endif

// Walks existing keys below `base`; fills `out` with the target's state.
Result OpenBelow(const KeyState& base, const std::vector<std::wstring>& parts, bool canWrite,
                 StatePtr& out) {
  KeyRecord rec;
  Result r = kErrorSuccess;
  // The root always exists; a key opened before must still be that key.
  if (!base.escaped.empty()) {
    r = base.Check(rec);
    if (r != kErrorSuccess) return r;
  }
  StatePtr state = WalkFrom(base, canWrite);
  std::string dir = base.Dir();
  // A key's record is written before any folder of its subkeys is made, and
  // a deletion moves a key's whole subtree away at once: the target's record
  // vouches for the keys above it, which are not read. Only a hashed folder
  // name may belong to another key; its record is read to compare names.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::wstring& part = parts[i];
    const std::string esc = EscapeKeyName(part);
    dir += "/" + esc;
    if (i + 1 < parts.size() && esc[0] != '~') {
      state->escaped.push_back(esc);
      state->names.push_back(part);  // as given; Path() reads the stored case
      continue;
    }
    r = LoadKey(dir, rec);
    if (r != kErrorSuccess) return r;
    if (!EqualsNoCase(rec.name, part)) return kErrorFileNotFound;  // hashed-name clash
    state->Descend(esc, rec);
  }
  if (VEXA_HOOK(OpenRefusedForTesting(*state))) return kErrorAccessDenied;
  out = std::move(state);
  return kErrorSuccess;
}

// Creates missing keys below `base`. `changes` collects what was created.
[[nodiscard]] Result CreateBelow(const WriteLock& held, const KeyState& base,
                                 const std::vector<std::wstring>& parts, bool canWrite,
                                 StatePtr& out, bool* created, std::vector<Change>& changes) {
  held.AssertHeld();
  KeyRecord rec;
  Result r = base.Check(rec);
  if (r != kErrorSuccess) return r;
  StatePtr state = WalkFrom(base, canWrite);
  std::string dir = base.Dir();
  if (sys::MakeFolder(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoResult(errno);
  bool madeLast = false;
  for (const std::wstring& part : parts) {
    const std::string esc = EscapeKeyName(part);
    const std::string parentPath = state->ChangeKey();
    dir += "/" + esc;
    r = LoadKey(dir, rec);
    madeLast = false;
    if (r == kErrorFileNotFound) {
      if (sys::MakeFolder(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoResult(errno);
      rec = KeyRecord{};
      rec.id = RandomId();
      rec.name = part;
      r = SaveKey(held, dir, rec);
      if (r != kErrorSuccess) return r;
      // The new key's record is durable; its folder entry is best effort.
      (void)detail::SyncFolder(dir.substr(0, dir.size() - esc.size() - 1));
      changes.push_back(Change{'N', parentPath});
      madeLast = true;
    } else if (r != kErrorSuccess) {
      return r;
    } else if (!EqualsNoCase(rec.name, part)) {
      return kErrorAccessDenied;  // hashed-name clash with another key
    }
    state->Descend(esc, rec);
  }
  if (created != nullptr) *created = madeLast;
  out = std::move(state);
  return kErrorSuccess;
}

StatePtr RootState(RegistryRoot root, RegistryView view, bool canWrite) {
  auto state = std::make_shared<KeyState>();
  state->regDir = RegistryFolder();
  state->root = root;
  state->view32 =
      view == RegistryView::View32 || (view == RegistryView::Default && g_process32.load());
  state->canWrite = canWrite;
  return state;
}

bool AllowsWrite(RegistryAccess access) { return access != RegistryAccess::Read; }

// Deletes `parts` below `base`, refusing keys with subkeys unless `tree`.
[[nodiscard]] Result DeleteBelow(const KeyState& base, const std::vector<std::wstring>& parts,
                                 bool tree) {
  if (parts.empty()) return kErrorInvalidParameter;
  ChangeSet set;
  {
    WriteLock lock(base.regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    StatePtr target;
    const Result r = OpenBelow(base, parts, false, target);
    if (r != kErrorSuccess) return r;
    const std::string dir = target->Dir();
    if (!tree && HasSubKeys(dir)) return kErrorAccessDenied;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string trash = parent + "/" + kTrashPrefix + Hex64(RandomId());
    if (sys::Rename(dir.c_str(), trash.c_str()) != 0) return ErrnoResult(errno);
    (void)detail::SyncFolder(parent);  // the deletion stands; only its durability may lag
    set.changes.push_back(
        Change{'N', ChangePath(target->root, target->escaped, target->escaped.size() - 1)});
    set.changes.push_back(Change{'D', target->ChangeKey()});
    Publish(lock, base.regDir, set);
    RemoveTree(trash);
    SweepTrash(lock, parent);
  }
  Announce(base.regDir, set);
  return kErrorSuccess;
}

// Read-modify-write of a key's values under the write lock.
template <typename Edit>
[[nodiscard]] Result EditValues(const KeyState* state, Edit edit,
                                RegistryWrite how = RegistryWrite::Durable) {
  if (state == nullptr) return kErrorInvalidHandle;
  if (!state->canWrite) return kErrorAccessDenied;
  ChangeSet set;
  {
    WriteLock lock(state->regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    KeyRecord rec;
    Result r = state->Check(rec);
    if (r != kErrorSuccess) return r;
    r = edit(rec);
    if (r != kErrorSuccess) return r;
    const std::string dir = state->Dir();
    if (state->escaped.empty() && sys::MakeFolder(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoResult(errno);
    if (state->escaped.empty()) rec.id = 0;
    r = SaveKey(lock, dir, rec, how);
    if (r != kErrorSuccess) return r;
    set.changes.push_back(Change{'V', state->ChangeKey()});
    Publish(lock, state->regDir, set);
  }
  Announce(state->regDir, set);
  return kErrorSuccess;
}

std::vector<RegistryValue>::iterator FindValue(std::vector<RegistryValue>& values,
                                               std::wstring_view name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const RegistryValue& v) { return EqualsNoCase(v.name, name); });
}

// Sets a value of `rec`, kept in name order; an existing name keeps the case
// it was first given.
void SetInRecord(KeyRecord& rec, std::wstring_view name, Dword type, const std::string& bytes) {
  auto it = FindValue(rec.values, name);
  if (it != rec.values.end()) {
    it->type = type;
    it->data = bytes;
    return;
  }
  RegistryValue v{std::wstring(name), type, bytes};
  const auto at = std::lower_bound(rec.values.begin(), rec.values.end(), v,
                                   [](const RegistryValue& a, const RegistryValue& b) {
                                     return CompareNoCase(a.name, b.name) < 0;
                                   });
  rec.values.insert(at, std::move(v));
}

// Applies `changes` in order to the sorted values of `rec`, as SetInRecord
// and erasing one by one would, in O((values + changes) log changes): an
// import of many values into one key must not cost a scan per value. The last
// change of a name wins; a value kept or set again keeps the case it had,
// one set after a removal takes the case of that set.
void ApplyChanges(KeyRecord& rec, const std::vector<RegistryValueChange>& changes) {
  struct Final {
    std::wstring name;  // the case a value this creates is given
    bool remove = false;
    bool removedFirst = false;  // a removal came before the final set
    Dword type = 0;
    const std::string* data = nullptr;
  };
  std::map<std::wstring_view, Final, LessNoCase> finals;
  for (const RegistryValueChange& change : changes) {
    const auto [it, added] = finals.try_emplace(change.name);
    Final& f = it->second;
    if (added || (f.remove && !change.remove)) f.name = change.name;
    f.remove = change.remove;
    f.removedFirst = f.removedFirst || change.remove;
    f.type = change.type;
    f.data = &change.data;
  }
  const auto less = [](const RegistryValue& a, const RegistryValue& b) {
    return CompareNoCase(a.name, b.name) < 0;
  };
  // A stored record is sorted; a damaged one is put in order first.
  if (!std::is_sorted(rec.values.begin(), rec.values.end(), less))
    std::stable_sort(rec.values.begin(), rec.values.end(), less);
  std::vector<RegistryValue> merged;
  merged.reserve(rec.values.size() + finals.size());
  auto next = finals.begin();
  const auto addNew = [&](const Final& f) {
    if (!f.remove) merged.push_back(RegistryValue{f.name, f.type, *f.data});
  };
  for (RegistryValue& v : rec.values) {
    while (next != finals.end() && CompareNoCase(next->first, v.name) < 0) addNew((next++)->second);
    if (next == finals.end() || CompareNoCase(next->first, v.name) != 0) {
      merged.push_back(std::move(v));
      continue;
    }
    const Final& f = (next++)->second;
    if (f.remove) continue;
    merged.push_back(RegistryValue{f.removedFirst ? f.name : std::move(v.name), f.type, *f.data});
  }
  while (next != finals.end()) addNew((next++)->second);
  rec.values.swap(merged);
}

}  // namespace
}  // namespace registry_detail

using namespace registry_detail;

struct RegistryKey::State {
  explicit State(KeyState key) : k(std::move(key)) {}
  ~State() { ReleaseWatches(this); }
  KeyState k;
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

Result RegistryKey::Open(RegistryRoot root, std::wstring_view path, RegistryAccess access,
                         RegistryView view, RegistryKey& out) {
  const StatePtr base = RootState(root, view, AllowsWrite(access));
  std::vector<std::wstring> parts;
  Result r = Resolve(*base, path, parts);
  if (r != kErrorSuccess) return r;
  StatePtr state;
  r = OpenBelow(*base, parts, AllowsWrite(access), state);
  if (r != kErrorSuccess) return r;
  out.state_ = std::make_shared<State>(std::move(*state));
  return kErrorSuccess;
}

Result RegistryKey::Create(RegistryRoot root, std::wstring_view path, RegistryAccess access,
                           RegistryView view, RegistryKey& out, bool* created) {
  RegistryKey rootKey;
  rootKey.state_ = std::make_shared<State>(std::move(*RootState(root, view, true)));
  return rootKey.CreateSubKey(path, access, out, created);
}

Result RegistryKey::OpenSubKey(std::wstring_view path, RegistryAccess access,
                               RegistryKey& out) const {
  if (!state_) return kErrorInvalidHandle;
  std::vector<std::wstring> parts;
  Result r = Resolve(state_->k, path, parts);
  if (r != kErrorSuccess) return r;
  StatePtr state;
  r = OpenBelow(state_->k, parts, AllowsWrite(access), state);
  if (r != kErrorSuccess) return r;
  out.state_ = std::make_shared<State>(std::move(*state));
  return kErrorSuccess;
}

Result RegistryKey::CreateSubKey(std::wstring_view path, RegistryAccess access, RegistryKey& out,
                                 bool* created) const {
  if (!state_) return kErrorInvalidHandle;
  std::vector<std::wstring> parts;
  Result r = Resolve(state_->k, path, parts);
  if (r != kErrorSuccess) return r;
  StatePtr state;
  // Most calls find the key in place: no lock, no write.
  r = OpenBelow(state_->k, parts, AllowsWrite(access), state);
  if (r == kErrorSuccess) {
    if (created != nullptr) *created = false;
    out.state_ = std::make_shared<State>(std::move(*state));
    return kErrorSuccess;
  }
  if (r != kErrorFileNotFound) return r;
  ChangeSet set;
  {
    WriteLock lock(state_->k.regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    r = CreateBelow(lock, state_->k, parts, AllowsWrite(access), state, created, set.changes);
    if (!set.changes.empty()) Publish(lock, state_->k.regDir, set);
  }
  if (!set.changes.empty()) Announce(state_->k.regDir, set);
  if (r != kErrorSuccess) return r;
  out.state_ = std::make_shared<State>(std::move(*state));
  return kErrorSuccess;
}

bool RegistryKey::IsOpen() const { return static_cast<bool>(state_); }

void RegistryKey::Close() { state_.reset(); }

std::wstring RegistryKey::Path() const {
  std::wstring out;
  if (!state_) return out;
  // Each name as the key was created, read from its record; the name the
  // key was opened with where the record cannot be read.
  std::string dir = state_->k.RootDir();
  for (std::size_t i = 0; i < state_->k.escaped.size(); ++i) {
    dir += "/" + state_->k.escaped[i];
    std::wstring stored;
    const std::wstring& given = state_->k.names[i];
    if (!LoadKeyName(dir, stored) || !EqualsNoCase(stored, given)) stored = given;
    if (!out.empty()) out += L'\\';
    out += stored;
  }
  return out;
}

Result RegistryKey::QueryValue(std::wstring_view name, Dword* type, void* buffer,
                               Dword* size) const {
  if (!state_) return kErrorInvalidHandle;
  if (buffer != nullptr && size == nullptr) return kErrorInvalidParameter;
  KeyRecord rec;
  const Result r = state_->k.Check(rec);
  if (r != kErrorSuccess) return r;
  const auto it = FindValue(rec.values, name);
  if (it == rec.values.end()) return kErrorFileNotFound;
  if (type != nullptr) *type = it->type;
  const Dword needed = static_cast<Dword>(it->data.size());
  if (buffer != nullptr) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    if (needed != 0) std::memcpy(buffer, it->data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return kErrorSuccess;
}

Result RegistryKey::QueryValue(std::wstring_view name, RegistryValue& out) const {
  if (!state_) return kErrorInvalidHandle;
  KeyRecord rec;
  const Result r = state_->k.Check(rec);
  if (r != kErrorSuccess) return r;
  const auto it = FindValue(rec.values, name);
  if (it == rec.values.end()) return kErrorFileNotFound;
  out = *it;
  return kErrorSuccess;
}

Result RegistryKey::SetValue(std::wstring_view name, Dword type, const void* data,
                             Dword size) const {
  if (!state_) return kErrorInvalidHandle;
  if (name.size() > kMaxValueNameChars || size > kMaxValueDataBytes ||
      (data == nullptr && size != 0))
    return kErrorInvalidParameter;
  const std::string bytes(static_cast<const char*>(data), size);
  return EditValues(&state_->k, [&](KeyRecord& rec) -> Result {
    SetInRecord(rec, name, type, bytes);
    return kErrorSuccess;
  });
}

Result RegistryKey::QueryString(std::wstring_view name, std::wstring& out) const {
  RegistryValue v;
  const Result r = QueryValue(name, v);
  if (r != kErrorSuccess) return r;
  if ((v.type != kRegSz && v.type != kRegExpandSz) || v.data.size() % 2 != 0)
    return kErrorInvalidData;
  out = Utf16LeBytesToWide(v.data);
  const std::size_t nul = out.find(L'\0');
  if (nul != std::wstring::npos) out.resize(nul);
  return kErrorSuccess;
}

namespace {
// A number value of type `type`: exactly sizeof(T) bytes, little-endian.
template <typename T>
[[nodiscard]] Result QueryNumber(const RegistryKey& key, std::wstring_view name, Dword type,
                                 T& out) {
  RegistryValue v;
  const Result r = key.QueryValue(name, v);
  if (r != kErrorSuccess) return r;
  if (v.type != type || v.data.size() != sizeof(T)) return kErrorInvalidData;
  out = static_cast<T>(LoadLittleEndian(v.data.data(), sizeof(T)));
  return kErrorSuccess;
}
}  // namespace

Result RegistryKey::QueryDword(std::wstring_view name, Dword& out) const {
  return QueryNumber(*this, name, kRegDword, out);
}

Result RegistryKey::QueryQword(std::wstring_view name, Qword& out) const {
  return QueryNumber(*this, name, kRegQword, out);
}

Result RegistryKey::SetString(std::wstring_view name, std::wstring_view value, Dword type) const {
  std::string bytes;
  if (type == kRegMultiSz) {
    std::vector<std::wstring> strings;
    for (std::size_t pos = 0; pos < value.size();) {
      const std::size_t nul = std::min(value.find(L'\0', pos), value.size());
      strings.emplace_back(value.substr(pos, nul - pos));
      // A NUL at the very end separates an empty last string.
      if (nul + 1 == value.size()) strings.emplace_back();
      pos = nul + 1;
    }
    const Result r = EncodeRegistryMultiString(strings, bytes);
    if (r != kErrorSuccess) return r;
  } else if (type == kRegSz || type == kRegExpandSz) {
    bytes = EncodeRegistryString(value);
  } else {
    return kErrorInvalidParameter;
  }
  if (bytes.size() > kMaxValueDataBytes) return kErrorInvalidParameter;
  return SetValue(name, type, bytes.data(), static_cast<Dword>(bytes.size()));
}

Result RegistryKey::SetDword(std::wstring_view name, Dword value) const {
  std::string bytes;
  AppendLe32(bytes, value);
  return SetValue(name, kRegDword, bytes.data(), 4);
}

Result RegistryKey::SetQword(std::wstring_view name, Qword value) const {
  std::string bytes;
  AppendLe64(bytes, value);
  return SetValue(name, kRegQword, bytes.data(), 8);
}

Result RegistryKey::DeleteValue(std::wstring_view name) const {
  if (!state_) return kErrorInvalidHandle;
  return EditValues(&state_->k, [&](KeyRecord& rec) -> Result {
    const auto it = FindValue(rec.values, name);
    if (it == rec.values.end()) return kErrorFileNotFound;
    rec.values.erase(it);
    return kErrorSuccess;
  });
}

RegistryValueChange RegistryValueChange::String(std::wstring_view name, std::wstring_view text) {
  return RegistryValueChange{std::wstring(name), false, kRegSz, EncodeRegistryString(text)};
}

RegistryValueChange RegistryValueChange::Remove(std::wstring_view name) {
  return RegistryValueChange{std::wstring(name), true, 0, std::string()};
}

Result RegistryKey::SetValues(const std::vector<RegistryValueChange>& changes,
                              RegistryWrite how) const {
  if (!state_) return kErrorInvalidHandle;
  for (const RegistryValueChange& change : changes) {
    if (change.name.size() > kMaxValueNameChars || change.data.size() > kMaxValueDataBytes)
      return kErrorInvalidParameter;
  }
  if (changes.empty()) return kErrorSuccess;
  return EditValues(
      &state_->k,
      [&](KeyRecord& rec) -> Result {
        ApplyChanges(rec, changes);
        return kErrorSuccess;
      },
      how);
}

Result RegistryKey::DeleteSubKey(std::wstring_view path) const {
  if (!state_) return kErrorInvalidHandle;
  std::vector<std::wstring> parts;
  const Result r = Resolve(state_->k, path, parts);
  if (r != kErrorSuccess) return r;
  return DeleteBelow(state_->k, parts, false);
}

Result RegistryKey::DeleteTree(std::wstring_view path) const {
  if (!state_) return kErrorInvalidHandle;
  if (!state_->k.canWrite) return kErrorAccessDenied;
  std::vector<std::wstring> parts;
  const Result r = Resolve(state_->k, path, parts);
  if (r != kErrorSuccess) return r;
  return DeleteBelow(state_->k, parts, true);
}

Result RegistryKey::SubKeyNames(std::vector<std::wstring>& names) const {
  names.clear();
  if (!state_) return kErrorInvalidHandle;
  KeyRecord rec;
  const Result r = state_->k.Check(rec);
  if (r != kErrorSuccess) return r;
  names = ListSubKeys(state_->k.Dir());
  return kErrorSuccess;
}

Result RegistryKey::Values(std::vector<RegistryValue>& values) const {
  values.clear();
  if (!state_) return kErrorInvalidHandle;
  KeyRecord rec;
  const Result r = state_->k.Check(rec);
  if (r != kErrorSuccess) return r;
  values = std::move(rec.values);
  return kErrorSuccess;
}

Result RegistryKey::EnumSubKey(Dword index, std::wstring& name) const {
  std::vector<std::wstring> names;
  const Result r = SubKeyNames(names);
  if (r != kErrorSuccess) return r;
  if (index >= names.size()) return kErrorNoMoreItems;
  name = names[index];
  return kErrorSuccess;
}

Result RegistryKey::EnumValue(Dword index, RegistryValue& out) const {
  std::vector<RegistryValue> values;
  const Result r = Values(values);
  if (r != kErrorSuccess) return r;
  if (index >= values.size()) return kErrorNoMoreItems;
  out = std::move(values[index]);
  return kErrorSuccess;
}

Result RegistryKey::NotifyChange(bool subtree, Dword filter, const EventHandle& event) const {
  if (!state_) return kErrorInvalidHandle;
  constexpr Dword kKnown =
      kRegNotifyName | kRegNotifyAttributes | kRegNotifyLastSet | kRegNotifySecurity;
  constexpr Dword kThreadAgnostic = 0x10000000u;
  if (!event || (filter & kKnown) == 0 || (filter & ~(kKnown | kThreadAgnostic)) != 0)
    return kErrorInvalidParameter;
  KeyRecord rec;
  const Result r = state_->k.Check(rec);
  if (r != kErrorSuccess) return r;
  Watch watch;
  watch.regDir = state_->k.regDir;
  watch.path = state_->k.ChangeKey();
  watch.subtree = subtree;
  watch.filter = filter;
  watch.event = event;
  watch.owner = state_.get();
  return ArmWatch(std::move(watch));
}

Result DeleteRegistryKey(RegistryRoot root, std::wstring_view path, RegistryView view) {
  const StatePtr base = RootState(root, view, true);
  std::vector<std::wstring> parts;
  const Result r = Resolve(*base, path, parts);
  if (r != kErrorSuccess) return r;
  return DeleteBelow(*base, parts, false);
}

std::string EncodeRegistryString(std::wstring_view text) {
  std::string out = WideToUtf16LeBytes(text);
  out.append(2, '\0');
  return out;
}

Result EncodeRegistryMultiString(const std::vector<std::wstring>& strings, std::string& out) {
  std::string bytes;
  for (const std::wstring& s : strings) {
    if (s.empty() || s.find(L'\0') != std::wstring::npos) return kErrorInvalidParameter;
    bytes += EncodeRegistryString(s);
  }
  bytes.append(2, '\0');
  // The empty list: one terminator, as stored by earlier versions.
  if (strings.empty()) bytes.resize(2);
  out.swap(bytes);
  return kErrorSuccess;
}

#if VEXA_TEST_HOOKS
// A read-only registry is a registry folder on a read-only mount: every write
// below it fails with EROFS at the system-call seam.
void SetRegistryReadOnlyForTesting(bool readOnly) {
  detail::SetReadOnlyFolder(readOnly ? RegistryFolder() : std::string());
}
#endif

void SetRegistry32BitProcess(bool is32Bit) { g_process32.store(is32Bit); }

#if VEXA_TEST_HOOKS
void SetRegistryOpenFailureForTesting(RegistryRoot root, std::wstring_view path) {
  MutexLock lock(g_openFaultMutex);
  g_openFaultRoot = root;
  g_openFaultPath.assign(path);
}
#endif

}  // namespace vexa::platform
