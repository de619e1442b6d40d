/*
 * Lists folders, stats entries, reads link targets and resolves real paths on raw byte paths, each
 * refusing a path with an embedded NUL. ReadOnlyFile opens only regular files, and CopyToTempFile
 * copies one into a TempFile up to a byte bound: first with copy_file_range, one data extent at a
 * time, then with a read/write loop for whatever that cannot do. NextDataExtent skips the source's
 * holes and moves the copy's offset past them, and KeepTrailingHole sets the final size when the
 * copy ends in one. HeldFolder keeps a folder descriptor and resolves its names against it rather
 * than against a path. Failures come back as Result codes mapped from errno.
 */
#include "platform/log_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "files_internal.h"
#include "platform/module_pin.h"
#include "platform/text.h"
#include "sys_calls.h"
#include "unique_fd.h"

namespace vexa::platform {

namespace {

#if VEXA_TEST_HOOKS
// Test hook: a nonzero value is returned by CopyToTempFile as its result before anything is
// copied.
std::atomic<Dword> g_copyFault{0};     // test hook
// Test hook: when true, CopyToTempFile skips copy_file_range and goes straight to ReadWriteCopy.
std::atomic<bool> g_plainCopy{false};  // test hook
#endif

// FIFOs, sockets and devices all map to kOther.
EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

Result FromErrno(int error) {
  return static_cast<Result>(detail::Win32ErrorFor(detail::ErrnoUse::LogFile, error));
}

// A hole of the source stays a hole of the copy: a sparse log of 2 GB that
// holds a few pages would otherwise be written out as 2 GB of zeros.
// Moves both files to the next byte of data at or after the source's offset
// (counting the hole skipped against `left`) and gives the length of that
// data in `extent`; false when only a hole, or nothing, is left. A file
// system that cannot tell holes gives the whole rest as one extent.
bool NextDataExtent(int from, int to, std::uint64_t& left, std::uint64_t& extent) {
  // Without a readable offset holes cannot be located, so the whole rest counts as one extent and
  // the read or copy finds the real end.
  const off_t at = ::lseek(from, 0, SEEK_CUR);
  if (at < 0) {
    extent = UINT64_MAX;
    return true;
  }
  off_t data = ::lseek(from, at, SEEK_DATA);
  // ENXIO means no data lies at or after `at`, so the rest is a hole. Any other failure, such as a
  // file system without SEEK_DATA, restores the offset and falls back to one whole extent.
  if (data < 0 && errno != ENXIO) {
    (void)::lseek(from, at, SEEK_SET);
    extent = UINT64_MAX;
    return true;
  }
  const bool holeToTheEnd = data < 0;
  if (holeToTheEnd) {
    struct stat st {};
    // A hole to the end is skipped up to the file size, and never to a point behind `at`, so the
    // copy gets the same trailing hole.
    data = ::fstat(from, &st) == 0 ? std::max<off_t>(st.st_size, at) : at;
  }
  // Worked example: at 0, data at 4096, left 10000 gives skipped 4096, left 5904 and resume 4096.
  // If SEEK_HOLE from there gives 8192, the extent is 4096. Capping the skip by `left` keeps even
  // a hole from carrying the copy past the bound.
  const std::uint64_t skipped =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(data - at), left);
  left -= skipped;
  const off_t resume = at + static_cast<off_t>(skipped);
  const off_t hole = holeToTheEnd ? resume : ::lseek(from, resume, SEEK_HOLE);
  if (hole < 0) {
    extent = UINT64_MAX;
  } else {
    // The extent is 0 when the capped skip stops exactly at a hole, which makes the call return
    // false.
    extent = hole > resume ? static_cast<std::uint64_t>(hole - resume) : 0;
  }
  (void)::lseek(from, resume, SEEK_SET);
  // The copy's offset is only moved and nothing is written, so the gap stays a hole once later
  // data or KeepTrailingHole extends the file.
  if (skipped > 0) (void)::lseek(to, static_cast<off_t>(skipped), SEEK_CUR);
  return !holeToTheEnd && left > 0 && extent > 0;
}

// A copy that ended in a hole has its size set by the offset it reached.
Result KeepTrailingHole(int to, Result result) {
  if (result != kErrorSuccess) return result;
  const off_t end = ::lseek(to, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(to, &st) != 0) return kErrorWriteFault;
  // Seeking past the end does not grow a file. ftruncate grows it to the reached offset so that a
  // trailing hole counts in the copy's length, and it never shrinks the file.
  if (end > st.st_size && ::ftruncate(to, end) != 0) {
    return static_cast<Result>(detail::WriteError(errno));
  }
  return kErrorSuccess;
}

// The plain copy: what copy_file_range cannot do across file systems.
// Copies until the end of `from` or until `left` bytes are copied.
Result ReadWriteCopy(int from, int to, std::uint64_t& left) {
  auto buffer = std::make_unique<char[]>(1 << 16);
  while (left > 0) {
    std::uint64_t extent = 0;
    // False when only a hole is left or the bound is used up; the copy's offset is already past
    // that hole.
    if (!NextDataExtent(from, to, left, extent)) return kErrorSuccess;
    const ssize_t got =
        sys::Read(from, buffer.get(),
                  static_cast<std::size_t>(std::min<std::uint64_t>({left, extent, 1 << 16})));
    if (got < 0) {
      if (errno == EINTR) continue;
      return kErrorReadFault;
    }
    // The end of the source came before the bound: the copy is complete.
    if (got == 0) return kErrorSuccess;
    const int error = detail::WriteAll(to, std::string_view(buffer.get(), got));
    if (error != 0) return static_cast<Result>(detail::WriteError(error));
    left -= static_cast<std::uint64_t>(got);
  }
  return kErrorSuccess;
}

}  // namespace

