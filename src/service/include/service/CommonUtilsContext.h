// The service's settings: the working copy of Config.xml in the product data
// folder, refreshed from the installed copy in the program folder, read
// through the XML configuration reader of the common utilities library.
//
//   CommonUtilsContext context;
//   loadCommonUtils(context);
//   if (context.m_configReader) { ...getString(...)... }
//   releaseCommonUtils(context);   // in every case
#pragma once

#include <string>

#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "common/working_config.h"
#include "platform/module.h"

namespace Telemetry {

struct CommonUtilsContext {
  vexa::platform::ModuleHandle m_hLibrary;
  TelemetryCommonUtils::ITelemetryCommonUtils* m_commonUtils = nullptr;
  TelemetryCommonUtils::IConfigReader* m_configReader = nullptr;
  TelemetryCommonUtils::IConfigWriter* m_configWriter = nullptr;
};

// Loads the common utilities library from the program folder into `library`
// and takes its entry object: null (and `library` empty) when either fails.
TelemetryCommonUtils::ITelemetryCommonUtils* LoadCommonUtilsLibrary(
    vexa::platform::ModuleHandle& library);

// Fills the context; `m_configReader` is null when anything failed.
void loadCommonUtils(CommonUtilsContext& context);
// Releases what the context holds and frees the library; all fields null.
void releaseCommonUtils(CommonUtilsContext& context);

// The product data folder (<common application data>/Corvane/Telemetry),
// created when missing; no trailing separator.
std::wstring getDataDirectory();

// The installed and the working Config.xml.
std::wstring InstalledConfigPath();
std::wstring WorkingConfigPath();

// The refresh of the working copy lives in src/common, shared with the rule
// engine; the service logs it under its own component.
using TelemetryCommonUtils::WorkingConfigRefresh;
using TelemetryCommonUtils::WorkingConfigTexts;
extern const WorkingConfigTexts kServiceWorkingConfigTexts;

// Makes the working copy when it is missing and replaces it when the
// installed copy is newer (see common/working_config.h).
[[nodiscard]] WorkingConfigRefresh RefreshWorkingConfig(
    const WorkingConfigTexts& texts = kServiceWorkingConfigTexts);

}  // namespace Telemetry
