// File operations the service needs beyond files.h: copies that keep the
// source's modification time, operations deferred to the next start of the
// service, temporary files and folders, and attributes.
//
// A file counts as in use while a writer holds it exclusively (AppendFile);
// operations that Windows refuses on such a file report kErrorSharingViolation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/in_use_lock.h"
#include "platform/types.h"

namespace vexa::platform {

// CopyFile: copies `from` over `to` through a temporary file in the target's
// folder and a rename, so readers see the old or the whole new file. The copy
// keeps the source's modification time and permissions. Errors:
// kErrorFileExists (`failIfExists` and the target exists),
// kErrorSharingViolation (the target is in use), kErrorFileNotFound /
// kErrorPathNotFound (source or target folder missing), kErrorAccessDenied
// (source not a regular file, or anything but a regular file at the target:
// a link, folder, FIFO, socket or device), kErrorDiskFull. A source holding more than
// `maxBytes` (also one that grows past it during the copy) gives
// kErrorFileTooLarge and leaves `to` as it was.
constexpr std::uint64_t kNoCopyLimit = UINT64_MAX;
[[nodiscard]] Result CopyFile(std::wstring_view from, std::wstring_view to, bool failIfExists,
                              std::uint64_t maxBytes = kNoCopyLimit);

// True while another writer holds the file exclusively.
[[nodiscard]] bool FileInUse(std::wstring_view path);

// Removes from `folder` the temporary files (".<name>.XXXXXX") that copies
// and atomic writes left when their process died midway; those of writers
// still running are kept. The next copy or write of a target removes its own
// anyway; this is for the owner of a folder whose targets may never be
// written again. Best effort; returns how many it removed.
int RemoveAbandonedTemporaries(std::wstring_view folder);

// MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT: recorded in the pending-
// operations list and carried out by ProcessPendingFileOperations at the next
// start of the service. An empty `to` deletes `from` (a file, or an empty
// folder); otherwise `from` replaces `to`. Relative paths are made absolute
// now.
[[nodiscard]] Result ScheduleDeleteAtNextStart(std::wstring_view path);
[[nodiscard]] Result ScheduleMoveAtNextStart(std::wstring_view from, std::wstring_view to);
// Carries out the recorded operations in the order they were recorded and
// empties the list. Operations that fail are dropped, as at a restart.
// Returns the number of operations carried out through `done` when given.
[[nodiscard]] Result ProcessPendingFileOperations(int* done = nullptr);
// <root>/run/pending-file-operations
std::wstring PendingFileOperationsPath();
// Whether the pending-operations list names `path` (made absolute as the
// schedules make it) as a file to delete or move at the next start. True also
// when the list cannot be read, so a cleaner asking leaves the file alone.
[[nodiscard]] bool IsScheduledAtNextStart(std::wstring_view path);

// GetTempFileName: "<first three characters of prefix><hex number>.TMP" in
// `folder`. With `unique` 0 a free number is chosen and the empty file is
// created; otherwise the name is only formed.
[[nodiscard]] Result GetTempFileName(std::wstring_view folder, std::wstring_view prefix, Dword unique,
                       std::wstring& out);
// A new private folder (0700) "<prefix>XXXXXX" under <root>/Temp. With
// `lock`, the folder comes marked in use (platform/in_use_lock.h) and `lock`
// holds the mark.
[[nodiscard]] Result CreateTempFolder(std::wstring_view prefix, std::wstring& out,
                                      InUseLock* lock = nullptr);

// SetFileAttributes: the attributes of this platform have no effect on files
// (hidden, system, archive, normal are accepted and ignored); the path must
// exist.
[[nodiscard]] Result SetFileAttributes(std::wstring_view path, Dword attributes);

// RemoveDirectory: removes an empty folder; kErrorDirNotEmpty otherwise.
[[nodiscard]] Result RemoveDirectory(std::wstring_view path);

}  // namespace vexa::platform
