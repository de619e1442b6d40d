// A plug-in with metadata but without "GetPlugin": its class is known, and
// loading it for real fails.
#include "test_plugin.h"

namespace {
constexpr char kLib[] = "testnogetpluginextn";
Telemetry::IScriptableServiceObject* NewNothing() { return nullptr; }
const Telemetry::PluginKit::PluginTable kTable = {
    L"noget", "TestNoGetPlugin", {{"nogetclass", &NewNothing}}, nullptr};
}  // namespace

TEST_PLUGIN_LIFE(kLib)
TEST_PLUGIN_EXPORT std::int32_t GetMetaData(Telemetry::ICREPluginMetaData** out) {
  return testplugin::RecordedGetMetaData(kLib, kTable, out);
}
