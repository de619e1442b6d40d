// Folders and files under the machine root, with the sharing rules the product
// relies on.
//
// Path text may use '\\' or '/' as separators: text taken from configuration or
// the registry uses backslashes, and every function here treats both alike.
// A name that is not valid UTF-8 is carried in wide text as BytesToWidePath
// gives it (platform/text.h): paths are turned back into bytes with
// WidePathToBytes, and names read from folders come as BytesToWidePath.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/in_use_lock.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

// The folder that holds the whole "machine": $VEXA_ROOT, or the test override.
std::wstring MachineRoot();
#if VEXA_TEST_HOOKS
// Test hook: use `root` instead of $VEXA_ROOT (empty clears the override).
void SetMachineRootForTesting(std::wstring_view root);
#endif

// The system folder (GetSystemDirectory): the folder of vexaplatform.so +
// "/system", where the platform's own stand-in libraries lie.
std::wstring SystemFolder();
#if VEXA_TEST_HOOKS
// Test hook, in-process only: use `folder` instead (empty clears). No
// environment variable may choose which library the service loads.
void SetSystemFolderForTesting(std::wstring_view folder);
#endif

enum class KnownFolder {
  ProgramFiles,   // <root>/Program Files
  CommonAppData,  // <root>/ProgramData
  Temp,           // <root>/Temp
  Runtime,        // <root>/run: sockets, named events, status records (0700)
  Registry,       // <root>/registry (0700)
};
// The folder's path without a trailing separator. It is created (with its
// parents) when missing.
std::wstring KnownFolderPath(KnownFolder folder);

// Path helpers. Native paths use '/'.
std::wstring NativePath(std::wstring_view path);     // '\\' -> '/'
std::string NativePathUtf8(std::wstring_view path);  // the same as bytes (WidePathToBytes)
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);
std::wstring ParentFolder(std::wstring_view path);  // text before the last separator
std::wstring FileNamePart(std::wstring_view path);  // text after the last separator
[[nodiscard]] bool HasPathPart(std::wstring_view name);           // contains '\\', '/' or a drive colon
[[nodiscard]] bool IsAbsolutePath(std::wstring_view path);

[[nodiscard]] bool PathExists(std::wstring_view path);
[[nodiscard]] bool FileExists(std::wstring_view path);
[[nodiscard]] bool DirectoryExists(std::wstring_view path);

// Creates the folder and all missing parents (mkdir -p), mode 0755 or, with
// `privateFolder`, 0700. Succeeds when the folder already exists.
[[nodiscard]] Result CreateDirectories(std::wstring_view path, bool privateFolder = false);

// Deletes a file (not a folder).
[[nodiscard]] Result DeleteFile(std::wstring_view path);
// Renames; fails with kErrorAlreadyExists when `to` exists (MoveFile).
[[nodiscard]] Result MoveFileNoReplace(std::wstring_view from, std::wstring_view to);
// Renames, replacing `to` atomically (MoveFileEx with REPLACE_EXISTING).
[[nodiscard]] Result MoveFileReplace(std::wstring_view from, std::wstring_view to);

// Last-write time as seconds since the Unix epoch (with nanoseconds).
struct FileTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};
[[nodiscard]] Result GetLastWriteTime(std::wstring_view path, FileTime& out);
[[nodiscard]] Result GetFileSize(std::wstring_view path, std::uint64_t& out);

// Windows-like attributes, as far as they exist here.
enum FileAttribute : Dword {
  kFileAttributeReadOnly = 0x1,
  kFileAttributeHidden = 0x2,
  kFileAttributeSystem = 0x4,
  kFileAttributeDirectory = 0x10,
  kFileAttributeArchive = 0x20,
  kFileAttributeNormal = 0x80,
  kFileAttributeReparsePoint = 0x400,
};
constexpr Dword kInvalidFileAttributes = 0xFFFFFFFFu;
// The entry itself (a link is not followed): a folder 0x10, a regular file
// 0x20, any other type 0x80; read-only (0x1) when nobody may write it; hidden
// (0x2) when the name starts with "." ("." and ".." excepted); a symbolic link
// is 0x400 with the folder or file bit of its target. A missing entry sets
// `out` to kInvalidFileAttributes and returns the error.
[[nodiscard]] Result GetFileAttributes(std::wstring_view path, Dword& out);

