// Facts about the running system and process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace vexa::platform {

// The program's file name without folder and extension ("vexaservice").
std::string ProcessName();
#if VEXA_TEST_HOOKS
// Test hook: report `name` as the process name (empty clears).
void SetProcessNameForTesting(const std::string& name);
#endif
// The folder of the running program, without trailing separator.
std::wstring ProgramFolder();
#if VEXA_TEST_HOOKS
// Test hook: report `folder` as the program folder (empty clears).
void SetProgramFolderForTesting(std::wstring_view folder);
#endif
std::string UserName();      // the effective user's login name
std::string ComputerName();  // the host name, upper-case as NetBIOS names are
#if VEXA_TEST_HOOKS
// Test hook: report `name`, cut to 15 characters, as the computer name (empty
// clears).
void SetComputerNameForTesting(std::string_view name);
#endif

// A fixed operating-system version record (OSVERSIONINFOEX-like).
struct OsVersion {
  Dword majorVersion = 10;
  Dword minorVersion = 0;
  Dword buildNumber = 19045;
  Dword platformId = 2;  // NT family
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0x100;  // single-user terminal services
  std::uint8_t productType = 1;     // workstation
};
const OsVersion& GetOsVersion();
// The terminal-services session of the process (always 0 here).
Dword ProcessSessionId();
// Name of the process's window station.
std::string WindowStationName();

// The system's message text for a Win32 error code (FormatMessage from the
// system table), with its line break; empty when the table has no text.
std::string SystemMessage(Dword code);

// The folders the machine's facts are read from: /proc, /sys and /etc, or
// what VEXA_PROC_ROOT, VEXA_SYS_ROOT and VEXA_ETC_ROOT name (test hooks).
std::string ProcRoot();
std::string SysRoot();
std::string EtcRoot();

// GetFirmwareEnvironmentVariableA: no variable is readable here; it returns 0
// and sets the last error to kErrorInvalidFunction on a legacy-BIOS machine
// (no <sys root>/firmware/efi) and to another code on a UEFI machine.
Dword GetFirmwareEnvironmentVariableA(const char* name, const char* guid, void* buffer,
                                      Dword size);

// NetUserEnum with FILTER_NORMAL_ACCOUNT on the local machine: the names of
// the user database (<etc root>/passwd when redirected, else the system's user
// database) with uid 0 or a uid within UID_MIN..UID_MAX of login.defs (default
// 1000..60000), in database order. Gives one page from `resumeHandle` on and
// advances it: kErrorSuccess for the last page, kErrorMoreData while more
// remain, or an error (the page then empty).
Dword NetUserEnumNormalAccounts(std::vector<std::string>& page, Dword& resumeHandle);
#if VEXA_TEST_HOOKS
// Test hook: pages of `pageSize` names (0: all at once); from page number
// `failFromPage` on (0-based; -1 never) the call answers `error`.
void SetNetUserEnumForTesting(std::size_t pageSize, int failFromPage, Dword error);
#endif

// Environment variables.
[[nodiscard]] bool GetEnvironmentVariable(const std::string& name, std::string& value);
// _putenv of "NAME=": removes the variable from the process's environment.
// True also when it was not set; false for a name that is empty or holds '='.
// Only for start-up code: other threads must not read the environment
// meanwhile.
[[nodiscard]] bool ClearEnvironmentVariable(const std::string& name);
#if VEXA_TEST_HOOKS
// Test hook: ClearEnvironmentVariable fails (true) or works again (false).
void SetFailingEnvironmentChangesForTesting(bool fail);
#endif

// True when a debugger is attached to this process.
[[nodiscard]] bool IsDebuggerPresent();
// DebugBreak: raises a breakpoint trap. Without a debugger attached the trap
// ends the process, so callers test IsDebuggerPresent first.
void DebugBreak();
// Debugger output (OutputDebugStringA / OutputDebugStringW): the text goes out
// as given, with no terminator added. Listeners: stderr as UTF-8 while
// VEXA_DEBUG_OUTPUT is set; when VEXA_DEBUG_SOCKET names a Unix datagram
// socket, one datagram "PID A\n" + the bytes, or "PID W\n" + the text as
// UTF-16LE; and the capture hook below. Without a listener, or on any error,
// the text is dropped; the call never blocks.
void OutputDebugTextA(std::string_view bytes);
void OutputDebugTextW(std::wstring_view text);
#if VEXA_TEST_HOOKS
// Test hook: receives every debugger output in the calling process (wide:
// whether it came through the W entry; bytes: A bytes or UTF-16LE). Null
// removes it.
using DebugOutputCapture = void (*)(bool wide, std::string_view bytes);
void SetDebugOutputCaptureForTesting(DebugOutputCapture capture);
#endif

}  // namespace vexa::platform
