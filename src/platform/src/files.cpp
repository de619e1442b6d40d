// Folders and files under the machine root: the machine root and its known
// folders, queries, folders and renames, and the file-error helpers the other
// files_*.cpp sources share.
//
// Every open of a final path component uses O_NOFOLLOW and O_CLOEXEC, so a
// planted symbolic link is never written through and no descriptor leaks into
// a child process. Exclusive appending uses flock(), whose locks belong to the
// open file description: two opens in one process conflict just as two
// processes do, which gives the Windows sharing rule "one writer, many readers".
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "files_internal.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {
constexpr const char* kDefaultMachineRoot = "/var/opt/vexalis";
}  // namespace

namespace detail {

std::uint32_t FileError(int err) { return Win32ErrorFor(ErrnoUse::File, err); }

Dword MissingError(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return kErrorFileNotFound;
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorFileNotFound;
  return kErrorPathNotFound;
}

Dword PathError(int err, const std::string& path) {
  return err == ENOENT ? MissingError(path) : FileError(err);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileTime FileTimeOf(const struct stat& st) {
  FileTime t;
  t.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  t.nanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return t;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Machine root and known folders

std::wstring MachineRoot() {
#if VEXA_TEST_HOOKS
  std::wstring root = detail::MachineRootOverride();
  if (!root.empty()) return root;
#endif
  const char* env = ::getenv("VEXA_ROOT");
  if (env != nullptr && *env != '\0') return NativePath(Utf8ToWide(env));
  return Utf8ToWide(kDefaultMachineRoot);
}

namespace detail {

std::wstring KnownFolderLocation(KnownFolder folder, bool& privateFolder) {
  const wchar_t* name = L"";
  privateFolder = false;
  switch (folder) {
    case KnownFolder::ProgramFiles:
      name = L"Program Files";
      break;
    case KnownFolder::CommonAppData:
      name = L"ProgramData";
      break;
    case KnownFolder::Temp:
      name = L"Temp";
      break;
    case KnownFolder::Runtime:
      name = L"run";
      privateFolder = true;
      break;
    case KnownFolder::Registry:
      name = L"registry";
      privateFolder = true;
      break;
  }
  return JoinPath(MachineRoot(), name);
}

}  // namespace detail

std::wstring KnownFolderPath(KnownFolder folder) {
  bool privateFolder = false;
  std::wstring path = detail::KnownFolderLocation(folder, privateFolder);
  (void)CreateDirectories(path, privateFolder);  // a failure shows when the folder is used
  return path;
}

// ---------------------------------------------------------------------------
// Queries

bool PathExists(std::wstring_view path) {
  if (detail::HoldsNul(path)) return false;
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0;
}

bool FileExists(std::wstring_view path) {
  if (detail::HoldsNul(path)) return false;
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::wstring_view path) {
  if (detail::HoldsNul(path)) return false;
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result GetLastWriteTime(std::wstring_view path, FileTime& out) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return detail::ToResult(detail::PathError(errno, p));
  out = detail::FileTimeOf(st);
  return kErrorSuccess;
}

Result GetFileSize(std::wstring_view path, std::uint64_t& out) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return detail::ToResult(detail::PathError(errno, p));
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;  // a folder has no file size
  out = static_cast<std::uint64_t>(st.st_size);
  return kErrorSuccess;
}

Result GetFileAttributes(std::wstring_view path, Dword& out) {
  out = kInvalidFileAttributes;
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return detail::ToResult(detail::PathError(errno, p));
  Dword attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes = kFileAttributeReparsePoint;
    struct stat target;
    // A dangling link counts as a file; its own mode says nothing.
    if (::stat(p.c_str(), &target) == 0) {
      st = target;
    } else {
      st.st_mode = S_IFREG | 0644;
    }
    attributes |= S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  } else if (S_ISDIR(st.st_mode)) {
    attributes = kFileAttributeDirectory;
  } else if (S_ISREG(st.st_mode)) {
    attributes = kFileAttributeArchive;
  } else {
    attributes = kFileAttributeNormal;
  }
  if ((st.st_mode & 0222) == 0) attributes |= kFileAttributeReadOnly;
  std::wstring name = FileNamePart(path);
  if (!name.empty() && name[0] == L'.' && name != L"." && name != L"..") {
    attributes |= kFileAttributeHidden;
  }
  out = attributes;
  return kErrorSuccess;
}

Result GetFileStat64(std::wstring_view path, FileStat64& out) {
  out = FileStat64{};
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct statx sx;
  if (sys::StatX(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                 &sx) != 0) {
    return detail::ToResult(detail::PathError(errno, p));
  }
  out.lastAccessTime = sx.stx_atime.tv_sec;
  out.lastModifiedTime = sx.stx_mtime.tv_sec;
  out.changeTime = sx.stx_ctime.tv_sec;
  out.creationTime = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0
                         ? sx.stx_btime.tv_sec
                         : sx.stx_ctime.tv_sec;
  out.size = sx.stx_size;
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Folders and renames

Result CreateDirectories(std::wstring_view path, bool privateFolder) {
  std::string p = NativePathUtf8(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return kErrorPathNotFound;
  if (p.find('\0') != std::string::npos) return kErrorInvalidName;

  // Nearly always the folder is there already: one status instead of a
  // mkdir and a status per component. A folder there now needs nothing
  // more, whatever was there before; anything else takes the walk below.
  struct stat existing;
  if (::stat(p.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return kErrorSuccess;

  // Walk the prefixes from the top; each one must be, or become, a folder.
  std::size_t pos = 0;
  while (true) {
    std::size_t next = p.find('/', pos == 0 && p[0] == '/' ? 1 : pos);
    bool last = next == std::string::npos;
    std::string prefix = last ? p : p.substr(0, next);
    if (!prefix.empty() && prefix != "/") {
      mode_t mode = (last && privateFolder) ? 0700 : 0755;
      if (sys::MakeFolder(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st;
        if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
          // An existing folder is fine even where we may not create one.
          if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return kErrorDirectory;  // a file is in the way
          } else if (err == EEXIST) {
            return detail::ToResult(detail::FileError(errno));  // e.g. a dangling link
          } else {
            return kErrorAccessDenied;
          }
        } else if (err == ENOTDIR) {
          return kErrorDirectory;
        } else {
          return detail::ToResult(detail::FileError(err));
        }
      }
    }
    if (last) break;
    pos = next + 1;
  }
  return kErrorSuccess;
}

Result DeleteFile(std::wstring_view path) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (sys::Unlink(p.c_str()) != 0) return detail::ToResult(detail::PathError(errno, p));
  return kErrorSuccess;
}

Result MoveFileNoReplace(std::wstring_view from, std::wstring_view to) {
  if (detail::HoldsNul(from) || detail::HoldsNul(to)) return kErrorInvalidName;
  std::string src = NativePathUtf8(from);
  std::string dst = NativePathUtf8(to);
  if (sys::RenameAt2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return kErrorSuccess;
  }
  int err = errno;
  if (err == EEXIST) return kErrorAlreadyExists;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
    return detail::ToResult(detail::PathError(err, src));

  // The filesystem cannot rename without replacing: a hard link fails when
  // the target exists, and removing the old name completes the move.
  if (sys::Link(src.c_str(), dst.c_str()) == 0) {
    if (sys::Unlink(src.c_str()) != 0) {
      int unlinkErr = errno;
      (void)sys::Unlink(dst.c_str());  // undo the link; the unlink error is reported
      return detail::ToResult(detail::PathError(unlinkErr, src));
    }
    return kErrorSuccess;
  }
  err = errno;
  if (err == EEXIST) return kErrorAlreadyExists;
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
    // No hard links here either (or a folder): check, then rename.
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) return kErrorAlreadyExists;
    if (sys::Rename(src.c_str(), dst.c_str()) == 0) return kErrorSuccess;
    err = errno;
  }
  return detail::ToResult(detail::PathError(err, src));
}

Result MoveFileReplace(std::wstring_view from, std::wstring_view to) {
  if (detail::HoldsNul(from) || detail::HoldsNul(to)) return kErrorInvalidName;
  std::string src = NativePathUtf8(from);
  std::string dst = NativePathUtf8(to);
  if (sys::Rename(src.c_str(), dst.c_str()) == 0) return kErrorSuccess;
  return detail::ToResult(detail::PathError(errno, src));
}

Result GetFileOwnership(std::wstring_view path, FileOwnership& out) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return detail::ToResult(detail::PathError(errno, p));
  out = detail::OwnershipFromStat(st);
  return kErrorSuccess;
}

namespace detail {
FileOwnership OwnershipFromStat(const struct stat& st) {
  FileOwnership out;
  out.ownerId = static_cast<std::uint32_t>(st.st_uid);
  out.ownedByCurrentUser = st.st_uid == ::geteuid();
  out.groupWritable = (st.st_mode & S_IWGRP) != 0;
  out.othersWritable = (st.st_mode & S_IWOTH) != 0;
  out.restrictedDeletion = (st.st_mode & S_ISVTX) != 0;
  return out;
}
}  // namespace detail

}  // namespace vexa::platform
