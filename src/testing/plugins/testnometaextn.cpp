// A plug-in without "GetMetaData": the host never learns of it.
#include "test_plugin.h"

namespace {
constexpr char kLib[] = "testnometaextn";
Telemetry::IScriptableServiceObject* NewNothing() { return nullptr; }
const Telemetry::PluginKit::PluginTable kTable = {
    L"nometa", "TestNoMetaPlugin", {{"nometaclass", &NewNothing}}, nullptr};
}  // namespace

TEST_PLUGIN_LIFE(kLib)
TEST_PLUGIN_EXPORT std::int32_t GetPlugin(Telemetry::ICREPlugin** out) {
  return testplugin::RecordedGetPlugin(kLib, kTable, out);
}
