// Test hooks of the file calls: the machine root a test points at, and the
// older fault switches (a failing status, a failing open, a full disk), which
// arm errno faults at the system-call seam (sys_calls.h). Test builds only,
// except for the pass-through answer product code asks for.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {
#if VEXA_TEST_HOOKS
Mutex g_hookMutex;
std::wstring g_rootOverride VEXA_GUARDED_BY(g_hookMutex);
// Bytes TempFile may still write before the disk counts as full; UINT64_MAX
// means no limit.
std::atomic<std::uint64_t> g_tempWriteAllowance{UINT64_MAX};
// The wait of LockWithin; 0: the default.
std::atomic<Dword> g_lockWaitMs{0};
#endif
}  // namespace

#if VEXA_TEST_HOOKS
void SetMachineRootForTesting(std::wstring_view root) {
  MutexLock lock(g_hookMutex);
  g_rootOverride = NativePath(root);
}

void SetFailingStatForTesting(std::wstring_view fragment) {
  detail::SetPathFault(detail::PathAccess::Status, NativePathUtf8(fragment), EACCES);
}

void SetFailingOpenForTesting(std::wstring_view fragment, Dword error) {
  detail::SetPathFault(detail::PathAccess::Writing, NativePathUtf8(fragment),
                       detail::ErrnoForSwitch(error));
}

void SetDiskFullForTesting(bool full) { detail::SetDiskFull(full); }

void SetDiskFullAfterForTesting(std::uint64_t bytes) { g_tempWriteAllowance.store(bytes); }

void SetLockWaitForTesting(Dword milliseconds) { g_lockWaitMs.store(milliseconds); }
#endif

namespace detail {
#if VEXA_TEST_HOOKS
std::wstring MachineRootOverride() {
  MutexLock lock(g_hookMutex);
  return g_rootOverride;
}
#endif

Dword LockWaitMs() {
#if VEXA_TEST_HOOKS
  if (const Dword ms = g_lockWaitMs.load(); ms != 0) return ms;
#endif
  return kLockWaitMs;
}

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
}  // namespace detail

}  // namespace vexa::platform
