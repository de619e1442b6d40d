// Folders and files under the machine root.
//
// Every open of a final path component uses O_NOFOLLOW and O_CLOEXEC, so a
// planted symbolic link is never written through and no descriptor leaks into
// a child process. Exclusive appending uses flock(), whose locks belong to the
// open file description: two opens in one process conflict just as two
// processes do, which gives the Windows sharing rule "one writer, many readers".
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "files_internal.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/test_hooks.h"

extern char** environ;

namespace vexa::platform {

namespace {

constexpr const char* kDefaultMachineRoot = "/var/opt/vexalis";

#if VEXA_TEST_HOOKS
std::mutex g_hookMutex;
std::wstring g_rootOverride;    // guarded by g_hookMutex
std::string g_failingStat;      // guarded by g_hookMutex
std::string g_failingFragment;  // native UTF-8; guarded by g_hookMutex
Dword g_failingError = 0;       // guarded by g_hookMutex
std::atomic<bool> g_diskFull{false};
#endif

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Maps errno of a file operation to the Win32 error the product expects: the
// general mapping, but for what a file operation means by two of them.
Dword FileError(int err) {
  switch (err) {
    case ELOOP:  // a symbolic link where a file was expected: refused
      return kErrorAccessDenied;
    case EWOULDBLOCK:  // another holder's lock on the file
      return kErrorSharingViolation;
    default:
      return Win32ErrorFromErrno(err);
  }
}

// ENOENT means "file not found" when the folder exists and "path not found"
// when it does not, as the Windows calls report it.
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

Result ToResult(Dword error) { return static_cast<Result>(error); }

// The error the fault hook assigns to opening `path` for writing, or 0.
Dword FailingOpenError(const std::string& path) {
#if VEXA_TEST_HOOKS
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (g_failingFragment.empty()) return 0;
  return path.find(g_failingFragment) != std::string::npos ? g_failingError : 0;
#else
  return 0;
#endif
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

// The Win32 error of a failed write, fsync or close.
Dword WriteError(int err) {
  return (err == ENOSPC || err == EDQUOT) ? kErrorDiskFull : kErrorWriteFault;
}

wchar_t FoldForMatch(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
  if (c < 0x80) return c;
  return FoldCase(c);
}

// Looks a variable up by exact name first, then without regard to case, as
// Windows environment names are case-insensitive.
bool LookupEnvironment(const std::wstring& name, std::wstring& value) {
  if (name.empty() || name.find(L'=') != std::wstring::npos) return false;
  std::string narrow = WideToUtf8(name);
  if (narrow.find('\0') != std::string::npos) return false;
  if (const char* v = ::getenv(narrow.c_str())) {
    value = Utf8ToWide(v);
    return true;
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string_view entryName(*e, static_cast<std::size_t>(eq - *e));
    if (EqualsNoCase(entryName, std::string_view(narrow))) {
      value = Utf8ToWide(eq + 1);
      return true;
    }
  }
  return false;
}

// The variables a Windows machine always has, for an environment without them.
bool FallbackEnvironment(const std::wstring& name, std::wstring& value) {
  struct Folder {
    const wchar_t* variable;
    const wchar_t* folder;
  };
  static const Folder kFolders[] = {{L"ProgramData", L"ProgramData"},
                                    {L"ProgramFiles", L"Program Files"},
                                    {L"TEMP", L"Temp"},
                                    {L"TMP", L"Temp"}};
  for (const Folder& f : kFolders) {
    if (CompareNoCase(name, f.variable) == 0) {
      value = JoinPath(MachineRoot(), f.folder);
      return true;
    }
  }
  if (CompareNoCase(name, L"COMPUTERNAME") == 0) {
    value = Utf8ToWide(ComputerName());
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Machine root and known folders

std::wstring MachineRoot() {
#if VEXA_TEST_HOOKS
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_rootOverride.empty()) return g_rootOverride;
  }
#endif
  const char* env = ::getenv("VEXA_ROOT");
  if (env != nullptr && *env != '\0') return NativePath(Utf8ToWide(env));
  return Utf8ToWide(kDefaultMachineRoot);
}

#if VEXA_TEST_HOOKS
void SetMachineRootForTesting(std::wstring_view root) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_rootOverride = NativePath(root);
}
#endif

std::wstring KnownFolderPath(KnownFolder folder) {
  const wchar_t* name = L"";
  bool privateFolder = false;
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
  std::wstring path = JoinPath(MachineRoot(), name);
  (void)CreateDirectories(path, privateFolder);  // a failure shows when the folder is used
  return path;
}

// ---------------------------------------------------------------------------
// Path text

std::wstring NativePath(std::wstring_view path) {
  std::wstring out(path);
  std::replace(out.begin(), out.end(), L'\\', L'/');
  return out;
}

// Names that are not UTF-8 travel as escaped bytes (BytesToWidePath) and
// come back out as those bytes here.
std::string NativePathUtf8(std::wstring_view path) { return WidePathToBytes(NativePath(path)); }


std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring f = NativePath(folder);
  std::wstring n = NativePath(name);
  if (f.empty()) return n;
  if (n.empty()) return f;
  while (f.size() > 1 && f.back() == L'/') f.pop_back();
  std::size_t start = n.find_first_not_of(L'/');
  if (start == std::wstring::npos) return f;
  if (f.back() != L'/') f.push_back(L'/');
  f.append(n, start, std::wstring::npos);
  return f;
}

std::wstring ParentFolder(std::wstring_view path) {
  std::wstring p = NativePath(path);
  std::size_t slash = p.find_last_of(L'/');
  if (slash == std::wstring::npos) return std::wstring();
  // A file directly under "/" has "/" as its folder, not the empty text.
  if (slash == 0) return L"/";
  return p.substr(0, slash);
}

std::wstring FileNamePart(std::wstring_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return std::wstring(path.substr(i));
  }
  return std::wstring(path);
}

