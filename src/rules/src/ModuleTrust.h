// What the engine loads must come from the service's own people: a library,
// the telemetry public key and the extensions folder are used only when they
// belong to the service's user or to root and no one else may write them (the
// rule the keystore folder follows); a plug-in must lie inside the extensions
// folder once every link is resolved; a library a script or the data
// collector loads must carry its code signature.
#pragma once

#include <string>

#include "RulesLog.h"
#include "common/module_trust.h"
#include "platform/files.h"
#include "platform/module.h"

namespace Telemetry {

// The rule engine's refusals are logged under its own component.
inline bool PathSafeFromOtherUsers(const std::wstring& path) {
  return PathSafeFromOtherUsers(path, kRulesComponent);
}
[[nodiscard]] inline vexa::platform::Result LoadOwnModule(
    const std::wstring& pathOrName, vexa::platform::ModuleHandle& out,
    const std::wstring& within = std::wstring()) {
  return LoadOwnModule(pathOrName, out, within, kRulesComponent);
}

// Loads the library `pathOrName` only when its code signature holds: the
// system's own libraries as they lie, every other file with its detached
// signature "<file>.sig" under the telemetry key, checked through the run's
// cryptography facade. The bytes checked are the bytes loaded. A missing,
// unsigned or altered file logs "Code signature check failed for %s"; false
// whenever nothing was loaded.
[[nodiscard]] bool LoadSignedLibrary(const std::wstring& pathOrName,
                                     vexa::platform::ModuleHandle& out);

}  // namespace Telemetry
