/*
 * Reads product and system settings: the install, data and content folders, the product version, a
 * content file's header version, time-zone biases and names, and date and time formats. Registry
 * text goes through QueryBoundedText, which cuts at the first terminator and refuses text too long
 * for kRegTextCapacity. The time-zone DWORDs go through QueryStrictDword, which checks type and
 * size first. Failures come back as false or a platform error code. Outputs are assigned only
 * after the reads they come from succeed, so a later failure can leave earlier outputs set.
 */
#include "common/product_helpers.h"

#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/types.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

const wchar_t kTimeZoneKeyPath[] = L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
const wchar_t kTimeZonesKeyPath[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
const wchar_t kInternationalKeyPath[] = L".DEFAULT\\Control Panel\\International";

// Opens read-only in the default registry view; every registry read in this file starts here.
vp::Result OpenKeyForQuery(vp::RegistryRoot root, std::wstring_view path, vp::RegistryKey& key) {
  return vp::RegistryKey::Open(root, path, vp::RegistryAccess::Read, vp::RegistryView::Default,
                               key);
}

vp::Result QueryBoundedText(const vp::RegistryKey& key, std::wstring_view name, std::wstring& out) {
  std::wstring value;
  const vp::Result result = key.QueryString(name, value);
  if (result != vp::kErrorSuccess) return result;
  // Text ends at its first terminator, as a C buffer would read it.
  const std::size_t nul = value.find(L'\0');
  if (nul != std::wstring::npos) value.resize(nul);
  // One more place is kept for the terminator, so text of exactly kRegTextCapacity characters is
  // refused with kErrorMoreData.
  if (value.size() + 1 > kRegTextCapacity) return vp::kErrorMoreData;
  out = std::move(value);
  return vp::kErrorSuccess;
}

namespace {

vp::Result QueryStrictDword(const vp::RegistryKey& key, std::wstring_view name, vp::Dword& out) {
  vp::Dword type = vp::kRegNone;
  vp::Dword size = 0;
  // A first query without a buffer asks only for the type and size.
  vp::Result result = key.QueryValue(name, &type, nullptr, &size);
  if (result != vp::kErrorSuccess) return result;
  // A value of another type or size, such as an 8-byte one, is refused rather than read in part.
  if (type != vp::kRegDword || size != sizeof(vp::Dword)) return vp::kErrorInvalidData;
  return key.QueryDword(name, out);
}

}  // namespace

std::wstring Utf8ToWide(const std::string& in) { return vp::Utf8ToWide(in); }

std::string WideToUtf8(const std::wstring& in) { return vp::WideToUtf8(in); }

std::wstring GetProductDataFolder() {
  // Without a machine root the answer is empty and nothing is created.
  if (vp::MachineRoot().empty()) return std::wstring();
  const std::wstring common = vp::KnownFolderPath(vp::KnownFolder::CommonAppData);
  if (common.empty()) return std::wstring();
  // The folder and its parents are created on every call.
  const std::wstring folder = vp::JoinPath(common, L"Corvane/Telemetry");
  (void)vp::CreateDirectories(folder);  // a failure shows when the folder is used
  return folder;
}

std::wstring GetInstallFolder() {
  vp::RegistryKey key;
  std::wstring installPath;
  if (OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kAgentProductKeyPath, key) ==
          vp::kErrorSuccess &&
      QueryBoundedText(key, L"Install Path", installPath) == vp::kErrorSuccess &&
      !installPath.empty()) {
    return installPath;
  }
  // A key that does not open and a value that cannot be read (or is empty)
  // both mean the program folder: an empty base would hang files off the
  // root of the file system.
  return vp::ProgramFolder();
}

bool getContentPath(std::wstring& out, const wchar_t* fileName) {
  if (fileName == nullptr || *fileName == L'\0') return false;
  const std::wstring base = GetInstallFolder();
  std::wstring path = vp::JoinPath(base, L"Content");
  // The match ignores case, and only this name gets the deeper folder: "WinUtils.LUA" gives
  // <install>/Content/package/windows.
  if (vp::EqualsNoCase(std::wstring_view(fileName), L"winutils.lua")) {
    path = vp::JoinPath(path, L"package/windows");
  }
  out = std::move(path);
  return true;
}

bool GetContentFileVersion(const wchar_t* fileName, std::uint32_t& major, std::uint32_t& minor,
                           bool* hasMagic) {
  if (fileName == nullptr || *fileName == L'\0') return false;
  std::wstring path = fileName;
  // A name with a folder part is read where it points; a bare name is looked up in its content
  // folder.
  if (!vp::HasPathPart(path)) {
    std::wstring folder;
    if (!getContentPath(folder, fileName)) return false;
    path = vp::JoinPath(folder, path);
  }
  // Only the 32-byte header is read, whatever the file's size.
  std::string bytes;
  if (vp::ReadFilePrefix(path, bytes, 32) != vp::kErrorSuccess) return false;
  // An empty file counts as unreadable.
  if (bytes.empty()) return false;
  // A short file reads as zeros past its end.
  std::string header = std::move(bytes);
  // A 10-byte file gives major from bytes 8 and 9 plus two zero bytes, and minor 0.
  header.resize(32, '\0');
  major = vp::LoadLe32(header, 8);
  minor = vp::LoadLe32(header, 12);
  // The magic is only reported: the version is returned either way, and the caller decides what to
  // do with it.
  if (hasMagic != nullptr) *hasMagic = std::memcmp(header.data(), "CVNTCONT", 8) == 0;
  return true;
}