bool HasPathPart(std::wstring_view name) {
  for (wchar_t c : name) {
    if (IsSeparator(c)) return true;
  }
  // A drive colon: "X:" at the start.
  if (name.size() >= 2 && name[1] == L':') {
    wchar_t d = name[0];
    if ((d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z')) return true;
  }
  return false;
}

bool IsAbsolutePath(std::wstring_view path) { return !path.empty() && IsSeparator(path[0]); }

// ---------------------------------------------------------------------------
// Queries

bool PathExists(std::wstring_view path) {
  if (detail::HoldsNul(path)) return false;
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0;
}

bool FileExists(std::wstring_view path) {
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::wstring_view path) {
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result GetLastWriteTime(std::wstring_view path, FileTime& out) {
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return ToResult(PathError(errno, p));
  out = FileTimeOf(st);
  return kErrorSuccess;
}

Result GetFileSize(std::wstring_view path, std::uint64_t& out) {
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return ToResult(PathError(errno, p));
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;  // a folder has no file size
  out = static_cast<std::uint64_t>(st.st_size);
  return kErrorSuccess;
}

Result GetFileAttributes(std::wstring_view path, Dword& out) {
  out = kInvalidFileAttributes;
  if (detail::HoldsNul(path)) return kErrorInvalidName;
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return ToResult(PathError(errno, p));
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
#if VEXA_TEST_HOOKS
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_failingStat.empty() && p.find(g_failingStat) != std::string::npos) {
      return kErrorAccessDenied;
    }
  }
#endif
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0) {
    return ToResult(PathError(errno, p));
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

#if VEXA_TEST_HOOKS
void SetFailingStatForTesting(std::wstring_view fragment) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_failingStat = NativePathUtf8(fragment);
}
#endif

// ---------------------------------------------------------------------------
// Folders and renames

Result CreateDirectories(std::wstring_view path, bool privateFolder) {
  std::string p = NativePathUtf8(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return kErrorPathNotFound;
  if (p.find('\0') != std::string::npos) return kErrorInvalidName;

  // Walk the prefixes from the top; each one must be, or become, a folder.
  std::size_t pos = 0;
  while (true) {
    std::size_t next = p.find('/', pos == 0 && p[0] == '/' ? 1 : pos);
    bool last = next == std::string::npos;
    std::string prefix = last ? p : p.substr(0, next);
    if (!prefix.empty() && prefix != "/") {
      mode_t mode = (last && privateFolder) ? 0700 : 0755;
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st;
        if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
          // An existing folder is fine even where we may not create one.
          if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return kErrorDirectory;  // a file is in the way
          } else if (err == EEXIST) {
            return ToResult(FileError(errno));  // e.g. a dangling link
          } else {
            return kErrorAccessDenied;
          }
        } else if (err == ENOTDIR) {
          return kErrorDirectory;
        } else {
          return ToResult(FileError(err));
        }
      }
    }
    if (last) break;
    pos = next + 1;
  }
  return kErrorSuccess;
}

