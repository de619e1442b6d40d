// Cabinet archives: one MSZIP cabinet holding one member file.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace vexa::platform {
class HeldFolder;
}

namespace vexa::platform {

// Packs `memberPath` into a new cabinet at `cabinetPath`, stored under
// `memberName` with the file's DOS date and time (its last-write time in local
// time) and its attributes. The cabinet is built in memory and written to a
// file that must not exist yet (kErrorFileExists otherwise). Succeeds only when
// the whole file was written; on any failure no cabinet file is left behind.
// The member is read whole into memory through one descriptor (a link is not
// followed). `memberName` must be one plain file name of at most 255 bytes
// (no '/', '\\', ':' or control characters, not "." or ".."), so the cabinet
// extracts into its folder and nowhere else; kErrorInvalidName otherwise.
[[nodiscard]] Result WriteSingleFileCabinet(std::wstring_view cabinetPath,
                                            std::wstring_view memberPath,
                                            std::wstring_view memberName);

// The same within `folder`: the member is the file `memberFileName` there and
// the cabinet is created as `cabinetName` there (both plain names), whatever
// the folder's path leads to meanwhile.
[[nodiscard]] Result WriteSingleFileCabinet(const HeldFolder& folder, std::wstring_view cabinetName,
                                            std::wstring_view memberFileName,
                                            std::wstring_view memberName);

}  // namespace vexa::platform
