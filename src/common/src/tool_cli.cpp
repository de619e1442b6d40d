/*
 * Shared tool command-line helpers answer --help and --version on stdout and report usage errors
 * on stderr with kExitUsage. The version is read from the program's own file in the program folder
 * and printed as four dotted 16-bit parts.
 */
#include "common/tool_cli.h"

#include <cstdio>

#include "common/module_version.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace TelemetryCommonUtils::cli {

namespace vp = vexa::platform;

namespace {
// A program file is a few megabytes; the bound only keeps a stray path from
// reading something huge.
constexpr std::uint64_t kMaxProgramBytes = 256ull << 20;
}  // namespace

std::string OwnVersion(const char* program) {
  std::string bytes;
  ModuleVersion version;
  const std::wstring path = vp::JoinPath(vp::ProgramFolder(), vp::Utf8ToWide(program));
  if (vp::ReadRegularFileBytes(path, bytes, kMaxProgramBytes) != vp::kErrorSuccess ||
      !ParseModuleVersion(bytes, version))
    return "unknown";
  return std::to_string(version.mostSignificant >> 16) + "." +
         std::to_string(version.mostSignificant & 0xFFFF) + "." +
         std::to_string(version.leastSignificant >> 16) + "." +
         std::to_string(version.leastSignificant & 0xFFFF);
}

bool AnswerInfoOption(const std::string& arg, const char* program, const char* usage,
                      int& exitCode) {
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage, stdout);
    // A failed flush of stdout turns the answer into kExitFailure.
    exitCode = std::fflush(stdout) == 0 ? 0 : kExitFailure;
    return true;
  }
  if (arg == "--version") {
    std::printf("%s %s\n", program, OwnVersion(program).c_str());
    exitCode = std::fflush(stdout) == 0 ? 0 : kExitFailure;
    return true;
  }
  // Any other argument returns false and leaves exitCode untouched.
  return false;
}

int UsageError(const char* program, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n(run '%s --help' for the usage)\n", program, problem.c_str(),
               program);
  return kExitUsage;
}

int MissingArguments(const char* usage) {
  std::fputs(usage, stderr);
  return kExitUsage;
}

}  // namespace TelemetryCommonUtils::cli
