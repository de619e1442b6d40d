// The plug-in manager: which collector plug-ins exist, which classes each
// offers, and a service object for a class name. Init reads the plug-in list
// from the working Config.xml and loads each plug-in only long enough to read
// its metadata; a plug-in is loaded for real at the first request for one of
// its classes and unloaded by UnloadAll at the end of the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "CREPlugin/CREPlugin.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace Telemetry {

// Result codes of the manager.
constexpr std::int32_t kPluginMgrFileMissing = -3;
constexpr std::int32_t kPluginMgrLoadFailed = -4;
constexpr std::int32_t kPluginMgrExportMissing = -5;
constexpr std::int32_t kPluginMgrNoMetaData = -6;
constexpr std::int32_t kPluginMgrNoCommonUtils = -7;
constexpr std::int32_t kPluginMgrNoPlugin = -8;
constexpr std::int32_t kPluginMgrPluginNotLoaded = -9;
constexpr std::int32_t kPluginMgrNoPluginKnown = -10;

// Slot 0; no virtual destructor.
class IObjectDispatcher {
 public:
  virtual std::int32_t CreateInstance(const char* className, IScriptableServiceObject** out) = 0;

 protected:
  ~IObjectDispatcher() = default;
};

// Slots in this order; no virtual destructor (Release destroys).
class IPluginMgr {
 public:
  virtual std::int32_t Init() = 0;
  virtual std::int32_t UnloadAll() = 0;
  virtual std::int32_t QueryDispatcher(IObjectDispatcher** out) = 0;
  virtual std::int32_t LoadPlugin(const wchar_t* name) = 0;
  virtual std::int32_t UnloadPlugin(const wchar_t* name) = 0;
  virtual void Release() = 0;

 protected:
  ~IPluginMgr() = default;
};

// One known plug-in.
struct PluginRecord {
  vexa::platform::ModuleHandle hModule;  // null while not loaded
  ICREPlugin* plugin = nullptr;          // null while not loaded
  std::string classList;                 // each class name followed by ","
  std::map<std::wstring, std::wstring> properties;
  std::wstring path;
};

class PluginMgr final : public IPluginMgr, public IObjectDispatcher {
 public:
  // The process-wide manager, made on first use (null when it cannot be
  // allocated).
  static PluginMgr* GetInstance();
  static vexa::platform::CriticalSection& Lock();
  // The current manager without making one.
  static PluginMgr* Current();

  std::int32_t Init() override;
  std::int32_t UnloadAll() override;
  std::int32_t QueryDispatcher(IObjectDispatcher** out) override;
  std::int32_t LoadPlugin(const wchar_t* name) override;
  std::int32_t UnloadPlugin(const wchar_t* name) override;
  void Release() override;

  std::int32_t CreateInstance(const char* className, IScriptableServiceObject** out) override;

  // Reads the metadata of the plug-in library at `path` into the map.
  std::int32_t LoadPluginMetaData(const std::wstring& path);

  // What the manager knows (tests).
  const std::map<std::wstring, PluginRecord>& Plugins() const { return plugins_; }

 private:
  PluginMgr() = default;
  ~PluginMgr() = default;
  std::int32_t ReadPluginList(const std::wstring& workingConfig);
  void Unload(PluginRecord& record);

  // Used by the collection run's thread only.
  std::map<std::wstring, PluginRecord> plugins_;
};

}  // namespace Telemetry
