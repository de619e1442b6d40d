// Logs a few lines of several severities and components, so the log files of
// a machine root can be shown. Run with VEXA_ROOT naming the machine root.
#include <cstdio>
#include <string>

#include "LogUtils/LogUtils.h"
#include "common/tool_cli.h"
#include "tools/tool_output.h"

namespace {
namespace cli = TelemetryCommonUtils::cli;

constexpr char kUsage[] =
    "usage: vexajournal_demo\n"
    "  logs seven events of several severities and components into the log files of\n"
    "  the machine root ($VEXA_ROOT); takes no arguments\n";

// Each event carries this helper's own source position rather than the caller's. The text goes in
// as the argument of "%s", so a percent sign in it is never read as a format.
void logAs(const char* component, LogUtils::Severity severity, const wchar_t* text) {
  LogUtils::LogEvent(__FILE__, __LINE__, severity, component, getLogManager(),
                     LogUtils::GlobalMode)(nullptr, L"%s", text);
}
// Any argument ends the run without logging. An info option returns the exit code AnswerInfoOption
// set, and anything else is a usage error.
int Run(int argc, char** argv) {
  if (argc > 1) {
    int exitCode = 0;
    if (cli::AnswerInfoOption(argv[1], "vexajournal_demo", kUsage, exitCode)) return exitCode;
    return cli::UsageError("vexajournal_demo", std::string("unexpected argument ") + argv[1]);
  }
  {
    // The inner block makes the timer log its Debug "Leaving Demo" line before the count is
    // printed. Its two lines are not among the seven counted.
    LogUtils::ScopeTimer timer("TelemetryService", L"Demo");
    logAs("TelemetryService", LogUtils::Info, L"Service started");
    logAs("TelemetryService", LogUtils::Notice, L"Collection task scheduled");
    logAs("telemetrycontentruleengine", LogUtils::Warning,
          L"Content backup is older than the content");
    logAs("TelemetryUpdater", LogUtils::Info, L"Update check finished");
    logAs("TelemetryPPData", LogUtils::Info, L"{\"product\":\"demo\",\"value\":1}");
    logAs("telemetryUploader", LogUtils::Debug, L"Shown only while debug logging is on");
    // The status 5 is attached before the formatting call, so the event is logged with it.
    LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Error, "telemetrycommonutils", getLogManager(),
                       LogUtils::GlobalMode)(std::int32_t{5})(nullptr, L"Opening %s failed",
                                                              L"TelemetryClientDB.db");
  }
  std::printf("logged 7 events\n");
  return 0;
}
}  // namespace

// Run's exit code is handed to FinishOutput, and the process returns what that gives back.
int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexajournal_demo", Run(argc, argv));
}