Result ListFolderBytes(std::string_view folder, std::vector<FolderEntry>& out) {
  out.clear();
  if (detail::HoldsNul(folder)) return kErrorInvalidName;
  const std::string path(folder);
  detail::UniqueFd fd(sys::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return kErrorPathNotFound;
    return FromErrno(errno);
  }
  // On failure `fd` still owns the descriptor and closes it.
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return FromErrno(errno);
  // Still usable for fstatat below, because `dir` keeps it open until closedir.
  const int dirFd = fd.Release();  // now owned by `dir`
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, &::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return FromErrno(errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are reported as kLink and are not followed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FolderEntry found;
    found.name = name;
    found.kind = KindOf(st.st_mode);
    found.lastWriteSeconds = st.st_mtim.tv_sec;
    out.push_back(std::move(found));
  }
  // The byte-wise name order makes the result independent of readdir's order.
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return kErrorSuccess;
}

Result StatPathBytes(std::string_view path, FolderEntry& out) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  struct stat st {};
  const std::string native(path);
  if (::lstat(native.c_str(), &st) != 0) return FromErrno(errno);
  const std::size_t slash = native.rfind('/');
  // A path ending in '/' gives an empty name.
  out.name = slash == std::string::npos ? native : native.substr(slash + 1);
  out.kind = KindOf(st.st_mode);
  out.lastWriteSeconds = st.st_mtim.tv_sec;
  return kErrorSuccess;
}

Result ReadLinkBytes(std::string_view path, LinkEntry& out) {
  out = LinkEntry();
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  const std::string native(path);
  // O_PATH with O_NOFOLLOW opens the link itself, so fstat and ReadLinkOf look at the same entry.
  // A path that is not a link gives success with isLink left false.
  detail::UniqueFd entry(::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry || ::fstat(entry.Get(), &st) != 0) return FromErrno(errno);
  if (!S_ISLNK(st.st_mode)) return kErrorSuccess;
  out.isLink = true;
  out.owner = static_cast<std::uint32_t>(st.st_uid);
  if (const int err = detail::ReadLinkOf(entry.Get(), out.target); err != 0) {
    out.target.clear();
    return FromErrno(err);
  }
  return kErrorSuccess;
}

Result ResolvePathBytes(std::string_view path, std::string& out) {
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  const std::string native(path);
  // realpath with a null buffer returns memory from malloc, hence the std::free deleter.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(native.c_str(), nullptr), &std::free);
  if (!resolved) return FromErrno(errno);
  out = resolved.get();
  return kErrorSuccess;
}

void ReadOnlyFile::Close() { fd_.Reset(); }

Result ReadOnlyFile::Open(std::string_view path, ReadOnlyFile& out) {
  out.Close();
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  const std::string native(path);
  // Only a regular file; opening a FIFO does not wait for a writer.
  detail::UniqueFd fd;
  struct stat st {};
  if (const int err = detail::OpenRegularFile(native, O_RDONLY, 0, fd, st); err != 0) {
    return FromErrno(err);
  }
  out.fd_ = std::move(fd);
  return kErrorSuccess;
}

Result CopyToTempFile(const ReadOnlyFile& from, TempFile& to, std::uint64_t maxBytes) {
  if (!from.fd_ || !to.fd_) return kErrorInvalidHandle;
#if VEXA_TEST_HOOKS
  if (const Dword fault = g_copyFault.load()) return static_cast<Result>(fault);
#endif
  struct stat st {};
  if (::fstat(from.fd_.Get(), &st) != 0) return kErrorReadFault;
  // This checks only the size seen now; a file that grows during the copy is caught by the extra
  // byte in `left`.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kErrorFileTooLarge;
  // One byte past the bound tells a file that grew past it while copied.
  std::uint64_t left = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  auto finish = [&left, maxBytes](Result result) {
    return result == kErrorSuccess && maxBytes != UINT64_MAX && left == 0 ? kErrorFileTooLarge
                                                                          : result;
  };
  if (!VEXA_HOOK(g_plainCopy.load())) {
    bool dataLeft = true;
    while (left > 0) {
      std::uint64_t extent = 0;
      dataLeft = NextDataExtent(from.fd_.Get(), to.fd_.Get(), left, extent);
      if (!dataLeft) break;
      const ssize_t copied = sys::CopyRange(
          from.fd_.Get(), to.fd_.Get(),
          static_cast<std::size_t>(std::min<std::uint64_t>({left, extent, 1 << 30})));
      if (copied > 0) {
        left -= static_cast<std::uint64_t>(copied);
        continue;
      }
      // A return of 0 is the end of the source.
      if (copied == 0) return finish(KeepTrailingHole(to.fd_.Get(), kErrorSuccess));
      if (errno == EINTR) continue;
      // These errors mean copy_file_range cannot handle this pair of files, for example across
      // file systems, so the rest goes to ReadWriteCopy.
      if (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) break;
      return static_cast<Result>(detail::WriteError(errno));
    }
    // Reached when the bound is used up or only a hole remains. Otherwise the loop was left for
    // the plain copy below.
    if (left == 0 || !dataLeft) {
      return finish(KeepTrailingHole(to.fd_.Get(), kErrorSuccess));
    }
  }
  return finish(KeepTrailingHole(to.fd_.Get(), ReadWriteCopy(from.fd_.Get(), to.fd_.Get(), left)));
}

