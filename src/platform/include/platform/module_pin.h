// Keeping a library mapped for the rest of the process.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace vexa::platform {

// Marks the already loaded library `soname` never to be unloaded, whatever
// later unloads its users make. kErrorModNotFound when it is not loaded.
[[nodiscard]] Result PinLoadedLibrary(std::string_view soname);

// The same for the loaded library that holds `address` (a function or object
// of it), whatever its file is named. kErrorModNotFound when none holds it.
[[nodiscard]] Result PinLibraryHolding(const void* address);

}  // namespace vexa::platform
