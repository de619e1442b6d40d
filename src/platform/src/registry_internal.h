// What the registry's sources share: error mapping, identifiers, whole-file
// replacement and the cross-process write lock of a registry folder.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "files_internal.h"
#include "platform/types.h"

namespace vexa::platform::registry_detail {

constexpr const char kLockFile[] = "=lock";
constexpr const char kChangeFile[] = "=changes";

// The registry's reading of an errno value (0 is success).
[[nodiscard]] Result ErrnoResult(int err);

// A random non-zero identifier from the system's entropy source, so a forked
// child never repeats its parent's draws.
[[nodiscard]] std::uint64_t RandomId();

// Sixteen lower-case hexadecimal digits.
[[nodiscard]] std::string Hex64(std::uint64_t value);

// Replaces `dir/name` with `bytes` crash-atomically (detail::AtomicReplace),
// in the registry's error vocabulary.
[[nodiscard]] Result ReplaceFile(const std::string& dir, const char* name, std::string_view bytes);

// Serialises writers of all processes and threads on the flock of the
// folder's lock file: each holder has its own open file description, so the
// lock excludes threads of one process too. Helpers that need it held take
// it as a parameter and assert it.
class WriteLock {
 public:
  explicit WriteLock(const std::string& regDir);
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // kErrorSuccess when the lock is held.
  [[nodiscard]] Result error() const { return error_; }
  void AssertHeld() const { assert(fd_.Valid()); }

 private:
  detail::UniqueFd fd_;  // closing it releases the lock
  Result error_ = kErrorSuccess;
};

}  // namespace vexa::platform::registry_detail
