// Keeping a library mapped for the rest of the process.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace vexa::platform {

// Marks the already loaded library `soname` never to be unloaded, whatever
// later unloads its users make. kErrorModNotFound when it is not loaded.
[[nodiscard]] Result PinLoadedLibrary(std::string_view soname);

}  // namespace vexa::platform
