#include "Engine.h"

#include <mutex>
#include <vector>

#include "EngineCodes.h"
#include "ModuleTrust.h"
#include "RulesLog.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "common/file_helpers.h"
#include "luahook/luahook.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;
using tcu::crypto::ICryptoAPI;
using tcu::crypto::IKeyManagement;

namespace {

constexpr int kTelemetryPublicKey = 8;
constexpr wchar_t kCryptoLibraryName[] = L"cvncryptc.so";

#if VEXA_TEST_HOOKS
vp::Mutex& FolderMutex() {
  static vp::Mutex m;
  return m;
}
std::wstring& FolderOverride() VEXA_REQUIRES(FolderMutex()) {
  static std::wstring folder;
  return folder;
}
#endif

void ConfigureFacade(ICryptoAPI* api, int role) {
  api->configure(tcu::crypto::kModeLegacy, role, nullptr, HostSignatureFile());
  api->setFipsOverride(1);
}

// The key may be imported only in the officer role: switch to it, import,
// and switch back to the user role.
void ImportTelemetryPublicKey(ICryptoAPI* api) {
  // A key file that someone else may have placed is not trusted with the
  // content's signatures.
  if (!PathSafeFromOtherUsers(TelemetryPublicKeyFile())) {
    VEXA_LOG(Error, nullptr, L"Failed to import Telemetry Public Key");
    return;
  }
  api->uninitialize();
  ConfigureFacade(api, tcu::crypto::kRoleOfficer);
  bool imported = false;
  if (api->initialize()) {
    if (IKeyManagement* keys = api->getKeyManagement()) {
      imported = keys->importKeyFromFile(kTelemetryPublicKey, TelemetryPublicKeyFile());
      api->releaseKeyManagement(keys);
    }
  }
  if (!imported) VEXA_LOG(Error, nullptr, L"Failed to import Telemetry Public Key");
  api->uninitialize();
  ConfigureFacade(api, tcu::crypto::kRoleUser);
  api->initialize();
}

}  // namespace

EngineHandles& Engine() {
  static EngineHandles handles;
  return handles;
}

std::wstring EngineFolder() {
#if VEXA_TEST_HOOKS
  {
    vp::MutexLock lock(FolderMutex());
    if (!FolderOverride().empty()) return FolderOverride();
  }
#endif
  static const char anchor = 0;
  return vp::ModuleFolderContaining(&anchor);
}

#if VEXA_TEST_HOOKS
void SetEngineFolderForTesting(const std::wstring& folder) {
  vp::MutexLock lock(FolderMutex());
  FolderOverride() = folder;
}
#endif

std::wstring ContentFolder() { return vp::JoinPath(EngineFolder(), L"Content"); }

std::wstring HostProgramFolder() { return vp::ProgramFolder(); }

std::wstring HostSignatureFile() {
  return vp::JoinPath(HostProgramFolder(), vp::Utf8ToWide(vp::ProcessName())) + L".sig";
}

std::wstring TelemetryPublicKeyFile() {
  return vp::JoinPath(HostProgramFolder(), L"telemetrypubkey.bin");
}

std::wstring ContentBackupFolder() {
  return vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::CommonAppData),
                      L"Corvane/Telemetry/contentbackup");
}

std::int32_t initCryptoAPI() {
  EngineHandles& engine = Engine();
  const vp::Result cryptoLoaded = LoadOwnModule(kCryptoLibraryName, engine.cryptoLibrary);
  if (cryptoLoaded != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Failed to load KV's crypto library");
  }

  const std::wstring libraryPath = vp::JoinPath(HostProgramFolder(), tcu::kCommonUtilsLibraryName);
  if (LoadOwnModule(libraryPath, engine.commonUtilsLibrary) == vp::kErrorSuccess) {
    auto getUtils = engine.commonUtilsLibrary->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
        tcu::kGetTelemetryCommonUtilsExport);
    if (getUtils == nullptr || getUtils(&engine.commonUtils) != 0) engine.commonUtils = nullptr;
  }
  if (engine.commonUtils == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to load commonutils with error %ld",
             kRulesCommonUtilsMissing);
    engine.commonUtilsLibrary.reset();
    return kRulesCommonUtilsMissing;
  }
  // A crypto library that another user may have changed is not handed to
  // the facade, which would load it by itself.
  if (cryptoLoaded == vp::kErrorAccessDenied) {
    VEXA_LOG(Error, nullptr, L"Failed to initialize the CryptoAPI library");
    return kRulesCryptoInitFailed;
  }
  ICryptoAPI* api = engine.commonUtils->getCryptoAPI();
  if (api == nullptr) return kRulesOk;  // every content check will fail
  engine.cryptoApi = api;
  ConfigureFacade(api, tcu::crypto::kRoleUser);
  if (!api->initialize()) {
    VEXA_LOG(Error, nullptr, L"Failed to initialize the CryptoAPI library");
    api->release();
    engine.cryptoApi = nullptr;
    return kRulesCryptoInitFailed;
  }

  IKeyManagement* keys = api->getKeyManagement();
  if (keys == nullptr) return kRulesOk;
  const bool present = keys->keyExists(kTelemetryPublicKey);
  api->releaseKeyManagement(keys);
  if (!present) ImportTelemetryPublicKey(api);
  return kRulesOk;
}

