/*
 * Blocking wait on a handle, and the registry check of the flag that turns agent IPC on.
 */
#include "common/agent_ipc.h"

#include "common/product_helpers.h"
#include "common/product_keys.h"
#include "platform/registry.h"

namespace Telemetry {

namespace vp = vexa::platform;

void WaitWithMessagePump(const vp::WaitableHandle& handle) {
  // An empty handle returns at once without waiting.
  if (!handle) return;
  (void)vp::WaitForSingle(handle, vp::kInfinite);  // without a time-out it ends signalled
}

bool IsIpcEnabled() {
  vp::RegistryKey key;
  if (TelemetryCommonUtils::OpenKeyForQuery(vp::RegistryRoot::LocalMachine,
                                            TelemetryCommonUtils::kAgentProductKeyPath,
                                            key) != vp::kErrorSuccess) {
    return false;
  }
  vp::Dword value = 0;
  // A missing key or value, a failed read or any value other than 1 all mean IPC is off.
  return key.QueryDword(L"Use Ipc", value) == vp::kErrorSuccess && value == 1;
}

}  // namespace Telemetry
