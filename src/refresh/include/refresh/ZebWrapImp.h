// The wrapper around the agent framework's COM server: it binds the server's
// class factory, takes its Scheduler, Logging and Updater interfaces, and
// passes the updater's requests to the Updater interface under the plug-in
// key name of its software id.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "zeb/zeb_interfaces.h"

namespace Telemetry {

using vexa::platform::HRESULT;

class ZebWrapImp {
 public:
  // One reference held by the creator.
  explicit ZebWrapImp(const std::wstring& softwareId);

  std::uint32_t addRef();  // 0
  void release();          // 1
  // Binds the server; messages of a failure go to standard output.
  [[nodiscard]] bool initialize();
  // The steps after the class factory was made; takes the factory's
  // reference. Tests hand in a factory of their own.
  [[nodiscard]] bool bindFactory(zebfw::IZebClassFactory* factory);

  HRESULT runUpdateNow(bool flag);                            // 7
  HRESULT stopUpdate();                                       // 8
  HRESULT getUpdateState(std::int32_t* state);                // 9
  HRESULT passToUpdater(const std::wstring& text);            // 10
  HRESULT passPluginTextToUpdater(const std::wstring& text);  // 11
  HRESULT setPluginSetting(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value);  // 12
  HRESULT passPluginTextsToUpdater(const std::wstring& a, const std::wstring& b,
                                   const std::wstring& c, const std::wstring& d);          // 13
  HRESULT passPluginPairToUpdater(const std::wstring& first, const std::wstring& second);  // 14
  HRESULT passPluginContextToUpdater();                                                    // 15
  HRESULT readUpdaterValue(std::int32_t* value);                                           // 16
  HRESULT callUpdater();                                                                   // 17

  // The first subkey under Application Plugins whose name begins with the
  // software id (any case), as the registry spells it; else the id.
  const std::wstring& pluginKeyName();

 private:
  class Callback;
  ~ZebWrapImp();
  std::int32_t FrameworkValue();

  std::atomic<std::uint32_t> count_{1};
  std::wstring softwareId_;
  std::wstring pluginKeyName_;
  bool comInitialized_ = false;
  zebfw::IZebClassFactory* factory_ = nullptr;
  zebfw::IZebScheduler* scheduler_ = nullptr;
  zebfw::IZebLogging* logging_ = nullptr;
  zebfw::IZebUpdater* updater_ = nullptr;
  Callback* callback_ = nullptr;
  std::mutex keyMu_;  // guards pluginKeyName_
};

}  // namespace Telemetry
