// File names travel as wide text; a name that is not valid UTF-8 keeps each
// stray byte b as U+DC00+b, so it opens again as the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace Telemetry {

std::wstring BytesToWidePath(std::string_view bytes);
std::string WidePathToBytes(std::wstring_view wide);
// UTF-8 to wide, each invalid sequence as U+FFFD.
std::wstring Utf8ToWideReplacing(std::string_view utf8);

}  // namespace Telemetry
