/*
 * Keeps a map from plug-in name to a record of its library path, class list and properties, and
 * hands out service objects for class names. Init either scans the extensions folder for .so files
 * or reads the enabled entries of the working config through the common-utils config reader.
 * Either way, LoadPluginMetaData opens each library briefly, reads its metadata and keeps a record
 * without the library. CreateInstance loads the owning plug-in on first request through
 * LoadPlugin, and Unload, UnloadAll and Release tear plug-ins down again. The one manager lives in
 * g_manager, which is read and written only under Lock().
 */
#include "PluginMgr.h"

#include <exception>
#include <new>
#include <vector>

#include "Engine.h"
#include "EngineCodes.h"
#include "ModuleTrust.h"
#include "RulesLog.h"
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "TelemetryUtilsImpl.h"
#include "common/stricmp.h"
#include "common/working_config.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {

// The process-wide manager; GetInstance creates it, Current reads it, and Release clears it, each
// while holding Lock().
PluginMgr* g_manager VEXA_GUARDED_BY(PluginMgr::Lock()) = nullptr;

constexpr wchar_t kPluginsSection[] = L"/settings/contentruleengine/plugins";
// Size in wide characters of the buffer that receives each attribute read from the config.
constexpr std::uint32_t kValueCapacity = 260;

const tcu::WorkingConfigTexts kEngineWorkingConfigTexts = {
    L"Config file doesn't exist, trying topy over the config.xml",
    L"Copying the latest config file from the installation directory",
    L"Failed to copy over the Config file", true};

std::wstring ExtensionsFolder() { return vp::JoinPath(EngineFolder(), L"extensions"); }

// Case-blind suffix test, so "a.SO" passes, while "so" fails because it is shorter than three
// characters.
bool EndsWithSoNoCase(const std::wstring& name) {
  return name.size() >= 3 && vp::EqualsNoCase(name.substr(name.size() - 3), L".so");
}

// The class list holds `className` somewhere, without regard to ASCII case.
bool ListHoldsNoCase(const std::string& classList, const char* className) {
  // A substring test on the lowered text, not a match against whole comma-ended entries, so any
  // class list that contains the name's characters anywhere counts.
  return vp::ToLowerAscii(classList).find(vp::ToLowerAscii(className)) != std::string::npos;
}

}  // namespace

vp::CriticalSection& PluginMgr::Lock() {
  // A function-local static, built on the first call, so Lock() is usable before g_manager exists.
  static vp::CriticalSection section;
  return section;
}

PluginMgr* PluginMgr::GetInstance() {
  vp::CriticalSectionLock lock(Lock());
  // With nothrow allocation, a failed new leaves g_manager null, and the next call tries again.
  if (g_manager == nullptr) g_manager = new (std::nothrow) PluginMgr();
  return g_manager;
}

PluginMgr* PluginMgr::Current() {
  vp::CriticalSectionLock lock(Lock());
  return g_manager;
}

std::int32_t PluginMgr::Init() {
  const tcu::WorkingConfigRefresh refreshed = tcu::RefreshWorkingConfig(
      kRulesComponent, vp::JoinPath(EngineFolder(), L"Config.xml"), kEngineWorkingConfigTexts);
  // Every outcome other than kMissing goes on to read the plug-in list from the working config
  // path.
  if (refreshed == tcu::WorkingConfigRefresh::kMissing) {
    // Without a working copy every plug-in library of the extensions folder
    // is offered.
    std::vector<vp::FoundFile> entries;
    const std::wstring extensions = ExtensionsFolder();
    if (vp::DirectoryExists(extensions) &&
        vp::FindFiles(vp::JoinPath(extensions, L"*"), entries) == vp::kErrorSuccess) {
      for (const vp::FoundFile& entry : entries) {
        // Directories are skipped; each library's own failure is logged inside LoadPluginMetaData
        // and does not stop the scan.
        if (!entry.isDirectory && EndsWithSoNoCase(entry.name))
          LoadPluginMetaData(vp::JoinPath(extensions, entry.name));
      }
    }
    // Reports success even when the folder is absent or every library failed.
    return kRulesOk;
  }
  const std::int32_t result = ReadPluginList(tcu::WorkingConfigPath());
  if (result != kRulesOk) {
    VEXA_LOG(Error, nullptr, L"Failed to initialize PluginMgr with error %ld", result);
  }
  return result;
}

