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
// appends a record to "=changes" (what kind of change, which key); a watcher
// thread per process follows that file through inotify and sets the events of
// armed change notifications. Writes made in this process set matching events
// before they return.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {

constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kMaxValueDataBytes = 1u << 20;
constexpr std::size_t kMaxEscapedName = 200;
constexpr std::uint64_t kChangeLogRotateBytes = 1u << 20;
constexpr const char kKeyFile[] = "=key";
constexpr const char kLockFile[] = "=lock";
constexpr const char kChangeFile[] = "=changes";
constexpr const char kKeyMagic[] = "VXRK";
constexpr std::uint32_t kKeyFormatVersion = 1;
constexpr const char kChangeMagic[] = "VXCHG ";
constexpr std::size_t kChangeHeaderSize = 6 + 16 + 1;

std::atomic<bool> g_readOnly{false};

Result ErrnoResult(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENAMETOOLONG:
      return kErrorFilenameExceedRange;
    case ELOOP:
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

// Random non-zero identifiers, drawn from the system's entropy source, so a
// forked child never repeats its parent's draws.
std::uint64_t RandomId() {
  thread_local std::random_device device;
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return id;
}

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

std::string Hex64(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    v >>= 4;
  }
  return out;
}

// The folder name of a key: case-folded, escaped, never starting with '='
// or '.', at most a little over kMaxEscapedName bytes.
std::string EscapeKeyName(std::wstring_view name) {
  const std::string folded = WideToUtf8(ToLower(name));
  std::string out;
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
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
Result SplitKeyPath(std::wstring_view path, std::vector<std::wstring>& out) {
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

std::string RegistryFolder() { return NativePathUtf8(KnownFolderPath(KnownFolder::Registry)); }

// ---------------------------------------------------------------------------
// Key records

struct KeyRecord {
  std::uint64_t id = 0;
  std::wstring name;
  std::vector<RegistryValue> values;  // sorted by name without regard to case
};

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<std::uint32_t>(bytes.size()));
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
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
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
  PutU32(out, kKeyFormatVersion);
  PutU64(out, rec.id);
  PutBytes(out, WideToUtf8(rec.name));
  PutU32(out, static_cast<std::uint32_t>(rec.values.size()));
  for (const RegistryValue& v : rec.values) {
    PutBytes(out, WideToUtf8(v.name));
    PutU32(out, v.type);
    PutBytes(out, v.data);
  }
  return out;
}

bool DecodeKey(std::string_view bytes, KeyRecord& rec) {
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

Result ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoResult(errno);
  out.clear();
  const int err = detail::ReadToEnd(fd, out);
  ::close(fd);
  return err != 0 ? ErrnoResult(err) : static_cast<Result>(kErrorSuccess);
}

// Loads a key folder's record: kErrorFileNotFound when the key does not exist.
Result LoadKey(const std::string& dir, KeyRecord& rec) {
  std::string bytes;
  const Result r = ReadWholeFile(dir + "/" + kKeyFile, bytes);
  if (r != kErrorSuccess) return r;
  return DecodeKey(bytes, rec) ? static_cast<Result>(kErrorSuccess)
                               : static_cast<Result>(kErrorBadDbDatabase);
}

Result WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoResult(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return kErrorSuccess;
}

void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Replaces `dir/name` with `bytes` atomically: temporary file, fsync, rename.
Result ReplaceFile(const std::string& dir, const char* name, std::string_view bytes) {
  // A random name: a file left by a crashed writer never blocks a later one.
  const std::string temp = dir + "/=tmp." + Hex64(RandomId());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoResult(errno);
  Result r = WriteAll(fd, bytes);
  if (r == kErrorSuccess && ::fsync(fd) != 0) r = ErrnoResult(errno);
  if (::close(fd) != 0 && r == kErrorSuccess) r = ErrnoResult(errno);
  if (r == kErrorSuccess && ::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0)
    r = ErrnoResult(errno);
  if (r != kErrorSuccess) {
    ::unlink(temp.c_str());
    return r;
  }
  SyncFolder(dir);
  return kErrorSuccess;
}

