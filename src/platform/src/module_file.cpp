// Library files opened once for checking and loading, the system's library
// folders, and folder locks.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/module_file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {

#if VEXA_TEST_HOOKS
// Guards g_testFolders, which SetSystemLibraryFoldersForTesting writes and SystemLibraryFolders
// reads; while that list is non-empty it is returned in place of the built-in folders.
Mutex g_foldersMutex;
std::vector<std::wstring> g_testFolders VEXA_GUARDED_BY(g_foldersMutex);
#endif

#if defined(__x86_64__)
// The architecture's multiarch folder name; on other architectures it is empty, and
// SystemLibraryFolders then lists only /usr/lib and /lib.
constexpr wchar_t kMultiarch[] = L"x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr wchar_t kMultiarch[] = L"aarch64-linux-gnu";
#elif defined(__i386__)
constexpr wchar_t kMultiarch[] = L"i386-linux-gnu";
#else
constexpr wchar_t kMultiarch[] = L"";
#endif

// The real path of an existing file or folder; empty when it does not exist.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, so it is copied out and then released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Holds for an entry owned by root that neither its group nor others may write; IsSystemLibrary
// requires it of the library and of each folder above it.
bool RootOwnedAndClosed(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// For "/usr/lib/x.so" gives "/usr/lib", for "/x.so" gives "/", and for a name with no slash gives
// an empty string.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// Multiarch folders come before the generic ones, so on x86_64 the order is
// /usr/lib/x86_64-linux-gnu, /lib/x86_64-linux-gnu, /usr/lib, /lib.
std::vector<std::wstring> SystemLibraryFolders() {
#if VEXA_TEST_HOOKS
  {
    MutexLock lock(g_foldersMutex);
    if (!g_testFolders.empty()) return g_testFolders;
  }
#endif
  std::vector<std::wstring> folders;
  if (kMultiarch[0] != L'\0') {
    folders.push_back(std::wstring(L"/usr/lib/") + kMultiarch);
    folders.push_back(std::wstring(L"/lib/") + kMultiarch);
  }
  folders.push_back(L"/usr/lib");
  folders.push_back(L"/lib");
  return folders;
}

#if VEXA_TEST_HOOKS
void SetSystemLibraryFoldersForTesting(const std::vector<std::wstring>& folders) {
  MutexLock lock(g_foldersMutex);
  g_testFolders = folders;
}
#endif

// A name whose file-name part has no dot gets ".so", so "foo" becomes "foo.so" while "foo.so.1" is
// kept. A name with a path part is tried alone; a bare name is tried in the program folder first,
// then in each system folder. The first candidate that resolves is used, and failing to open it as
// a regular file ends the search with that error.
Result ModuleFile::Open(std::wstring_view pathOrName, ModuleFile& out) {
  out = ModuleFile();
  if (pathOrName.empty()) return kErrorInvalidParameter;
  std::wstring name = NativePath(pathOrName);
  if (FileNamePart(name).find(L'.') == std::wstring::npos) name += L".so";
  std::vector<std::wstring> candidates;
  if (HasPathPart(pathOrName)) {
    candidates.push_back(name);
  } else {
    candidates.push_back(JoinPath(ProgramFolder(), name));
    for (const std::wstring& folder : SystemLibraryFolders())
      candidates.push_back(JoinPath(folder, name));
  }
  for (const std::wstring& candidate : candidates) {
    const std::string native = WideToUtf8(candidate);
    // A NUL inside the name would cut the C string short, so such a name is refused.
    if (native.find('\0') != std::string::npos) return kErrorInvalidName;
    const std::string real = RealPath(native);
    if (real.empty()) continue;
    detail::UniqueFd fd;
    struct stat st;
    if (const int err = detail::OpenRegularFile(real, O_RDONLY, 0, fd, st); err != 0) {
      return static_cast<Result>(Win32ErrorFromErrno(err));
    }
    // path_ keeps the resolved path, which is what IsSystemLibrary compares against the system
    // folders.
    out.fd_ = std::move(fd);
    out.path_ = Utf8ToWide(real);
    return kErrorSuccess;
  }
  return kErrorModNotFound;
}

Result ModuleFile::ReadAll(std::string& out, std::uint64_t maxBytes) const {
  out.clear();
  if (!fd_) return kErrorInvalidHandle;
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return static_cast<Result>(Win32ErrorFromErrno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kErrorMoreData;
  // The size the file had is read straight into the result (a library of
  // megabytes is read and hashed at each load: no copy through a buffer);
  // a file that grew since is read on in blocks, one that shrank is cut.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  char block[4096];
  // Each read starts at offset `have`. For example, if fstat gave 10000 bytes and the file has
  // since grown to 10500, the first read fills the 10000 bytes in place, the next reads 500 into
  // `block` and appends them, and a read of 0 ends the loop.
  for (;;) {
    const bool inPlace = have < out.size();
    char* into = inPlace ? &out[have] : block;
    const std::size_t room = inPlace ? out.size() - have : sizeof block;
    const ssize_t n = sys::ReadAt(fd_.Get(), into, room, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return kErrorReadFault;
    }
    if (n == 0) break;
    if (!inPlace) out.append(block, static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
    if (have > maxBytes) {
      out.clear();
      return kErrorMoreData;
    }
  }
  out.resize(have);
  return kErrorSuccess;
}

bool ModuleFile::IsSystemLibrary() const {
  if (!fd_) return false;
  const std::string file = WideToUtf8(path_);
  const std::string folder = ParentOf(file);
  bool inSystemFolder = false;
  // Only an exact match of the library's folder with the real path of a system folder counts; a
  // subfolder of one does not.
  for (const std::wstring& systemFolder : SystemLibraryFolders()) {
    const std::string real = RealPath(WideToUtf8(systemFolder));
    if (!real.empty() && real == folder) inSystemFolder = true;
  }
  if (!inSystemFolder) return false;
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0 || !RootOwnedAndClosed(st)) return false;
  // The walk climbs from "/usr/lib" to "/usr", then "/", then stops at the empty string. lstat
  // makes a symlinked folder fail the S_ISDIR test.
  for (std::string up = folder; !up.empty(); up = up == "/" ? std::string() : ParentOf(up)) {
    if (::lstat(up.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootOwnedAndClosed(st))
      return false;
  }
  return true;
}

Result ModuleFile::Ownership(FileOwnership& out) const {
  if (!fd_) return kErrorInvalidHandle;
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return static_cast<Result>(Win32ErrorFromErrno(errno));
  out = detail::OwnershipFromStat(st);
  return kErrorSuccess;
}

// Device and inode come from the open descriptor, so they identify the file that was opened even
// if its path now names another.
Result ModuleFile::GetIdentity(Identity& out) const {
  if (!fd_) return kErrorInvalidHandle;
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return static_cast<Result>(Win32ErrorFromErrno(errno));
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return kErrorSuccess;
}

// Any lock `out` already holds is dropped first. The flock lasts as long as the descriptor stored
// in fd_.
Result ExclusiveFolderLock::Acquire(std::wstring_view folder, ExclusiveFolderLock& out) {
  out.Release();
  const std::string native = NativePathUtf8(folder);
  if (native.empty() || native.find('\0') != std::string::npos) return kErrorInvalidName;
  detail::UniqueFd fd(sys::Open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR) return kErrorDirectory;
    if (errno == ENOENT) return kErrorPathNotFound;
    return static_cast<Result>(Win32ErrorFromErrno(errno));
  }
  if (const int err = detail::LockWithin(fd.Get(), LOCK_EX); err != 0)
    return static_cast<Result>(Win32ErrorFromErrno(err));
  out.fd_ = std::move(fd);
  return kErrorSuccess;
}

// Closing the descriptor drops the flock.
void ExclusiveFolderLock::Release() { fd_.Reset(); }

}  // namespace vexa::platform
