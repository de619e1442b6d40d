// Cabinet archives: one MSZIP cabinet holding one member file.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace vexa::platform {

// Packs `memberPath` into a new cabinet at `cabinetPath`, stored under
// `memberName` with the file's DOS date and time (its last-write time in local
// time) and its attributes. The cabinet is built in memory and written to a
// file that must not exist yet (kErrorFileExists otherwise). Succeeds only when
// the whole file was written; on any failure no cabinet file is left behind.
[[nodiscard]] Result WriteSingleFileCabinet(std::wstring_view cabinetPath, std::wstring_view memberPath,
                              std::wstring_view memberName);

}  // namespace vexa::platform
