// What the service and the updater share about waiting and about the agent's
// local channel: the message-pumping wait and the "Use Ipc" switch.
#pragma once

#include "platform/sync.h"

namespace Telemetry {

// The updater program, and its stop event: the updater holds the event for
// its whole run, so its existence means that an updater runs.
inline constexpr wchar_t kUpdaterProgramName[] = L"vexarefresh";
inline constexpr wchar_t kUpdaterStopEventName[] =
    L"7482C480-F77B-4cc2-9161-5E32E2E4D9E3_stop_telemetry_updater";

// The outcome of the last product update, under the product key. The
// updater owns "dwLastUpdateStatus" (REG_DWORD, 0 success): it writes it after
// a product update only, never after a content update, and the service only
// reads it.
inline constexpr wchar_t kLastUpdateStatusValue[] = L"dwLastUpdateStatus";
// "bProductUpdateInProgress" (REG_DWORD 1): the service writes it just before
// it starts a product updater (never a content updater); the updater deletes
// it when it writes "dwLastUpdateStatus". Present while no updater runs, it
// marks a product update whose outcome was never recorded (the updater, or the
// service with it, was killed): the service counts that update as not done
// and runs it again at the next task instead of waiting out "repeatDays".
inline constexpr wchar_t kProductUpdateInProgressValue[] = L"bProductUpdateInProgress";

// Returns when `handle` is signalled (or at once for a null handle). There is
// no window-message queue on this platform, so nothing needs dispatching
// while it waits.
void WaitWithMessagePump(const vexa::platform::WaitableHandle& handle);

// True exactly when the REG_DWORD "Use Ipc" under the agent's key for the
// product can be read and equals 1.
bool IsIpcEnabled();

}  // namespace Telemetry
