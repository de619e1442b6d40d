// Reader for ini files (GetPrivateProfileSection*): UTF-8, or UTF-16LE with a
// byte-order mark; UTF-8 with a byte-order mark is accepted too.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vexa::platform {

struct IniSection {
  std::wstring name;
  // The section's lines as "key=value", trimmed, in file order; blank lines and
  // comments (';') are left out.
  std::vector<std::wstring> lines;
};

// Reads all sections in file order. kErrorFileNotFound when the file is missing.
// Files beyond `maxBytes` are refused with kErrorInvalidData.
[[nodiscard]] Result ReadIniFile(const std::wstring& path, std::vector<IniSection>& sections,
                   std::size_t maxBytes = 1u << 20);

}  // namespace vexa::platform
