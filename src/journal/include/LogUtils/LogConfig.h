// Reading the logging configuration in the registry: one key per topic under
// HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Telemetry\Log, and the debug switches and
// global logging mode in that key.
//
// Results are Win32 error codes: 0 success, 87 for a null or empty topic, 234
// when a text does not fit the caller's buffer (size then holds the characters
// needed, terminator included), 13 for a value of the wrong type or a malformed
// text, 2 when the topic or value does not exist.
#pragma once

#include <cstdint>

#include "LogUtils/Export.h"

namespace LogUtils {

namespace ConfigOptions {
enum CONFIG_OPTION : std::int32_t {
  TYPE = 1,
  FILENAME = 2,
  FILTER = 3,
  ENCODING = 4,
  FORMAT = 5,
  MAXFILESIZE = 6,
  MAXSIZE = 7,
  DISABLED = 8,
  LIMITSIZE = 9,
};
}  // namespace ConfigOptions

// Text options (type, filename, filter, format). `size` is in characters,
// terminator included, in and out. A filename has "%DEFLOGDIR%" replaced by the
// default log folder.
VEXAJOURNAL_API std::int32_t GetLogConfigForTopic(const wchar_t* topic,
                                                  ConfigOptions::CONFIG_OPTION option,
                                                  wchar_t* buffer, std::uint32_t& size);
// Number options (encoding, maxfilesize, maxsize, disabled, limitsize).
VEXAJOURNAL_API std::int32_t GetLogConfigForTopic(const wchar_t* topic,
                                                  ConfigOptions::CONFIG_OPTION option,
                                                  std::uint32_t& value);
// The same for the topic "default".
VEXAJOURNAL_API std::int32_t GetLogConfigDefault(ConfigOptions::CONFIG_OPTION option,
                                                 std::uint32_t& value);
VEXAJOURNAL_API std::int32_t GetLogConfigDefault(ConfigOptions::CONFIG_OPTION option,
                                                 wchar_t* buffer, std::uint32_t& size);

VEXAJOURNAL_API bool DoesExistLogConfigForTopic(const wchar_t* topic);

// `bDebugEnable` is non-zero. The topic is ignored.
VEXAJOURNAL_API bool IsDebugLoggingEnabled();
VEXAJOURNAL_API bool IsDebugLogEnabledForTopic(const wchar_t* topic);
// `dwIsDebugOutputEnabled` is the DWORD 1.
VEXAJOURNAL_API bool IsDebugOutputEnabled();
// True unless `dwIsGlobalAsync` is a DWORD other than 1.
VEXAJOURNAL_API bool IsGlobalLoggingModeAsynchronous();

}  // namespace LogUtils
