#include "ScriptModules.h"

#include "Registry.h"
#include "ScriptableDataCollector.h"
#include "ScriptableServiceObject.h"

namespace Telemetry {

const std::vector<ScriptModuleRegistration>& ScriptModuleRegistrations() {
  // In the order scripts rely on: "scriptableserviceobject",
  // "scriptabledatacollector", "logger", "Registry".
  static const std::vector<ScriptModuleRegistration> registrations = {
      &RegisterServiceObjectClass,
      &RegisterDataCollectorClass,
      &RegisterLogger,
      &RegisterRegistryClass,
  };
  return registrations;
}

}  // namespace Telemetry
