#include "ScriptModules.h"

#include "ScriptableDataCollector.h"

namespace Telemetry {

const std::vector<ScriptModuleRegistration>& ScriptModuleRegistrations() {
  // In the order scripts rely on: "scriptableserviceobject",
  // "scriptabledatacollector", "logger", "Registry".
  static const std::vector<ScriptModuleRegistration> registrations = {
      &RegisterDataCollectorClass,
      &RegisterLogger,
  };
  return registrations;
}

}  // namespace Telemetry
