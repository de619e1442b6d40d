// The per-thread last-error value and the mapping of errno values to Win32 errors.
#include <cerrno>

#include "platform/types.h"

namespace vexa::platform {

namespace {
thread_local Dword tLastError = kErrorSuccess;
}  // namespace

Dword GetLastError() { return tLastError; }

void SetLastError(Dword error) { tLastError = error; }

Dword Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return kErrorDiskFull;
    case EFBIG:
      return 223;  // ERROR_FILE_TOO_LARGE
    case EINVAL:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorFilenameExceedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
      return kErrorBusy;
    case ETXTBSY:
      return kErrorSharingViolation;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return kErrorLockViolation;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return kErrorNotSupported;
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case ETIMEDOUT:
      return kErrorTimeout;
    case EIO:
      return kErrorGenFailure;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace vexa::platform
