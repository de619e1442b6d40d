// Descriptor helpers the platform's sources share (files_internal.h): reading
// to the end, writing everything, locking, and crash-atomic replacement.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files_internal.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace detail {

int ReadToEnd(int fd, std::string& out, std::uint64_t maxBytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = sys::Read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<std::uint64_t>(out.size()) + static_cast<std::uint64_t>(n) > maxBytes) {
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int OpenRegularFile(int folder, const std::string& name, int flags, mode_t mode,
                    const std::string& faultPath, UniqueFd& fd, struct stat& st) {
  fd.Reset(sys::OpenAt(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode,
                       faultPath));
  if (!fd) {
    // A FIFO opened for writing without a reader, or a socket.
    return errno == ENXIO ? EACCES : errno;
  }
  int err = 0;
  if (::fstat(fd.Get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EACCES;
  } else {
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) fd.Reset();
  return err;
}

int WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = sys::Write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int RetryFlock(int fd, int operation) {
  while (sys::Lock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int LockWithin(int fd, int operation) {
  int err = RetryFlock(fd, operation | LOCK_NB);
  if (err != EWOULDBLOCK) return err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMs());
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    err = RetryFlock(fd, operation | LOCK_NB);
    if (err != EWOULDBLOCK) return err;
  }
  return EWOULDBLOCK;
}

int SyncFolder(const std::string& folder) {
  UniqueFd fd(sys::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return sys::Sync(fd.Get()) == 0 ? 0 : errno;
}

namespace {

// mkostemp's six random characters.
constexpr std::size_t kTempSuffix = 6;

// Whether `entry` is a temporary AtomicReplace makes for `name` (any target
// when `name` is empty): "." + name + "." + six letters or digits.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() < 3 + kTempSuffix || entry[0] != '.') return false;
  const std::size_t dot = entry.size() - kTempSuffix - 1;
  if (entry[dot] != '.' || (name.empty() ? dot == 1 : entry.substr(1, dot - 1) != name)) {
    return false;
  }
  return std::all_of(entry.end() - kTempSuffix, entry.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// A writer holds its temporary's in-use lock until the rename and the kernel
// drops it when the writer dies, so only a temporary whose lock is free is
// removed, and only while it is held here. What cannot be read or removed
// stays for a later writer.
int RemoveAbandonedTemporaries(const std::string& prefix, const std::string& name,
                               std::string_view keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(sys::OpenFolder(prefix.c_str()), &::closedir);
  if (!dir) return 0;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsTemporaryOf(entry->d_name, name) && entry->d_name != keep) {
      found.emplace_back(prefix + entry->d_name);
    }
  }
  int removed = 0;
  for (const std::string& temp : found) {
    UniqueFd held;
    // A folder of that name is locked as well, but unlink leaves it.
    if (TakeInUseLock(temp, held) == 0 && sys::Unlink(temp.c_str()) == 0) ++removed;
  }
  return removed;
}

int AtomicReplace(const std::string& folder, const std::string& name, std::string_view bytes,
                  const ReplaceOptions& options) {
  return AtomicReplace(
      folder, name, [bytes](int fd) { return WriteAll(fd, bytes); }, options);
}

int AtomicReplace(const std::string& folder, const std::string& name, const FileWriter& writer,
                  const ReplaceOptions& options) {
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  // The folder is opened part by part and every later step goes through the
  // open folder: a link that another user swaps into the folder's path (a
  // parent that user may write) never leads a root-run writer elsewhere.
  UniqueFd held;
  if (const int err = OpenFolderThroughRootLinks(folder.empty() ? "." : folder, held); err != 0)
    return err;
  const std::string dir = "/proc/self/fd/" + std::to_string(held.Get());
  const std::string prefix = dir + "/";
  const std::string target = prefix + name;
  // What is replaced is a regular file, or a symbolic link (the link itself;
  // a rename never writes through it). A folder, FIFO, socket or device
  // there is no file of ours: refused before anything is written. One swapped
  // in after this look is replaced all the same, never written to.
  struct stat existing {};
  if (!options.keepExisting && ::lstat(target.c_str(), &existing) == 0 &&
      !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
    return S_ISDIR(existing.st_mode) ? EISDIR : EACCES;
  }
  // A random name: a file left by a crashed writer never blocks a later one.
  std::string temp;
  UniqueFd fd;
  UniqueFd inUse;  // a descriptor of its own, so the lock outlives the close below
  for (int attempt = 0;; ++attempt) {
    temp = prefix + "." + name + ".XXXXXX";
    fd.Reset(sys::MakeTempFile(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    inUse.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
    const int err = inUse ? MarkNewEntryInUse(inUse.Get(), temp) : errno;
    if (err == 0) break;
    fd.Reset();
    inUse.Reset();
    // ENOENT: another writer's sweep took the new file before it was marked;
    // the name may be someone else's by now, so it is left alone.
    if (err != ENOENT) (void)sys::Unlink(temp.c_str());  // ours, still unmarked
    if (err != ENOENT || attempt == 2) return err;
  }
  // What a killed writer of this target left would stay for good otherwise.
  // After the new temporary is made and marked, so the first open of a write
  // is still its own, and before the write, so the space is free for it.
  (void)RemoveAbandonedTemporaries(prefix, name);  // best effort
  int err = 0;
  // mkostemp creates 0600; fchmod is not subject to the umask.
  if (options.mode != 0600 && ::fchmod(fd.Get(), options.mode) != 0) err = errno;
  if (err == 0) err = writer(fd.Get());
  if (err == 0 && sys::Sync(fd.Get()) != 0) err = errno;
  const int closeErr = fd.Close();
  if (err == 0) err = closeErr;
  if (err == 0) {
    const int rc = options.keepExisting ? sys::Link(temp.c_str(), target.c_str())
                                        : sys::Rename(temp.c_str(), target.c_str());
    if (rc != 0) err = errno;
  }
  // After a failure, or after link; a renamed temporary is gone already.
  if (err != 0 || options.keepExisting)
    (void)sys::Unlink(temp.c_str());  // a leftover temporary never blocks a later writer
  // The new file is no temporary any more: readers that probe it for a
  // holder must not find this writer.
  inUse.Reset();
  if (err != 0) return err;
  // The new content is in place either way; an unsyncable folder only leaves
  // the rename's durability to the file system.
  (void)SyncFolder(dir);
  return 0;
}
}  // namespace detail
}  // namespace vexa::platform
