// An exclusive lock on a folder that every thread and every process of the
// machine sees: what it guards runs one holder at a time, whichever module of
// whichever process takes it. The folder itself is locked; no lock file is
// left behind.
#pragma once

#include <string_view>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

class ExclusiveFolderLock {
 public:
  ExclusiveFolderLock() = default;
  ExclusiveFolderLock(ExclusiveFolderLock&& other) noexcept = default;
  ExclusiveFolderLock& operator=(ExclusiveFolderLock&& other) noexcept = default;
  ExclusiveFolderLock(const ExclusiveFolderLock&) = delete;
  ExclusiveFolderLock& operator=(const ExclusiveFolderLock&) = delete;

  // Waits until the lock is free and takes it; a holder that keeps it past a
  // bounded wait (30 s) fails the call with kErrorLockViolation.
  // kErrorPathNotFound when the folder does not exist, kErrorDirectory when
  // `folder` is not a folder.
  [[nodiscard]] static Result Acquire(std::wstring_view folder, ExclusiveFolderLock& out);
  [[nodiscard]] bool IsHeld() const { return fd_.Valid(); }
  void Release();

 private:
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace vexa::platform
