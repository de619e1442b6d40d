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
#include "LogUtils/LogEvent.h"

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

// The write side, exported by vexajournal.so only (programs that carry the
// logging code linked in have the read side alone). Every write under the log
// key makes running log managers rebuild at their next event.

// Text options. A filename must be an absolute path of a file directly in the
// log folder (not a folder, a bare name, a relative path, a root or a file
// elsewhere; "%DEFLOGDIR%" and environment variables are expanded); the log
// folder is made when missing. False for a bad topic, a refused file name or a
// value that could not be written; options without a text value write nothing
// and give true.
VEXAJOURNAL_API bool SetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                                          const wchar_t* text);
// Number options. A changed encoding rolls the topic's file, so that the next
// line starts a new file in the new encoding, and prunes its archives.
VEXAJOURNAL_API bool SetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                                          std::uint32_t value);
// Writes a complete topic. Null texts give the defaults: telemetry.txt in the
// log folder, the filter *."<topic>".Info and an empty format. A file name
// elsewhere is stored as the file of that name in the log folder (said on
// standard error). Type 1 is "file", 3 "syslog", any other "OutputDebugString".
VEXAJOURNAL_API void SetLogConfigForTopic(const wchar_t* topic, const wchar_t* fileName,
                                          const wchar_t* format, const wchar_t* filter,
                                          int encoding, int type, std::uint32_t maxsize,
                                          std::uint32_t maxfilesize, bool limitsize);
// The single-option setters for the topic "default".
VEXAJOURNAL_API void SetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, std::uint32_t value);
VEXAJOURNAL_API void SetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, const wchar_t* text);
// Deletes the topic's key (not one that has subkeys); errors are ignored.
VEXAJOURNAL_API void DeleteLogConfigForTopic(const wchar_t* topic);
// Writes `dwIsGlobalAsync` into the existing log key; false when the key is
// missing or the write failed.
VEXAJOURNAL_API bool SetGlobalLoggingMode(LoggingMode mode);

}  // namespace LogUtils
