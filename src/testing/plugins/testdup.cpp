// Two plug-ins that both call themselves "dup" (built twice, as
// testdupaextn with the class "dupa" and testdupbextn with "dupb"). The first
// uses the kit's macro alone, as a product plug-in does.
#include "test_plugin.h"

namespace {
Telemetry::IScriptableServiceObject* NewNothing() { return nullptr; }
const Telemetry::PluginKit::PluginTable kTable = {
    L"dup", "TestDupPlugin", {{TEST_DUP_CLASS, &NewNothing}}, nullptr};
}  // namespace

#ifdef TEST_DUP_PLAIN
VEXA_DEFINE_PLUGIN(kTable)
#else
TEST_RECORDING_PLUGIN(TEST_DUP_LIB, kTable)
#endif