std::int32_t PluginMgr::ReadPluginList(const std::wstring& workingConfig) {
  // Declared before the interfaces taken from it, so the library stays loaded until commonUtils is
  // released at the end.
  vp::ModuleHandle library;
  tcu::ITelemetryCommonUtils* commonUtils = nullptr;
  if (LoadOwnModule(vp::JoinPath(EngineFolder(), tcu::kCommonUtilsLibraryName), library) ==
      vp::kErrorSuccess) {
    auto entry = library->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
        tcu::kGetTelemetryCommonUtilsExport);
    // An entry point that reports non-zero counts as no utilities, even if it set the pointer.
    if (entry == nullptr || entry(&commonUtils) != 0) commonUtils = nullptr;
  }
  if (commonUtils == nullptr) return kPluginMgrNoCommonUtils;
  tcu::IConfigAccessFactory* factory = commonUtils->getConfigAccessFactory();
  if (factory == nullptr) {
    commonUtils->release();
    return kPluginMgrNoCommonUtils;
  }
  tcu::IConfigReader* reader = nullptr;
  std::int32_t result = factory->getConfigReader("xml", &reader);
  if (reader == nullptr) {
    // A null reader with a zero status still has to fail, so the code is replaced by
    // kPluginMgrNoCommonUtils.
    if (result == 0) result = kPluginMgrNoCommonUtils;
  } else {
    result = reader->load(workingConfig.c_str());
    if (result == 0) {
      const int count = reader->subKeyCount(kPluginsSection);
      const std::wstring extensions = ExtensionsFolder();
      for (int i = 0; i < count; ++i) {
        // Entries are addressed as plugin[0], plugin[1] and so on, up to the count of subkeys
        // under the section.
        const std::wstring entry = vp::FormatString(L"%s/plugin[%d]", kPluginsSection, i);
        wchar_t value[kValueCapacity] = {};
        // Reset to the full capacity before each read, so the path read below is again offered the
        // whole buffer.
        std::uint32_t length = kValueCapacity;
        // Only entries whose attrib reads back as "0" are loaded; an unreadable attrib or any
        // other value skips the entry.
        if (reader->getString(entry.c_str(), L"attrib", value, length) != 0 ||
            !vp::EqualsNoCase(value, L"0")) {
          continue;
        }
        length = kValueCapacity;
        if (reader->getString(entry.c_str(), L"path", value, length) != 0) continue;
        // Relative to the extensions folder; a failure here is logged inside and the loop goes on.
        LoadPluginMetaData(vp::JoinPath(extensions, value));
      }
    }
    reader->destroy();
  }
  factory->destroy();
  commonUtils->release();
  return result;
}

std::int32_t PluginMgr::LoadPluginMetaData(const std::wstring& path) {
  if (path.empty()) {
    VEXA_LOG(Error, nullptr, L"Failed to load plugin meta data due to invalid params");
    return kRulesInvalidParams;
  }
  if (!vp::FileExists(path)) {
    VEXA_LOG(Error, nullptr,
             L"Failed to load plugin meta for[%s] as the plugin could not be located",
             path.c_str());
    return kPluginMgrFileMissing;
  }
  // Declared first, so the library is freed after the metadata object.
  vp::ModuleHandle library;
  // Passing the extensions folder as the containing folder makes LoadOwnModule refuse a path that
  // leads outside it.
  if (LoadOwnModule(path, library, ExtensionsFolder()) != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Failed to load plugin %s", path.c_str());
    return kPluginMgrLoadFailed;
  }
  auto getMetaData = library->GetExportAs<GetMetaDataFunction>(kGetMetaDataExport);
  if (getMetaData == nullptr) return kPluginMgrExportMissing;
  ICREPluginMetaData* metaData = nullptr;
  try {
    // Plug-in code may throw, so each exception is turned into a result code instead of leaving
    // the manager.
    getMetaData(&metaData);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "GetMetaData of %s failed: %s", vp::WideToUtf8(path).c_str(),
             e.what());
    return kPluginMgrNoMetaData;
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"GetMetaData of %s failed", path.c_str());
    return kPluginMgrNoMetaData;
  }
  if (metaData == nullptr) return kPluginMgrNoMetaData;

  std::int32_t result = kRulesOk;
  try {
    // The library handle stays local and is never stored here, so record.hModule remains empty
    // until LoadPlugin loads the plug-in for real.
    PluginRecord record;
    metaData->GetClassList(record.classList);
    record.path = path;
    IPropListEnumerator* properties = nullptr;
    if (metaData->GetNewPropListEnumerator(&properties) == 0 && properties != nullptr) {
      std::wstring name, value;
      while (properties->GetNext(name, value)) record.properties[name] = value;
      properties->Release();
    }
    const wchar_t* pluginName = metaData->GetPluginName();
    // A plug-in with no name or an empty class list is dropped, and its library is freed on
    // return.
    if (pluginName != nullptr && !record.classList.empty()) {
      // operator[] creates an empty slot for a new name; Unload on that slot does nothing.
      PluginRecord& slot = plugins_[pluginName];
      Unload(slot);  // a plug-in of the same name known before is replaced
      slot = std::move(record);
    }
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "Reading the metadata of %s failed: %s", vp::WideToUtf8(path).c_str(),
             e.what());
    result = kPluginMgrNoMetaData;
  }
  // Released on both the success and exception paths, before the local library handle goes away.
  metaData->Release();
  return result;
}

