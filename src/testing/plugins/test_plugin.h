// What the test plug-ins share: a record of every event, appended as
// "<lib>|<event>" to the file VEXA_TEST_RECORD names (nothing when unset), and
// exports that record each contract call before the kit answers it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CREPlugin/PluginKit.h"

namespace testplugin {

// Silent when VEXA_TEST_RECORD is unset or empty. Otherwise each event is appended as one line,
// and the file is closed each time so a test can read it straight away.
inline void Record(const char* lib, const std::string& event) {
  const char* file = std::getenv("VEXA_TEST_RECORD");
  if (file == nullptr || *file == '\0') return;
  if (FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s|%s\n", lib, event.c_str());
    std::fclose(out);
  }
}

// The kit's plug-in object behind a recorder.
class RecordingPlugin final : public Telemetry::ICREPlugin {
 public:
  // Does not copy lib: the pointer must outlive the wrapper, as the constexpr arrays the plug-ins
  // pass do.
  RecordingPlugin(const char* lib, Telemetry::ICREPlugin* inner) : lib_(lib), inner_(inner) {}
  std::int32_t PluginInitialize() override {
    Record(lib_, "PluginInitialize");
    return inner_->PluginInitialize();
  }
  std::int32_t PluginQueryService(const char* className,
                                  Telemetry::IScriptableServiceObject** out) override {
    // A null class name is recorded as "(null)" rather than read. The call still reaches the inner
    // plug-in unchanged.
    Record(lib_,
           std::string("PluginQueryService|") + (className != nullptr ? className : "(null)"));
    return inner_->PluginQueryService(className, out);
  }
  std::int32_t PluginUninitialize() override {
    Record(lib_, "PluginUninitialize");
    return inner_->PluginUninitialize();
  }
  // Records the event, releases the inner plug-in, then deletes this wrapper. Neither object may
  // be used after Release.
  void Release() override {
    Record(lib_, "Release");
    inner_->Release();
    delete this;
  }

 private:
  // A private destructor forbids direct delete and stack instances, so Release is the only way to
  // end a wrapper.
  ~RecordingPlugin() = default;
  const char* lib_;
  Telemetry::ICREPlugin* inner_;
};

// Wraps the kit's plug-in only when the call returned 0 and produced an object. Otherwise the
// kit's result and output pass through untouched. Either way the caller gets the kit's return
// code.
inline std::int32_t RecordedGetPlugin(const char* lib,
                                      const Telemetry::PluginKit::PluginTable& table,
                                      Telemetry::ICREPlugin** out) {
  Record(lib, "GetPlugin");
  const std::int32_t result = Telemetry::PluginKit::GetPluginFromTable(table, out);
  if (result == 0 && out != nullptr && *out != nullptr) *out = new RecordingPlugin(lib, *out);
  return result;
}

inline std::int32_t RecordedGetMetaData(const char* lib,
                                        const Telemetry::PluginKit::PluginTable& table,
                                        Telemetry::ICREPluginMetaData** out) {
  Record(lib, "GetMetaData");
  return Telemetry::PluginKit::GetMetaDataFromTable(table, out);
}

}  // namespace testplugin

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Records the library's load and unload.
#define TEST_PLUGIN_LIFE(lib)                                                                      \
  __attribute__((constructor)) static void TestPluginLoaded() { testplugin::Record(lib, "load"); } \
  __attribute__((destructor)) static void TestPluginUnloaded() {                                   \
    testplugin::Record(lib, "unload");                                                             \
  }

// Defines the load and unload records plus the two exports GetPlugin and GetMetaData, each
// recording under lib before the kit answers from table.
#define TEST_RECORDING_PLUGIN(lib, table)                                              \
  TEST_PLUGIN_LIFE(lib)                                                                \
  TEST_PLUGIN_EXPORT std::int32_t GetPlugin(::Telemetry::ICREPlugin** out) {           \
    return testplugin::RecordedGetPlugin(lib, table, out);                             \
  }                                                                                    \
  TEST_PLUGIN_EXPORT std::int32_t GetMetaData(::Telemetry::ICREPluginMetaData** out) { \
    return testplugin::RecordedGetMetaData(lib, table, out);                           \
  }