void OpenRunStore() {
  EngineHandles& engine = Engine();
  if (engine.commonUtils == nullptr || engine.dataAccess != nullptr) return;
  // Null when the store cannot be had; its users then fail on their own.
  engine.dataAccess = engine.commonUtils->getDataAccessLayer();
}

std::int32_t uninitCryptoAPI() {
  EngineHandles& engine = Engine();
  if (engine.cryptoApi != nullptr) engine.cryptoApi->release();
  engine.cryptoApi = nullptr;
  // The last release of the layer closes the store and stamps it.
  if (engine.dataAccess != nullptr) engine.dataAccess->release();
  engine.dataAccess = nullptr;
  if (engine.commonUtils != nullptr) engine.commonUtils->release();
  engine.commonUtils = nullptr;
  engine.commonUtilsLibrary.reset();
  engine.cryptoLibrary.reset();
  return kRulesOk;
}

std::int32_t restoreContentFromBackup() {
  // Copies into the content folders that a killed process left midway would
  // stay for good: the restore may never copy those files again.
  const std::wstring content = ContentFolder();
  (void)vp::RemoveAbandonedTemporaries(content);  // best effort: a count
  (void)vp::RemoveAbandonedTemporaries(vp::JoinPath(content, L"package/windows"));

  const std::wstring backup = ContentBackupFolder();
  vp::Dword attributes = 0;
  if (vp::GetFileAttributes(backup, attributes) != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr,
             L"Failed to restore the content as the content backup folder %s doesn't exist",
             backup.c_str());
    return kRulesRestoreFailed;
  }
  if ((attributes & vp::kFileAttributeDirectory) == 0) return kRulesOk;

  std::vector<vp::FoundFile> entries;
  const vp::Result listed = vp::FindFiles(vp::JoinPath(backup, L"*"), entries);
  if (listed == vp::kErrorFileNotFound) return kRulesOk;  // an empty folder
  if (listed != vp::kErrorSuccess) {
    if (listed == static_cast<vp::Result>(vp::kErrorAccessDenied)) {
      VEXA_LOG(Error, nullptr,
               L"Failed to restore the content as the content backup folder %s. Access Denied",
               backup.c_str());
    } else {
      VEXA_LOG(Error, nullptr,
               L"Failed to restore the content as the content backup folder %s. Boost filesystem "
               L"exception occured with erro code :%d",
               backup.c_str(), listed);
    }
    return kRulesRestoreFailed;
  }

  std::int32_t result = kRulesOk;
  for (const vp::FoundFile& entry : entries) {
    if (entry.isDirectory) continue;
    const std::size_t dot = entry.name.rfind(L'.');
    if (dot == std::wstring::npos || !vp::EqualsNoCase(entry.name.substr(dot), L".lua")) continue;
    const std::wstring target =
        vp::EqualsNoCase(entry.name, L"winutils.lua")
            ? vp::JoinPath(vp::JoinPath(content, L"package/windows"), entry.name)
            : vp::JoinPath(content, entry.name);
    const std::wstring source = vp::JoinPath(backup, entry.name);
    // An older or damaged backup never replaces content that loads; a backup
    // that would not load itself replaces nothing.
    ContentVersion backupVersion, installedVersion;
    const bool installedLoads = ContentFileVerifies(target, installedVersion);
    // The version words lie outside the signature: only a backup no other
    // user can have written is trusted to be the newer one.
    if (!PathSafeFromOtherUsers(source) || !ContentFileVerifies(source, backupVersion)) {
      VEXA_LOG(Error, nullptr, L"The content backup file %s failed its check and is not restored",
               source.c_str());
      if (!installedLoads) result = kRulesRestoreFailed;
      continue;
    }
    if (installedLoads && !(installedVersion < backupVersion)) continue;
    if (!CopyFileReplacingLocked(source.c_str(), target.c_str(), vexa::luahook::kMaxLoadBytes)) {
      result = kRulesRestoreFailed;
    }
  }
  return result;
}

}  // namespace Telemetry
