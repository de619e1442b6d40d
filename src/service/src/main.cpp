// vexaservice: the program's arguments, joined by single blanks, are the
// command line the service program scans.
#include <string>

#include "platform/text.h"
#include "service/ServiceProgram.h"

int main(int argc, char** argv) {
  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine.push_back(L' ');
    commandLine += vexa::platform::Utf8ToWide(argv[i]);
  }
  return Telemetry::ServiceProgramMain(commandLine);
}
