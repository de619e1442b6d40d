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
#include "platform/module.h"

namespace Telemetry {

struct CommonUtilsContext {
  vexa::platform::ModuleHandle m_hLibrary;
  TelemetryCommonUtils::ITelemetryCommonUtils* m_commonUtils = nullptr;
  TelemetryCommonUtils::IConfigReader* m_configReader = nullptr;
  TelemetryCommonUtils::IConfigWriter* m_configWriter = nullptr;
};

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

// What a refresh of the working Config.xml did.
enum class WorkingConfigRefresh {
  kCurrent,       // the working copy was not older than the installed one
  kRefreshed,     // made, or replaced by the newer installed copy
  kNotRefreshed,  // the copy failed (logged): the older working copy stays
  kMissing,       // there is no working copy
};

// The lines a refresh logs, and whether a copy made because the working copy
// was missing is marked hidden (a replaced one always is).
struct WorkingConfigTexts {
  const wchar_t* missing;  // warning
  const wchar_t* copying;  // debug
  const wchar_t* failed;   // warning, with the copy's error
  bool hideMissingCopy;
};
extern const WorkingConfigTexts kServiceWorkingConfigTexts;

// Makes the working copy when it is missing and replaces it when the
// installed copy is newer. The copy lands under a temporary name and is
// renamed into place, so readers see the old or the whole new file, and
// refreshes of one process run one at a time.
[[nodiscard]] WorkingConfigRefresh RefreshWorkingConfig(
    const WorkingConfigTexts& texts = kServiceWorkingConfigTexts);

}  // namespace Telemetry
