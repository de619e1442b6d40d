// The rule engine's data collector and the exports of vexarules.so.
//
// A caller loads vexarules.so, calls GetDataCollector, runs collect and ends
// the collector with release before it frees the library.
#pragma once

#include <cstdint>

namespace Telemetry {

// Operations in slot order. No virtual destructor: release frees the object
// inside the library that made it.
class IDataCollector {
 public:
  // One collection run. A null or empty script means "main.lua"; otherwise the
  // text is a ".lua" file name (under the content folder when relative) or
  // Lua source text.
  virtual std::int32_t collect(const char* script) = 0;
  virtual void release() = 0;

 protected:
  ~IDataCollector() = default;
};

// The library's file name in the program folder.
constexpr const wchar_t kRuleEngineLibraryName[] = L"vexarules.so";

using GetDataCollectorFunction = std::int32_t (*)(IDataCollector** out);
// The rundll32 entry form of CollectTelemetryData and RestoreTelemetryContent.
using RuleEngineEntryFunction = void (*)(void* hwnd, void* hinstance, char* commandLine, int show);

}  // namespace Telemetry
