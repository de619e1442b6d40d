// Whole files: reading a file at once, and replacing one crash-atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

// ---------------------------------------------------------------------------
// Whole files

namespace {
// Opens a regular file for reading, not through a link: anything else
// (a folder, device, pipe or socket) is refused with kErrorAccessDenied
// without waiting for a writer.
Result OpenForReading(std::wstring_view path, detail::UniqueFd& fd, struct stat& st) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  const std::string p = NativePathUtf8(path);
  if (const int err = detail::OpenRegularFile(p, O_RDONLY, 0, fd, st); err != 0) {
    return detail::ToResult(detail::PathError(err, p));
  }
  return kErrorSuccess;
}

// Reads the rest of `fd`. Nothing is returned for a failed read
// (kErrorReadFault) or past maxBytes (kErrorMoreData): a file may grow while
// it is read, and the bound holds all the same.
Result ReadRest(const detail::UniqueFd& fd, std::size_t reserve, std::uint64_t maxBytes,
                std::string& out) {
  std::string data;
  data.reserve(reserve);
  const int err = detail::ReadToEnd(fd.Get(), data, maxBytes);
  if (err != 0) return err == EFBIG ? kErrorMoreData : kErrorReadFault;
  out = std::move(data);
  return kErrorSuccess;
}
}  // namespace

Result ReadFileBytes(std::wstring_view path, std::string& out, std::uint64_t maxBytes) {
  out.clear();
  detail::UniqueFd fd;
  struct stat st;
  if (Result r = OpenForReading(path, fd, st); r != kErrorSuccess) return r;
  const bool sized = static_cast<std::uint64_t>(st.st_size) <= maxBytes;
  return ReadRest(fd, sized ? static_cast<std::size_t>(st.st_size) : 0, maxBytes, out);
}

Result ReadRegularFileBytes(std::wstring_view path, std::string& out, std::uint64_t maxBytes) {
  out.clear();
  detail::UniqueFd fd;
  struct stat st;
  if (Result r = OpenForReading(path, fd, st); r != kErrorSuccess) return r;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kErrorMoreData;
  return ReadRest(fd, static_cast<std::size_t>(st.st_size), maxBytes, out);
}

bool RegularFileExists(std::wstring_view path) {
  if (detail::HoldsNul(path)) return false;
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result WriteFileAtomically(std::wstring_view path, std::string_view bytes, bool privateFile) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  std::wstring folderWide = ParentFolder(path);
  std::string folder = folderWide.empty() ? std::string(".") : NativePathUtf8(folderWide);
  std::string name = NativePathUtf8(FileNamePart(path));
  if (name.empty()) return kErrorInvalidName;

  detail::ReplaceOptions options;
  options.mode = privateFile ? 0600 : 0644;
  int writeErr = 0;  // tells a failed write from a failed create or rename
  const int err = detail::AtomicReplace(
      folder, name,
      [&](int fd) {
        writeErr = detail::WriteAll(fd, bytes);
        if (writeErr == 0 && sys::Sync(fd) != 0) writeErr = errno;
        return writeErr;
      },
      options);
  if (err == 0) return kErrorSuccess;
  if (writeErr != 0 || err == EIO) return detail::ToResult(detail::WriteError(err));
  return detail::ToResult(detail::PathError(err, p));
}

}  // namespace vexa::platform