std::int32_t PluginMgr::LoadPlugin(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return kRulesInvalidParams;
  auto found = plugins_.find(name);
  // Unknown names and records without a path both read as a missing file.
  if (found == plugins_.end() || found->second.path.empty()) return kPluginMgrFileMissing;
  PluginRecord& record = found->second;
  if (!vp::FileExists(record.path)) return kPluginMgrFileMissing;
  // A second call for a loaded plug-in returns success without loading or initialising it again.
  if (record.plugin != nullptr) return kRulesOk;  // already loaded
  if (LoadOwnModule(record.path, record.hModule, ExtensionsFolder()) != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Failed to load the content rule engine plugin %s",
             record.path.c_str());
    // The handle is cleared on every failure, so an empty hModule keeps meaning the plug-in is not
    // loaded.
    record.hModule.reset();
    return kPluginMgrLoadFailed;
  }
  auto getPlugin = record.hModule->GetExportAs<GetPluginFunction>(kGetPluginExport);
  if (getPlugin == nullptr) {
    record.hModule.reset();
    return kPluginMgrExportMissing;
  }
  try {
    getPlugin(&record.plugin);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "GetPlugin of %s failed: %s", vp::WideToUtf8(record.path).c_str(),
             e.what());
    record.plugin = nullptr;
  } catch (...) {
    record.plugin = nullptr;
  }
  // Covers a throwing GetPlugin as well as one that returned no interface.
  if (record.plugin == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get the Plugin's interface for %s", record.path.c_str());
    record.hModule.reset();
    return kPluginMgrNoPlugin;
  }
  try {
    record.plugin->PluginInitialize();  // its result changes nothing
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "PluginInitialize of %s failed: %s",
             vp::WideToUtf8(record.path).c_str(), e.what());
  }
  return kRulesOk;
}

void PluginMgr::Unload(PluginRecord& record) {
  if (record.plugin != nullptr) {
    try {
      // PluginUninitialize comes before Release; if it throws, Release is not reached, but the
      // pointer is still cleared below.
      record.plugin->PluginUninitialize();
      record.plugin->Release();
    } catch (const std::exception& e) {
      VEXA_LOG(Error, nullptr, "Unloading the plug-in %s failed: %s",
               vp::WideToUtf8(record.path).c_str(), e.what());
    }
    record.plugin = nullptr;
  }
  // The library goes only after the plug-in object has been let go, so no plug-in code runs from
  // an unloaded library.
  record.hModule.reset();
}

std::int32_t PluginMgr::UnloadPlugin(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return kRulesInvalidParams;
  auto found = plugins_.find(name);
  // The record stays in the map, so a later CreateInstance can load the plug-in again; an unknown
  // name still succeeds.
  if (found != plugins_.end()) Unload(found->second);
  return kRulesOk;
}

std::int32_t PluginMgr::UnloadAll() {
  for (auto& entry : plugins_) Unload(entry.second);
  // After this, CreateInstance answers kPluginMgrNoPluginKnown until Init fills the map again.
  plugins_.clear();
  return kRulesOk;
}

std::int32_t PluginMgr::QueryDispatcher(IObjectDispatcher** out) {
  if (out == nullptr) return kRulesInvalidParams;
  *out = this;
  return kRulesOk;
}

std::int32_t PluginMgr::CreateInstance(const char* className, IScriptableServiceObject** out) {
  if (className == nullptr || *className == '\0' || out == nullptr) return kRulesInvalidParams;
  // Served by the manager itself, case-blind, and before any plug-in is asked, so it works even
  // with an empty map.
  if (TelemetryCommonUtils::_stricmp(className, "telemetryutils") == 0) {
    *out = new (std::nothrow) TelemetryUtilsImpl();
    return *out != nullptr ? kRulesOk : kRulesInitFailed;
  }
  if (plugins_.empty()) {
    VEXA_LOG(Error, nullptr,
             "Failed to create an instance of <%s> as none of the plug-ins are currently loaded",
             className);
    return kPluginMgrNoPluginKnown;
  }
  // The map is ordered by plug-in name, and the first plug-in whose class list matches answers;
  // later matches are never asked.
  for (auto& entry : plugins_) {
    PluginRecord& record = entry.second;
    if (!ListHoldsNoCase(record.classList, className)) continue;
    // Loads on first use; the result is not checked here because the plugin pointer test that
    // follows covers every failure.
    if (record.hModule == nullptr) LoadPlugin(entry.first.c_str());
    if (record.plugin == nullptr) return kPluginMgrPluginNotLoaded;
    try {
      return record.plugin->PluginQueryService(className, out);
    } catch (const std::exception& e) {
      VEXA_LOG(Error, nullptr, "PluginQueryService for %s failed: %s", className, e.what());
      return kPluginMgrPluginNotLoaded;
    }
  }
  return kPluginClassNotImplemented;
}

// Holding the lock keeps GetInstance and Current from handing out this object while it is deleted;
// after this, GetInstance makes a new manager.
void PluginMgr::Release() {
  vp::CriticalSectionLock lock(Lock());
  if (!plugins_.empty()) UnloadAll();
  if (g_manager == this) g_manager = nullptr;
  delete this;
}

}  // namespace Telemetry
