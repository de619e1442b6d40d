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

// The version words of a content file's header.
struct ContentVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator<(const ContentVersion& other) const {
    return major != other.major ? major < other.major : minor < other.minor;
  }
};
// Whether the file at `path` is content the loader accepts: a regular file
// within the loader's size bound, laid out as a content file, its chunk
// signed with the telemetry key (checked through the run's facade, so false
// without one). Fills `version` when it is. Logs no error: the caller says
// what the outcome means.
bool ContentFileVerifies(const std::wstring& path, ContentVersion& version);

// The start-up loads the libraries and configures the facade; the run then
// opens its store (OpenRunStore). The tear-down releases all of them.
std::int32_t initCryptoAPI();
void OpenRunStore();
std::int32_t uninitCryptoAPI();
std::int32_t cleanOldClientData();
// Copies each ".lua" file of the backup folder over the installed file of its
// name, but only a backup that verifies, and only over an installed file that
// does not verify or has an older version. Needs the facade of a started run.
std::int32_t restoreContentFromBackup();

}  // namespace Telemetry
