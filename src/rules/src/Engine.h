// Engine-wide state of the rule engine: its folders, the handles that live
// for one collection run (the cryptography library, the common utilities
// library, its entry object and the cryptography facade), their start-up and
// tear-down, the purge of old rows and the content restore.
#pragma once

#include <cstdint>
#include <string>

#include "platform/module.h"

namespace TelemetryCommonUtils {
class ITelemetryCommonUtils;
class IDataAccessLayer;
namespace crypto {
class ICryptoAPI;
}
}  // namespace TelemetryCommonUtils

namespace Telemetry {

// Set by the start-up and cleared by the tear-down; null outside a run. Only
// the collection run (which holds the run lock) changes them.
struct EngineHandles {
  vexa::platform::ModuleHandle cryptoLibrary;
  vexa::platform::ModuleHandle commonUtilsLibrary;
  TelemetryCommonUtils::ITelemetryCommonUtils* commonUtils = nullptr;
  TelemetryCommonUtils::crypto::ICryptoAPI* cryptoApi = nullptr;
  // Held from start-up to tear-down: the purge and the scripts of one run
  // share one open and one check of the store, and the run stamps it once.
  TelemetryCommonUtils::IDataAccessLayer* dataAccess = nullptr;
};
EngineHandles& Engine();

// The folder of the rule engine library, without trailing separator.
std::wstring EngineFolder();
#if VEXA_TEST_HOOKS
// Tests run the engine's code linked into the test program: they name the
// folder the library would live in (empty clears).
void SetEngineFolderForTesting(const std::wstring& folder);
#endif
// Engine folder + "Content".
std::wstring ContentFolder();
// The folder of the host program, its signature file (the program path with
// ".sig" appended: programs have no extension here) and the telemetry public
// key file beside it.
std::wstring HostProgramFolder();
std::wstring HostSignatureFile();
std::wstring TelemetryPublicKeyFile();
// <common application data>/Corvane/Telemetry/contentbackup
std::wstring ContentBackupFolder();

// Whether `signature` signs `data` under the telemetry public key, checked
// through the run's cryptography facade (false without one).
bool TelemetrySignatureMatches(const std::string& data, const std::string& signature);

std::int32_t initCryptoAPI();
std::int32_t uninitCryptoAPI();
std::int32_t cleanOldClientData();
std::int32_t restoreContentFromBackup();

}  // namespace Telemetry
