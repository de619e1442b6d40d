// Fault hooks of the file calls: the machine root a test points at, a failing
// status, a failing open, a full disk. Test builds only, except for the
// pass-through answers product code asks for.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {
#if VEXA_TEST_HOOKS
std::mutex g_hookMutex;
std::wstring g_rootOverride;    // guarded by g_hookMutex
std::string g_failingStat;      // guarded by g_hookMutex
std::string g_failingFragment;  // native UTF-8; guarded by g_hookMutex
Dword g_failingError = 0;       // guarded by g_hookMutex
std::atomic<bool> g_diskFull{false};
// Bytes TempFile may still write before the disk counts as full; UINT64_MAX
// means no limit.
std::atomic<std::uint64_t> g_tempWriteAllowance{UINT64_MAX};
#endif
}  // namespace

#if VEXA_TEST_HOOKS
void SetMachineRootForTesting(std::wstring_view root) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_rootOverride = NativePath(root);
}

void SetFailingStatForTesting(std::wstring_view fragment) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_failingStat = NativePathUtf8(fragment);
}

void SetFailingOpenForTesting(std::wstring_view fragment, Dword error) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_failingFragment = NativePathUtf8(fragment);
  g_failingError = fragment.empty() ? 0 : error;
}

void SetDiskFullForTesting(bool full) { g_diskFull.store(full); }

void SetDiskFullAfterForTesting(std::uint64_t bytes) { g_tempWriteAllowance.store(bytes); }
#endif

namespace detail {
#if VEXA_TEST_HOOKS
std::wstring MachineRootOverride() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_rootOverride;
}

bool StatFailsForTesting(const std::string& nativePath) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return !g_failingStat.empty() && nativePath.find(g_failingStat) != std::string::npos;
}

bool DiskFullForTesting() { return g_diskFull.load(); }
#endif

// Shared with the cabinet writer, which opens files for writing as well.
std::uint32_t FailingOpenErrorFor(const std::string& nativePath) {
#if VEXA_TEST_HOOKS
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (g_failingFragment.empty()) return 0;
  return nativePath.find(g_failingFragment) != std::string::npos ? g_failingError : 0;
#else
  (void)nativePath;
  return 0;
#endif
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