Result SaveKey(const std::string& dir, const KeyRecord& rec) {
  return ReplaceFile(dir, kKeyFile, EncodeKey(rec));
}

// Reads only the start of a key record, enough for the key's name: listing a
// key's subkeys does not read their values.
bool LoadKeyName(const std::string& dir, std::wstring& name) {
  const int fd = ::open((dir + "/" + kKeyFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[4096];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  if (n < 4 || std::string_view(buffer, 4) != std::string_view(kKeyMagic, 4)) return false;
  Reader r{std::string_view(buffer, static_cast<std::size_t>(n)), 4};
  if (r.Get(4) != kKeyFormatVersion) return false;
  r.Get(8);
  const std::string_view bytes = r.GetBytes();
  if (!r.ok) return false;
  name = Utf8ToWide(bytes);
  return true;
}

// Display names of the subkeys of a key folder, sorted without regard to case.
std::vector<std::wstring> ListSubKeys(const std::string& dir) {
  std::vector<std::wstring> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (!IsKeyFolderName(e->d_name)) continue;
    std::wstring name;
    if (LoadKeyName(dir + "/" + e->d_name, name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(),
            [](const std::wstring& a, const std::wstring& b) { return CompareNoCase(a, b) < 0; });
  return names;
}

bool HasSubKeys(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (!IsKeyFolderName(e->d_name)) continue;
    struct stat st {};
    if (::lstat((dir + "/" + e->d_name + "/" + kKeyFile).c_str(), &st) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Removes a folder tree without following symbolic links.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> children;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        children.emplace_back(e->d_name);
      }
      ::closedir(d);
      for (const std::string& c : children) RemoveTree(path + "/" + c);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Serialises writers of all processes and threads: each holder has its own
// open file description, so flock excludes threads of one process too.
class WriteLock {
 public:
  explicit WriteLock(const std::string& regDir) {
    fd_ =
        ::open((regDir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = ErrnoResult(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ErrnoResult(errno);
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  Result error() const { return error_; }

 private:
  int fd_ = -1;
  Result error_ = kErrorSuccess;
};

// ---------------------------------------------------------------------------
// Change records and notifications

// A change: 'V' values of `path` changed, 'N' a subkey of `path` was added or
// removed, 'D' the key `path` (and everything below it) was deleted. Paths
// are "<root folder>/<escaped>/<escaped>...".
struct Change {
  char kind;
  std::string path;
};

bool IsBelow(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

struct Pending {
  std::string regDir;
  std::string path;
  bool subtree = false;
  Dword filter = 0;
  EventHandle event;
  const void* owner = nullptr;
  std::uint64_t armGen = 0;
  std::uint64_t armOffset = 0;
};

bool Matches(const Pending& p, const Change& c) {
  if (c.kind == 'D') return p.path == c.path || IsBelow(p.path, c.path);
  const Dword bit = c.kind == 'V' ? kRegNotifyLastSet : kRegNotifyName;
  if ((p.filter & bit) == 0) return false;
  return c.path == p.path || (p.subtree && IsBelow(c.path, p.path));
}

std::string ChangeHeader(std::uint64_t gen) { return kChangeMagic + Hex64(gen) + "\n"; }

bool ParseHeader(std::string_view bytes, std::uint64_t& gen) {
  if (bytes.size() < kChangeHeaderSize || bytes.substr(0, 6) != kChangeMagic ||
      bytes[kChangeHeaderSize - 1] != '\n')
    return false;
  gen = 0;
  for (std::size_t i = 6; i < 22; ++i) {
    const char c = bytes[i];
    int d = 0;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    gen = (gen << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

// Appends change records; called with the write lock held. Starts a new
// generation of the file when it grows large: watchers that see the new
// generation treat every armed notification as fired, since records may
// have been missed.
void AppendChanges(const std::string& regDir, const std::vector<Change>& changes) {
  const std::string path = regDir + "/" + kChangeFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < kChangeHeaderSize ||
      static_cast<std::uint64_t>(st.st_size) > kChangeLogRotateBytes) {
    if (ReplaceFile(regDir, kChangeFile, ChangeHeader(RandomId())) != kErrorSuccess) return;
  }
  std::string lines;
  const std::string pid = std::to_string(::getpid());
  for (const Change& c : changes) lines += pid + " " + c.kind + " " + c.path + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  WriteAll(fd, lines);
  ::close(fd);
}

class Notifier {
 public:
  static Notifier& Get() {
    // Never destroyed: the watcher thread may still run at exit.
    static Notifier* instance = [] {
      auto* n = new Notifier();
      ::pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                       [] { Get().mutex_.unlock(); });
      return n;
    }();
    return *instance;
  }

  Result Arm(Pending p) {
    std::vector<EventHandle> fire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_ || pid_ != ::getpid()) {
        const Result r = StartLocked();
        if (r != kErrorSuccess) return r;
      }
      EnsureChangeFile(p.regDir);
      if (watchedDir_ != p.regDir) RetargetLocked(p.regDir);
      // Records from here on concern this notification; earlier ones do not.
      ReadHeader(p.regDir, p.armGen, p.armOffset);
      // Arming the same handle and event again while armed changes nothing;
      // repeated arming without changes must not pile up entries.
      const bool armed = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& q) {
        return q.owner == p.owner && q.event == p.event && q.subtree == p.subtree &&
               q.filter == p.filter;
      });
      if (!armed) pending_.push_back(std::move(p));
      ScanLocked(fire);
    }
    for (auto& e : fire) e->Set();
    return kErrorSuccess;
  }

  // Sets the events of this process's notifications that match local writes.
  void Dispatch(const std::string& regDir, const std::vector<Change>& changes) {
    std::vector<EventHandle> fire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        bool hit = false;
        if (it->regDir == regDir)
          for (const Change& c : changes) hit = hit || Matches(*it, c);
        if (hit) {
          fire.push_back(it->event);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : fire) e->Set();
  }

  // A closed key signals its pending notifications.
  void Release(const void* owner) {
    std::vector<EventHandle> fire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->owner == owner) {
          fire.push_back(it->event);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : fire) e->Set();
  }

 private:
  Notifier() = default;

  static void ReadHeader(const std::string& regDir, std::uint64_t& gen, std::uint64_t& size) {
    gen = 0;
    size = 0;
    const int fd = ::open((regDir + "/" + kChangeFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    char buffer[kChangeHeaderSize];
    struct stat st {};
    if (::pread(fd, buffer, sizeof buffer, 0) == static_cast<ssize_t>(sizeof buffer) &&
        ParseHeader(std::string_view(buffer, sizeof buffer), gen) && ::fstat(fd, &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else {
      gen = 0;
    }
    ::close(fd);
  }

  // Gives the folder a change file before anything is armed on it, so the
  // first record written later belongs to the generation armed against.
  static void EnsureChangeFile(const std::string& regDir) {
    std::uint64_t gen = 0;
    std::uint64_t size = 0;
    ReadHeader(regDir, gen, size);
    if (gen != 0) return;
    WriteLock lock(regDir);
    if (lock.error() != kErrorSuccess) return;
    ReadHeader(regDir, gen, size);
    if (gen == 0) ReplaceFile(regDir, kChangeFile, ChangeHeader(RandomId()));
  }

  Result StartLocked() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) return ErrnoResult(errno);
    watch_ = -1;
    watchedDir_.clear();
    try {
      std::thread(&Notifier::Run, this, inotifyFd_).detach();
    } catch (...) {
      return kErrorNotEnoughMemory;
    }
    started_ = true;
    pid_ = ::getpid();
    return kErrorSuccess;
  }

  void RetargetLocked(const std::string& regDir) {
    if (watch_ >= 0) ::inotify_rm_watch(inotifyFd_, watch_);
    watch_ = ::inotify_add_watch(inotifyFd_, regDir.c_str(),
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
    watchedDir_ = regDir;
    ReadHeader(regDir, gen_, offset_);
    if (gen_ == 0) offset_ = 0;
  }

  // Reads new records of the watched change file and fires what matches.
  void ScanLocked(std::vector<EventHandle>& fire) {
    if (watchedDir_.empty()) return;
    const int fd =
        ::open((watchedDir_ + "/" + kChangeFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    char header[kChangeHeaderSize];
    std::uint64_t gen = 0;
    struct stat st {};
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !ParseHeader(std::string_view(header, sizeof header), gen) || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    if (gen != gen_) {
      if (gen_ != 0) {
        // A new generation: records may have been missed, so every armed
        // notification of this folder counts as fired.
        FireLocked(fire, [&](const Pending& p) { return p.regDir == watchedDir_; });
      }
      gen_ = gen;
      offset_ = kChangeHeaderSize;
    }
    if (offset_ < kChangeHeaderSize) offset_ = kChangeHeaderSize;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::string bytes;
    if (size > offset_) {
      bytes.resize(size - offset_);
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset_));
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    const std::uint64_t base = offset_;
    std::size_t pos = 0;
    const std::string self = std::to_string(::getpid());
    while (pos < bytes.size()) {
      const std::size_t end = bytes.find('\n', pos);
      if (end == std::string::npos) break;  // a record still being written
      const std::string_view line(bytes.data() + pos, end - pos);
      const std::uint64_t at = base + pos;
      pos = end + 1;
      offset_ = base + pos;
      const std::size_t s1 = line.find(' ');
      if (s1 == std::string_view::npos || s1 + 3 > line.size() || line[s1 + 2] != ' ') continue;
      if (line.substr(0, s1) == self) continue;  // dispatched when written
      const Change change{line[s1 + 1], std::string(line.substr(s1 + 3))};
      FireLocked(fire, [&](const Pending& p) {
        return p.regDir == watchedDir_ && p.armGen == gen_ && at >= p.armOffset &&
               Matches(p, change);
      });
    }
  }

  template <typename Pred>
  void FireLocked(std::vector<EventHandle>& fire, Pred pred) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (pred(*it)) {
        fire.push_back(it->event);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Run(int fd) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      ::poll(&pfd, 1, 250);  // the time-out also catches anything inotify missed
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      std::vector<EventHandle> fire;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd != inotifyFd_ || pid_ != ::getpid()) return;  // replaced
        if (pending_.empty()) {
          // Nothing armed: keep the position current without firing.
          ScanLocked(fire);
          fire.clear();
        } else {
          ScanLocked(fire);
        }
      }
      for (auto& e : fire) e->Set();
    }
  }

  std::mutex mutex_;
  std::vector<Pending> pending_;
  bool started_ = false;
  pid_t pid_ = 0;
  int inotifyFd_ = -1;
  int watch_ = -1;
  std::string watchedDir_;
  std::uint64_t gen_ = 0;
  std::uint64_t offset_ = 0;
};

std::string ChangePath(RegistryRoot root, const std::vector<std::string>& escaped,
                       std::size_t count) {
  std::string out = RootFolderName(root);
  for (std::size_t i = 0; i < count && i < escaped.size(); ++i) out += "/" + escaped[i];
  return out;
}

// Records changes (write lock held) and returns them for local dispatch.
void Publish(const std::string& regDir, const std::vector<Change>& changes) {
  AppendChanges(regDir, changes);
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

// Walks existing keys below `base`; fills `out` with the target's state.
Result OpenBelow(const KeyState& base, const std::vector<std::wstring>& parts, bool canWrite,
                 StatePtr& out) {
  KeyRecord rec;
  Result r = base.Check(rec);
  if (r != kErrorSuccess) return r;
  StatePtr state = WalkFrom(base, canWrite);
  std::string dir = base.Dir();
  for (const std::wstring& part : parts) {
    const std::string esc = EscapeKeyName(part);
    dir += "/" + esc;
    r = LoadKey(dir, rec);
    if (r != kErrorSuccess) return r;
    if (!EqualsNoCase(rec.name, part)) return kErrorFileNotFound;  // hashed-name clash
    state->Descend(esc, rec);
  }
  out = std::move(state);
  return kErrorSuccess;
}

// Creates missing keys below `base` (write lock held). `changes` collects
// what was created.
Result CreateBelow(const KeyState& base, const std::vector<std::wstring>& parts, bool canWrite,
                   StatePtr& out, bool* created, std::vector<Change>& changes) {
  KeyRecord rec;
  Result r = base.Check(rec);
  if (r != kErrorSuccess) return r;
  StatePtr state = WalkFrom(base, canWrite);
  std::string dir = base.Dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoResult(errno);
  bool madeLast = false;
  for (const std::wstring& part : parts) {
    const std::string esc = EscapeKeyName(part);
    const std::string parentPath = state->ChangeKey();
    dir += "/" + esc;
    r = LoadKey(dir, rec);
    madeLast = false;
    if (r == kErrorFileNotFound) {
      if (g_readOnly.load()) return kErrorAccessDenied;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoResult(errno);
      rec = KeyRecord{};
      rec.id = RandomId();
      rec.name = part;
      r = SaveKey(dir, rec);
      if (r != kErrorSuccess) return r;
      SyncFolder(dir.substr(0, dir.size() - esc.size() - 1));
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
  state->view32 = view == RegistryView::View32;
  state->canWrite = canWrite;
  return state;
}

bool AllowsWrite(RegistryAccess access) { return access != RegistryAccess::Read; }

// Deletes `parts` below `base`, refusing keys with subkeys unless `tree`.
Result DeleteBelow(const KeyState& base, const std::vector<std::wstring>& parts, bool tree) {
  if (parts.empty()) return kErrorInvalidParameter;
  if (g_readOnly.load()) return kErrorAccessDenied;
  std::vector<Change> changes;
  {
    WriteLock lock(base.regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    StatePtr target;
    const Result r = OpenBelow(base, parts, false, target);
    if (r != kErrorSuccess) return r;
    const std::string dir = target->Dir();
    if (!tree && HasSubKeys(dir)) return kErrorAccessDenied;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string trash = parent + "/=del." + Hex64(RandomId());
    if (::rename(dir.c_str(), trash.c_str()) != 0) return ErrnoResult(errno);
    SyncFolder(parent);
    changes.push_back(
        Change{'N', ChangePath(target->root, target->escaped, target->escaped.size() - 1)});
    changes.push_back(Change{'D', target->ChangeKey()});
    Publish(base.regDir, changes);
    RemoveTree(trash);
  }
  Notifier::Get().Dispatch(base.regDir, changes);
  return kErrorSuccess;
}

// Read-modify-write of a key's values under the write lock.
template <typename Edit>
Result EditValues(const KeyState* state, Edit edit) {
  if (state == nullptr) return kErrorInvalidHandle;
  if (!state->canWrite || g_readOnly.load()) return kErrorAccessDenied;
  std::vector<Change> changes;
  {
    WriteLock lock(state->regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    KeyRecord rec;
    Result r = state->Check(rec);
    if (r != kErrorSuccess) return r;
    r = edit(rec);
    if (r != kErrorSuccess) return r;
    const std::string dir = state->Dir();
    if (state->escaped.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoResult(errno);
    if (state->escaped.empty()) rec.id = 0;
    r = SaveKey(dir, rec);
    if (r != kErrorSuccess) return r;
    changes.push_back(Change{'V', state->ChangeKey()});
    Publish(state->regDir, changes);
  }
  Notifier::Get().Dispatch(state->regDir, changes);
  return kErrorSuccess;
}

std::vector<RegistryValue>::iterator FindValue(std::vector<RegistryValue>& values,
                                               std::wstring_view name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const RegistryValue& v) { return EqualsNoCase(v.name, name); });
}

}  // namespace

struct RegistryKey::State {
  explicit State(KeyState key) : k(std::move(key)) {}
  ~State() { Notifier::Get().Release(this); }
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
  if (g_readOnly.load()) return kErrorAccessDenied;
  std::vector<Change> changes;
  {
    WriteLock lock(state_->k.regDir);
    if (lock.error() != kErrorSuccess) return lock.error();
    r = CreateBelow(state_->k, parts, AllowsWrite(access), state, created, changes);
    if (!changes.empty()) Publish(state_->k.regDir, changes);
  }
  if (!changes.empty()) Notifier::Get().Dispatch(state_->k.regDir, changes);
  if (r != kErrorSuccess) return r;
  out.state_ = std::make_shared<State>(std::move(*state));
  return kErrorSuccess;
}

bool RegistryKey::IsOpen() const { return static_cast<bool>(state_); }

void RegistryKey::Close() { state_.reset(); }

std::wstring RegistryKey::Path() const {
  std::wstring out;
  if (!state_) return out;
  for (const std::wstring& n : state_->k.names) {
    if (!out.empty()) out += L'\\';
    out += n;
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
    auto it = FindValue(rec.values, name);
    if (it != rec.values.end()) {
      // The name keeps the case it was first given.
      it->type = type;
      it->data = bytes;
      return kErrorSuccess;
    }
    RegistryValue v{std::wstring(name), type, bytes};
    const auto at = std::lower_bound(rec.values.begin(), rec.values.end(), v,
                                     [](const RegistryValue& a, const RegistryValue& b) {
                                       return CompareNoCase(a.name, b.name) < 0;
                                     });
    rec.values.insert(at, std::move(v));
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
Result QueryNumber(const RegistryKey& key, std::wstring_view name, Dword type, T& out) {
  RegistryValue v;
  const Result r = key.QueryValue(name, v);
  if (r != kErrorSuccess) return r;
  if (v.type != type || v.data.size() != sizeof(T)) return kErrorInvalidData;
  out = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out = (out << 8) | static_cast<unsigned char>(v.data[i]);
  }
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
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return kErrorInvalidParameter;
  std::string bytes = WideToUtf16LeBytes(value);
  bytes.append(2, '\0');
  if (bytes.size() > kMaxValueDataBytes) return kErrorInvalidParameter;
  return SetValue(name, type, bytes.data(), static_cast<Dword>(bytes.size()));
}

Result RegistryKey::SetDword(std::wstring_view name, Dword value) const {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  return SetValue(name, kRegDword, bytes, 4);
}

Result RegistryKey::SetQword(std::wstring_view name, Qword value) const {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  return SetValue(name, kRegQword, bytes, 8);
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
  Pending p;
  p.regDir = state_->k.regDir;
  p.path = state_->k.ChangeKey();
  p.subtree = subtree;
  p.filter = filter;
  p.event = event;
  p.owner = state_.get();
  return Notifier::Get().Arm(std::move(p));
}

Result DeleteRegistryKey(RegistryRoot root, std::wstring_view path, RegistryView view) {
  const StatePtr base = RootState(root, view, true);
  std::vector<std::wstring> parts;
  const Result r = Resolve(*base, path, parts);
  if (r != kErrorSuccess) return r;
  return DeleteBelow(*base, parts, false);
}

void SetRegistryReadOnlyForTesting(bool readOnly) { g_readOnly.store(readOnly); }

}  // namespace vexa::platform