// Wildcard search ('*' and '?') in the last path component, like FindFirstFile.
// A pattern holding a NUL gives kErrorInvalidName, as do GetFileAttributes and
// GetFileStat64 for such a path (and PathExists false): the system would see
// only the text before it.
struct FoundFile {
  std::wstring name;  // file name without folder
  std::uint64_t size = 0;
  bool isDirectory = false;
  FileTime lastWrite;
};
// kErrorFileNotFound when nothing matches or the folder does not exist.
[[nodiscard]] Result FindFiles(std::wstring_view pattern, std::vector<FoundFile>& out);
[[nodiscard]] bool WildcardMatch(std::wstring_view pattern, std::wstring_view name);
// FindFirstFile / FindNextFile: like FindFiles, but "." and ".." are entries
// too and a name pattern "*.*" matches every name. Order: ".", "..", then the
// other names in code-point order. kErrorFileNotFound when nothing matches,
// kErrorPathNotFound when the folder does not exist.
[[nodiscard]] Result FindFirstFileEntries(std::wstring_view pattern, std::vector<FoundFile>& out);

// Times (seconds since the Unix epoch) and size of a file, links followed
// (_wstat64). `creationTime` is the birth time, or the status-change time on a
// file system that keeps none.
struct FileStat64 {
  std::int64_t lastAccessTime = 0;
  std::int64_t lastModifiedTime = 0;
  std::int64_t changeTime = 0;
  std::int64_t creationTime = 0;
  std::uint64_t size = 0;
};
[[nodiscard]] Result GetFileStat64(std::wstring_view path, FileStat64& out);
#if VEXA_TEST_HOOKS
// Test hook: GetFileStat64 of paths containing `fragment` fails as on EACCES
// (kErrorAccessDenied; empty clears). A fault at the system-call seam
// (platform/fault_injection.h).
void SetFailingStatForTesting(std::wstring_view fragment);
#endif

// Replaces %VAR% with the environment variable's value; unknown variables are
// left as they stand (ExpandEnvironmentStrings). Not set in the environment,
// ProgramData, ProgramFiles, TEMP and TMP name the machine root's folders and
// COMPUTERNAME is ComputerName().
std::wstring ExpandEnvironmentStrings(std::wstring_view text);

// Reads or writes a whole file. Only a regular file is read: a folder,
// device, pipe or socket is refused with kErrorAccessDenied without waiting
// for a writer. A file that proves larger than `maxBytes` while it is read is
// refused with kErrorMoreData.
[[nodiscard]] Result ReadFileBytes(std::wstring_view path, std::string& out, std::uint64_t maxBytes = UINT64_MAX);
// The same, but a file larger than `maxBytes` is refused (kErrorMoreData)
// before anything is read.
[[nodiscard]] Result ReadRegularFileBytes(std::wstring_view path, std::string& out,
                            std::uint64_t maxBytes = UINT64_MAX);
// True when `path` names a regular file (links followed).
[[nodiscard]] bool RegularFileExists(std::wstring_view path);
// Reads at most the first `maxBytes` bytes of a regular file (fewer when the
// file is shorter), whatever its size; opened as ReadFileBytes opens.
[[nodiscard]] Result ReadFilePrefix(std::wstring_view path, std::string& out, std::size_t maxBytes);
// Writes through a temporary file in the same folder and renames it over the
// target, so readers see the old or the new content, never a mix. A regular
// file or a symbolic link at the target is replaced (the link itself, never
// what it points at); a folder, FIFO, socket or device there is refused with
// kErrorAccessDenied and left as it is.
[[nodiscard]] Result WriteFileAtomically(std::wstring_view path, std::string_view bytes,
                           bool privateFile = false);

