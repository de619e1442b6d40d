// Every program answers its command line the same way: "--help" prints the
// usage to standard output and exits 0, "--version" prints the program's name
// and stamped version and exits 0, an unknown option is named on standard
// error with exit code 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class CommandLineFamilyTest : public vexa::testkit::MachineRootTest {
 protected:
  Outcome Run(const std::string& program, const std::string& argument) {
    const std::string bin = vexa::platform::WideToUtf8(vexa::testkit::BinFolder());
    const std::string errPath = vexa::platform::WideToUtf8(Root()) + "/" + program + ".stderr";
    const std::string command =
        Quote(bin + "/" + program) + " " + argument + " 2>" + Quote(errPath) + " </dev/null";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath, std::ios::binary);
    std::ostringstream text;
    text << err.rdbuf();
    outcome.err = text.str();
    return outcome;
  }
};

TEST_F(CommandLineFamilyTest, HelpVersionAndUnknownOptions) {
  struct Program {
    const char* name;
    bool unknownOptionIsUsageError;  // false: the program's own switches decide
  };
  const Program programs[] = {
      {"vexareg", true}, {"vexasign", true},   {"vexaprovision", true}, {"vexatrace", true},
      {"vexawmi", true}, {"vexaevt", true},    {"vexalogctl", true},    {"vexaservice", false},
      {"vexalpc", true}, {"vexa-agent", true},  {"vexajournal_demo", true},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const Outcome help = Run(p.name, "--help");
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    const Outcome version = Run(p.name, "--version");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, std::string(p.name) + " " + VEXA_PROJECT_VERSION + "\n");
    if (!p.unknownOptionIsUsageError) continue;
    const Outcome unknown = Run(p.name, "--no-such-option");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;
    EXPECT_TRUE(unknown.out.empty()) << unknown.out;
  }
}

}  // namespace
