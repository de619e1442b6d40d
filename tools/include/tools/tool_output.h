// What a tool prints must reach its standard output. Output to a full disk or
// into a pipe whose reader has gone (with SIGPIPE ignored) fails only when the
// buffer is written, often at exit, where no one looks: a tool ends through
// FinishOutput so that such a failure never ends in success without a word.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexa::tools {

// True while everything printed so far reached standard output (flushed now).
[[nodiscard]] inline bool OutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Flushes standard output; when it or an earlier write failed, says so on
// standard error and turns success into exit code 1 (a failure keeps its code).
[[nodiscard]] inline int FinishOutput(const char* program, int exitCode) {
  errno = 0;
  if (OutputWritten()) return exitCode;
  const int error = errno;
  std::fprintf(stderr, "%s: the output could not be written: %s\n", program,
               error != 0 ? std::strerror(error) : "write error");
  return exitCode == 0 ? 1 : exitCode;
}

}  // namespace vexa::tools
