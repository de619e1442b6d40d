// vexarefresh: the updater program. "--help" and "--version" alone are
// answered here; everything else is the updater's own command line.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "refresh/TelemetryUpdater.h"

namespace {

constexpr char kUsage[] =
    "usage: vexarefresh /Start [/SoftwareId=<id>] [/UpdCheckTimeout=<ms>] "
    "[/UpdCompleteTimeout=<ms>]\n"
    "                          asks the agent's updater to update the product\n"
    "                          (VEXAPROD1000, the default) or its content (VEXACONT1000)\n"
    "       vexarefresh /Stop   ends a running updater\n"
    "       vexarefresh --help | --version\n"
    "Switches start with '/' or '-'. The machine root is $VEXA_ROOT.\n";

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (argc == 2 &&
      TelemetryCommonUtils::cli::AnswerInfoOption(argv[1], "vexarefresh", kUsage, exitCode))
    return exitCode;
  const std::vector<std::string> args(argv, argv + argc);
  // Through exit(), so the logging writer's queue reaches the files.
  std::exit(Telemetry::UpdaterMain(args));
}
