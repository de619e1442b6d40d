// One-member MSZIP cabinets, built in memory with libgcab and then written to
// a file that did not exist before, so a failed or partial archive never
// stays behind under the cabinet's name.
#include "platform/cabinet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gio/gio.h>
#include <libgcab.h>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {

// Owners for the GLib objects used here.
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* object) : p(object) {}
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
};

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// Cabinet attribute bits as a Windows file system would report them.
guint32 CabinetAttributes(const struct stat& st, const std::wstring& name) {
  guint32 attributes = 0x20;                                // archive
  if ((st.st_mode & 0222) == 0) attributes |= 0x1;          // read-only
  if (!name.empty() && name[0] == L'.') attributes |= 0x2;  // hidden
  return attributes;
}

constexpr std::uint64_t kLargestMember = 0x7FFF8000u;

// The local time of `unixSeconds`, held inside what a DOS date can express
// (1980 to 2107); outside it the packed year would wrap into a wrong date.
GDateTime* DosRangeLocalTime(gint64 unixSeconds) {
  GDateTime* local = g_date_time_new_from_unix_local(unixSeconds);
  if (local == nullptr) return nullptr;
  const int year = g_date_time_get_year(local);
  if (year >= 1980 && year <= 2107) return local;
  g_date_time_unref(local);
  return year < 1980 ? g_date_time_new_local(1980, 1, 1, 0, 0, 0)
                     : g_date_time_new_local(2107, 12, 31, 23, 59, 58);
}

// Writes the cabinet bytes to a new file; on failure removes what it made.
Result WriteNewFile(const std::string& path, const char* data, std::size_t size) {
  if (Dword failing = detail::FailingOpenErrorFor(path)) return static_cast<Result>(failing);
  detail::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    int err = errno;
    if (err == EEXIST) return kErrorFileExists;
    if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
    if (err == ENOSPC || err == EDQUOT) return kErrorDiskFull;
    return kErrorAccessDenied;
  }
  int err = detail::DiskFullForTesting() ? ENOSPC : detail::WriteAll(fd.Get(), {data, size});
  if (err == 0 && ::fsync(fd.Get()) != 0) err = errno;
  const int closeErr = fd.Close();
  if (err == 0) err = closeErr;
  const Dword error = err == 0                           ? kErrorSuccess
                      : (err == ENOSPC || err == EDQUOT) ? kErrorDiskFull
                                                         : kErrorWriteFault;
  if (error != kErrorSuccess) ::unlink(path.c_str());
  return static_cast<Result>(error);
}

}  // namespace

Result WriteSingleFileCabinet(std::wstring_view cabinetPath, std::wstring_view memberPath,
                              std::wstring_view memberName) {
  try {
    const std::string cabinet = NativePathUtf8(cabinetPath);
    const std::string member = NativePathUtf8(memberPath);
    const std::string name = WideToUtf8(memberName);
    if (cabinet.empty() || name.empty() || name.find('\0') != std::string::npos) {
      return kErrorInvalidParameter;
    }

    // The member must be a regular file; a link is not followed.
    struct stat st;
    if (::lstat(member.c_str(), &st) != 0) {
      return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
    }
    if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;

    // Refuse early when the target exists, before any compression work.
    struct stat target;
    if (::lstat(cabinet.c_str(), &target) == 0) return kErrorFileExists;

    GObjectPtr<GFile> source(g_file_new_for_path(member.c_str()));
    GObjectPtr<GCabCabinet> cab(gcab_cabinet_new());
    GObjectPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
    GObjectPtr<GCabFile> file(gcab_file_new_with_file(name.c_str(), source.p));
    if (source.p == nullptr || cab.p == nullptr || folder.p == nullptr || file.p == nullptr) {
      return kErrorNotEnoughMemory;
    }

    // A cabinet records member sizes in 32 bits and keeps a folder's data
    // below 2 GiB; a larger member would make a corrupt archive.
    if (static_cast<std::uint64_t>(st.st_size) > kLargestMember) return kErrorNotSupported;

    // The DOS date and time of the last write, in local time.
    GDateTime* local = DosRangeLocalTime(static_cast<gint64>(st.st_mtim.tv_sec));
    if (local == nullptr) return kErrorInvalidData;
    gcab_file_set_date_time(file.p, local);
    g_date_time_unref(local);

    ErrorHolder err;
    if (!gcab_folder_add_file(folder.p, file.p, FALSE, nullptr, &err.error)) {
      return kErrorFileNotFound;  // the member vanished or cannot be read
    }
    // Adding the file resets its attributes to "archive"; set ours afterwards.
    gcab_file_set_attributes(file.p, CabinetAttributes(st, FileNamePart(memberPath)));
    if (!gcab_cabinet_add_folder(cab.p, folder.p, &err.error)) return kErrorGenFailure;

    GObjectPtr<GOutputStream> stream(g_memory_output_stream_new_resizable());
    if (stream.p == nullptr) return kErrorNotEnoughMemory;
    if (!gcab_cabinet_write_simple(cab.p, stream.p, nullptr, nullptr, nullptr, &err.error)) {
      return kErrorReadFault;  // the member could not be read while packing
    }
    if (!g_output_stream_close(stream.p, nullptr, &err.error)) return kErrorGenFailure;

    auto* memory = G_MEMORY_OUTPUT_STREAM(stream.p);
    const char* bytes = static_cast<const char*>(g_memory_output_stream_get_data(memory));
    gsize size = g_memory_output_stream_get_data_size(memory);
    if (bytes == nullptr || size == 0) return kErrorGenFailure;
    return WriteNewFile(cabinet, bytes, size);
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

}  // namespace vexa::platform
