#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::platform {

void AdviseLargePages(void* address, std::size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (address == nullptr || page <= 0) return;
  // Only whole pages inside the range: the pages around it may hold others'
  // data.
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(address) + mask) & ~mask;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(address) + size) & ~mask;
  if (end <= start) return;
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
#endif
}

}  // namespace vexa::platform
