// A plug-in whose exports run out of memory: "GetMetaData" when
// VEXA_TEST_BADALLOC is "meta", "GetPlugin" when it is "plugin".
#include <cstring>
#include <new>

#include "test_plugin.h"

namespace {
constexpr char kLib[] = "testbadallocextn";
Telemetry::IScriptableServiceObject* NewNothing() { return nullptr; }
const Telemetry::PluginKit::PluginTable kTable = {
    L"badalloc", "TestBadAllocPlugin", {{"badallocclass", &NewNothing}}, nullptr};
bool FailsAt(const char* what) {
  const char* setting = std::getenv("VEXA_TEST_BADALLOC");
  return setting != nullptr && std::strcmp(setting, what) == 0;
}
}  // namespace

TEST_PLUGIN_LIFE(kLib)
TEST_PLUGIN_EXPORT std::int32_t GetMetaData(Telemetry::ICREPluginMetaData** out) {
  if (FailsAt("meta")) throw std::bad_alloc();
  return testplugin::RecordedGetMetaData(kLib, kTable, out);
}
TEST_PLUGIN_EXPORT std::int32_t GetPlugin(Telemetry::ICREPlugin** out) {
  if (FailsAt("plugin")) throw std::bad_alloc();
  return testplugin::RecordedGetPlugin(kLib, kTable, out);
}
