// Running other programs from tests: shell quoting, the output of a command
// and the exit code of a tool.
#pragma once

#include <filesystem>
#include <string>

namespace vexa::testkit {

// `text` as one /bin/sh word, in single quotes.
std::string ShellQuote(const std::string& text);
// A path as one /bin/sh word.
inline std::string Q(const std::filesystem::path& path) { return ShellQuote(path.string()); }

// Runs `command` through /bin/sh and gives its standard output. `status`
// receives the wait status, or -1 when the command could not be started.
std::string RunCommand(const std::string& command, int& status);
std::string RunCommand(const std::string& command);

// Runs `command` through /bin/sh with its output discarded: its exit code, or
// -1 when it did not exit normally.
int RunTool(const std::string& command);

}  // namespace vexa::testkit
