// vexaservice: the program's arguments, joined by single blanks, are the
// command line the service program scans. "--help" and "--version" alone are
// answered here, before the scan.
#include <string>

#include "common/tool_cli.h"
#include "platform/text.h"
#include "service/ServiceProgram.h"
#include "tools/tool_output.h"

namespace {

constexpr char kUsage[] =
    "usage: vexaservice                 runs as the system service (under systemd)\n"
    "       vexaservice /Start          runs the service in the foreground\n"
    "       vexaservice /Stop           stops the service that runs\n"
    "       vexaservice /RunDLL=<module>,<entry>\n"
    "                                   calls an entry of a product module, e.g.\n"
    "                                   /RunDLL=vexarules.so,CollectTelemetryData\n"
    "       vexaservice /Break ...      stops in an attached debugger first\n"
    "       vexaservice --help | --version\n"
    "Switches start with '/' or '-'. The machine root is $VEXA_ROOT.\n";

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (argc == 2 &&
      TelemetryCommonUtils::cli::AnswerInfoOption(argv[1], "vexaservice", kUsage, exitCode))
    return vexa::tools::FinishOutput("vexaservice", exitCode);
  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine.push_back(L' ');
    commandLine += vexa::platform::Utf8ToWide(argv[i]);
  }
  return Telemetry::ServiceProgramMain(commandLine);
}
