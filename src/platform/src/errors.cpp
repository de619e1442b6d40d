// The per-thread last-error value and the one mapping of errno values to
// Win32 errors: a general table, and beside it, as data, the exceptions a
// kind of operation makes to it, each with its reason.
#include <cerrno>
#include <cstddef>

#include "errors_internal.h"
#include "platform/types.h"

namespace vexa::platform {

namespace {
thread_local Dword tLastError = kErrorSuccess;

struct GeneralRow {
  int err;
  Dword code;
};

// What an errno means when nothing more is known about the call.
constexpr GeneralRow kGeneral[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},  // a part of the path is not a folder
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EEXIST, kErrorAlreadyExists},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {EFBIG, kErrorFileTooLarge},
    {EINVAL, kErrorInvalidParameter},
    {ENAMETOOLONG, kErrorFilenameExceedRange},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ETXTBSY, kErrorSharingViolation},
    {EAGAIN, kErrorLockViolation},
    {EWOULDBLOCK, kErrorLockViolation},
    {EPIPE, kErrorBrokenPipe},
    {ENOSYS, kErrorNotSupported},
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOTSUP, kErrorNotSupported},
    {EMFILE, 4},    // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},    // ERROR_TOO_MANY_OPEN_FILES
    {EXDEV, 17},    // ERROR_NOT_SAME_DEVICE
    {ELOOP, 1921},  // ERROR_CANT_RESOLVE_FILENAME
    {ETIMEDOUT, kErrorTimeout},
    {EIO, kErrorGenFailure},
};

using detail::ErrnoUse;
constexpr int kAnyErrno = -1;              // a row for every errno not listed before it
constexpr Dword kAsGeneral = 0xFFFFFFFFu;  // the code the general table gives

struct ExceptionRow {
  ErrnoUse use;
  int err;
  Dword code;
  const char* reason;
};

// The exceptions, first matching row wins; an errno no row of its use names
// takes the general code.
constexpr ExceptionRow kExceptions[] = {
    // Files of the file API: opened without following links, locked with flock.
    {ErrnoUse::File, ELOOP, kErrorAccessDenied,
     "a symbolic link where a file was expected is refused, not resolved"},
    {ErrnoUse::File, EWOULDBLOCK, kErrorSharingViolation,
     "another holder's lock on the file is the sharing rule at work"},

    // Writes, fsyncs and closes of data.
    {ErrnoUse::Write, ENOSPC, kAsGeneral, "no space: disk full"},
    {ErrnoUse::Write, EDQUOT, kAsGeneral, "over quota: disk full"},
    {ErrnoUse::Write, kAnyErrno, kErrorWriteFault,
     "any other failed write, fsync or close loses data: a write fault"},

    // Registry keys and values: callers know a short list of codes.
    {ErrnoUse::Registry, ENOTDIR, kErrorFileNotFound,
     "a key below a value's file or a missing key is a missing key"},
    {ErrnoUse::Registry, ELOOP, kErrorAccessDenied,
     "a link planted in the registry folder is refused"},
    {ErrnoUse::Registry, ENOENT, kAsGeneral, "missing key or value"},
    {ErrnoUse::Registry, EACCES, kAsGeneral, "no permission"},
    {ErrnoUse::Registry, EPERM, kAsGeneral, "no permission"},
    {ErrnoUse::Registry, EROFS, kAsGeneral, "a read-only registry refuses writes"},
    {ErrnoUse::Registry, ENOSPC, kAsGeneral, "disk full"},
    {ErrnoUse::Registry, EDQUOT, kAsGeneral, "disk full"},
    {ErrnoUse::Registry, ENOMEM, kAsGeneral, "no memory"},
    {ErrnoUse::Registry, ENAMETOOLONG, kAsGeneral, "a key name too long for a file name"},
    {ErrnoUse::Registry, kAnyErrno, kErrorGenFailure,
     "anything else is a failure of the registry store itself"},

    // Log files and their folders read by the log collectors.
    {ErrnoUse::LogFile, ENOTDIR, kErrorDirectory,
     "the folder named (or one above the file) is not a folder"},
    {ErrnoUse::LogFile, ELOOP, kErrorAccessDenied,
     "a symbolic link where a log file was expected is refused"},
    {ErrnoUse::LogFile, ENOENT, kAsGeneral, "missing file"},
    {ErrnoUse::LogFile, EACCES, kAsGeneral, "no permission"},
    {ErrnoUse::LogFile, EPERM, kAsGeneral, "no permission"},
    {ErrnoUse::LogFile, ENOSPC, kAsGeneral, "disk full"},
    {ErrnoUse::LogFile, EDQUOT, kAsGeneral, "disk full"},
    {ErrnoUse::LogFile, ENOMEM, kAsGeneral, "no memory"},
    {ErrnoUse::LogFile, ENAMETOOLONG, kAsGeneral, "a name too long"},
    {ErrnoUse::LogFile, kAnyErrno, kErrorGenFailure,
     "anything else stops reading the log: a general failure"},

    // Creating a new file that must not exist yet (a cabinet).
    {ErrnoUse::NewFile, EEXIST, kErrorFileExists, "the new file's name is taken"},
    {ErrnoUse::NewFile, ENOENT, kErrorPathNotFound, "the folder of the new file is missing"},
    {ErrnoUse::NewFile, ENOTDIR, kErrorPathNotFound, "the folder of the new file is missing"},
    {ErrnoUse::NewFile, ENOSPC, kAsGeneral, "disk full"},
    {ErrnoUse::NewFile, EDQUOT, kAsGeneral, "disk full"},
    {ErrnoUse::NewFile, kAnyErrno, kErrorAccessDenied,
     "any other refusal to create the file is access denied"},

    // The folder of a wildcard search: nothing found unless refused.
    {ErrnoUse::Search, EACCES, kAsGeneral, "no permission to read the folder"},
    {ErrnoUse::Search, EPERM, kAsGeneral, "no permission to read the folder"},
    {ErrnoUse::Search, kAnyErrno, kErrorFileNotFound,
     "a folder that cannot be searched holds no matching file"},

    // The folder of a listing: a name that is no folder is told apart.
    {ErrnoUse::Listing, EACCES, kAsGeneral, "no permission to read the folder"},
    {ErrnoUse::Listing, EPERM, kAsGeneral, "no permission to read the folder"},
    {ErrnoUse::Listing, ENOTDIR, kErrorDirectory, "the folder named is not a folder"},
    {ErrnoUse::Listing, kAnyErrno, kErrorPathNotFound, "the folder cannot be listed"},
};
}  // namespace

Dword GetLastError() { return tLastError; }

void SetLastError(Dword error) { tLastError = error; }

Dword Win32ErrorFromErrno(int err) {
  for (const GeneralRow& row : kGeneral) {
    if (row.err == err) return row.code;
  }
  return kErrorGenFailure;
}

namespace detail {
Dword Win32ErrorFor(ErrnoUse use, int err) {
  if (use != ErrnoUse::General && err != 0) {
    for (const ExceptionRow& row : kExceptions) {
      if (row.use != use || (row.err != err && row.err != kAnyErrno)) continue;
      return row.code == kAsGeneral ? Win32ErrorFromErrno(err) : row.code;
    }
  }
  return Win32ErrorFromErrno(err);
}

Dword WriteError(int err) { return Win32ErrorFor(ErrnoUse::Write, err); }
}  // namespace detail

}  // namespace vexa::platform
