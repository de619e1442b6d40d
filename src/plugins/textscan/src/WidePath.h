// File names travel as wide text; a name that is not valid UTF-8 keeps each
// stray byte b as U+DC00+b, so it opens again as the same bytes. The mapping
// is the platform's, shared with every other reader of file names.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace Telemetry {

using vexa::platform::BytesToWidePath;
using vexa::platform::WidePathToBytes;
// UTF-8 to wide, each invalid sequence as U+FFFD.
std::wstring Utf8ToWideReplacing(std::string_view utf8);

}  // namespace Telemetry
