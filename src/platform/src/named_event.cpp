// Named events shared between processes.
//
// Each event is a file under <root>/run/events/ holding its state in one
// shared, memory-mapped page. Every open handle holds a shared flock on the
// file; that is what ties the event's existence to its holders: the kernel
// drops the lock of a process that dies, so an event file nobody locks is a
// leftover and counts as absent. The page is mapped through a separate,
// unlocked open of the file, so the lock goes with the process's descriptors
// and not with its address space (whose teardown can outlive the reaping).
// Creation, opening and closing serialise on a lock file in the same folder,
// so "is anyone else holding it?" and the removal of the last holder's file
// never race.
//
// The last holder does not delete its file but keeps it as the folder's one
// spare (".spare"; encoded names never start with '.'), and the next creation
// of any event renames the spare into place: a process that creates and
// drops an event per run makes no new file each time.
//
// Within a process there is one object per name; Set notifies local waiters
// at once and wakes, through a futex on the shared page, the watcher thread of
// every process waiting on the event. A process starts its watcher when a
// thread first waits on the event, so idle waiters never wake on a timer.

#include "platform/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "text_internal.h"
#include "sys_calls.h"

namespace vexa::platform {

struct NamedEvent::SharedPage {
  std::uint32_t magic;
  std::uint32_t manualReset;
  std::atomic<std::uint32_t> signalled;
  // The futex word: bumped by every Set, and by a closing handle to end its
  // own watcher's wait (other processes' watchers then look once, in vain).
  std::atomic<std::uint32_t> generation;
};

struct NamedEvent::Owners {
  detail::UniqueFd fd;        // holds a shared flock while open
  detail::MappedPages pages;  // one SharedPage
  Mutex watcherMutex;
  std::thread watcher VEXA_GUARDED_BY(watcherMutex);  // started by the first wait
  std::atomic<bool> watching{false};  // the watcher runs
  std::atomic<bool> stopWatching{false};
};

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

// A futex operation on a word of the shared page. Not FUTEX_PRIVATE_FLAG: the
// word is shared with other processes.
long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, nullptr,
                   nullptr, 0);
}

void WakeEveryWatcher(std::atomic<std::uint32_t>& word) {
  (void)Futex(word, FUTEX_WAKE, INT_MAX);  // the number woken is of no interest
}

constexpr std::uint32_t kMagic = 0x56584E45u;  // "VXNE"
constexpr std::size_t kPageSize = 4096;
static_assert(sizeof(NamedEvent::SharedPage) <= kPageSize, "state fits its page");

// The process's event objects by folder and name.
Mutex g_tableMutex;
std::map<std::wstring, std::weak_ptr<NamedEvent>>& Table() VEXA_REQUIRES(g_tableMutex) {
  static auto* table = new std::map<std::wstring, std::weak_ptr<NamedEvent>>();
  return *table;
}

// Strips the namespace prefix and checks the rest.
Result CanonicalName(std::wstring_view name, std::wstring& out) {
  if (name.empty()) return kErrorInvalidParameter;
  for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")}) {
    if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty()) return kErrorInvalidParameter;
  if (name.find(L'\\') != std::wstring_view::npos) return kErrorPathNotFound;
  if (name.find(L'\0') != std::wstring_view::npos) return kErrorInvalidName;
  out.assign(name);
  return kErrorSuccess;
}

// The event's file name (see text_detail::EncodedFileName); a name whose file
// name would be too long is refused.
Result EncodedFileName(const std::wstring& name, std::string& out) {
  out = text_detail::EncodedFileName(name);
  return out.size() > 240 ? kErrorFilenameExceedRange : kErrorSuccess;
}

// <root>/run/events, private to the service's user.
Result EventFolder(std::string& out) {
  std::wstring folder = JoinPath(KnownFolderPath(KnownFolder::Runtime), L"events");
  if (Result r = CreateDirectories(folder, true); r != kErrorSuccess) return r;
  out = NativePathUtf8(folder);
  struct stat st;
  if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if ((st.st_mode & 077) != 0) ::chmod(out.c_str(), 0700);
  return kErrorSuccess;
}

