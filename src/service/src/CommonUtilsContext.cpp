/*
 * Finds the service's data folder and config files and binds the common utilities library into a
 * CommonUtilsContext. loadCommonUtils refreshes the working config from the installed Config.xml,
 * loads the library, takes a config reader and writer from its factory, and loads both from the
 * working copy. Any failure on the way leaves the context released, with every pointer null.
 * releaseCommonUtils is the matching teardown and ends by unloading the library.
 * LoadCommonUtilsLibrary is also used alone by callers that need only the library's interface.
 */
#include "service/CommonUtilsContext.h"

#include <cstdint>

#include "common/product_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/system.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

std::wstring getDataDirectory() { return tcu::GetProductDataFolder(); }

std::wstring InstalledConfigPath() { return vp::JoinPath(vp::ProgramFolder(), L"Config.xml"); }

std::wstring WorkingConfigPath() { return TelemetryCommonUtils::WorkingConfigPath(); }

const WorkingConfigTexts kServiceWorkingConfigTexts = {
    L"Config file doesn't exist, trying topy over the config.xml",
    L"Copying the latest config file from the installation directory",
    L"Failed to copy over the Config file", true};

// Passes the service's log component and the installed Config.xml path, so the refresh copies from
// the program folder.
WorkingConfigRefresh RefreshWorkingConfig(const WorkingConfigTexts& texts) {
  return TelemetryCommonUtils::RefreshWorkingConfig(kServiceComponent, InstalledConfigPath(),
                                                    texts);
}

tcu::ITelemetryCommonUtils* LoadCommonUtilsLibrary(vp::ModuleHandle& library) {
  tcu::ITelemetryCommonUtils* utils = nullptr;
  const std::wstring path = vp::JoinPath(vp::ProgramFolder(), tcu::kCommonUtilsLibraryName);
  if (vp::Module::Load(path, library) == vp::kErrorSuccess) {
    auto get = library->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
        tcu::kGetTelemetryCommonUtilsExport);
    // A missing export and a nonzero return from the export both count as failure.
    if (get == nullptr || get(&utils) != 0) utils = nullptr;
  }
  // The module is unloaded whenever no interface came out, so the handle is kept only next to a
  // usable interface.
  if (utils == nullptr) library.reset();
  return utils;
}

// Reader and writer are destroyed before the interface is released and the module unloaded, since
// they come from that library. Nulling every field makes a second call do nothing.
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
  // Starts from an empty context, so each early return leaves null pointers for callers to test.
  context = CommonUtilsContext();
  const std::wstring working = WorkingConfigPath();
  // A working copy that could not be refreshed stays in use.
  if (RefreshWorkingConfig() == WorkingConfigRefresh::kMissing) return;

  // Reached only when a working config exists, whether or not this refresh managed to update it.
  context.m_commonUtils = LoadCommonUtilsLibrary(context.m_hLibrary);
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
  // The factory is destroyed on every path once obtained; the reader and writer it handed out stay
  // in use after it is gone.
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

  // The writer loads only after the reader succeeded. Either failure releases everything, so a
  // caller never holds a reader without a writer.
  result = context.m_configReader->load(working.c_str());
  if (result == 0) result = context.m_configWriter->load(working.c_str());
  if (result != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to load the Config with error %ld",
             static_cast<std::int32_t>(result));
    releaseCommonUtils(context);
  }
}

}  // namespace Telemetry