// A file opened for exclusive appending: while one writer (of any thread or
// process) holds it, other writers get kErrorSharingViolation; readers may
// read. The file is created (0644, or 0600 with `privateFile`) when missing.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept = default;
  AppendFile& operator=(AppendFile&&) noexcept = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Tries once. kErrorSharingViolation when another writer holds the file,
  // kErrorPathNotFound when the folder is missing.
  [[nodiscard]] static Result Open(std::wstring_view path, AppendFile& out, bool privateFile = false);
  // Tries until the file is free or `timeoutMs` passes; returns the last
  // failure. Also reopens when the path stopped naming the locked file (it was
  // renamed or replaced while we waited for the lock).
  [[nodiscard]] static Result OpenWaiting(std::wstring_view path, Dword timeoutMs, AppendFile& out,
                            bool privateFile = false);

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // Size of the file now (its end, where the next write lands).
  [[nodiscard]] Result Size(std::uint64_t& out) const;
  // Writes all bytes at the end; kErrorDiskFull / kErrorWriteFault on failure.
  [[nodiscard]] Result Append(std::string_view bytes);
  // True when the path given to Open still names this open file.
  [[nodiscard]] bool StillNamesPath() const;
  void Close();

 private:
  friend class KeptAppendFile;  // hands a renamed, still locked file over
  UniqueFd fd_;  // closing it releases the lock
  std::string path_;
};

// An append handle kept open across writes, for a writer that appends to the
// same file again and again (a log). Each write turn locks the file, checks
// that its name in its folder still names the open file (another process may
// have rolled, deleted or replaced it) and reopens only then; so a turn costs
// a lock, a status and an unlock beside the write. The file's folder is held
// open as well (a folder renamed away keeps being written; one deleted or
// replaced is found again by its path). Descriptors are close-on-exec.
// Not thread-safe: its user serialises the turns.
class KeptAppendFile {
 public:
  KeptAppendFile() = default;
  KeptAppendFile(const KeptAppendFile&) = delete;
  KeptAppendFile& operator=(const KeptAppendFile&) = delete;

  // Starts a write turn on `path` (created when missing): waits up to
  // `timeoutMs` for another writer's lock; `size` receives the file's size.
  // kErrorPathNotFound when the folder is missing, kErrorSharingViolation when
  // the wait ran out, kErrorAccessDenied for anything but a regular file of
  // one name (a link, a folder, a FIFO, a file with a second hard link).
  [[nodiscard]] Result Lock(std::wstring_view path, Dword timeoutMs, std::uint64_t& size);
  // Appends all bytes during a turn; a partly written record is cut off again.
  [[nodiscard]] Result Append(std::string_view bytes);
  // Ends the turn; the descriptor stays open for the next one.
  void Unlock();
  // Ends the turn and drops the descriptor (after renaming the file under the
  // lock, so no writer of this process appends to the renamed file).
  void Close();
  // Ends the turn by renaming the locked file to `target` (never replacing an
  // existing file) and hands its descriptor, still locked, to `out`: the
  // renamed file stays in use (FileInUse) without a moment's gap until `out`
  // is closed, while the next turn here, and writers of other processes
  // waiting for the lock, open the path anew. On failure the turn goes on and
  // `out` is left closed.
  // The target must lie in the file's own folder (kErrorInvalidParameter
  // otherwise); it is renamed there through the folder held since the turn
  // began, never by path.
  [[nodiscard]] Result RenameKeepingLock(std::wstring_view target, AppendFile& out);
  // Whether the folder held for the open file has an entry `name` (a link
  // not followed). False when no file is open.
  [[nodiscard]] bool FolderHolds(std::wstring_view name) const;
  [[nodiscard]] bool IsLocked() const { return locked_; }
  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }

 private:
  // True when the name in the held folder still names the open file; `size`
  // receives its size then, `names` its number of hard links.
  [[nodiscard]] bool NameStillNamesOpenFile(std::uint64_t* size = nullptr,
                                            std::uint64_t* names = nullptr) const;

  UniqueFd fd_;  // closing it releases the lock
  bool locked_ = false;
  std::uint64_t size_ = 0;  // the file's size when the turn began, plus our appends
  UniqueFd folderFd_;       // the folder the file was opened in
  std::wstring givenPath_;  // the path as given to Lock, converted once
  std::string path_;        // native path the descriptor was opened with
  std::string folder_;      // its folder and file name
  std::string name_;
  std::uint64_t device_ = 0, inode_ = 0;  // identity of the open file
};

