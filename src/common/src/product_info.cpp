#include "common/product_info.h"

#include "LogUtils/LogUtils.h"
// Every function that logs here takes the caller's component as `component`.
#define VEXA_LOG_COMPONENT component
#include "LogUtils/Log.h"
#include "common/module_version.h"
#include "common/product_helpers.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// Modules are read whole to find their version stamp; none is near this.
constexpr std::uint64_t kMaxModuleBytes = 512ull * 1024 * 1024;

bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

bool HasFolderPart(const std::wstring& name) {
  return name.find_first_of(L"/\\") != std::wstring::npos;
}

// A content file: the text after the first '.' of its name is "lua" (any case).
bool IsContentFile(const std::wstring& fileName) {
  const std::size_t dot = fileName.find(L'.');
  return dot != std::wstring::npos && vp::ToLower(fileName.substr(dot + 1)) == L"lua";
}

// The installed file's version as the agent's updater compares it with what
// it offers. A file that is no content file (damaged, or something else put in
// its place) answers "0.0" like a file that cannot be read: its bytes at the
// version's place mean nothing, and read as a version they could be larger
// than any real one, so that no update would ever replace the file.
std::wstring ContentVersion(const std::wstring& fileName, const char* component) {
  std::uint32_t major = 0, minor = 0;
  bool hasMagic = false;
  if (!TelemetryCommonUtils::GetContentFileVersion(fileName.c_str(), major, minor, &hasMagic)) {
    return L"0.0";
  }
  if (!hasMagic) {
    VEXA_LOG(Warning, nullptr, L"%s is no content file; its version is taken as 0.0",
             fileName.c_str());
    return L"0.0";
  }
  return std::to_wstring(major) + L"." + std::to_wstring(minor);
}

}  // namespace

bool getPluginPath(const wchar_t* fileName, std::wstring& out) {
  if (Empty(fileName)) return false;
  std::wstring base = vp::NativePath(TelemetryCommonUtils::GetInstallFolder());
  while (base.size() > 1 && base.back() == L'/') base.pop_back();
  if (vp::ToLower(fileName).find(L"extn.so") != std::wstring::npos) {
    base = vp::JoinPath(base, L"extensions");
  }
  out = base;
  return true;
}

bool getFileVersion(const std::wstring& fileName, std::uint32_t& major, std::uint32_t& minor,
                    std::uint32_t& build, std::uint32_t& revision, const char* component) {
  if (fileName.empty()) return false;
  std::wstring path = fileName;
  if (!HasFolderPart(fileName)) {
    std::wstring folder;
    (void)getPluginPath(fileName.c_str(), folder);  // cannot fail for a non-empty name
    path = vp::JoinPath(folder, fileName);
  }
  path = vp::NativePath(path);
  if (!vp::FileExists(path)) {
    major = minor = build = revision = 0;
    VEXA_LOG(Warning, nullptr, L"File %s doesn't exist", path.c_str());
    return false;
  }
  std::string bytes;
  TelemetryCommonUtils::ModuleVersion version;
  const vp::Result read = vp::ReadRegularFileBytes(path, bytes, kMaxModuleBytes);
  if (read != vp::kErrorSuccess || !TelemetryCommonUtils::ParseModuleVersion(bytes, version)) {
    const vp::Dword error =
        read != vp::kErrorSuccess ? static_cast<vp::Dword>(read) : vp::kErrorInvalidData;
    VEXA_LOG_STATUS(Error, error, nullptr, L"GetFileVersionInfoSize failed for %s", path.c_str());
    return false;
  }
  major = version.mostSignificant >> 16;
  minor = version.mostSignificant & 0xFFFF;
  build = version.leastSignificant >> 16;
  revision = version.leastSignificant & 0xFFFF;
  return true;
}

void GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                    std::wstring& value, const char* component) {
  VEXA_LOG(Debug, nullptr, L"Inside GetProductInfo");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"InfoType :%s", infoType.c_str());

  std::wstring kind, fileName;
  if (const std::size_t colon = updateType.find(L':'); colon != std::wstring::npos) {
    kind = updateType.substr(0, colon);
    fileName = updateType.substr(colon + 1);
  }
  const bool contentFile = IsContentFile(fileName);
  VEXA_LOG(Debug, nullptr, L"update_type :%s", kind.c_str());
  VEXA_LOG(Debug, nullptr, L"update_file :%s", fileName.c_str());
  VEXA_LOG(Debug, nullptr, contentFile ? L"isContentFile :True" : L"isContentFile :False");

  const std::wstring info = vp::ToLower(infoType);
  if (info == L"version") {
    if (contentFile) {
      value = ContentVersion(fileName, component);
    } else {
      std::uint32_t major = 0, minor = 0, build = 0, revision = 0;
      (void)getFileVersion(fileName, major, minor, build, revision, component);  // zeros if not
      value = std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." +
              std::to_wstring(build) + L"." + std::to_wstring(revision);
    }
  } else if (info == L"location") {
    // Without a file name the folders cannot be told: the value stays.
    if (contentFile) {
      (void)TelemetryCommonUtils::getContentPath(value, fileName.c_str());
    } else {
      (void)getPluginPath(fileName.c_str(), value);
    }
  }
  VEXA_LOG(Debug, nullptr, L"Value:%s", value.c_str());
}

}  // namespace Telemetry
