// vexa-agent: `serve` runs the agent stand-in in the foreground; every other
// subcommand asks the running agent.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent_core.h"
#include "agent_updater.h"
#include "common/tool_cli.h"
#include "tools/tool_output.h"
#include "updater_files.h"

namespace as = vexa::agentstandin;

namespace {

// Writes one line to standard error, stamped with the local time as year-month-day
// hours:minutes:seconds. localtime_r is used instead of localtime because the agent may log from
// its worker threads.
void LogLine(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s vexa-agent: %s\n", stamp, line.c_str());
}

int Serve(const std::vector<std::string>& args) {
  // With SIGPIPE ignored, writing to a client that has already closed its socket fails with an
  // error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  as::AgentOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    char* end = nullptr;
    // The value is parsed before the option name is checked. When the option is the last argument,
    // ms is -1 and end stays null, so the range check below rejects the missing value.
    const long ms = i + 1 < args.size() ? std::strtol(args[i + 1].c_str(), &end, 10) : -1;
    if (args[i] != "--lpc-call-timeout-ms")
      return TelemetryCommonUtils::cli::UsageError("vexa-agent", "unknown option " + args[i]);
    // A null end means no value followed. A non-NUL *end rejects trailing text such as "50ms". The
    // value must lie in 1 to 3600000.
    if (end == nullptr || *end != '\0' || ms <= 0 || ms > 3600000)
      return TelemetryCommonUtils::cli::UsageError(
          "vexa-agent", "--lpc-call-timeout-ms takes 1 to 3600000 milliseconds");
    options.lpcCallTimeoutMs = static_cast<int>(ms);
    // Skips the value that was just consumed.
    ++i;
  }
  options.log = LogLine;
  as::AgentCore core(options);
  std::string error;
  if (!core.Start(error)) {
    std::fprintf(stderr, "vexa-agent: %s\n", error.c_str());
    return as::kExitFailed;
  }
  // Blocks until a shutdown command or Stop sets the shutdown flag. Stop then takes down the roles
  // and the server before the exit code is returned.
  core.WaitForShutdown();
  core.Stop();
  return as::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int exitCode = 0;
  // Only a lone argument can be an info option such as --help. AnswerInfoOption fills exitCode
  // when it answers.
  if (args.size() == 1 && TelemetryCommonUtils::cli::AnswerInfoOption(
                              args[0], "vexa-agent", as::UsageText().c_str(), exitCode))
    return vexa::tools::FinishOutput("vexa-agent", exitCode);
  // serve is not in the command table, so it is handled before CheckUsage, which would report it
  // as unknown.
  if (!args.empty() && args[0] == "serve") return Serve(args);
  std::string out;
  // Arguments are checked locally, so a usage error is reported without contacting the agent. On
  // failure, out holds the message.
  int exit = as::CheckUsage(args, out);
  // The updater's script and journal are files: no running agent needed.
  if (exit == as::kExitDone && args[0] == "updater-script") {
    exit = as::InstallUpdaterScript(args[1], out);
  } else if (exit == as::kExitDone && args[0] == "update-scenario") {
    exit = as::SetUpdateScenario(args, out);
  } else if (exit == as::kExitDone && args[0] == "updater-journal") {
    exit = as::PrintUpdaterJournal(out);
  } else if (exit == as::kExitDone) {
    exit = as::RunInAgent(args, out);
  }
  // Usage errors go to standard error. All other output goes to standard output, failures
  // included.
  std::fputs(out.c_str(), exit == as::kExitUsage ? stderr : stdout);
  return vexa::tools::FinishOutput("vexa-agent", exit);
}