#if VEXA_TEST_HOOKS
// Test hooks, faults at the system-call seam (platform/fault_injection.h):
// every call that creates or replaces a path containing `fragment` (an open
// for writing, a new temporary file, the target of a rename or link) fails
// with the errno behind `error` (EACCES for kErrorAccessDenied, ENOSPC for
// kErrorDiskFull, EWOULDBLOCK for kErrorSharingViolation, ENOENT for
// kErrorFileNotFound, EIO for any other code), which each caller maps as it
// maps a real failure; an empty fragment clears. The disk-full switch makes
// every write of the process fail with ENOSPC while it is on.
void SetFailingOpenForTesting(std::wstring_view fragment, Dword error);
void SetDiskFullForTesting(bool full);
#endif

// Who owns a file or folder and whether users other than its owner may write
// it (links followed): for checks of files that hold keys or other secrets.
struct FileOwnership {
  std::uint32_t ownerId = 0;        // the owner's user number
  bool ownedByCurrentUser = false;  // the owner is this process's effective user
  bool groupWritable = false;
  bool othersWritable = false;
  // A folder's sticky bit: only an entry's owner (or the folder's, or root)
  // may rename or delete that entry, whoever else may write the folder.
  bool restrictedDeletion = false;
};
[[nodiscard]] Result GetFileOwnership(std::wstring_view path, FileOwnership& out);

}  // namespace vexa::platform

namespace vexa::platform {

class ReadOnlyFile;  // log_files.h

// A temporary file made exclusively, named as GetTempFileName names one:
// "<first three characters of prefix><hex number 1..FFFF>.TMP" in `folder`,
// created with O_EXCL, 0600 and O_NOFOLLOW, so no other file or planted link
// is ever opened in its place. The object owns the open handle and the file:
// destroying it closes the handle and deletes the file, on every path.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file. kErrorDirectory when `folder` is not a folder,
  // kErrorFileExists when every number is taken, or the error of the create.
  // With `markInUse` the file carries its in-use lock (platform/in_use_lock.h)
  // from its creation until it is deleted, also after Close, so a cleaner
  // removes it only once this object's process has ended.
  [[nodiscard]] static Result Create(std::wstring_view folder, std::wstring_view prefix,
                                     TempFile& out, bool markInUse = false);

  const std::wstring& path() const { return path_; }
  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // Writes all bytes, looping over partial writes; a write that stops part-way
  // (disk full) reports kErrorDiskFull, otherwise kErrorWriteFault. The
  // disk-full test hooks apply.
  [[nodiscard]] Result Write(std::string_view bytes);
  // Closes the handle; the file stays until Delete or destruction.
  // kErrorWriteFault (or kErrorDiskFull) when the close reports that written
  // data may be lost; kErrorInvalidHandle when it is not open.
  [[nodiscard]] Result Close();
  // Closes the handle if open and deletes the file now.
  [[nodiscard]] Result Delete();

 private:
  friend Result CopyToTempFile(const ReadOnlyFile& from, TempFile& to, std::uint64_t maxBytes);
  UniqueFd fd_;
  std::wstring path_;
  InUseLock inUse_;  // held from the creation until the file is deleted, when asked for
};

#if VEXA_TEST_HOOKS
// Test hook: after `bytes` more bytes, writes of TempFile fail as on a full
// disk (ENOSPC); the write that crosses the limit stores its first part (a
// short write) and then fails. UINT64_MAX clears the limit. Only TempFile's
// writes count, so other writers of the process cannot use up the bytes.
void SetDiskFullAfterForTesting(std::uint64_t bytes);

// Test hook: how long a lock of the registry or of the named events' folder
// is waited for while another holder keeps it (0 restores the default).
void SetLockWaitForTesting(Dword milliseconds);
#endif

}  // namespace vexa::platform
