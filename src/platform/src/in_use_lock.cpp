// In-use marks of temporary files and folders.

#include "platform/in_use_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace detail {

bool PathNamesDescriptor(const std::string& path, int fd) {
  struct stat byPath, byFd;
  return ::lstat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 &&
         byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

int MarkNewEntryInUse(int fd, const std::string& nativePath) {
  // A cleaner may have taken the lock of the new, still unmarked entry; it
  // holds it only while it removes the entry. Anyone keeping it longer fails
  // the creation after a bounded wait.
  if (const int err = LockWithin(fd, LOCK_EX); err != 0) return err;
  return PathNamesDescriptor(nativePath, fd) ? 0 : ENOENT;
}

}  // namespace detail

namespace detail {

int TakeInUseLock(const std::string& nativePath, UniqueFd& out) {
  out.Reset();
  // Non-blocking: a FIFO planted under the name must not hold the cleaner.
  UniqueFd fd(sys::Open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EACCES;
  if (const int err = RetryFlock(fd.Get(), LOCK_EX | LOCK_NB); err != 0) return err;
  // Replaced between the open and the lock: what we locked is not there.
  if (!PathNamesDescriptor(nativePath, fd.Get())) return ENOENT;
  out = std::move(fd);
  return 0;
}

}  // namespace detail

Result InUseLock::TryTake(std::wstring_view path, InUseLock& out) {
  out.Release();
  const std::string native = NativePathUtf8(path);
  if (native.empty() || native.find('\0') != std::string::npos) return kErrorInvalidName;
  switch (const int err = detail::TakeInUseLock(native, out.fd_)) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ELOOP:  // a link
    case EACCES:
      return kErrorAccessDenied;
    case EWOULDBLOCK:
      return kErrorSharingViolation;
    default:
      return static_cast<Result>(Win32ErrorFromErrno(err));
  }
}

void InUseLock::Release() { fd_.Reset(); }

}  // namespace vexa::platform