bool GetProductVersion(std::wstring& out) {
  vp::RegistryKey key;
  if (OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kAgentProductKeyPath, key) !=
      vp::kErrorSuccess) {
    return false;
  }
  std::wstring value;
  if (QueryBoundedText(key, L"Version", value) != vp::kErrorSuccess) return false;
  out = std::move(value);
  return true;
}

std::wstring GetCurrentTimeMsString() {
  // One reading of the clock, so seconds and milliseconds belong together.
  const vp::SystemTime utc = vp::UtcTime();
  const std::int64_t days = vp::DaysFromCivil(utc.year, utc.month, utc.day);
  // Whole seconds since the epoch of DaysFromCivil, built from days, hours, minutes and seconds.
  const std::int64_t seconds = ((days * 24 + utc.hour) * 60 + utc.minute) * 60 + utc.second;
  // Seconds followed by three zero-padded millisecond digits, i.e. milliseconds as text: 1000 s
  // and 7 ms give "1000007".
  return vp::FormatString(L"%lld%03u", static_cast<long long>(seconds),
                          static_cast<unsigned>(utc.milliseconds % 1000));
}

std::uint32_t GetTimeZoneInfo(std::int32_t& offset, std::int32_t& daylightOffset,
                              std::wstring& keyName) {
  vp::RegistryKey key;
  vp::Result result = OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kTimeZoneKeyPath, key);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  vp::Dword bias = 0;
  vp::Dword activeBias = 0;
  result = QueryStrictDword(key, L"Bias", bias);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  result = QueryStrictDword(key, L"ActiveTimeBias", activeBias);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  // The biases are signed minutes west of UTC stored in DWORDs.
  const std::int32_t signedBias = static_cast<std::int32_t>(bias);
  const std::int32_t signedActive = static_cast<std::int32_t>(activeBias);
  // Negated in unsigned arithmetic so a bias of INT32_MIN cannot overflow; Bias 300 gives offset
  // -300, minutes east of UTC.
  offset = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(signedBias));
  // The daylight shift is Bias minus ActiveTimeBias: 300 and 240 give 60; when standard time is
  // active both match and it is 0.
  daylightOffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(signedBias) -
                                             static_cast<std::uint32_t>(signedActive));
  const wchar_t* nameValue =
      vp::GetOsVersion().majorVersion < 6 ? L"StandardName" : L"TimeZoneKeyName";
  std::wstring name;
  result = QueryBoundedText(key, nameValue, name);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  keyName = std::move(name);
  return vp::kErrorSuccess;
}

std::uint32_t GetTimeZoneDisplayName(const wchar_t* keyName, std::wstring& out) {
  if (keyName == nullptr) return vp::kErrorInvalidParameter;
  vp::RegistryKey key;
  // keyName is appended as a subkey below the time zones key without further checks.
  const std::wstring path = std::wstring(kTimeZonesKeyPath) + L"\\" + keyName;
  vp::Result result = OpenKeyForQuery(vp::RegistryRoot::LocalMachine, path, key);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  std::wstring display;
  result = QueryBoundedText(key, L"Display", display);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  out = std::move(display);
  return vp::kErrorSuccess;
}

std::uint32_t GetDateTimeFormats(std::wstring& longDate, std::wstring& timeFormat,
                                 std::wstring& shortDate) {
  vp::RegistryKey key;
  // Reads the default user's settings under the users root.
  vp::Result result = OpenKeyForQuery(vp::RegistryRoot::Users, kInternationalKeyPath, key);
  if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
  // Read in this order, so a failure on sLongDate leaves shortDate already set.
  const struct {
    const wchar_t* name;
    std::wstring* out;
  } reads[] = {
      {L"sShortDate", &shortDate}, {L"sLongDate", &longDate}, {L"sTimeFormat", &timeFormat}};
  for (const auto& read : reads) {
    std::wstring value;
    result = QueryBoundedText(key, read.name, value);
    if (result != vp::kErrorSuccess) return static_cast<std::uint32_t>(result);
    *read.out = std::move(value);
  }
  return vp::kErrorSuccess;
}

bool ReadProductRegString(std::wstring name, std::wstring& out) {
  // An empty name is refused before the key is opened.
  if (name.empty()) return false;
  vp::RegistryKey key;
  if (OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kProductKeyPath, key) != vp::kErrorSuccess) {
    return false;
  }
  std::wstring value;
  if (QueryBoundedText(key, name, value) != vp::kErrorSuccess) return false;
  out = std::move(value);
  return true;
}

}  // namespace TelemetryCommonUtils
