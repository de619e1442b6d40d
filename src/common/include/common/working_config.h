// The working copy of Config.xml in the product data folder: made from the
// installed copy when it is missing and replaced when the installed copy is
// newer. Every deliverable that reads settings refreshes it through here.
#pragma once

#include <string>

namespace TelemetryCommonUtils {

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

// <product data folder>/Config.xml; empty when the folder is unknown.
std::wstring WorkingConfigPath();

// Refreshes the working copy from `installedPath`, logging under `component`.
// The copy lands under a temporary name and is renamed into place with the
// installed copy's modification time, so readers see the old or the whole
// new file. An installed copy larger than the XML loader takes is not copied
// (a failed copy, logged with kErrorFileTooLarge). Refreshes of every module
// and process run one at a time: they hold a lock on the product data folder.
[[nodiscard]] WorkingConfigRefresh RefreshWorkingConfig(const char* component,
                                                        const std::wstring& installedPath,
                                                        const WorkingConfigTexts& texts);

}  // namespace TelemetryCommonUtils
