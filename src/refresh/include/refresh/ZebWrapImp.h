// The wrapper around the agent framework's COM server: it binds the server's
// class factory, takes its Scheduler, Logging and Updater interfaces, and
// passes the updater's requests to the Updater interface under the plug-in
// key name of its software id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/sync.h"
#include "zeb/zeb_interfaces.h"

namespace Telemetry {

using vexa::platform::HRESULT;

class ZebWrapImp;

// The product's tasks of the agent scheduler, one after the other.
class ZebTaskIterator {
 public:
  virtual std::uint32_t addRef() = 0;  // 0
  virtual void release() = 0;          // 1
  virtual void reset() = 0;            // 2
  // The next task whose owner is the wrapper's software id and whose plug-in
  // key begins with the filter's: its id, text B and text A (bounded copies).
  virtual bool next(wchar_t* taskId, std::size_t taskIdSize, wchar_t* textB, std::size_t textBSize,
                    wchar_t* textA, std::size_t textASize) = 0;  // 3

 protected:
  virtual ~ZebTaskIterator() = default;
};

// One task's schedule and values as the wrapper reads and writes them.
struct ZebTaskSettings {
  static constexpr std::size_t kTextChars = 100;
  // The trigger's values 1 to 31 by kind: flags are values 1, 20 and 21;
  // shorts values 2 to 9; numbers values 10 to 19, then 22 to 31.
  bool triggerFlags[3] = {};
  std::uint16_t triggerShorts[8] = {};
  std::int32_t triggerNumbers[20] = {};
  bool taskFlag = false;
  std::int32_t taskNumber = 5;
  std::int32_t taskCount = 0;
  bool hasTaskCount = false;  // taskCount is not zero; read only
  // Written only; longer texts are cut to kTextChars.
  wchar_t texts[3][kTextChars + 1] = {};
  bool enabled = false;
};

// One setting of a task. getTask fills `value` with a heap copy that
// freeTaskSettings frees; saveTask only reads it.
struct ZebTaskSetting {
  const wchar_t* section = nullptr;
  const wchar_t* key = nullptr;
  wchar_t* value = nullptr;
};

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

  // A new iterator over the tasks whose plug-in key matches `filter`; null
  // when the scheduler gives no enumeration.
  ZebTaskIterator* createTaskIterator(const std::wstring& filter);  // 2
  // Reads one task: text B and text A into the buffers (bounded), the
  // scheduler's three numbers, the record and each setting's value. Any
  // output may be null. False without such a task.
  bool getTask(const std::wstring& taskId, wchar_t* textB, std::size_t textBSize, wchar_t* textA,
               std::size_t textASize, std::int32_t* valueA, std::int32_t* valueB,
               std::int32_t* valueC, ZebTaskSettings* settings, ZebTaskSetting* entries,
               std::size_t count);  // 3
  // Frees the values getTask filled in and clears them.
  void freeTaskSettings(ZebTaskSetting* entries, std::size_t count);  // 4
  // Creates the product's task or updates it; failures write their line to
  // standard output. True when the task was added or saved.
  bool saveTask(const std::wstring& taskId, const std::wstring& textA, const std::wstring& textB,
                const ZebTaskSettings& settings, const ZebTaskSetting* entries,
                std::size_t count);  // 5
  // Deletes the task; on failure writes its line to standard output.
  bool deleteTask(const std::wstring& taskId);                // 6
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
  // The key under Application Plugins found for `id` the same way.
  static std::wstring FindPluginKey(const std::wstring& id);
  zebfw::IZebScheduler* scheduler() const { return scheduler_; }
  const std::wstring& softwareId() const { return softwareId_; }

 private:
  class Callback;
  ~ZebWrapImp();
  std::int32_t FrameworkValue();

  std::atomic<std::uint32_t> count_{1};
  std::wstring softwareId_;
  std::wstring pluginKeyName_ VEXA_GUARDED_BY(keyMu_);
  bool comInitialized_ = false;
  zebfw::IZebClassFactory* factory_ = nullptr;
  zebfw::IZebScheduler* scheduler_ = nullptr;
  zebfw::IZebLogging* logging_ = nullptr;
  zebfw::IZebUpdater* updater_ = nullptr;
  Callback* callback_ = nullptr;
  vexa::platform::Mutex keyMu_;
};

}  // namespace Telemetry
