// File helpers shared by the platform's sources.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::platform::detail {

// Appends what remains of the open file `fd` to `out`, retrying interrupted
// reads; `fd` stays open. Returns 0, the errno of a failed read, or EFBIG as
// soon as `out` would hold more than `maxBytes` (what was read so far stays).
int ReadToEnd(int fd, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

}  // namespace vexa::platform::detail
