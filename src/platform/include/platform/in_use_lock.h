// Marks a temporary file or folder as in use by the processes that hold it:
// an exclusive lock (flock) on the entry itself. The kernel drops the lock
// when the last descriptor of its holders closes, also when a holder is
// killed, so a leftover entry whose lock is free has no writer any more. A
// process id would not tell: ids are reused, and a restarted service often
// gets the one it had.
//
// Makers take the mark as they create the entry (TempFile::Create and
// CreateTempFolder with a lock); a child started with the lock in its
// ProcessOptions shares it for its whole life. Cleaners take it with TryTake
// and remove the entry while they hold it.
#pragma once

#include <string_view>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

class Process;
class TempFile;

class InUseLock {
 public:
  InUseLock() = default;
  InUseLock(InUseLock&& other) noexcept = default;
  InUseLock& operator=(InUseLock&& other) noexcept = default;
  InUseLock(const InUseLock&) = delete;
  InUseLock& operator=(const InUseLock&) = delete;

  // Takes the lock of the regular file or folder `path` (a link is not
  // followed) only when nobody holds it: kErrorSharingViolation while a
  // holder lives, kErrorFileNotFound when the entry is gone (or was replaced
  // meanwhile), kErrorAccessDenied for any other kind of entry.
  [[nodiscard]] static Result TryTake(std::wstring_view path, InUseLock& out);

  [[nodiscard]] bool IsHeld() const { return fd_.Valid(); }
  // Drops this holder's share of the lock.
  void Release();

 private:
  friend class Process;   // hands the descriptor to a child
  friend class TempFile;  // takes the mark as it creates the file
  friend Result CreateTempFolder(std::wstring_view prefix, std::wstring& out, InUseLock* lock);
  UniqueFd fd_;  // the last descriptor's close drops the lock
};

}  // namespace vexa::platform
