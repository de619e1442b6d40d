// Case-insensitive comparison of ASCII text, as the C runtime's _stricmp
// gives it: letters A-Z and a-z compare alike, every other byte by its value.
// The result is negative, zero or positive like strcmp's.
#pragma once

namespace TelemetryCommonUtils {

int _stricmp(const char* a, const char* b);

}  // namespace TelemetryCommonUtils
