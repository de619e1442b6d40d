// Trust in the product's own files: a library, a key or a folder is used only
// when it belongs to the service's user or to root and no one else may write
// it; a library of a folder (a plug-in, a module of a plug-in) must lie inside
// that folder once every link is resolved. Refusals are logged under the
// caller's component.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/module.h"

namespace Telemetry {

// Whether a file or folder so owned is safe from other users.
bool SafeFromOtherUsers(const vexa::platform::FileOwnership& ownership);

// Whether the file or folder `path` names (links followed) is safe from other
// users, and no other user can put another file or link at its path (every
// folder above it, as given and with links resolved, belongs to root or this
// process's user and no one else may write it, unless it is sticky), so that
// opening the path again reaches what was examined. A refusal, or a path that
// cannot be examined, is logged.
bool PathSafeFromOtherUsers(const std::wstring& path, const char* component);

// Loads the library `pathOrName` (a bare name is found as Module::Load finds
// it) when the file it names, links resolved, is safe from other users (the
// folders above it included, as PathSafeFromOtherUsers tells) and,
// when `within` is not empty, lies inside that folder, which must itself be
// safe. A refusal is logged and gives kErrorAccessDenied; no file gives
// kErrorModNotFound; else the loader's result.
[[nodiscard]] vexa::platform::Result LoadOwnModule(const std::wstring& pathOrName,
                                                   vexa::platform::ModuleHandle& out,
                                                   const std::wstring& within,
                                                   const char* component);

}  // namespace Telemetry
