// Every program answers its command line the same way: "--help" prints the
// usage to standard output and exits 0, "--version" prints the program's name
// and stamped version and exits 0, an unknown option is named on standard
// error with exit code 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// vexatrace's numbers are refused when they do not fit: a wait of 2^32 ms or
// more would be cut to its low 32 bits (and end at once), a count beyond the
// largest one would turn into "no end". Each case would listen and end with 0
// if the value were taken (--count 0 keeps a wait taken as endless from
// holding the test).
TEST_F(CommandLineFamilyTest, TraceNumbersOutOfRangeAreUsageErrors) {
  const std::string socket = Quote(vexa::platform::WideToUtf8(Root()) + "/trace.sock");
  struct Case {
    std::string options;
    int code;
    std::string named;  // in the error text
  };
  const Case cases[] = {
      {"--timeout 4294967296", 2, "4294967296"},
      {"--timeout 4294967297", 2, "4294967297"},
      {"--count 0 --timeout 18446744073709551616", 2, "18446744073709551616"},
      {"--timeout 1 --count 9223372036854775808", 2, "9223372036854775808"},
      {"--timeout 1 --count 99999999999999999999999", 2, "99999999999999999999999"},
      {"--count 0 --timeout -1", 2, "-1"},
      // The largest values still fit; --count 0 ends before the first wait.
      {"--timeout 4294967295 --count 0", 0, ""},
      {"--count 9223372036854775807 --timeout 0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome outcome = Run("vexatrace", c.options + " debug " + socket);
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    if (c.code == 2) {
      EXPECT_EQ(outcome.err.rfind("vexatrace: ", 0), 0u) << outcome.err;
      EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
    }
  }
}

// Output that cannot be written (a full disk; a pipe whose reader has gone,
// with SIGPIPE ignored as a caller may leave it) ends the program with a
// failure and a word on standard error, never with 0 and silence.
TEST_F(CommandLineFamilyTest, OutputThatCannotBeWrittenIsAFailureWithAMessage) {
  const std::string bin = vexa::platform::WideToUtf8(vexa::testkit::BinFolder());
  const std::string errPath = vexa::platform::WideToUtf8(Root()) + "/stderr.txt";
  struct Case {
    const char* program;
    std::vector<std::string> args;  // a command that prints
  };
  const Case cases[] = {
      {"vexasign", {"inspect", bin + "/Content/contentinfo.lua"}},
      {"vexawmi", {"SELECT Caption FROM Win32_OperatingSystem"}},
      {"vexalogctl", {"mode"}},
      {"vexajournal_demo", {}},
      {"vexaprovision", {"--version"}},
      {"vexalpc", {"--help"}},
      {"vexatrace", {"--help"}},
      {"vexaevt", {"write", "--channel", "Application", "--id", "5"}},
      {"vexaservice", {"--help"}},
      {"vexa-agent", {"--help"}},
      {"vexa-agent", {"status"}},  // no agent runs here: its answer is a failure to print
  };
  // The child inherits an ignored SIGPIPE, so a write to the closed pipe
  // fails with EPIPE instead of ending it.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const Case& c : cases) {
    for (const bool fullDisk : {true, false}) {
      SCOPED_TRACE(std::string(c.program) + (fullDisk ? " > /dev/full" : " | closed pipe"));
      int out = -1;
      int ends[2] = {-1, -1};
      if (fullDisk) {
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      } else {
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);  // the reader is gone before the first write
        out = ends[1];
      }
      ASSERT_GE(out, 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out, 1);
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      const std::string path = bin + "/" + c.program;
      std::vector<std::string> words = {path};
      words.insert(words.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      const int spawned =
          ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out);
      ASSERT_EQ(spawned, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::ifstream errFile(errPath, std::ios::binary);
      std::ostringstream err;
      err << errFile.rdbuf();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1) << err.str();
      EXPECT_NE(err.str().find(std::string(c.program) + ": the output could not be written"),
                std::string::npos)
          << err.str();
    }
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
