// The interface between the plug-in and its interpreter module,
// vexatextscanpy.so in the program folder. Only the module links the
// interpreter's library, so a process that loads the plug-in for its
// metadata, or never searches, never maps it. The module is loaded on the
// first search, with the checks every product module passes, and stays loaded
// for the life of the process, with one interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Telemetry {
class ISearchResult;
}

extern "C" {

// Runs the search script the two switches choose. `values` and `sizes` hold
// the eight arguments in the order kGrepArgumentOrder names (UTF-8; a null
// value is a missing argument); `deadlineNs` is the search's deadline on the
// steady clock, in nanoseconds since its epoch. The hits and the new bookmark
// go to `result`; returns the search's result code.
using VexaTextScanRunFunction = std::int32_t (*)(Telemetry::ISearchResult* result,
                                                 const char* const* values,
                                                 const std::size_t* sizes, int regex,
                                                 int multiline, std::int64_t deadlineNs);
// Test builds: runs `source` in place of every script (null restores them).
using VexaTextScanSetScriptFunction = void (*)(const char* source);
}

namespace Telemetry {
constexpr wchar_t kInterpreterModuleName[] = L"vexatextscanpy.so";
constexpr char kInterpreterRunExport[] = "VexaTextScanRun";
constexpr char kInterpreterSetScriptExport[] = "VexaTextScanSetScriptForTesting";
constexpr std::size_t kGrepArgumentCount = 8;
constexpr const char* kGrepArgumentOrder[kGrepArgumentCount] = {
    "logPath", "searchKeyword", "linesBefore", "linesAfter",
    "matchCase", "nMaxOccur", "bookmark", "maxsize"};
}  // namespace Telemetry
