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

Result InUseLock::TryTake(std::wstring_view path, InUseLock& out) {
  out.Release();
  const std::string native = NativePathUtf8(path);
  if (native.empty() || native.find('\0') != std::string::npos) return kErrorInvalidName;
  // Non-blocking: a FIFO planted under the name must not hold the cleaner.
  detail::UniqueFd fd(sys::Open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return kErrorFileNotFound;
    if (errno == ELOOP) return kErrorAccessDenied;  // a link
    return static_cast<Result>(Win32ErrorFromErrno(errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return static_cast<Result>(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (const int err = detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB); err != 0) {
    return err == EWOULDBLOCK ? kErrorSharingViolation
                              : static_cast<Result>(Win32ErrorFromErrno(err));
  }
  // Replaced between the open and the lock: what we locked is not there.
  if (!detail::PathNamesDescriptor(native, fd.Get())) return kErrorFileNotFound;
  out.fd_ = std::move(fd);
  return kErrorSuccess;
}

void InUseLock::Release() { fd_.Reset(); }

}  // namespace vexa::platform
