// Append files: one exclusive writer appending whole records (AppendFile),
// and a log file kept open between locked appends (KeptAppendFile).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace detail {

int ReadLinkOf(int linkFd, std::string& target) {
  char text[PATH_MAX];
  const ssize_t length = ::readlinkat(linkFd, "", text, sizeof text);
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) >= sizeof text) return ENAMETOOLONG;
  target.assign(text, static_cast<std::size_t>(length));
  return 0;
}

namespace {
// As many links as the system follows on one path.
constexpr int kMostLinks = 40;

// Walks `path` from the folder `at` (from "/" when the path is absolute);
// `out` receives the folder reached. `makeMissing`: a missing part is made
// (0755) in the folder held before it and then walked like any other.
int WalkThroughRootLinks(UniqueFd at, std::string_view path, const std::string& faultPath,
                         bool makeMissing, int& linksLeft, UniqueFd& out) {
  if (!path.empty() && path.front() == '/') {
    at.Reset(sys::OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, faultPath));
    if (!at) return errno;
  }
  for (std::size_t begin = 0; begin < path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string part(path.substr(begin, end - begin));
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    // The entry itself, a link not followed: its status and, for a link, its
    // text then come from this one entry, whatever replaces the name meanwhile.
    UniqueFd entry(
        sys::OpenAt(at.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, faultPath));
    if (!entry && errno == ENOENT && makeMissing) {
      // Made where the walk stands, never through a path another user may
      // have changed; whatever holds the name next is judged as below.
      if (::mkdirat(at.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      entry.Reset(
          sys::OpenAt(at.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, faultPath));
    }
    if (!entry) return errno;
    struct stat st;
    if (::fstat(entry.Get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      at = std::move(entry);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return ENOTDIR;
    if (st.st_uid != 0) return EACCES;
    if (--linksLeft < 0) return ELOOP;
    std::string target;
    if (const int err = ReadLinkOf(entry.Get(), target); err != 0) return err;
    if (target.empty()) return ENOENT;
    // A relative target starts in the folder that holds the link.
    UniqueFd reached;
    if (const int err =
            WalkThroughRootLinks(std::move(at), target, faultPath, makeMissing, linksLeft, reached);
        err != 0) {
      return err;
    }
    at = std::move(reached);
  }
  out = std::move(at);
  return 0;
}
}  // namespace

int OpenFolderThroughRootLinks(const std::string& path, UniqueFd& out, bool makeMissing) {
  out.Reset();
  UniqueFd start;
  if (path.empty() || path.front() != '/') {
    start.Reset(sys::OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, path));
    if (!start) return errno;
  }
  int linksLeft = kMostLinks;
  return WalkThroughRootLinks(std::move(start), path, path, makeMissing, linksLeft, out);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// AppendFile

Result AppendFile::Open(std::wstring_view path, AppendFile& out, bool privateFile) {
  out.Close();
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  if (p.empty()) return kErrorPathNotFound;
  const mode_t mode = privateFile ? 0600 : 0644;

  // Another writer may rename the file (to roll it) between our open and our
  // lock; then the lock guards a file the path no longer names, so start over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    detail::UniqueFd fd;
    struct stat opened;
    // Only a regular file: a FIFO planted under the name would hold the writer.
    if (const int err = detail::OpenRegularFile(p, O_WRONLY | O_CREAT | O_APPEND, mode, fd, opened);
        err != 0) {
      if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;  // the folder is missing
      return detail::ToResult(detail::FileError(err));
    }
    if (const int err = detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB); err != 0) {
      if (err == EWOULDBLOCK) return kErrorSharingViolation;
      return detail::ToResult(detail::FileError(err));
    }
    struct stat named;
    if (::lstat(p.c_str(), &named) == 0 && detail::SameFile(opened, named)) {
      out.fd_ = std::move(fd);
      out.path_ = std::move(p);
      return kErrorSuccess;
    }
  }
  // The name keeps changing under us: another writer is busy with it.
  return kErrorSharingViolation;
}

Result AppendFile::OpenWaiting(std::wstring_view path, Dword timeoutMs, AppendFile& out,
                               bool privateFile) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int sleepMs = 1;
  while (true) {
    Result r = Open(path, out, privateFile);
    if (r != static_cast<Result>(kErrorSharingViolation)) return r;
    if (timeoutMs != kInfinite) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= static_cast<long long>(timeoutMs)) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (sleepMs < 5) ++sleepMs;
  }
}