// Holds the folder's lifecycle lock for the life of the scope.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(sys::Open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0600)) {
    if (!fd_) {
      error_ = Win32ErrorFromErrno(errno);
    } else if (const int err = detail::LockWithin(fd_.Get(), LOCK_EX); err != 0) {
      error_ = Win32ErrorFromErrno(err);
      fd_.Reset();
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  [[nodiscard]] Result error() const {
    return fd_ ? static_cast<Result>(kErrorSuccess) : static_cast<Result>(error_);
  }

 private:
  detail::UniqueFd fd_;  // closing drops the lock
  Dword error_ = kErrorGenFailure;
};

// True when no other open file description holds a lock on `fd`'s file.
// Converting our own shared lock (if any) drops it, which is fine for the
// callers: they either initialise the file or give it up.
[[nodiscard]] bool NobodyElseHolds(int fd) {
  return detail::RetryFlock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Maps the page of the event file `fd` has open at `path` (lifecycle lock
// held, so the path names that file); returns 0 or errno. The mapping is made
// through a second open of the file that holds no lock: a mapping keeps its
// file open until the address space is torn down, which for a killed
// process may end only after the process has been reaped, and a lock held
// through the mapped file would make a dead holder's event look alive.
[[nodiscard]] int MapPage(int fd, const std::string& path, detail::MappedPages& out) {
  detail::UniqueFd apart(sys::Open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!apart) return errno;
  struct stat mine, there;
  if (::fstat(fd, &mine) != 0 || ::fstat(apart.Get(), &there) != 0) return errno;
  if (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) return ESTALE;
  return detail::MappedPages::Map(apart.Get(), kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, out);
}

bool IsUsableEventFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

constexpr const char kSpareFile[] = ".spare";

// Retires the unheld event file at `path` (lifecycle lock held): it becomes
// the folder's spare, or is deleted when there is one already.
void RetireEventFile(const std::string& folder, const std::string& path) {
  const std::string spare = folder + "/" + kSpareFile;
  if (sys::RenameAt2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0)
    return;
  (void)sys::Unlink(path.c_str());  // a stale page; the next creator replaces it
}

// Moves the folder's spare to `path` (lifecycle lock held) and returns it
// open, or an invalid descriptor when there is no usable spare or `path` is
// taken; the caller then opens `path` itself.
detail::UniqueFd TakeSpare(const std::string& folder, const std::string& path) {
  const std::string spare = folder + "/" + kSpareFile;
  detail::UniqueFd fd(sys::Open(spare.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  if (!IsUsableEventFile(fd.Get())) {
    (void)sys::Unlink(spare.c_str());  // not ours to reuse; never handed out
    fd.Reset();
    return fd;
  }
  if (sys::RenameAt2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    fd.Reset();
  return fd;
}

// Objects are kept per machine root and name.
std::wstring TableKey(const std::string& folder, const std::wstring& name) {
  return Utf8ToWide(folder) + L'\n' + name;
}

// Looks for a live object of this name in the process.
std::shared_ptr<NamedEvent> FindLocal(const std::wstring& key) VEXA_REQUIRES(g_tableMutex) {
  auto it = Table().find(key);
  return it == Table().end() ? nullptr : it->second.lock();
}

enum class Mode { Create, Open };

}  // namespace

NamedEvent::NamedEvent(std::wstring name, std::string folder, std::unique_ptr<Owners> owners)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      owners_(std::move(owners)),
      page_(owners_->pages.As<SharedPage>()) {}

NamedEvent::~NamedEvent() {
  {
    MutexLock lock(owners_->watcherMutex);
    if (owners_->watcher.joinable()) {
      // The store comes before the bump, so the watcher either sees the stop
      // flag or finds the word changed and does not sleep.
      owners_->stopWatching.store(true);
      page_->generation.fetch_add(1u);
      WakeEveryWatcher(page_->generation);
      owners_->watcher.join();
    }
  }
  const std::string& folder = folder_;
  auto lock = std::make_unique<FolderLock>(folder);
  const int fd = owners_->fd.Get();
  if (lock->error() == kErrorSuccess && NobodyElseHolds(fd)) {
    // The last holder: the event ends with us. Remove the file only when the
    // path still names our file.
    std::string file;
    if (EncodedFileName(name_, file) == kErrorSuccess) {
      std::string path = folder + "/" + file;
      struct stat mine, there;
      if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
        RetireEventFile(folder, path);
      }
    }
  }
  page_ = nullptr;
  owners_.reset();
  lock.reset();
  MutexLock guard(g_tableMutex);
  auto it = Table().find(TableKey(folder_, name_));
  if (it != Table().end() && it->second.expired()) Table().erase(it);
}

namespace {

Result OpenOrCreate(Mode mode, std::wstring_view rawName, bool manualReset, bool initiallySignalled,
                    std::shared_ptr<NamedEvent>& out, bool* alreadyExisted,
                    NamedEvent* (*make)(std::wstring, std::string,
                                        std::unique_ptr<NamedEvent::Owners>)) {
  out.reset();
  if (alreadyExisted != nullptr) *alreadyExisted = false;
  std::wstring name;
  if (Result r = CanonicalName(rawName, name); r != kErrorSuccess) return r;
  std::string file;
  if (Result r = EncodedFileName(name, file); r != kErrorSuccess) return r;

  std::string folder;
  if (Result r = EventFolder(folder); r != kErrorSuccess) return r;
  MutexLock guard(g_tableMutex);
  if (auto local = FindLocal(TableKey(folder, name))) {
    out = local;
    if (alreadyExisted != nullptr) *alreadyExisted = true;
    return kErrorSuccess;
  }
  FolderLock lock(folder);
  if (lock.error() != kErrorSuccess) return lock.error();

  std::string path = folder + "/" + file;
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::Create ? O_CREAT : 0);
  auto owners = std::make_unique<NamedEvent::Owners>();
  if (mode == Mode::Create) owners->fd = TakeSpare(folder, path);
  if (!owners->fd) owners->fd.Reset(sys::Open(path.c_str(), flags, 0600));
  const int fd = owners->fd.Get();
  if (fd < 0) {
    return errno == ENOENT ? static_cast<Result>(kErrorFileNotFound)
                           : static_cast<Result>(Win32ErrorFromErrno(errno));
  }
  if (!IsUsableEventFile(fd)) return kErrorAccessDenied;
  bool existed = false;
  if (NobodyElseHolds(fd)) {
    // New, or left behind by a holder that died: it does not exist.
    if (mode == Mode::Open) {
      RetireEventFile(folder, path);
      return kErrorFileNotFound;
    }
    // A file of one page (a spare, or the file of a holder that died) is
    // zeroed in place; any other is cut to nothing first. Cutting frees the
    // page's block, which costs a discard on file systems that issue them.
    // The page is written, never grown as a hole: a hole the disk has no room
    // for would fail the first store through the mapping with SIGBUS, where
    // a write fails with "disk full".
    int err = 0;
    struct stat st;
    if ((::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != kPageSize) &&
        sys::Truncate(fd, 0) != 0) {
      err = errno;
    }
    if (err == 0) {
      static constexpr char kZeros[kPageSize] = {};
      err = detail::WriteAll(fd, std::string_view(kZeros, kPageSize));
    }
    if (err == 0) err = MapPage(fd, path, owners->pages);
    if (err != 0) {
      (void)sys::Unlink(path.c_str());  // best effort, as above
      const Result r = static_cast<Result>(Win32ErrorFromErrno(err));
      return r == kErrorSuccess ? static_cast<Result>(kErrorGenFailure) : r;
    }
    NamedEvent::SharedPage* page = owners->pages.As<NamedEvent::SharedPage>();
    page->manualReset = manualReset ? 1u : 0u;
    page->signalled.store(initiallySignalled ? 1u : 0u);
    page->generation.store(0);
    std::atomic_thread_fence(std::memory_order_release);
    page->magic = kMagic;
  } else {
    existed = true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kPageSize ||
        MapPage(fd, path, owners->pages) != 0) {
      return kErrorInvalidHandle;
    }
    if (owners->pages.As<NamedEvent::SharedPage>()->magic != kMagic) return kErrorInvalidHandle;
  }
  // Hold the event. The lifecycle lock keeps others from deciding anything
  // between the conversion steps. Another program keeping the file locked
  // fails the call after a bounded wait instead of holding it for good.
  if (const int err = detail::LockWithin(fd, LOCK_SH); err != 0) {
    return static_cast<Result>(Win32ErrorFromErrno(err));
  }
  out.reset(make(std::move(name), folder, std::move(owners)));
  Table()[TableKey(folder, out->Name())] = out;
  if (alreadyExisted != nullptr) *alreadyExisted = existed;
  return kErrorSuccess;
}

}  // namespace

Result NamedEvent::Create(std::wstring_view name, bool manualReset, bool initiallySignalled,
                          std::shared_ptr<NamedEvent>& out, bool* alreadyExisted) {
  return OpenOrCreate(Mode::Create, name, manualReset, initiallySignalled, out, alreadyExisted,
                      [](std::wstring n, std::string f, std::unique_ptr<Owners> o) {
                        return new NamedEvent(std::move(n), std::move(f), std::move(o));
                      });
}

Result NamedEvent::Open(std::wstring_view name, std::shared_ptr<NamedEvent>& out) {
  return OpenOrCreate(Mode::Open, name, false, false, out, nullptr,
                      [](std::wstring n, std::string f, std::unique_ptr<Owners> o) {
                        return new NamedEvent(std::move(n), std::move(f), std::move(o));
                      });
}

void NamedEvent::Set() {
  page_->signalled.store(1u);
  page_->generation.fetch_add(1u);
  WakeEveryWatcher(page_->generation);
  NotifyWaiters();
}

void NamedEvent::BeforeWait() {
  MutexLock lock(owners_->watcherMutex);
  if (owners_->watcher.joinable()) return;
  // Read here, before the caller's first look at the state: a Set that the
  // caller misses changes the word after this read, so the watcher sees it
  // however late its thread starts.
  const std::uint32_t seen = page_->generation.load();
  try {
    owners_->watcher = std::thread([this, seen] { WatchOtherProcesses(seen); });
    owners_->watching.store(true);
  } catch (const std::system_error&) {
    // No thread to be had: waiters poll instead (PollIntervalMs).
  }
}

Dword NamedEvent::PollIntervalMs() const { return owners_->watching.load() ? 0 : 5; }

void NamedEvent::WatchOtherProcesses(std::uint32_t seen) {
  std::atomic<std::uint32_t>& word = page_->generation;
  while (!owners_->stopWatching.load()) {
    // Sleeps until the word differs from `seen`; returns at once when it
    // already does. EINTR and spurious returns just look again.
    (void)sys::FutexWait(reinterpret_cast<std::uint32_t*>(&word), seen);
    const std::uint32_t now = word.load();
    if (now != seen) {
      seen = now;
      NotifyWaiters();
    }
  }
}

void NamedEvent::Reset() { page_->signalled.store(0u); }

bool NamedEvent::IsSet() const { return page_->signalled.load() != 0; }

bool NamedEvent::ManualReset() const { return page_->manualReset != 0; }

bool NamedEvent::TryAcquire() {
  if (page_->manualReset != 0) return page_->signalled.load() != 0;
  std::uint32_t expected = 1u;
  return page_->signalled.compare_exchange_strong(expected, 0u);
}

}  // namespace vexa::platform