Result DeleteFile(std::wstring_view path) {
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (::unlink(p.c_str()) != 0) return ToResult(PathError(errno, p));
  return kErrorSuccess;
}

Result MoveFileNoReplace(std::wstring_view from, std::wstring_view to) {
  std::string src = NativePathUtf8(from);
  std::string dst = NativePathUtf8(to);
  if (Dword failing = FailingOpenError(dst)) return ToResult(failing);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return kErrorSuccess;
  }
  int err = errno;
  if (err == EEXIST) return kErrorAlreadyExists;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return ToResult(PathError(err, src));

  // The filesystem cannot rename without replacing: a hard link fails when
  // the target exists, and removing the old name completes the move.
  if (::link(src.c_str(), dst.c_str()) == 0) {
    if (::unlink(src.c_str()) != 0) {
      int unlinkErr = errno;
      ::unlink(dst.c_str());
      return ToResult(PathError(unlinkErr, src));
    }
    return kErrorSuccess;
  }
  err = errno;
  if (err == EEXIST) return kErrorAlreadyExists;
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
    // No hard links here either (or a folder): check, then rename.
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) return kErrorAlreadyExists;
    if (::rename(src.c_str(), dst.c_str()) == 0) return kErrorSuccess;
    err = errno;
  }
  return ToResult(PathError(err, src));
}

Result MoveFileReplace(std::wstring_view from, std::wstring_view to) {
  std::string src = NativePathUtf8(from);
  std::string dst = NativePathUtf8(to);
  if (Dword failing = FailingOpenError(dst)) return ToResult(failing);
  if (::rename(src.c_str(), dst.c_str()) == 0) return kErrorSuccess;
  return ToResult(PathError(errno, src));
}

// ---------------------------------------------------------------------------
// Wildcard search

