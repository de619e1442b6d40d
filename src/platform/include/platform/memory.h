// Hints about the use of memory the process owns.
#pragma once

#include <cstddef>

namespace vexa::platform {

// A hint that the pages of [address, address + size), none touched yet, are
// about to be filled at once (a whole file read into them): the system may
// back them with large pages, which take far fewer faults. Changes nothing
// the caller can see; does nothing where the system cannot.
void AdviseLargePages(void* address, std::size_t size);

}  // namespace vexa::platform
