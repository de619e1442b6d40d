// vexarefresh_scripted: the updater program of the tests. The same code as
// vexarefresh, playing the agent's updater from the installed script
// (scripted_agent.h) when there is one. Built for tests only, never staged in
// the program folder nor installed.
#include <cstdlib>
#include <string>
#include <vector>

#include "refresh/TelemetryUpdater.h"
#include "scripted_agent.h"

int main(int argc, char** argv) {
  Telemetry::SetZEBWrapperMaker(Telemetry::MakeScriptedAgentOrBinding);
  const std::vector<std::string> args(argv, argv + argc);
  // Through exit(), so the logging writer's queue reaches the files.
  std::exit(Telemetry::UpdaterMain(args));
}
