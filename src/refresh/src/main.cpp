// vexarefresh: the updater program.
#include <cstdlib>
#include <string>
#include <vector>

#include "refresh/TelemetryUpdater.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Through exit(), so the logging writer's queue reaches the files.
  std::exit(Telemetry::UpdaterMain(args));
}
