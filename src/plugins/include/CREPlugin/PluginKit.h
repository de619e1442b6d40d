// The common half of every collector plug-in: the metadata object, both
// enumerators, the plug-in object and the two exports. A plug-in describes
// itself in one table and defines its exports with one macro line:
//
//   const Telemetry::PluginKit::PluginTable kTable = {
//       L"systemprop", "SystemPropertyPlugin",
//       {{"systemprop", &NewSystemProperty}, {"stocksystemprop", &NewStock}},
//       &InitializeComSecurity};   // or nullptr: log "Entered PluginInitialize", 0
//   VEXA_DEFINE_PLUGIN(kTable)
//
// Build the plug-in with hidden visibility: the two exports are then its only
// dynamic symbols.
#pragma once

#include <cstdint>
#include <vector>

#include "CREPlugin/CREPlugin.h"

namespace Telemetry::PluginKit {

using ServiceFactory = IScriptableServiceObject* (*)();

struct ServiceClass {
  const char* name;  // the class name scripts ask for
  ServiceFactory create;
};

struct PluginTable {
  const wchar_t* name;                // GetPluginName
  const char* component;              // the component of the plug-in's log lines
  std::vector<ServiceClass> classes;  // in the order PluginQueryService tries them
  std::int32_t (*initialize)();       // PluginInitialize; null: log only, 0
};

std::int32_t GetPluginFromTable(const PluginTable& table, ICREPlugin** out);
std::int32_t GetMetaDataFromTable(const PluginTable& table, ICREPluginMetaData** out);

}  // namespace Telemetry::PluginKit

#define VEXA_DEFINE_PLUGIN(table)                                             \
  extern "C" __attribute__((visibility("default"))) std::int32_t GetPlugin(   \
      ::Telemetry::ICREPlugin** out) {                                        \
    return ::Telemetry::PluginKit::GetPluginFromTable(table, out);            \
  }                                                                           \
  extern "C" __attribute__((visibility("default"))) std::int32_t GetMetaData( \
      ::Telemetry::ICREPluginMetaData** out) {                                \
    return ::Telemetry::PluginKit::GetMetaDataFromTable(table, out);          \
  }
