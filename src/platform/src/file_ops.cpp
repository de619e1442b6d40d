// Copies, deferred operations, temporary names and attributes.

#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {


namespace {

// 16u << 20 is 16 MiB. This caps how much of the pending list is read, so a damaged or hostile
// list cannot make the reader allocate without bound.
constexpr std::size_t kMaxPendingListBytes = 16u << 20;

Result Error(Dword e) { return static_cast<Result>(e); }

// The general mapping, with ENOENT told apart as file or path not found.
Result MissingOrError(int err, const std::string& path) {
  // MissingError checks the parent folder. For "/a/b", a missing b under an existing /a gives
  // file-not-found, and a missing /a gives path-not-found.
  return Error(err == ENOENT ? detail::MissingError(path) : Win32ErrorFromErrno(err));
}

Result WriteError(int err) { return Error(detail::WriteError(err)); }

// Relative paths get the current folder put in front, so a record names the same file whatever
// folder the next start runs in. For example, "logs/x" in /srv becomes "/srv/logs/x". If getcwd
// fails, the path stays relative, and an empty path stays empty.
std::string AbsoluteNative(std::wstring_view path) {
  std::string p = NativePathUtf8(path);
  if (!p.empty() && p[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) p = std::string(cwd) + "/" + p;
  }
  return p;
}

// NUL separates the texts in the list, so an embedded NUL would split one record into two. An
// empty first text would be skipped by ProcessPendingFileOperations.
Result AppendPending(const std::string& from, const std::string& to) {
  if (from.empty() || from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return kErrorInvalidParameter;
  }
  // O_APPEND puts each record at the current end even when several processes add records.
  // O_NOFOLLOW refuses a link planted at the list's name, and a new list is made 0600.
  std::string list = NativePathUtf8(PendingFileOperationsPath());
  detail::UniqueFd fd(
      sys::Open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error(Win32ErrorFromErrno(errno));
  // Bounded: another program keeping the list locked must not hold us for good.
  if (const int err = detail::LockWithin(fd.Get(), LOCK_EX); err != 0) {
    return Error(Win32ErrorFromErrno(err));
  }
  // Pairs of NUL-terminated texts; an empty second text means delete.
  std::string record = from;
  record.push_back('\0');
  record += to;
  record.push_back('\0');
  int err = detail::WriteAll(fd.Get(), record);
  // The record is synced before success is reported, so a schedule that was acknowledged survives
  // a crash before the next start.
  if (err == 0 && sys::Sync(fd.Get()) != 0) err = errno;
  return err == 0 ? Error(kErrorSuccess) : WriteError(err);
}

}  // namespace

bool FileInUse(std::wstring_view path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. A path that cannot be opened counts as not
  // in use, and only a conflicting flock held elsewhere gives true.
  if (detail::HoldsNul(path)) return false;
  std::string p = NativePathUtf8(path);
  detail::UniqueFd fd(sys::Open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  // Closing the probe at the end of the scope drops its lock again.
  return detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB) == EWOULDBLOCK;
}

int RemoveAbandonedTemporaries(std::wstring_view folder) {
  if (folder.empty() || detail::HoldsNul(folder)) return 0;
  std::string prefix = NativePathUtf8(folder);
  // folder was checked non-empty above, so back() is valid. For example, "/tmp" becomes "/tmp/".
  if (prefix.back() != '/') prefix += '/';
  return detail::RemoveAbandonedTemporaries(prefix, std::string());
}

Result CopyFile(std::wstring_view from, std::wstring_view to, bool failIfExists,
                std::uint64_t maxBytes) {
  if (from.empty() || to.empty()) return kErrorInvalidParameter;
  if (detail::HoldsNul(from) || detail::HoldsNul(to)) return kErrorInvalidName;
  std::string src = NativePathUtf8(from);
  std::string dst = NativePathUtf8(to);
  detail::UniqueFd in;
  struct stat st;
  // st is kept for the size limit, the new file's mode and the timestamps restored on the copy.
  if (const int err = detail::OpenRegularFile(src, O_RDONLY, 0, in, st); err != 0) {
    return MissingOrError(err, src);
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kErrorFileTooLarge;
  struct stat target;
  // lstat sees a link at the destination as a link, so it is refused as not regular rather than
  // followed. The in-use check runs only when the name already exists.
  if (::lstat(dst.c_str(), &target) == 0) {
    if (failIfExists) return kErrorFileExists;
    if (!S_ISREG(target.st_mode)) return kErrorAccessDenied;
    if (FileInUse(to)) return kErrorSharingViolation;
  }

  auto slash = dst.find_last_of('/');
  // Examples: "a" splits to ".", "a"; "/a" to "/", "a"; "d/" to "d" and an empty name, which is
  // refused.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
  if (name.empty()) return kErrorInvalidName;

  Result copyError = kErrorSuccess;  // set by a failed read or write of the copy
  // AtomicReplace calls this with the new file's descriptor, and the lambda returns an errno
  // value. copyError records the Result to report, which takes precedence over the mapping of err
  // below.
  auto copy = [&](int out) {
    char buffer[65536];
    std::uint64_t copied = 0;
    for (;;) {
      const ssize_t n = sys::Read(in.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyError = kErrorReadFault;
        return EIO;
      }
      if (n == 0) break;
      // The size was checked before; a source that grew since is refused too.
      copied += static_cast<std::uint64_t>(n);
      if (copied > maxBytes) {
        copyError = kErrorFileTooLarge;
        return EFBIG;
      }
      if (const int err = detail::WriteAll(out, std::string_view(buffer, n)); err != 0) {
        copyError = WriteError(err);
        return err;
      }
    }
    // Keep the source's times: readers compare modification times.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // A futimens failure leaves copyError unset, so its errno reaches MissingOrError.
    if (::futimens(out, times) != 0) return errno;
    if (sys::Sync(out) != 0) {
      copyError = WriteError(errno);
      return errno;
    }
    return 0;
  };
  detail::ReplaceOptions options;
  // Only the permission bits are copied. Setuid, setgid and sticky bits are dropped.
  options.mode = st.st_mode & 0777;
  // Not replacing: link the new file in only when the name is still free.
  options.keepExisting = failIfExists;
  const int err = detail::AtomicReplace(folder, name, copy, options);
  if (err == 0) return kErrorSuccess;
  if (copyError != kErrorSuccess) return copyError;
  if (err == EEXIST && failIfExists) return kErrorFileExists;
  // EIO without copyError is reported as a write fault. A failed read sets copyError to a read
  // fault before returning EIO, so it never reaches this line.
  if (err == EIO) return kErrorWriteFault;
  return MissingOrError(err, dst);
}

std::wstring PendingFileOperationsPath() {
  return JoinPath(KnownFolderPath(KnownFolder::Runtime), L"pending-file-operations");
}

Result ScheduleDeleteAtNextStart(std::wstring_view path) {
  if (path.empty()) return kErrorInvalidParameter;
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  // An empty destination text in a record means delete.
  return AppendPending(AbsoluteNative(path), std::string());
}

Result ScheduleMoveAtNextStart(std::wstring_view from, std::wstring_view to) {
  if (from.empty()) return kErrorInvalidParameter;
  if (detail::HoldsNul(from) || detail::HoldsNul(to)) return kErrorInvalidName;
  if (to.empty()) return ScheduleDeleteAtNextStart(from);
  return AppendPending(AbsoluteNative(from), AbsoluteNative(to));
}

bool IsScheduledAtNextStart(std::wstring_view path) {
  if (path.empty() || detail::HoldsNul(path)) return false;
  const std::string list = NativePathUtf8(PendingFileOperationsPath());
  detail::UniqueFd fd(sys::Open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing list means nothing is scheduled. Any other open failure, and a lock or read failure
  // below, counts as scheduled.
  if (!fd) return errno != ENOENT;
  // Shared: schedules and runs hold the list only briefly.
  if (detail::LockWithin(fd.Get(), LOCK_SH) != 0) return true;
  std::string bytes;
  if (detail::ReadToEnd(fd.Get(), bytes, kMaxPendingListBytes) != 0) return true;
  const std::string wanted = AbsoluteNative(path);
  // Pairs of NUL-terminated texts; the first of each names the file.
  std::size_t pos = 0;
  // Texts alternate between source and destination, and only sources are compared. For
  // "a\0\0b\0c\0", the sources a and b are checked, while the empty text and c are not.
  for (bool first = true;; first = !first) {
    const std::size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) return false;
    if (first && bytes.compare(pos, end - pos, wanted) == 0) return true;
    pos = end + 1;
  }
}

Result ProcessPendingFileOperations(int* done) {
  // Set first, so every early return leaves a count of 0.
  if (done != nullptr) *done = 0;
  std::string list = NativePathUtf8(PendingFileOperationsPath());
  detail::UniqueFd fd(sys::Open(list.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error(kErrorSuccess) : Error(Win32ErrorFromErrno(errno));
  // Held to the end: appenders wait, so nothing recorded meanwhile is lost.
  if (const int err = detail::LockWithin(fd.Get(), LOCK_EX); err != 0) {
    return Error(Win32ErrorFromErrno(err));
  }
  std::string bytes;
  // A failed read keeps what was read; a damaged (oversized) list is dropped.
  if (detail::ReadToEnd(fd.Get(), bytes, kMaxPendingListBytes) == EFBIG) bytes.clear();
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < bytes.size() && bytes.size() <= kMaxPendingListBytes) {
    std::size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) break;  // a torn last record
    texts.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  int count = 0;
  // Texts are taken in pairs, and an odd last text without a partner is ignored.
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    const std::string& from = texts[i];
    const std::string& to = texts[i + 1];
    if (from.empty()) continue;
    int rc;
    if (to.empty()) {
      struct stat st;
      // lstat makes a link be removed itself rather than its target. A name that is already gone
      // is skipped and not counted.
      if (::lstat(from.c_str(), &st) != 0) continue;
      rc = S_ISDIR(st.st_mode) ? sys::RemoveFolder(from.c_str()) : sys::Unlink(from.c_str());
    } else {
      rc = sys::Rename(from.c_str(), to.c_str());
    }
    if (rc == 0) ++count;
  }
  // The list is emptied even when some operations failed, so a failed rename or delete is not
  // retried at a later start.
  Result r =
      sys::Truncate(fd.Get(), 0) == 0 ? Error(kErrorSuccess) : Error(Win32ErrorFromErrno(errno));
  if (done != nullptr) *done = count;
  return r;
}

Result GetTempFileName(std::wstring_view folder, std::wstring_view prefix, Dword unique,
                       std::wstring& out) {
  out.clear();
  if (folder.empty()) return kErrorInvalidParameter;
  if (detail::HoldsNul(folder) || detail::HoldsNul(prefix)) return kErrorInvalidName;
  std::wstring pre(prefix.substr(0, 3));
  if (!DirectoryExists(folder)) return kErrorDirectory;
  auto nameFor = [&](Dword number) {
    wchar_t hex[16];
    // Only the low 16 bits are used, in upper-case hex: 0x1A2B with prefix "ab" gives
    // "ab1A2B.TMP".
    std::swprintf(hex, 16, L"%X", static_cast<unsigned>(number & 0xFFFFu));
    return JoinPath(folder, pre + hex + L".TMP");
  };
  // A caller-given number only builds the name. Nothing is created or checked.
  if (unique != 0) {
    out = nameFor(unique);
    return kErrorSuccess;
  }
  std::random_device seed;
  // The seed is masked to 16 bits and forced odd, giving a start in 1..65535.
  Dword start = (static_cast<Dword>(seed()) & 0xFFFFu) | 1u;
  for (Dword i = 0; i < 0xFFFFu; ++i) {
    // This cycles through 1..65535 from start. With start 65535, i=0 gives 65535 and i=1 gives 1,
    // so all 65535 numbers are tried once.
    Dword number = ((start + i - 1) % 0xFFFFu) + 1;  // 1..65535
    std::wstring candidate = nameFor(number);
    std::string p = NativePathUtf8(candidate);
    detail::UniqueFd fd(
        sys::Open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      out = candidate;
      return kErrorSuccess;
    }
    // Only a taken name moves on to the next number. Any other failure ends the search.
    if (errno != EEXIST) return MissingOrError(errno, p);
  }
  return kErrorFileExists;
}

Result CreateTempFolder(std::wstring_view prefix, std::wstring& out, InUseLock* lock) {
  out.clear();
  // Any folder the lock held before is released first, even when this call then fails.
  if (lock != nullptr) lock->Release();
  // Without separators, the new folder stays directly inside the Temp folder.
  if (prefix.find(L'/') != std::wstring_view::npos ||
      prefix.find(L'\\') != std::wstring_view::npos || detail::HoldsNul(prefix)) {
    return kErrorInvalidName;
  }
  const std::string base =
      NativePathUtf8(JoinPath(KnownFolderPath(KnownFolder::Temp), prefix)) + "XXXXXX";
  // A cleaner may remove a new folder before it is marked; another name then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string pattern = base;
    // mkdtemp fills in the XXXXXX in place. Its failure is returned without another attempt.
    if (::mkdtemp(pattern.data()) == nullptr) return MissingOrError(errno, pattern);
    if (lock != nullptr) {
      detail::UniqueFd fd(
          sys::Open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int err = fd ? detail::MarkNewEntryInUse(fd.Get(), pattern) : errno;
      // ENOENT means the folder vanished before it was marked, so the loop tries a new name. After
      // 16 such losses, it returns file-exists.
      if (err == ENOENT) continue;
      if (err != 0) {
        (void)sys::RemoveFolder(pattern.c_str());  // still empty and ours
        return Error(Win32ErrorFromErrno(err));
      }
      // The lock takes the directory descriptor, and the mark lasts as long as the lock keeps it.
      lock->fd_ = std::move(fd);
    }
    out = Utf8ToWide(pattern);
    return kErrorSuccess;
  }
  return kErrorFileExists;
}

// The attributes are ignored. The call only reports whether the path exists, without following a
// final link.
Result SetFileAttributes(std::wstring_view path, Dword attributes) {
  (void)attributes;  // hidden, system, archive and normal mean nothing here
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return MissingOrError(errno, p);
  return kErrorSuccess;
}

Result RemoveDirectory(std::wstring_view path) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  if (sys::RemoveFolder(p.c_str()) == 0) return kErrorSuccess;
  int err = errno;
  // POSIX allows either ENOTEMPTY or EEXIST for a folder that still holds entries.
  if (err == ENOTEMPTY || err == EEXIST) return kErrorDirNotEmpty;
  if (err == ENOTDIR) return kErrorDirectory;
  return MissingOrError(err, p);
}

}  // namespace vexa::platform