Result AppendFile::Size(std::uint64_t& out) const {
  if (!fd_) return kErrorInvalidHandle;
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return detail::ToResult(detail::FileError(errno));
  out = static_cast<std::uint64_t>(st.st_size);
  return kErrorSuccess;
}

Result AppendFile::Append(std::string_view bytes) {
  if (!fd_) return kErrorInvalidHandle;
  if (bytes.empty()) return kErrorSuccess;
  struct stat st;
  const bool haveSize = ::fstat(fd_.Get(), &st) == 0;
  const int err = detail::WriteAll(fd_.Get(), bytes);
  if (err != 0 && haveSize) {
    // We hold the only write lock: cut off a partly written record so the
    // file never ends in half a line.
    while (sys::Truncate(fd_.Get(), st.st_size) != 0 && errno == EINTR) {
    }
  }
  return detail::ToResult(err == 0 ? kErrorSuccess : detail::WriteError(err));
}

bool AppendFile::StillNamesPath() const {
  if (!fd_) return false;
  struct stat opened, named;
  return ::fstat(fd_.Get(), &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
         detail::SameFile(opened, named);
}

void AppendFile::Close() {
  fd_.Reset();  // closing releases the lock
  path_.clear();
}

namespace {
// The folder ("." for a bare name) and the last part of a native path.
void SplitNativePath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

Result KeptAppendFile::Lock(std::wstring_view path, Dword timeoutMs, std::uint64_t& size) {
  using Clock = std::chrono::steady_clock;
  if (locked_) Unlock();
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  // A log appends to the same path line after line: convert it once.
  if (path != givenPath_) {
    Close();
    givenPath_.assign(path);
    path_ = NativePathUtf8(path);
    SplitNativePath(path_, folder_, name_);
  }
  if (name_.empty()) return kErrorPathNotFound;
  const auto start = Clock::now();
  auto pause = std::chrono::microseconds(20);
  int renamedUnderUs = 0;
  for (;;) {
    if (!fd_) {
      // The folder is held too, so that checking the name later walks one
      // step, not the whole path. A root process may log into a folder that
      // others can write: only links root placed lead it elsewhere.
      detail::UniqueFd folder;
      if (const int err = detail::OpenFolderThroughRootLinks(folder_, folder); err != 0) {
        if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
        return detail::ToResult(detail::FileError(err));
      }
      detail::UniqueFd fd;
      struct stat opened;
      // Only a regular file: a FIFO planted under the name would hold every
      // process that logs.
      if (const int err = detail::OpenRegularFile(
              folder.Get(), name_, O_WRONLY | O_CREAT | O_APPEND, 0644, path_, fd, opened);
          err != 0) {
        if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
        return detail::ToResult(detail::FileError(err));
      }
      fd_ = std::move(fd);
      folderFd_ = std::move(folder);
      device_ = static_cast<std::uint64_t>(opened.st_dev);
      inode_ = static_cast<std::uint64_t>(opened.st_ino);
    }
    const int err = detail::RetryFlock(fd_.Get(), LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) {
      // A file rolled away stays locked while its archive is made: do not
      // wait for it, write to the file the path names now.
      if (!NameStillNamesOpenFile()) {
        Close();
        if (++renamedUnderUs > 64) return kErrorSharingViolation;
        continue;
      }
      if (timeoutMs != kInfinite &&
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >=
              static_cast<long long>(timeoutMs)) {
        return kErrorSharingViolation;
      }
      // Another process's line takes microseconds; a roll takes longer.
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(2)) pause *= 2;
      continue;
    }
    if (err != 0) {
      Close();
      return detail::ToResult(detail::FileError(err));
    }
    // One status of the name tells both whether it still names our file and,
    // as every writer appends under this lock, where the next write lands.
    std::uint64_t namedSize = 0;
    std::uint64_t names = 0;
    if (NameStillNamesOpenFile(&namedSize, &names)) {
      // A second name of another file (a hard link planted where the log
      // folder may be written) would make a root writer append to that file.
      // Looked at under the lock: a roll that renames by linking and
      // unlinking holds the lock meanwhile.
      if (names > 1) {
        Close();
        return kErrorAccessDenied;
      }
      locked_ = true;
      size_ = namedSize;
      size = size_;
      return kErrorSuccess;
    }
    // Rolled, deleted or replaced since we opened it: open the path anew.
    Close();
    if (++renamedUnderUs > 64) return kErrorSharingViolation;
  }
}

Result KeptAppendFile::Append(std::string_view bytes) {
  if (!fd_ || !locked_) return kErrorInvalidHandle;
  if (bytes.empty()) return kErrorSuccess;
  const int err = detail::WriteAll(fd_.Get(), bytes);
  if (err != 0) {
    // We hold the only write lock: cut off a partly written record so the
    // file never ends in half a line.
    while (sys::Truncate(fd_.Get(), static_cast<off_t>(size_)) != 0 && errno == EINTR) {
    }
    return detail::ToResult(detail::WriteError(err));
  }
  size_ += bytes.size();
  return kErrorSuccess;
}

void KeptAppendFile::Unlock() {
  if (fd_.Valid() && locked_) (void)detail::RetryFlock(fd_.Get(), LOCK_UN);
  locked_ = false;
}

void KeptAppendFile::Close() {
  fd_.Reset();  // closing releases the lock
  folderFd_.Reset();
  locked_ = false;
}

bool KeptAppendFile::NameStillNamesOpenFile(std::uint64_t* size, std::uint64_t* names) const {
  struct stat named;
  if (::fstatat(folderFd_.Get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<std::uint64_t>(named.st_dev) != device_ ||
      static_cast<std::uint64_t>(named.st_ino) != inode_) {
    return false;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(named.st_size);
  if (names != nullptr) *names = static_cast<std::uint64_t>(named.st_nlink);
  return true;
}

bool KeptAppendFile::FolderHolds(std::wstring_view name) const {
  if (!folderFd_ || detail::HoldsNul(name)) return false;
  struct stat st;
  return ::fstatat(folderFd_.Get(), NativePathUtf8(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result KeptAppendFile::RenameKeepingLock(std::wstring_view target, AppendFile& out) {
  out.Close();
  if (!fd_ || !locked_) return kErrorInvalidHandle;
  if (detail::HoldsNul(target)) return kErrorInvalidName;
  std::string targetFolder, targetName;
  SplitNativePath(NativePathUtf8(target), targetFolder, targetName);
  // Only within the held folder: the very file locked here is renamed there,
  // whatever the folder's path leads to by now.
  if (targetFolder != folder_ || targetName.empty() || targetName == "." || targetName == "..") {
    return kErrorInvalidParameter;
  }
  const int from = folderFd_.Get();
  if (sys::RenameAt2(from, name_.c_str(), from, targetName.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // The file system cannot rename without replacing: a second name fails
      // when the target exists, and removing the first completes the move.
      err = 0;
      if (::linkat(from, name_.c_str(), from, targetName.c_str(), 0) != 0) {
        err = errno;
      } else if (::unlinkat(from, name_.c_str(), 0) != 0) {
        err = errno;
        (void)::unlinkat(from, targetName.c_str(), 0);  // undo; the first error is reported
      }
    }
    if (err == EEXIST) return kErrorAlreadyExists;
    if (err != 0) return detail::ToResult(detail::PathError(err, path_));
  }
  // The lock belongs to the open file description: it moves with the
  // descriptor and is never released in between.
  out.fd_ = std::move(fd_);
  out.path_ = NativePathUtf8(target);
  folderFd_.Reset();
  locked_ = false;
  return kErrorSuccess;
}
}  // namespace vexa::platform
