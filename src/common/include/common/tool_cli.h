// What every program of the product answers the same way on its command line:
// "--help" prints the usage to standard output and exits 0; "--version" prints
// the program's name and the version stamped into its file and exits 0; a
// usage error names the argument on standard error and exits 2; a failure of
// the work exits 1.
#pragma once

#include <string>

namespace TelemetryCommonUtils::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// When `arg` is "--help" (or "-h") or "--version", answers it and returns true
// with the exit code in `exitCode`; false for any other argument.
bool AnswerInfoOption(const std::string& arg, const char* program, const char* usage,
                      int& exitCode);

// Prints "<program>: <problem>" and where the usage is to standard error and
// returns kExitUsage.
int UsageError(const char* program, const std::string& problem);

// For a program run without the arguments it needs: prints the usage to
// standard error and returns kExitUsage.
int MissingArguments(const char* usage);

// "major.minor.build.revision" from the stamp of this program's own file in
// the program folder; "unknown" when it cannot be read.
std::string OwnVersion(const char* program);

}  // namespace TelemetryCommonUtils::cli