Result PinLoadedLibrary(std::string_view soname) {
  const std::string name(soname);
  // RTLD_NOLOAD succeeds only for a library already loaded, and RTLD_NODELETE keeps it loaded even
  // after its last dlclose.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle == nullptr) return kErrorModNotFound;
  ::dlclose(handle);  // drops only this reference; the library stays
  return kErrorSuccess;
}

Result PinLibraryHolding(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return kErrorModNotFound;
  // Pins the library that holds `address`, by the file name that dladdr reports.
  return PinLoadedLibrary(info.dli_fname);
}

// ---------------------------------------------------------------------------
// HeldFolder

namespace {
Result OpenHeld(std::wstring_view folder, bool makeMissing, UniqueFd& out) {
  out.Reset();
  if (detail::HoldsNul(folder)) return kErrorInvalidName;
  const std::string path = NativePathUtf8(folder);
  // An empty native path is reported as a missing path.
  if (path.empty()) return kErrorPathNotFound;
  if (const int err = detail::OpenFolderThroughRootLinks(path, out, makeMissing); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
    return detail::ToResult(detail::FileError(err));
  }
  return kErrorSuccess;
}
}  // namespace

Result HeldFolder::Open(std::wstring_view folder, HeldFolder& out) {
  return OpenHeld(folder, false, out.fd_);
}

Result HeldFolder::OpenMaking(std::wstring_view folder, HeldFolder& out) {
  return OpenHeld(folder, true, out.fd_);
}

Result HeldFolder::FindFiles(std::wstring_view pattern, std::vector<FoundFile>& out) const {
  out.clear();
  if (!fd_) return kErrorInvalidHandle;
  if (detail::HoldsNul(pattern)) return kErrorInvalidName;
  // The held descriptor is a path handle: a listing needs one opened to read.
  UniqueFd readable(sys::OpenAt(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, "."));
  if (!readable) return FromErrno(errno);
  if (!detail::ReadMatches(std::move(readable), std::wstring(pattern), false, out)) {
    return FromErrno(errno);
  }
  // No match is an error, not an empty success.
  if (out.empty()) return kErrorFileNotFound;
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return kErrorSuccess;
}

bool HeldFolder::Exists(std::wstring_view name) const {
  if (!fd_ || detail::HoldsNul(name)) return false;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as existing.
  return ::fstatat(fd_.Get(), NativePathUtf8(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HeldFolder::InUse(std::wstring_view name) const {
  if (!fd_ || detail::HoldsNul(name)) return false;
  const std::string native = NativePathUtf8(name);
  // O_NONBLOCK keeps a FIFO under the name from blocking the open. O_NOFOLLOW refuses a link, and
  // a failed open counts as not in use.
  UniqueFd fd(sys::OpenAt(fd_.Get(), native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0, native));
  if (!fd) return false;
  // Closing the probe at the end of the scope drops its lock again.
  return detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB) == EWOULDBLOCK;
}

Result HeldFolder::DeleteFile(std::wstring_view name) const {
  if (!fd_) return kErrorInvalidHandle;
  if (detail::HoldsNul(name)) return kErrorInvalidName;
  const std::string native = NativePathUtf8(name);
  // Rejecting '/' limits the deletion to entries directly inside the held folder.
  if (native.empty() || native.find('/') != std::string::npos) return kErrorInvalidName;
  // unlinkat without AT_REMOVEDIR refuses a folder (EISDIR), as DeleteFile does.
  if (::unlinkat(fd_.Get(), native.c_str(), 0) != 0) {
    if (errno == EISDIR) return kErrorAccessDenied;
    return detail::ToResult(detail::FileError(errno));
  }
  return kErrorSuccess;
}

#if VEXA_TEST_HOOKS
// Both settings stay in force until they are set again.
void SetCopyFaultForTesting(Dword error, bool plainCopy) {
  g_copyFault.store(error);
  g_plainCopy.store(plainCopy);
}

// Forwards to detail::SetPathFault with `error` converted to an errno for read opens whose path
// holds `fragment`.
void SetReadOpenFaultForTesting(std::string_view fragment, Dword error) {
  detail::SetPathFault(detail::PathAccess::Reading, std::string(fragment),
                       detail::ErrnoForSwitch(error));
}
#endif

}  // namespace vexa::platform
