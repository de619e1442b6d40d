// Facts about the running system and process.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace vexa::platform {

// The program's file name without folder and extension ("vexaservice").
std::string ProcessName();
// Test hook: report `name` as the process name (empty clears).
void SetProcessNameForTesting(const std::string& name);
// The folder of the running program, without trailing separator.
std::wstring ProgramFolder();
// Test hook: report `folder` as the program folder (empty clears).
void SetProgramFolderForTesting(std::wstring_view folder);
std::string UserName();      // the effective user's login name
std::string ComputerName();  // the host name, upper-case as NetBIOS names are
// Test hook: report `name`, cut to 15 characters, as the computer name (empty
// clears).
void SetComputerNameForTesting(std::string_view name);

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

// Environment variables.
[[nodiscard]] bool GetEnvironmentVariable(const std::string& name, std::string& value);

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
// Test hook: receives every debugger output in the calling process (wide:
// whether it came through the W entry; bytes: A bytes or UTF-16LE). Null
// removes it.
using DebugOutputCapture = void (*)(bool wide, std::string_view bytes);
void SetDebugOutputCaptureForTesting(DebugOutputCapture capture);

}  // namespace vexa::platform
