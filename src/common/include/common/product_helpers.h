// Small helpers that several deliverables carry identically: text conversions,
// the product's data folder, the content folder and the version words of a
// content file, the product version, the current time as text, time-zone and
// date-format facts, and reading a text value of the product's key.
//
// They keep no state, run on any thread and throw nothing on ordinary
// failures (only an allocation failure of the standard strings escapes).
// Registry reads open their key for query only and read at most 259
// characters (a buffer of 260 with its terminator); a longer value counts as
// unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/product_keys.h"
#include "platform/registry.h"

namespace TelemetryCommonUtils {

// Registry keys below HKEY_LOCAL_MACHINE.
extern const wchar_t kTimeZoneKeyPath[];  // SYSTEM\CurrentControlSet\Control\TimeZoneInformation
extern const wchar_t
    kTimeZonesKeyPath[];  // SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones
// Below HKEY_USERS.
extern const wchar_t kInternationalKeyPath[];  // .DEFAULT\Control Panel\International

// The capacity of the helpers' registry buffers, terminator included.
constexpr std::size_t kRegTextCapacity = 260;

// Opens an existing key below `root` for query (read access, default view).
vexa::platform::Result OpenKeyForQuery(vexa::platform::RegistryRoot root, std::wstring_view path,
                                       vexa::platform::RegistryKey& key);

// A REG_SZ / REG_EXPAND_SZ value read as into a buffer of kRegTextCapacity
// characters: the text ends at its first terminator, and a value that does
// not fit with its terminator fails with kErrorMoreData (`out` untouched on
// any failure).
vexa::platform::Result QueryBoundedText(const vexa::platform::RegistryKey& key,
                                        std::wstring_view name, std::wstring& out);

// UTF-8 <-> wide text of the whole string, embedded NULs included; invalid
// sequences become U+FFFD. Empty in gives empty out.
std::wstring Utf8ToWide(const std::string& in);
std::string WideToUtf8(const std::wstring& in);

// <common application data>/Corvane/Telemetry, created with its parents; no
// trailing separator. Empty (nothing created) when the machine has no common
// application-data folder.
std::wstring GetProductDataFolder();

// The agent key's "Install Path" as read by QueryBoundedText (cut at its
// first terminator), or the program folder when the key does not open or the
// value cannot be read or is empty.
std::wstring GetInstallFolder();

// The content folder for a content file: the agent key's "Install Path" (or,
// when the key does not open or the value cannot be read, the program folder)
// followed by "Content", and by "package/windows" for "winutils.lua" (any
// case). False only for a null or empty name.
bool getContentPath(std::wstring& out, const wchar_t* fileName);

// The major and minor version words (little-endian 32-bit words at offsets 8
// and 12) of a content file. A bare name (no folder part) is looked up in its
// content folder. False for a null or empty name, a file that does not open,
// an empty file or one larger than the rule engine loads (64 MiB, refused
// before it is read); a file shorter than 32 bytes gives zeros for the missing
// bytes. Neither magic nor signature is checked; `hasMagic`, when given, tells
// whether the file begins with the content files' "CVNTCONT".
bool GetContentFileVersion(const wchar_t* fileName, std::uint32_t& major, std::uint32_t& minor,
                           bool* hasMagic = nullptr);

// The agent key's "Version" text. True when read; `out` is untouched otherwise.
bool GetProductVersion(std::wstring& out);

// Milliseconds since 1970-01-01 UTC as decimal text: the seconds followed by
// exactly three digits of milliseconds.
std::wstring GetCurrentTimeMsString();

// Time zone of the machine: `offset` is minutes east of UTC (-Bias),
// `daylightOffset` the minutes daylight saving time adds now
// (Bias - ActiveTimeBias), `keyName` the zone's key name. Returns a Win32
// error code: the open's or read's error, 13 for a bias that is not a
// REG_DWORD. The offsets stay stored when only the name cannot be read.
std::uint32_t GetTimeZoneInfo(std::int32_t& offset, std::int32_t& daylightOffset,
                              std::wstring& keyName);

// The "Display" text of a time zone's key. 0 and the text, or the error of
// the open or the read (87, invalid parameter, for a null name).
std::uint32_t GetTimeZoneDisplayName(const wchar_t* keyName, std::wstring& out);

// The regional date and time formats of the default user: "sShortDate", then
// "sLongDate", then "sTimeFormat", each stored as it is read. Returns the
// first failure; values read before it stay stored.
std::uint32_t GetDateTimeFormats(std::wstring& longDate, std::wstring& timeFormat,
                                 std::wstring& shortDate);

// A text value of the product key. False for an empty name, a key that does
// not open or a value that cannot be read.
bool ReadProductRegString(std::wstring name, std::wstring& out);

}  // namespace TelemetryCommonUtils
