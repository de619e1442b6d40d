// TempFile
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <random>
#include <string>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

TempFile::~TempFile() { (void)Delete(); }  // nothing to report to from a destructor

// A moved-from object must not delete the file at its destruction: its path
// is cleared, not left to the string's move.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), inUse_(std::move(other.inUse_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    (void)Delete();  // the file this object owned goes, as at destruction
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    inUse_ = std::move(other.inUse_);
    other.path_.clear();
  }
  return *this;
}

Result TempFile::Create(std::wstring_view folder, std::wstring_view prefix, TempFile& out,
                        bool markInUse) {
  (void)out.Delete();  // `out` starts afresh; what it held is not wanted any more
  if (folder.empty()) return kErrorInvalidParameter;
  if (detail::HoldsNul(folder) || detail::HoldsNul(prefix)) return kErrorInvalidName;
  if (!DirectoryExists(folder)) return kErrorDirectory;
  const std::wstring pre(prefix.substr(0, 3));
  // Start at a random number so concurrent creators rarely collide.
  const Dword start = static_cast<Dword>(std::random_device{}() % 0xFFFFu);
  for (Dword i = 0; i < 0xFFFFu; ++i) {
    const Dword number = (start + i) % 0xFFFFu + 1;  // 1..FFFF
    wchar_t hex[8];
    std::swprintf(hex, 8, L"%X", static_cast<unsigned>(number));
    std::wstring candidate = JoinPath(folder, pre + hex + L".TMP");
    const std::string p = NativePathUtf8(candidate);
    detail::UniqueFd fd(
        sys::Open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      if (markInUse) {
        // The lock lives on a descriptor of its own, so Close keeps it.
        detail::UniqueFd lock(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
        const int err = lock ? detail::MarkNewEntryInUse(lock.Get(), p) : errno;
        if (err == ENOENT) {
          // A cleaner removed the new file before it was marked; the name
          // may be someone else's by now, so it is left alone.
          continue;
        }
        if (err != 0) {
          fd.Reset();
          (void)sys::Unlink(p.c_str());  // ours: it was still marked as made
          return detail::ToResult(Win32ErrorFromErrno(err));
        }
        out.inUse_.fd_ = std::move(lock);
      }
      out.fd_ = std::move(fd);
      out.path_ = std::move(candidate);
      return kErrorSuccess;
    }
    if (errno != EEXIST) return detail::ToResult(detail::PathError(errno, p));
  }
  return kErrorFileExists;
}

Result TempFile::Write(std::string_view bytes) {
  if (!fd_) return kErrorInvalidHandle;
  const std::size_t allowed = detail::TakeWriteAllowance(bytes.size());
  int err = detail::WriteAll(fd_.Get(), bytes.substr(0, allowed));
  if (err == 0 && allowed != bytes.size()) err = ENOSPC;  // the disk filled part-way (test hook)
  if (err != 0) return detail::ToResult(detail::WriteError(err));
  return kErrorSuccess;
}

Result TempFile::Close() {
  if (!fd_) return kErrorInvalidHandle;
  // close() is not retried after EINTR: the descriptor is gone either way.
  if (const int err = fd_.Close(); err != 0 && err != EINTR) {
    return detail::ToResult(detail::WriteError(err));
  }
  return kErrorSuccess;
}

Result TempFile::Delete() {
  if (fd_.Valid()) (void)Close();  // the file goes anyway; its content no longer matters
  if (path_.empty()) {
    inUse_.Release();
    return kErrorSuccess;
  }
  // Deleted while still marked: no cleaner races the delete.
  const Result result = DeleteFile(path_);
  path_.clear();
  inUse_.Release();
  return result;
}

}  // namespace vexa::platform
