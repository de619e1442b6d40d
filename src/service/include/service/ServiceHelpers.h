// Helpers of the service that other parts of the product use as well (with
// the message-pumping wait and the agent's "Use Ipc" switch of
// common/agent_ipc.h): the machine identifier,
// copying over a file in use, deleting a folder tree, the folder of a plug-in
// file and writing a text value under the product key.
#pragma once

#include <cstdint>
#include <string>

#include "common/agent_ipc.h"
#include "common/file_helpers.h"
#include "common/product_helpers.h"
#include "common/product_info.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace Telemetry {

// Registry keys below HKEY_LOCAL_MACHINE (defined once in vexacommon).
inline constexpr const wchar_t* kProductKey = TelemetryCommonUtils::kProductKeyPath;
inline constexpr const wchar_t* kAgentProductKey = TelemetryCommonUtils::kAgentProductKeyPath;
extern const wchar_t kMachineIdValue[];    // "szMachineID"
extern const wchar_t kUseIpcValue[];       // "Use Ipc"
extern const wchar_t kInstallPathValue[];  // "Install Path"

// WaitWithMessagePump and IsIpcEnabled live in vexacommon
// (common/agent_ipc.h), as the updater uses them too.

// Reads "szMachineID" under the product key into `buffer`, whose capacity in
// characters `length` gives. The value must be REG_SZ or REG_EXPAND_SZ, end
// in a terminator and fit the buffer with it; `length` then becomes the
// characters stored with the terminator. Returns a Win32 code: 2 when the
// value is missing or empty (an empty identifier counts as none), 13 for a
// wrong type or no terminator, 234 (with the length needed) when it does not
// fit, 87 for a null buffer.
vexa::platform::Dword ReadMachineId(wchar_t* buffer, vexa::platform::Dword& length);

// Writes the identifier as REG_SZ, creating the product key when needed.
// 13 for a null or empty identifier: an empty one is never written.
vexa::platform::Dword WriteMachineId(const wchar_t* machineId);

// Makes sure the machine has an identifier: when none can be read, one is
// created and written under a machine-wide lock, after reading once more, so
// that services starting together store one identifier and all use it. False
// when the machine is left without one (the lock not taken within
// kMachineIdLockWaitMs, no GUID, or a failed write).
[[nodiscard]] bool EnsureMachineId();
inline constexpr vexa::platform::Dword kMachineIdLockWaitMs = 10000;
// <root>/run/machine-id.lock
std::wstring MachineIdLockPath();

// CopyFileReplacingLocked lives in vexacommon (common/file_helpers.h), as the
// rule engine uses it too.

// Deletes a folder tree depth first. What cannot be deleted now is scheduled
// for deletion at the next start of the service. Links are never followed:
// a link (also `folder` itself) is removed as the link it is.
void nukeDirTree(const wchar_t* folder);

// The product updater's private copies: "TEL<six characters>" folders in
// the temporary folder, marked in use (platform/in_use_lock.h) by the updater
// that runs from one for its whole life.
inline constexpr wchar_t kUpdaterFolderPrefix[] = L"TEL";

// Removes the temporary file or folder `path` (nukeDirTree) when its in-use
// mark is free, that is when no process that made or uses it runs any more.
// True when it is gone.
bool RemoveIfNoLongerInUse(const std::wstring& path);

// Removes what killed services and updaters left in the temporary folder:
// upload batch files ("Upl*.TMP") and updater folders ("TEL*") whose mark is
// free. Run at the start of the service and before each update; entries still
// in use are left for a later turn.
void RemoveStaleTemporaryFiles();

// getPluginPath lives in vexacommon (common/product_info.h), as the updater
// answers the same questions.

// Writes a REG_SZ value under the product key, which must exist (it is not
// created). False for an empty name, a key that does not open or a write
// that fails.
[[nodiscard]] bool WriteProductRegString(const std::wstring& name, const std::wstring& value);

}  // namespace Telemetry
