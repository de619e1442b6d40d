// The registry's change log and the per-process notifier; see
// registry_changelog.h for the protocol.
#include "registry_changelog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/bytes.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace registry_detail {

namespace {

constexpr std::uint64_t kChangeLogRotateBytes = 1u << 20;
// More new bytes than this between two looks at the log is more than writers
// append (they start a new log past kChangeLogRotateBytes): a damaged or
// planted log, which is not read.
constexpr std::uint64_t kMaxChangeScanBytes = std::uint64_t{16} << 20;
constexpr char kChangeMagic[] = "VXCHG ";
constexpr std::size_t kChangeMagicSize = sizeof kChangeMagic - 1;
constexpr std::size_t kChangeHeaderSize = kChangeMagicSize + 16 + 1;

// Set once by the product's logging, read by every writer.
std::atomic<RegistryDiagnosticHandler> g_diagnosticHandler{nullptr};

std::string ChangeLogPath(const std::string& regDir) { return regDir + "/" + kChangeFile; }

std::string ChangeHeader(std::uint64_t gen) { return kChangeMagic + Hex64(gen) + "\n"; }

[[nodiscard]] bool ParseHeader(std::string_view bytes, std::uint64_t& gen) {
  if (bytes.size() < kChangeHeaderSize || bytes.substr(0, kChangeMagicSize) != kChangeMagic ||
      bytes[kChangeHeaderSize - 1] != '\n')
    return false;
  gen = 0;
  for (std::size_t i = kChangeMagicSize; i < kChangeHeaderSize - 1; ++i) {
    const int digit = HexDigitValue(static_cast<unsigned char>(bytes[i]));
    if (digit < 0) return false;
    gen = (gen << 4) | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// The generation of the folder's change log and its size; gen 0 when there is
// no readable log.
void ReadHeader(const std::string& regDir, std::uint64_t& gen, std::uint64_t& size) {
  gen = 0;
  size = 0;
  detail::UniqueFd fd;
  if (detail::OpenRegularFile(ChangeLogPath(regDir), O_RDONLY, fd) != 0) return;
  char buffer[kChangeHeaderSize];
  struct stat st {};
  if (sys::ReadAt(fd.Get(), buffer, sizeof buffer, 0) == static_cast<ssize_t>(sizeof buffer) &&
      ParseHeader(std::string_view(buffer, sizeof buffer), gen) && ::fstat(fd.Get(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    gen = 0;
  }
}

[[nodiscard]] Result OpenForWriting(const std::string& path, detail::UniqueFd& fd) {
  const int err = detail::OpenRegularFile(path, O_WRONLY, fd);
  return err == 0 ? static_cast<Result>(kErrorSuccess) : ErrnoResult(err);
}

[[nodiscard]] Result WriteAt(int fd, std::string_view bytes, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return ErrnoResult(errno);
  return ErrnoResult(detail::WriteAll(fd, bytes));
}

// Appends at the end of the log (writers hold the write lock, so the end
// cannot move meanwhile). A failed append is cut off again, so no torn record
// stays in front of later ones.
[[nodiscard]] Result AppendRecords(const WriteLock& held, const std::string& regDir,
                                   std::string_view lines) {
  held.AssertHeld();
  const std::string path = ChangeLogPath(regDir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kChangeHeaderSize ||
      static_cast<std::uint64_t>(st.st_size) > kChangeLogRotateBytes) {
    const Result r = ReplaceFile(regDir, kChangeFile, ChangeHeader(RandomId()));
    if (r != kErrorSuccess) return r;
  }
  detail::UniqueFd fd;
  Result r = OpenForWriting(path, fd);
  if (r != kErrorSuccess) return r;
  if (::fstat(fd.Get(), &st) != 0) return ErrnoResult(errno);
  r = WriteAt(fd.Get(), lines, static_cast<std::uint64_t>(st.st_size));
  // A cut that fails leaves a torn line; the new generation that follows a
  // failed append makes readers start over, and they skip lines they cannot
  // match.
  if (r != kErrorSuccess) (void)sys::Truncate(fd.Get(), st.st_size);
  return r;
}

// Starts a new generation. Overwriting the header in place needs no new space
// on a full disk; a log that cannot be opened is replaced whole.
[[nodiscard]] Result RestartGeneration(const WriteLock& held, const std::string& regDir) {
  held.AssertHeld();
  const std::string header = ChangeHeader(RandomId());
  detail::UniqueFd fd;
  if (OpenForWriting(ChangeLogPath(regDir), fd) == kErrorSuccess &&
      WriteAt(fd.Get(), header, 0) == kErrorSuccess)
    return kErrorSuccess;
  return ReplaceFile(regDir, kChangeFile, header);
}

void ReportLostRecords(const ChangeSet& set) {
  const RegistryDiagnosticHandler handler = g_diagnosticHandler.load();
  if (handler == nullptr) return;
  const std::string message =
      set.othersWoken
          ? "the registry change log could not be appended (error " + std::to_string(set.error) +
                "); every change notification was signalled"
          : "the registry change log could not be appended or restarted (error " +
                std::to_string(set.error) + "); change notifications of other processes missed it";
  handler(set.error, message.c_str());
}

bool IsBelow(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

// An armed watch and the point of the log from which changes concern it.
struct Pending {
  Watch watch;
  std::uint64_t armGen = 0;
  std::uint64_t armOffset = 0;
};

bool Matches(const Watch& w, const Change& c) {
  if (c.kind == 'D') return w.path == c.path || IsBelow(w.path, c.path);
  const Dword bit = c.kind == 'V' ? kRegNotifyLastSet : kRegNotifyName;
  if ((w.filter & bit) == 0) return false;
  return c.path == w.path || (w.subtree && IsBelow(c.path, w.path));
}

// Gives the folder a change log before anything is armed on it, so the first
// record written later belongs to the generation armed against.
void EnsureChangeLog(const std::string& regDir) {
  std::uint64_t gen = 0;
  std::uint64_t size = 0;
  ReadHeader(regDir, gen, size);
  if (gen != 0) return;
  WriteLock lock(regDir);
  if (lock.error() != kErrorSuccess) return;
  ReadHeader(regDir, gen, size);
  // A folder where no log can be made is one where no writer can record a
  // change either; the watch then sees this process's writes only.
  if (gen == 0) (void)ReplaceFile(regDir, kChangeFile, ChangeHeader(RandomId()));
}

class Notifier {
 public:
  static Notifier& Get() {
    // Never destroyed: the watcher thread may still run at exit.
    static Notifier* instance = [] {
      auto* n = new Notifier();
      // A plain mutex: a recursive one could not be released in the child,
      // whose thread has another id than the one that locked it. The lock is
      // taken in one handler and released in another, which the lock
      // analysis cannot follow.
      ::pthread_atfork([]() VEXA_NO_THREAD_SAFETY_ANALYSIS { Get().mutex_.Lock(); },
                       []() VEXA_NO_THREAD_SAFETY_ANALYSIS { Get().mutex_.Unlock(); },
                       []() VEXA_NO_THREAD_SAFETY_ANALYSIS { Get().mutex_.Unlock(); });
      return n;
    }();
    return *instance;
  }

  [[nodiscard]] Result Arm(Watch watch) VEXA_EXCLUDES(mutex_) {
    std::vector<EventHandle> fire;
    {
      MutexLock hold(mutex_);
      if (!started_ || pid_ != ::getpid()) {
        const Result r = StartLocked();
        if (r != kErrorSuccess) return r;
      }
      EnsureChangeLog(watch.regDir);
      if (watchedDir_ != watch.regDir) RetargetLocked(watch.regDir);
      // What happened before belongs to the notifications armed before.
      ScanLocked(fire);
      Pending p{std::move(watch)};
      // Records from here on concern this notification; earlier ones do not.
      ReadHeader(p.watch.regDir, p.armGen, p.armOffset);
      // Arming the same handle and event again while armed changes nothing;
      // repeated arming without changes must not pile up entries.
      const bool armed = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& q) {
        return q.watch.owner == p.watch.owner && q.watch.event == p.watch.event &&
               q.watch.subtree == p.watch.subtree && q.watch.filter == p.watch.filter;
      });
      if (!armed) pending_.push_back(std::move(p));
    }
    for (auto& e : fire) e->Set();
    return kErrorSuccess;
  }

  // Sets the events of this process's notifications that a local write
  // concerns: those matching its changes, or all of the folder's when the
  // details were lost.
  void Dispatch(const std::string& regDir, const ChangeSet& set) VEXA_EXCLUDES(mutex_) {
    std::vector<EventHandle> fire;
    {
      MutexLock hold(mutex_);
      FireLocked(fire, [&](const Pending& p) {
        if (p.watch.regDir != regDir) return false;
        if (set.detailsLost) return true;
        return std::any_of(set.changes.begin(), set.changes.end(),
                           [&](const Change& c) { return Matches(p.watch, c); });
      });
    }
    for (auto& e : fire) e->Set();
  }

  void Release(const void* owner) VEXA_EXCLUDES(mutex_) {
    std::vector<EventHandle> fire;
    {
      MutexLock hold(mutex_);
      FireLocked(fire, [&](const Pending& p) { return p.watch.owner == owner; });
    }
    for (auto& e : fire) e->Set();
  }

 private:
  Notifier() = default;

  [[nodiscard]] Result StartLocked() VEXA_REQUIRES(mutex_) {
    mutex_.AssertHeld();
    // The descriptor of a parent's thread, when this is a forked child.
    inotifyFd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotifyFd_) return ErrnoResult(errno);
    watch_ = -1;
    watchedDir_.clear();
    try {
      std::thread(&Notifier::Run, this, inotifyFd_.Get()).detach();
    } catch (...) {
      return kErrorNotEnoughMemory;
    }
    started_ = true;
    pid_ = ::getpid();
    return kErrorSuccess;
  }

  void RetargetLocked(const std::string& regDir) VEXA_REQUIRES(mutex_) {
    mutex_.AssertHeld();
    if (watch_ >= 0) (void)::inotify_rm_watch(inotifyFd_.Get(), watch_);  // gone with its folder
    watch_ = ::inotify_add_watch(inotifyFd_.Get(), regDir.c_str(),
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
    watchedDir_ = regDir;
    ReadHeader(regDir, gen_, offset_);
    if (gen_ == 0) offset_ = 0;
  }

  // Reads new records of the watched change log and fires what matches.
  void ScanLocked(std::vector<EventHandle>& fire) VEXA_REQUIRES(mutex_) {
    mutex_.AssertHeld();
    if (watchedDir_.empty()) return;
    detail::UniqueFd fd;
    if (detail::OpenRegularFile(ChangeLogPath(watchedDir_), O_RDONLY, fd) != 0) return;
    char header[kChangeHeaderSize];
    std::uint64_t gen = 0;
    struct stat st {};
    if (sys::ReadAt(fd.Get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !ParseHeader(std::string_view(header, sizeof header), gen) || ::fstat(fd.Get(), &st) != 0)
      return;
    if (gen != gen_) {
      if (gen_ != 0) {
        // A new generation: records may have been missed, so every armed
        // notification of this folder counts as fired.
        FireLocked(fire, [&](const Pending& p) VEXA_REQUIRES(mutex_) {
          return p.watch.regDir == watchedDir_;
        });
      }
      gen_ = gen;
      offset_ = kChangeHeaderSize;
    }
    if (offset_ < kChangeHeaderSize) offset_ = kChangeHeaderSize;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > offset_ && size - offset_ > kMaxChangeScanBytes) {
      // Records may be lost in what is skipped: every armed notification of
      // the folder counts as fired, and reading goes on from the end.
      FireLocked(fire, [&](const Pending& p) VEXA_REQUIRES(mutex_) {
        return p.watch.regDir == watchedDir_;
      });
      offset_ = size;
      return;
    }
    std::string bytes;
    if (size > offset_) {
      bytes.resize(size - offset_);
      const ssize_t n =
          sys::ReadAt(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset_));
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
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
      FireLocked(fire, [&](const Pending& p) VEXA_REQUIRES(mutex_) {
        return p.watch.regDir == watchedDir_ && p.armGen == gen_ && at >= p.armOffset &&
               Matches(p.watch, change);
      });
    }
  }

  template <typename Pred>
  void FireLocked(std::vector<EventHandle>& fire, Pred pred) VEXA_REQUIRES(mutex_) {
    mutex_.AssertHeld();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (pred(*it)) {
        fire.push_back(it->watch.event);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Run(int fd) VEXA_EXCLUDES(mutex_) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // While the registry folder is watched, its events (and the removal of
      // the watch when the folder changes) wake the thread: an idle process
      // sleeps. Without a watch (no folder yet) it looks four times a second.
      int timeoutMs = 250;
      {
        MutexLock hold(mutex_);
        if (watch_ >= 0) timeoutMs = -1;
      }
      pollfd pfd{fd, POLLIN, 0};
      (void)sys::Poll(&pfd, 1, timeoutMs);
      while (sys::Read(fd, buffer, sizeof buffer) > 0) {
      }
      std::vector<EventHandle> fire;
      {
        MutexLock hold(mutex_);
        if (fd != inotifyFd_.Get() || pid_ != ::getpid()) return;  // replaced
        ScanLocked(fire);  // with nothing armed it only keeps the position current
      }
      for (auto& e : fire) e->Set();
    }
  }

  Mutex mutex_;
  std::vector<Pending> pending_ VEXA_GUARDED_BY(mutex_);
  bool started_ VEXA_GUARDED_BY(mutex_) = false;
  pid_t pid_ VEXA_GUARDED_BY(mutex_) = 0;  // the process that started the thread
  detail::UniqueFd inotifyFd_ VEXA_GUARDED_BY(mutex_);
  int watch_ VEXA_GUARDED_BY(mutex_) = -1;
  // The folder whose log the thread follows, its generation and how far it
  // has been read.
  std::string watchedDir_ VEXA_GUARDED_BY(mutex_);
  std::uint64_t gen_ VEXA_GUARDED_BY(mutex_) = 0;
  std::uint64_t offset_ VEXA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

void Publish(const WriteLock& held, const std::string& regDir, ChangeSet& set) {
  held.AssertHeld();
  std::string lines;
  const std::string pid = std::to_string(::getpid());
  for (const Change& c : set.changes) lines += pid + " " + c.kind + " " + c.path + "\n";
  const Result r = AppendRecords(held, regDir, lines);
  if (r == kErrorSuccess) return;
  set.detailsLost = true;
  set.error = r;
  set.othersWoken = RestartGeneration(held, regDir) == kErrorSuccess;
}

void Announce(const std::string& regDir, const ChangeSet& set) {
  Notifier::Get().Dispatch(regDir, set);
  if (set.detailsLost) ReportLostRecords(set);
}

Result ArmWatch(Watch watch) { return Notifier::Get().Arm(std::move(watch)); }

void ReleaseWatches(const void* owner) { Notifier::Get().Release(owner); }

}  // namespace registry_detail

void SetRegistryDiagnosticHandler(RegistryDiagnosticHandler handler) {
  registry_detail::g_diagnosticHandler.store(handler);
}

}  // namespace vexa::platform
