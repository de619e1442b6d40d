/*
 * Runs shell commands for the tests. ShellQuote turns any text into one literal word for the
 * shell, RunCommand captures a command's standard output through popen, and RunTool runs a command
 * with all of its output discarded and returns its exit code.
 */
#include "testing/commands.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace vexa::testkit {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
      // quote is added and the quoting is reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // status is the raw wait status from pclose, not the exit code; only a failed popen yields -1.
  status = pclose(pipe);
  return output;
}

std::string RunCommand(const std::string& command) {
  int ignored = 0;
  return RunCommand(command, ignored);
}

int RunTool(const std::string& command) {
  // The braces group the whole command, so the redirection also covers pipelines and command lists
  // inside it.
  const int rc = std::system(("{ " + command + " ; } >/dev/null 2>&1").c_str());
  // A command ended by a signal, or a failed system call, gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace vexa::testkit
