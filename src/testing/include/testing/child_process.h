// Running a program of the build as "the other process" in a test: tests that
// need a second process exec a helper program instead of forking a process
// that may hold threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/types.h"

namespace vexa::testkit {

// The build's program folder: $VEXA_BIN_DIR (set for every test by the
// build), else the folder of the running program.
std::wstring BinFolder();

// The program `name` in the build's program folder, or else a helper program
// of the tests in the running test program's folder, with its arguments. The
// test fails when it cannot be started (the handle is then empty).
platform::ProcessHandle StartProgram(const std::wstring& name,
                                     const std::vector<std::wstring>& args);

// Exit code returned by RunProgram for a program that could not be started, and
// for one that did not end within the time-out (it is then killed).
constexpr platform::Dword kProgramNotStarted = 1001;
constexpr platform::Dword kProgramTimedOut = 1000;

// Runs the program to its end and gives its exit code.
platform::Dword RunProgram(const std::wstring& name, const std::vector<std::wstring>& args,
                           platform::Dword timeoutMs = 20000);

// The seed of a test's random moments (when to kill the other process, ...):
// the environment variable `variable` replays one series, else the clock
// picks one. The caller traces the seed it used, so a failure can be replayed.
std::uint32_t RandomSeed(const char* variable);

}  // namespace vexa::testkit
