// File helpers shared by the platform's sources. Each returns 0 or an errno
// value, so every caller maps failures into its own error vocabulary.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "unique_fd.h"

struct stat;

namespace vexa::platform::detail {

// Who owns the file `st` describes and who besides the owner may write it.
[[nodiscard]] FileOwnership OwnershipFromStat(const struct stat& st);

// A path holding a NUL names nothing: the system would see only its prefix.
// Path calls refuse it (kErrorInvalidName) instead of reaching that prefix.
template <typename Char>
[[nodiscard]] bool HoldsNul(std::basic_string_view<Char> path) {
  return path.find(Char{}) != std::basic_string_view<Char>::npos;
}

// The Win32 error of a file operation's errno: the general mapping, but a
// symbolic link where a file was expected is refused (access denied) and
// another holder's lock is a sharing violation.
[[nodiscard]] std::uint32_t FileError(int err);
// The error of ENOENT for `path`: "file not found" when the folder of `path`
// exists and "path not found" when it does not, as the Windows calls say.
[[nodiscard]] std::uint32_t MissingError(const std::string& path);
// As FileError, but ENOENT is "file not found" when the folder of `path`
// exists and "path not found" when it does not, as the Windows calls say.
[[nodiscard]] std::uint32_t PathError(int err, const std::string& path);
[[nodiscard]] inline Result ToResult(std::uint32_t error) { return static_cast<Result>(error); }
// Whether two statuses describe the same file, and the write time of one.
[[nodiscard]] bool SameFile(const struct stat& a, const struct stat& b);
[[nodiscard]] FileTime FileTimeOf(const struct stat& st);

// Where a known folder of the machine root is, without creating it;
// `privateFolder` tells whether it is created 0700 (else 0755).
[[nodiscard]] std::wstring KnownFolderLocation(KnownFolder folder, bool& privateFolder);

// How many of `size` bytes TempFile may write before the disk counts as full
// (SetDiskFullAfterForTesting); all of them without hooks.
[[nodiscard]] std::size_t TakeWriteAllowance(std::size_t size);
#if VEXA_TEST_HOOKS
// The machine root a test set (empty: none).
[[nodiscard]] std::wstring MachineRootOverride();
#endif

// Appends what remains of the open file `fd` to `out`, retrying interrupted
// reads; `fd` stays open. Returns 0, the errno of a failed read, or EFBIG as
// soon as `out` would hold more than `maxBytes` (what was read so far stays).
[[nodiscard]] int ReadToEnd(int fd, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

// Opens `name` (relative to the folder `folder`, or AT_FDCWD) with `flags`
// plus O_NOFOLLOW and O_CLOEXEC, and keeps it only when it is a regular file.
// The open is non-blocking, so a FIFO planted under the name cannot hold it
// waiting for a peer; the descriptor is blocking again once checked.
// `faultPath` names the file for the fault switches. Returns 0 (`fd` open,
// `st` its status), the errno of the failed call, or EACCES for anything but
// a regular file (a FIFO, socket, device or folder).
[[nodiscard]] int OpenRegularFile(int folder, const std::string& name, int flags, mode_t mode,
                                  const std::string& faultPath, UniqueFd& fd, struct stat& st);
[[nodiscard]] inline int OpenRegularFile(const std::string& path, int flags, mode_t mode,
                                         UniqueFd& fd, struct stat& st) {
  return OpenRegularFile(AT_FDCWD, path, flags, mode, path, fd, st);
}
[[nodiscard]] inline int OpenRegularFile(const std::string& path, int flags, UniqueFd& fd) {
  struct stat st;
  return OpenRegularFile(path, flags, 0, fd, st);
}

// Reads the text of the symbolic link open as `linkFd` (O_PATH | O_NOFOLLOW),
// so the text comes from the very link whose status was read. Returns 0,
// readlink's errno, or ENAMETOOLONG for a text that does not fit a path.
[[nodiscard]] int ReadLinkOf(int linkFd, std::string& target);

// Opens the folder `path` (O_PATH) walking it one part at a time with
// O_NOFOLLOW: a symbolic link on the way is followed only when root owns the
// link itself, and where it leads is walked the same way, at most 40 links in
// all. So a link that another user swaps in while a root process opens its
// folder is never followed, however late the swap. Returns 0, the errno of
// the failed step, EACCES for a link root does not own, ELOOP for too many
// links, or ENOTDIR for a part that is neither folder nor link.
// `makeMissing`: a missing part is made (0755) inside the folder the walk
// holds at that moment, so no folder is ever made through another's link.
[[nodiscard]] int OpenFolderThroughRootLinks(const std::string& path, UniqueFd& out,
                                             bool makeMissing = false);

// Adds the entries of the folder open as `folderFd` (O_RDONLY) whose names
// match `namePattern` to `out`; a symbolic link is reported as itself, never
// as what it points at. `withDots`: "." and ".." count as entries. False when
// the folder cannot be read.
[[nodiscard]] bool ReadMatches(UniqueFd folderFd, const std::wstring& namePattern, bool withDots,
                               std::vector<FoundFile>& out);

// Writes all of `bytes` to `fd`, looping over partial and interrupted writes.
// Returns 0 or the errno of the failed write (EIO when the file takes no more).
[[nodiscard]] int WriteAll(int fd, std::string_view bytes);

// flock(fd, operation), retried while interrupted. Returns 0 or errno
// (EWOULDBLOCK for a LOCK_NB request someone else holds).
[[nodiscard]] int RetryFlock(int fd, int operation);

// flock(fd, operation) for a lock that holders keep only briefly, waiting at
// most kLockWaitMs (a test may shorten it) while another holder keeps it.
// Returns 0, flock's errno, or EWOULDBLOCK when the holder kept it all along
// (a stuck or hostile process must not hold the caller for good).
constexpr Dword kLockWaitMs = 30000;
[[nodiscard]] int LockWithin(int fd, int operation);
[[nodiscard]] Dword LockWaitMs();

// True when `path` (a link not followed) names the entry open as `fd`.
[[nodiscard]] bool PathNamesDescriptor(const std::string& path, int fd);

// Marks an entry this process has just made at `nativePath` and opened as
// `fd` in use (platform/in_use_lock.h): waits for the exclusive lock (a
// cleaner holds it only while removing), then checks that the path still
// names the entry. Returns 0, ENOENT when a cleaner removed it meanwhile, or
// flock's errno.
[[nodiscard]] int MarkNewEntryInUse(int fd, const std::string& nativePath);

// InUseLock::TryTake on a native path: 0 with `out` holding the lock,
// EWOULDBLOCK while a holder lives, ENOENT when the entry is gone or was
// replaced meanwhile, ELOOP for a link, EACCES for anything but a regular
// file or folder, or the errno of the open.
[[nodiscard]] int TakeInUseLock(const std::string& nativePath, UniqueFd& out);

// fsyncs the folder itself, so a rename or a new name in it is durable.
// Returns 0 or errno.
[[nodiscard]] int SyncFolder(const std::string& folder);

// Fills the temporary file `fd`; returns 0 or an errno value.
using FileWriter = std::function<int(int fd)>;

struct ReplaceOptions {
  mode_t mode = 0600;  // the new file's permissions
  // Only create: link the new file in when `name` is free, EEXIST otherwise.
  bool keepExisting = false;
};

// Removes the temporaries AtomicReplace made in `prefix` (a folder with its
// trailing '/') for the target `name`, or for any target when `name` is
// empty, whose writers are gone; returns how many. Best effort. An entry
// named `keep` (a file of the caller's own that only looks like one) stays.
int RemoveAbandonedTemporaries(const std::string& prefix, const std::string& name,
                               std::string_view keep = {});

// Replaces `folder/name` crash-atomically: writes a temporary file
// "folder/.name.XXXXXX", fsyncs it, renames it over the target and fsyncs the
// folder. Readers (and a crash at any moment) see the old content or the new,
// never a mix; a failed write leaves the old file and no temporary behind.
// The writer holds the temporary's in-use lock until the rename, so the
// temporaries of `name` that a killed writer left are removed by the next
// replacement of `folder/name`, and those of live writers are kept.
// The folder is opened as OpenFolderThroughRootLinks opens it (EACCES for a
// link on the way that root does not own) and every step goes through it.
// A symbolic link at the target is replaced, never written through; a folder
// (EISDIR), FIFO, socket or device (EACCES) there is refused before anything
// is written. Returns 0 or the errno of the step that failed.
[[nodiscard]] int AtomicReplace(const std::string& folder, const std::string& name,
                                std::string_view bytes, const ReplaceOptions& options = {});
// The same, with `writer` filling the temporary file (it may also set times
// or modes on it); a non-zero result from `writer` is returned as it is.
[[nodiscard]] int AtomicReplace(const std::string& folder, const std::string& name,
                                const FileWriter& writer, const ReplaceOptions& options = {});

}  // namespace vexa::platform::detail
