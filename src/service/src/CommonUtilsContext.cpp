#include "service/CommonUtilsContext.h"

#include <cstdint>
#include <mutex>

#include "common/product_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/system.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {
std::mutex g_refreshLock;

// Hidden means nothing on this platform: a failure to mark it changes nothing.
void MarkHidden(const std::wstring& path) {
  (void)vp::SetFileAttributes(path, vp::kFileAttributeHidden);
}

bool Later(const vp::FileTime& a, const vp::FileTime& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}
}  // namespace

std::wstring getDataDirectory() { return tcu::GetProductDataFolder(); }

std::wstring InstalledConfigPath() { return vp::JoinPath(vp::ProgramFolder(), L"Config.xml"); }

std::wstring WorkingConfigPath() {
  const std::wstring folder = getDataDirectory();
  return folder.empty() ? std::wstring() : vp::JoinPath(folder, L"Config.xml");
}

const WorkingConfigTexts kServiceWorkingConfigTexts = {
    L"Config file doesn't exist, trying topy over the config.xml",
    L"Copying the latest config file from the installation directory",
    L"Failed to copy over the Config file", true};

WorkingConfigRefresh RefreshWorkingConfig(const WorkingConfigTexts& texts) {
  const std::wstring working = WorkingConfigPath();
  const std::wstring installed = InstalledConfigPath();
  std::lock_guard<std::mutex> lock(g_refreshLock);
  if (working.empty() || !vp::FileExists(working)) {
    VEXA_LOG(Warning, nullptr, L"%s", texts.missing);
    const vp::Result copied = working.empty() ? static_cast<vp::Result>(vp::kErrorPathNotFound)
                                              : vp::CopyFile(installed, working, false);
    if (copied != vp::kErrorSuccess) {
      VEXA_LOG_STATUS(Warning, copied, nullptr, L"%s", texts.failed);
      // Another process may have made it meanwhile.
      return !working.empty() && vp::FileExists(working) ? WorkingConfigRefresh::kNotRefreshed
                                                         : WorkingConfigRefresh::kMissing;
    }
    if (texts.hideMissingCopy) MarkHidden(working);
    return WorkingConfigRefresh::kRefreshed;
  }
  vp::FileTime workingTime, installedTime;
  if (vp::GetLastWriteTime(working, workingTime) != vp::kErrorSuccess ||
      vp::GetLastWriteTime(installed, installedTime) != vp::kErrorSuccess ||
      !Later(installedTime, workingTime)) {
    return WorkingConfigRefresh::kCurrent;
  }
  VEXA_LOG(Debug, nullptr, L"%s", texts.copying);
  // Attributes mean nothing on this platform; a failure to set them does not
  // matter to the copy.
  (void)vp::SetFileAttributes(working, vp::kFileAttributeNormal);
  // The copy keeps the installed copy's time, so the next refresh sees both
  // alike; a failed one leaves the older time, so the next refresh tries again.
  const vp::Result copied = vp::CopyFile(installed, working, false);
  if (copied != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, copied, nullptr, L"%s", texts.failed);
    return vp::FileExists(working) ? WorkingConfigRefresh::kNotRefreshed
                                   : WorkingConfigRefresh::kMissing;
  }
  MarkHidden(working);
  return WorkingConfigRefresh::kRefreshed;
}

void releaseCommonUtils(CommonUtilsContext& context) {
  if (context.m_configReader != nullptr) context.m_configReader->destroy();
  if (context.m_configWriter != nullptr) context.m_configWriter->destroy();
  if (context.m_commonUtils != nullptr) context.m_commonUtils->release();
  context.m_configReader = nullptr;
  context.m_configWriter = nullptr;
  context.m_commonUtils = nullptr;
  context.m_hLibrary.reset();
}

void loadCommonUtils(CommonUtilsContext& context) {
  context = CommonUtilsContext();
  const std::wstring working = WorkingConfigPath();
  // A working copy that could not be refreshed stays in use.
  if (RefreshWorkingConfig() == WorkingConfigRefresh::kMissing) return;

  const std::wstring libraryPath = vp::JoinPath(vp::ProgramFolder(), tcu::kCommonUtilsLibraryName);
  if (vp::Module::Load(libraryPath, context.m_hLibrary) == vp::kErrorSuccess) {
    auto getUtils = context.m_hLibrary->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
        tcu::kGetTelemetryCommonUtilsExport);
    if (getUtils != nullptr && getUtils(&context.m_commonUtils) != 0) {
      context.m_commonUtils = nullptr;
    }
  }
  if (context.m_commonUtils == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to load commonutils with error %ld", std::int32_t{0});
    releaseCommonUtils(context);
    return;
  }

  tcu::IConfigAccessFactory* factory = context.m_commonUtils->getConfigAccessFactory();
  if (factory == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get ConfigAccessFactory with error %ld", std::int32_t{0});
    releaseCommonUtils(context);
    return;
  }
  int result = factory->getConfigReader("xml", &context.m_configReader);
  if (context.m_configReader == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to initialize ConfigReader with error %ld",
             static_cast<std::int32_t>(result));
    factory->destroy();
    releaseCommonUtils(context);
    return;
  }
  result = factory->getConfigWriter("xml", &context.m_configWriter);
  if (context.m_configWriter == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to initialize ConfigWriter with error %ld",
             static_cast<std::int32_t>(result));
    factory->destroy();
    releaseCommonUtils(context);
    return;
  }
  factory->destroy();

  result = context.m_configReader->load(working.c_str());
  if (result == 0) result = context.m_configWriter->load(working.c_str());
  if (result != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to load the Config with error %ld",
             static_cast<std::int32_t>(result));
    releaseCommonUtils(context);
  }
}

}  // namespace Telemetry
