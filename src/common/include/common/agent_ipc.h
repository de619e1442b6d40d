// What the service and the updater share about waiting and about the agent's
// local channel: the message-pumping wait and the "Use Ipc" switch.
#pragma once

#include "platform/sync.h"

namespace Telemetry {

// Returns when `handle` is signalled (or at once for a null handle). There is
// no window-message queue on this platform, so nothing needs dispatching
// while it waits.
void WaitWithMessagePump(const vexa::platform::WaitableHandle& handle);

// True exactly when the REG_DWORD "Use Ipc" under the agent's key for the
// product can be read and equals 1.
bool IsIpcEnabled();

}  // namespace Telemetry
