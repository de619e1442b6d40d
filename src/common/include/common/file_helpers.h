// File helpers that the service and the rule engine share.
#pragma once

#include <cstdint>

#include "platform/file_ops.h"

namespace Telemetry {

// Copies `source` over `target`. When the target is in use it is moved aside
// under a temporary name in its folder (deleted at the next start of the
// service) and the copy is made again; when even the move is refused, a copy
// is scheduled to replace the target at the next start. Reports whether the
// copy (or its scheduling) succeeded. A moved-aside file whose deletion
// cannot be recorded is deleted at once. A source larger than `maxBytes`
// (also one that grows past it while it is copied) is not copied, and the
// target stays as it was: a caller that can use files only up to a size
// (content files the rule engine loads) need not copy larger ones.
[[nodiscard]] bool CopyFileReplacingLocked(const wchar_t* source, const wchar_t* target,
                                           std::uint64_t maxBytes = vexa::platform::kNoCopyLimit);

}  // namespace Telemetry
