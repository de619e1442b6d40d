/*
 * Wide text from UTF-8 is produced by the platform's converter.
 */
#include "WidePath.h"

namespace Telemetry {

std::wstring Utf8ToWideReplacing(std::string_view utf8) { return vexa::platform::Utf8ToWide(utf8); }

}  // namespace Telemetry