bool WildcardMatch(std::wstring_view pattern, std::wstring_view name) {
  // Greedy matching with one backtrack point: the last '*' seen.
  std::size_t p = 0, n = 0;
  std::size_t starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == L'?' || FoldForMatch(pattern[p]) == FoldForMatch(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::wstring_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

Result FindFiles(std::wstring_view pattern, std::vector<FoundFile>& out) {
  out.clear();
  if (detail::HoldsNul(pattern)) return kErrorInvalidName;
  std::wstring native = NativePath(pattern);
  std::wstring namePattern = FileNamePart(native);
  std::wstring folder = ParentFolder(native);
  if (native.find(L'/') == std::wstring::npos) folder = L".";
  if (namePattern.empty()) return kErrorFileNotFound;

  std::string folderUtf8 = NativePathUtf8(folder);
  detail::UniqueFd folderFd(::open(folderUtf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) {
    int err = errno;
    return (err == EACCES || err == EPERM) ? kErrorAccessDenied : kErrorFileNotFound;
  }
  DIR* dir = ::fdopendir(folderFd.Get());
  if (dir == nullptr) return kErrorFileNotFound;
  const int dirFd = folderFd.Release();  // the stream owns it now; closedir closes it
  while (struct dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    std::wstring name = BytesToWidePath(raw);
    if (!WildcardMatch(namePattern, name)) continue;
    struct stat st;
    // A symbolic link is reported as itself, never as what it points at.
    if (::fstatat(dirFd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FoundFile found;
    found.name = std::move(name);
    found.isDirectory = S_ISDIR(st.st_mode);
    found.size = found.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
    found.lastWrite = FileTimeOf(st);
    out.push_back(std::move(found));
  }
  ::closedir(dir);
  if (out.empty()) return kErrorFileNotFound;
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return kErrorSuccess;
}

Result FindFirstFileEntries(std::wstring_view pattern, std::vector<FoundFile>& out) {
  out.clear();
  if (detail::HoldsNul(pattern)) return kErrorInvalidName;
  std::wstring native = NativePath(pattern);
  std::wstring namePattern = FileNamePart(native);
  std::wstring folder = ParentFolder(native);
  if (native.find(L'/') == std::wstring::npos) folder = L".";
  if (folder.empty()) folder = L"/";
  if (namePattern.empty()) return kErrorFileNotFound;
  if (namePattern == L"*.*") namePattern = L"*";

  std::string folderUtf8 = NativePathUtf8(folder);
  detail::UniqueFd folderFd(::open(folderUtf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) {
    int err = errno;
    if (err == EACCES || err == EPERM) return kErrorAccessDenied;
    return err == ENOTDIR ? kErrorDirectory : kErrorPathNotFound;
  }
  DIR* dir = ::fdopendir(folderFd.Get());
  if (dir == nullptr) return kErrorPathNotFound;
  const int dirFd = folderFd.Release();  // the stream owns it now; closedir closes it
  while (struct dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    std::wstring name = BytesToWidePath(raw);
    if (!WildcardMatch(namePattern, name)) continue;
    struct stat st;
    if (::fstatat(dirFd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FoundFile found;
    found.name = std::move(name);
    found.isDirectory = S_ISDIR(st.st_mode);
    found.size = found.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
    found.lastWrite = FileTimeOf(st);
    out.push_back(std::move(found));
  }
  ::closedir(dir);
  if (out.empty()) return kErrorFileNotFound;
  // "." and ".." first, then code-point order.
  auto rank = [](const std::wstring& n) { return n == L"." ? 0 : n == L".." ? 1 : 2; };
  std::sort(out.begin(), out.end(), [&](const FoundFile& a, const FoundFile& b) {
    const int ra = rank(a.name), rb = rank(b.name);
    return ra != rb ? ra < rb : a.name < b.name;
  });
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Environment strings

std::wstring ExpandEnvironmentStrings(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'%') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = text.find(L'%', i + 1);
    if (close == std::wstring_view::npos) {  // a lone '%': the rest stands as it is
      out.append(text.substr(i));
      break;
    }
    std::wstring name(text.substr(i + 1, close - i - 1));
    std::wstring value;
    if (LookupEnvironment(name, value) || FallbackEnvironment(name, value)) {
      out.append(value);
      i = close + 1;
    } else {
      // Unknown (or empty, as in "%%"): keep the text; the closing '%' may
      // open the next reference.
      out.push_back(L'%');
      out.append(name);
      i = close;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Whole files

namespace {
// Opens a file for reading, not through a link, and reads its status.
Result OpenForReading(std::wstring_view path, int extraFlags, detail::UniqueFd& fd,
                      struct stat& st) {
  std::string p = NativePathUtf8(path);
  fd.Reset(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extraFlags));
  if (!fd) return ToResult(PathError(errno, p));
  if (::fstat(fd.Get(), &st) != 0) {
    int err = errno;
    fd.Reset();
    return ToResult(FileError(err));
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
  if (Result r = OpenForReading(path, 0, fd, st); r != kErrorSuccess) return r;
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  const bool sized = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxBytes;
  return ReadRest(fd, sized ? static_cast<std::size_t>(st.st_size) : 0, maxBytes, out);
}

Result ReadRegularFileBytes(std::wstring_view path, std::string& out, std::uint64_t maxBytes) {
  out.clear();
  detail::UniqueFd fd;
  struct stat st;
  // Non-blocking, so a pipe planted under the name cannot hold the reader.
  if (Result r = OpenForReading(path, O_NONBLOCK, fd, st); r != kErrorSuccess) return r;
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kErrorMoreData;
  return ReadRest(fd, static_cast<std::size_t>(st.st_size), maxBytes, out);
}

bool RegularFileExists(std::wstring_view path) {
  struct stat st;
  return ::stat(NativePathUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result WriteFileAtomically(std::wstring_view path, std::string_view bytes, bool privateFile) {
  std::string p = NativePathUtf8(path);
  if (Dword failing = FailingOpenError(p)) return ToResult(failing);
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
        writeErr = VEXA_HOOK(g_diskFull.load()) ? ENOSPC : detail::WriteAll(fd, bytes);
        if (writeErr == 0 && ::fsync(fd) != 0) writeErr = errno;
        return writeErr;
      },
      options);
  if (err == 0) return kErrorSuccess;
  if (writeErr != 0 || err == EIO) return ToResult(WriteError(err));
  return ToResult(PathError(err, p));
}

// ---------------------------------------------------------------------------
// AppendFile

AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

Result AppendFile::Open(std::wstring_view path, AppendFile& out, bool privateFile) {
  out.Close();
  std::string p = NativePathUtf8(path);
  if (p.empty()) return kErrorPathNotFound;
  if (Dword failing = FailingOpenError(p)) return ToResult(failing);
  const mode_t mode = privateFile ? 0600 : 0644;

  // Another writer may rename the file (to roll it) between our open and our
  // lock; then the lock guards a file the path no longer names, so start over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    detail::UniqueFd fd(
        ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;  // the folder is missing
      return ToResult(FileError(err));
    }
    struct stat opened;
    if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return kErrorAccessDenied;
    if (const int err = detail::RetryFlock(fd.Get(), LOCK_EX | LOCK_NB); err != 0) {
      if (err == EWOULDBLOCK) return kErrorSharingViolation;
      return ToResult(FileError(err));
    }
    struct stat named;
    if (::lstat(p.c_str(), &named) == 0 && SameFile(opened, named)) {
      out.fd_ = fd.Release();
      out.path_ = std::move(p);
      return kErrorSuccess;
    }
  }
  // The name keeps changing under us: another writer is busy with it.
  return kErrorSharingViolation;
}

Result AppendFile::OpenWaiting(std::wstring_view path, Dword timeoutMs, AppendFile& out,
                               bool privateFile) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int sleepMs = 1;
  while (true) {
    Result r = Open(path, out, privateFile);
    if (r != static_cast<Result>(kErrorSharingViolation)) return r;
    if (timeoutMs != kInfinite) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= static_cast<long long>(timeoutMs)) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (sleepMs < 5) ++sleepMs;
  }
}

Result AppendFile::Size(std::uint64_t& out) const {
  if (fd_ < 0) return kErrorInvalidHandle;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ToResult(FileError(errno));
  out = static_cast<std::uint64_t>(st.st_size);
  return kErrorSuccess;
}

Result AppendFile::Append(std::string_view bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (VEXA_HOOK(g_diskFull.load())) return kErrorDiskFull;
  if (bytes.empty()) return kErrorSuccess;
  struct stat st;
  const bool haveSize = ::fstat(fd_, &st) == 0;
  const int err = detail::WriteAll(fd_, bytes);
  if (err != 0 && haveSize) {
    // We hold the only write lock: cut off a partly written record so the
    // file never ends in half a line.
    while (::ftruncate(fd_, st.st_size) != 0 && errno == EINTR) {
    }
  }
  return ToResult(err == 0 ? kErrorSuccess : WriteError(err));
}

bool AppendFile::StillNamesPath() const {
  if (fd_ < 0) return false;
  struct stat opened, named;
  return ::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
         SameFile(opened, named);
}

void AppendFile::Close() {
  detail::UniqueFd(std::exchange(fd_, -1)).Reset();  // closing releases the lock
  path_.clear();
}

KeptAppendFile::~KeptAppendFile() { Close(); }

Result KeptAppendFile::Lock(std::wstring_view path, Dword timeoutMs, std::uint64_t& size) {
  using Clock = std::chrono::steady_clock;
  if (locked_) Unlock();
  // A log appends to the same path line after line: convert it once.
  if (path != givenPath_) {
    Close();
    givenPath_.assign(path);
    path_ = NativePathUtf8(path);
    const std::size_t slash = path_.find_last_of('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }
  if (name_.empty()) return kErrorPathNotFound;
  const auto start = Clock::now();
  auto pause = std::chrono::microseconds(20);
  int renamedUnderUs = 0;
  for (;;) {
    if (fd_ < 0) {
      if (Dword failing = FailingOpenError(path_)) return ToResult(failing);
      // The folder is held too, so that checking the name later walks one
      // step, not the whole path.
      detail::UniqueFd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
        return ToResult(FileError(err));
      }
      detail::UniqueFd fd(::openat(folder.Get(), name_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
        return ToResult(FileError(err));
      }
      struct stat opened;
      if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return kErrorAccessDenied;
      fd_ = fd.Release();
      folderFd_ = folder.Release();
      device_ = static_cast<std::uint64_t>(opened.st_dev);
      inode_ = static_cast<std::uint64_t>(opened.st_ino);
    }
    const int err = detail::RetryFlock(fd_, LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) {
      // A file rolled away stays locked while its archive is made: do not
      // wait for it, write to the file the path names now.
      if (!NameStillNamesOpenFile()) {
        Close();
        if (++renamedUnderUs > 64) return kErrorSharingViolation;
        continue;
      }
      if (timeoutMs != kInfinite &&
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >=
              static_cast<long long>(timeoutMs)) {
        return kErrorSharingViolation;
      }
      // Another process's line takes microseconds; a roll takes longer.
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(2)) pause *= 2;
      continue;
    }
    if (err != 0) {
      Close();
      return ToResult(FileError(err));
    }
    // One status of the name tells both whether it still names our file and,
    // as every writer appends under this lock, where the next write lands.
    std::uint64_t namedSize = 0;
    if (NameStillNamesOpenFile(&namedSize)) {
      locked_ = true;
      size_ = namedSize;
      size = size_;
      return kErrorSuccess;
    }
    // Rolled, deleted or replaced since we opened it: open the path anew.
    Close();
    if (++renamedUnderUs > 64) return kErrorSharingViolation;
  }
}

Result KeptAppendFile::Append(std::string_view bytes) {
  if (fd_ < 0 || !locked_) return kErrorInvalidHandle;
  if (VEXA_HOOK(g_diskFull.load())) return kErrorDiskFull;
  if (bytes.empty()) return kErrorSuccess;
  const int err = detail::WriteAll(fd_, bytes);
  if (err != 0) {
    // We hold the only write lock: cut off a partly written record so the
    // file never ends in half a line.
    while (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 && errno == EINTR) {
    }
    return ToResult(WriteError(err));
  }
  size_ += bytes.size();
  return kErrorSuccess;
}

void KeptAppendFile::Unlock() {
  if (fd_ >= 0 && locked_) (void)detail::RetryFlock(fd_, LOCK_UN);
  locked_ = false;
}

void KeptAppendFile::Close() {
  detail::UniqueFd(std::exchange(fd_, -1)).Reset();  // closing releases the lock
  detail::UniqueFd(std::exchange(folderFd_, -1)).Reset();
  locked_ = false;
}

bool KeptAppendFile::NameStillNamesOpenFile(std::uint64_t* size) const {
  struct stat named;
  if (::fstatat(folderFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<std::uint64_t>(named.st_dev) != device_ ||
      static_cast<std::uint64_t>(named.st_ino) != inode_) {
    return false;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(named.st_size);
  return true;
}

Result KeptAppendFile::RenameKeepingLock(std::wstring_view target, AppendFile& out) {
  out.Close();
  if (fd_ < 0 || !locked_) return kErrorInvalidHandle;
  const Result moved = MoveFileNoReplace(givenPath_, target);
  if (moved != kErrorSuccess) return moved;
  // The lock belongs to the open file description: it moves with the
  // descriptor and is never released in between.
  out.fd_ = std::exchange(fd_, -1);
  out.path_ = NativePathUtf8(target);
  detail::UniqueFd(std::exchange(folderFd_, -1)).Reset();
  locked_ = false;
  return kErrorSuccess;
}

#if VEXA_TEST_HOOKS
// ---------------------------------------------------------------------------
// Fault hooks

void SetFailingOpenForTesting(std::wstring_view fragment, Dword error) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_failingFragment = NativePathUtf8(fragment);
  g_failingError = fragment.empty() ? 0 : error;
}

void SetDiskFullForTesting(bool full) { g_diskFull.store(full); }
#endif

namespace detail {
// Shared with the cabinet writer, which opens files for writing as well.
std::uint32_t FailingOpenErrorFor(const std::string& nativePath) {
  return FailingOpenError(nativePath);
}
#if VEXA_TEST_HOOKS
bool DiskFullForTesting() { return g_diskFull.load(); }
#endif

int ReadToEnd(int fd, std::string& out, std::uint64_t maxBytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<std::uint64_t>(out.size()) + static_cast<std::uint64_t>(n) > maxBytes) {
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int RetryFlock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

int AtomicReplace(const std::string& folder, const std::string& name, std::string_view bytes,
                  const ReplaceOptions& options) {
  return AtomicReplace(
      folder, name, [bytes](int fd) { return WriteAll(fd, bytes); }, options);
}

int AtomicReplace(const std::string& folder, const std::string& name, const FileWriter& writer,
                  const ReplaceOptions& options) {
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  const std::string dir = folder.empty() ? std::string(".") : folder;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  // A random name: a file left by a crashed writer never blocks a later one.
  std::string temp = prefix + "." + name + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return errno;
  int err = 0;
  // mkostemp creates 0600; fchmod is not subject to the umask.
  if (options.mode != 0600 && ::fchmod(fd.Get(), options.mode) != 0) err = errno;
  if (err == 0) err = writer(fd.Get());
  if (err == 0 && ::fsync(fd.Get()) != 0) err = errno;
  const int closeErr = fd.Close();
  if (err == 0) err = closeErr;
  const std::string target = prefix + name;
  if (err == 0) {
    const int rc = options.keepExisting ? ::link(temp.c_str(), target.c_str())
                                        : ::rename(temp.c_str(), target.c_str());
    if (rc != 0) err = errno;
  }
  // After a failure, or after link; a renamed temporary is gone already.
  if (err != 0 || options.keepExisting) ::unlink(temp.c_str());
  if (err != 0) return err;
  // The new content is in place either way; an unsyncable folder only leaves
  // the rename's durability to the file system.
  (void)SyncFolder(dir);
  return 0;
}
}  // namespace detail

Result GetFileOwnership(std::wstring_view path, FileOwnership& out) {
  std::string p = NativePathUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return ToResult(PathError(errno, p));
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
  return out;
}
}  // namespace detail

}  // namespace vexa::platform

// ---------------------------------------------------------------------------
// TempFile

#include <cwchar>
#include <random>

namespace vexa::platform {

namespace {
#if VEXA_TEST_HOOKS
// Bytes TempFile may still write before the disk counts as full; UINT64_MAX
// means no limit.
std::atomic<std::uint64_t> g_tempWriteAllowance{UINT64_MAX};
#endif

// How many of `size` bytes the allowance lets through now (taking them).
std::size_t TakeWriteAllowance(std::size_t size) {
#if !VEXA_TEST_HOOKS
  return size;
#else
  std::uint64_t left = g_tempWriteAllowance.load();
  for (;;) {
    if (left == UINT64_MAX) return size;
    const std::uint64_t granted = std::min<std::uint64_t>(left, size);
    if (g_tempWriteAllowance.compare_exchange_weak(left, left - granted)) {
      return static_cast<std::size_t>(granted);
    }
  }
#endif
}
}  // namespace

TempFile::~TempFile() { (void)Delete(); }  // nothing to report to from a destructor

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), inUse_(std::move(other.inUse_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    (void)Delete();  // the file this object owned goes, as at destruction
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    inUse_ = std::move(other.inUse_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

Result TempFile::Create(std::wstring_view folder, std::wstring_view prefix, TempFile& out,
                        bool markInUse) {
  (void)out.Delete();  // `out` starts afresh; what it held is not wanted any more
  if (folder.empty()) return kErrorInvalidParameter;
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
    if (Dword failing = FailingOpenError(p)) return ToResult(failing);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (markInUse) {
        // The lock lives on a descriptor of its own, so Close keeps it.
        detail::UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        const int err = lock ? detail::MarkNewEntryInUse(lock.Get(), p) : errno;
        if (err == ENOENT) {
          // A cleaner removed the new file before it was marked; the name
          // may be someone else's by now, so it is left alone.
          ::close(fd);
          continue;
        }
        if (err != 0) {
          ::close(fd);
          (void)::unlink(p.c_str());  // ours: it was still marked as made
          return ToResult(Win32ErrorFromErrno(err));
        }
        out.inUse_.fd_ = lock.Release();
      }
      out.fd_ = fd;
      out.path_ = std::move(candidate);
      return kErrorSuccess;
    }
    if (errno != EEXIST) return ToResult(PathError(errno, p));
  }
  return kErrorFileExists;
}

Result TempFile::Write(std::string_view bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (VEXA_HOOK(g_diskFull.load())) return kErrorDiskFull;
  const std::size_t allowed = TakeWriteAllowance(bytes.size());
  if (const int err = detail::WriteAll(fd_, bytes.substr(0, allowed)); err != 0) {
    return ToResult(WriteError(err));
  }
  return allowed == bytes.size() ? kErrorSuccess : kErrorDiskFull;
}

Result TempFile::Close() {
  if (fd_ < 0) return kErrorInvalidHandle;
  const int fd = fd_;
  fd_ = -1;
  // close() is not retried after EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return ToResult(WriteError(errno));
  return kErrorSuccess;
}

Result TempFile::Delete() {
  if (fd_ >= 0) (void)Close();  // the file goes anyway; its content no longer matters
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

#if VEXA_TEST_HOOKS
void SetDiskFullAfterForTesting(std::uint64_t bytes) { g_tempWriteAllowance.store(bytes); }
#endif

}  // namespace vexa::platform
