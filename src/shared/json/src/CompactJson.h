// Recognises JSON text that is already in the compact form cJSON prints, so
// the serialiser can embed it as it is instead of parsing and printing it.
#pragma once

#include <cstddef>

namespace TelemetryCommonUtils {

// The length of `text` (up to its NUL) when it is one JSON object or array
// that cJSON_PrintUnformatted(cJSON_Parse(text)) prints back byte for byte;
// 0 otherwise (the text may still be JSON: it then takes the parse and print).
//
// Accepted: no white space outside strings; strings with raw bytes other
// than control bytes, escaped only as cJSON escapes ("\"" "\\" "\b" "\f"
// "\n" "\r" "\t", other control bytes as "\u00xx" in lower case); true,
// false, null; integers within int without a leading zero and not "-0"
// (cJSON prints those with %d); nesting up to kMaxCompactJsonDepth.
std::size_t CompactJsonContainerLength(const char* text);

// Deeper texts take the parse (cJSON refuses beyond 1000 levels).
constexpr int kMaxCompactJsonDepth = 256;

}  // namespace TelemetryCommonUtils
