// The service program's entry: the command line, running a library's entry
// point, and the service main function and control handler.
//
// Switches (after '-' or '/'; the switch is the whole rest of the command
// line, so "/Start now" is not "Start"):
//   RunDLL=<library>,<entry> [args]   run an exported entry point; exit 0 when
//                                     the library loaded, else 1
//   Start                             run the service in this process (1 when
//                                     the installed service is active)
//   Stop                              stop the service of a "Start" process
//   Break                             break into an attached debugger
// With no (further) switch the service manager's dispatcher runs the service.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace Telemetry {

// Entry points that "RunDLL=" calls.
using RunDllEntryW = void (*)(void* hwnd, void* hinst, wchar_t* args, int show);
using RunDllEntryA = void (*)(void* hwnd, void* hinst, char* args, int show);

// The position just behind the next switch character of `text`, or null.
const wchar_t* FindNextSwitch(const wchar_t* text, const wchar_t* switchChars);

// The wide form of an entry name: "W" inserted before the first '@'
// (_Entry@16 -> _EntryW@16), else appended.
std::wstring WideEntryName(const std::wstring& name);

// Runs "<library>,<entry> <args>" (or with ';'). True when the library was
// loaded, also when it has neither entry point.
bool RunDLL(const wchar_t* text);

void ServiceMain(const std::vector<std::wstring>& args);
// `context` is the module; handles stop and shutdown; always returns 0.
vexa::platform::Dword ServiceCtrl_Handler(vexa::platform::Dword control,
                                          vexa::platform::Dword eventType, void* eventData,
                                          void* context);

// The program: takes the command line without the program name and returns
// the exit code.
int ServiceProgramMain(const std::wstring& commandLine);

}  // namespace Telemetry
