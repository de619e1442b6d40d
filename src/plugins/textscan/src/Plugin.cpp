// vexatextscanextn: the plug-in of the product-log search.
#include "CREPlugin/PluginKit.h"
#include "PPLogParser.h"

namespace {

Telemetry::IScriptableServiceObject* NewPPLogParser() { return new Telemetry::PPLogParserImpl(); }

const Telemetry::PluginKit::PluginTable kTable = {
    L"pplogparser", "PPLogParserPlugin", {{"pplogparser", &NewPPLogParser}}, nullptr};

}  // namespace

VEXA_DEFINE_PLUGIN(kTable)
