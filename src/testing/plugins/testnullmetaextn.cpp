// A plug-in whose "GetMetaData" succeeds without an object.
#include "test_plugin.h"

namespace {
constexpr char kLib[] = "testnullmetaextn";
Telemetry::IScriptableServiceObject* NewNothing() { return nullptr; }
const Telemetry::PluginKit::PluginTable kTable = {
    L"nullmeta", "TestNullMetaPlugin", {{"nullmetaclass", &NewNothing}}, nullptr};
}  // namespace

TEST_PLUGIN_LIFE(kLib)
TEST_PLUGIN_EXPORT std::int32_t GetMetaData(Telemetry::ICREPluginMetaData** out) {
  // Recorded before anything else, so a test can see that the host asked for meta-data even though
  // no object comes back.
  testplugin::Record(kLib, "GetMetaData");
  // A null out is tolerated; otherwise it is cleared, so the caller gets success with no meta-data
  // object.
  if (out != nullptr) *out = nullptr;
  return 0;
}
TEST_PLUGIN_EXPORT std::int32_t GetPlugin(Telemetry::ICREPlugin** out) {
  return testplugin::RecordedGetPlugin(kLib, kTable, out);
}
