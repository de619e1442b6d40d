// The service program's command line, run as the real program.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "service/ServiceProgram.h"
#include "service_test_support.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::servicetest {
namespace {

TEST(FindNextSwitchTest, ReturnsTheTextBehindEachSwitchCharacter) {
  const wchar_t* line = L"/Break -Start x";
  const wchar_t* first = Telemetry::FindNextSwitch(line, L"-/");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, L"Break -Start x");
  const wchar_t* second = Telemetry::FindNextSwitch(first, L"-/");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, L"Start x");
  EXPECT_EQ(Telemetry::FindNextSwitch(second, L"-/"), nullptr);
  EXPECT_EQ(Telemetry::FindNextSwitch(L"", L"-/"), nullptr);
  EXPECT_EQ(Telemetry::FindNextSwitch(nullptr, L"-/"), nullptr);
}

TEST(WideEntryNameTest, InsertsBeforeTheFirstAtSignElseAppends) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"Entry", L"EntryW"},
      {L"_Entry@16", L"_EntryW@16"},
      {L"a@b@c", L"aW@b@c"},
      {L"", L"W"},
  };
  for (const auto& [name, wide] : cases) {
    EXPECT_EQ(Telemetry::WideEntryName(name), wide) << vp::WideToUtf8(name);
  }
}

namespace fs = std::filesystem;

class CommandLineTest : public ServiceTest {
 protected:
  void TearDown() override {
    if (!savedBin_.empty()) ::setenv("VEXA_BIN_DIR", savedBin_.c_str(), 1);
    ServiceTest::TearDown();
  }
  // The test module beside the test programs (this process's program folder).
  static std::wstring ModulePath() { return vp::Utf8ToWide(VEXA_RUNDLL_MODULE); }
  std::string RunDllOutput() const { return ReadBytes(vp::JoinPath(Root(), L"rundll.txt")); }

  // The service runs from a program folder of the test's own: copies of the
  // program, the modules it links and the test module, as an installed
  // product has them ("RunDLL=" runs only the program folder's modules).
  // Returns the test module's path there.
  std::wstring StageProgramFolder() {
    const fs::path bin(vp::WideToUtf8(testkit::BinFolder()));
    const fs::path staged = fs::path(vp::WideToUtf8(Root())) / "bin";
    fs::create_directories(staged);
    fs::copy_file(bin / "vexaservice", staged / "vexaservice");
    std::vector<std::wstring> modules;
    EXPECT_EQ(vp::ProgramFolderModules(vp::Utf8ToWide((bin / "vexaservice").string()), modules),
              vp::kErrorSuccess);
    for (const std::wstring& module : modules) {
      fs::copy_file(bin / vp::WideToUtf8(module), staged / vp::WideToUtf8(module));
    }
    const fs::path module = staged / fs::path(VEXA_RUNDLL_MODULE).filename();
    fs::copy_file(VEXA_RUNDLL_MODULE, module);
    if (savedBin_.empty()) savedBin_ = bin.string();
    ::setenv("VEXA_BIN_DIR", staged.c_str(), 1);
    return vp::Utf8ToWide(module.string());
  }

 private:
  std::string savedBin_;
};

// The program's main thread runs its switches with COM (the entry of a
// "RunDLL=" finds it) and gives it back; when COM cannot be initialised,
// nothing runs and the program ends with 1 after "CoInitialize failed".
TEST_F(CommandLineTest, TheMainThreadRunsWithComOrNotAtAll) {
  const std::wstring entry = L"/RunDLL=" + ModulePath() + L",Entry x";
  vp::SetCoInitializeFailureForTesting(vp::kE_OUTOFMEMORY);
  EXPECT_EQ(Telemetry::ServiceProgramMain(entry), 1);
  vp::SetCoInitializeFailureForTesting(vp::kS_OK);
  EXPECT_EQ(RunDllOutput(), "");
  const auto messages = ServiceMessages();
  EXPECT_EQ(Find(messages, "CmdLine="), -1) << Joined(messages);
  ASSERT_GE(Find(messages, "CoInitialize failed"), 0) << Joined(messages);

  EXPECT_EQ(Telemetry::ServiceProgramMain(entry), 0);
  EXPECT_EQ(RunDllOutput(), "EntryW:x");
  EXPECT_EQ(vp::CoInitializeCountForThread(), 0);
}

// Command lines that end by themselves: exit code and the log messages that
// must appear, in this order, from the first line on.
struct EndingCase {
  std::vector<std::wstring> args;
  vp::Dword exitCode;
  std::vector<std::string> messages;
  std::string rundllOutput;  // what the test module wrote ("" none)
  bool exact = false;        // no further lines after `messages`
};

TEST_F(CommandLineTest, CommandLinesThatEndByThemselves) {
  const std::wstring wlib = StageProgramFolder();
  const std::string lib = vp::WideToUtf8(wlib);
  const std::vector<EndingCase> cases = {
      // No switch: the dispatcher cannot start outside the service manager.
      {{}, 0, {"CmdLine=", "Unable to start Corvane Telemetry Service"}, ""},
      // "Start now" is no switch; no further switch: the dispatcher.
      {{L"/Start", L"now"},
       0,
       {"CmdLine=/Start now", "Unable to start Corvane Telemetry Service"},
       ""},
      // "Break" alone breaks (no debugger: goes on), then the dispatcher.
      {{L"/Break"}, 0, {"CmdLine=/Break", "Break: no debugger attached", "Unable to start"}, ""},
      // Stop with no Start process running: nothing to stop, exit 0.
      {{L"/Stop"},
       0,
       {"CmdLine=/Stop", "Entering TelemetryServiceModule::Stop",
        "Entering TelemetryCoreService::stop", "Leaving TelemetryCoreService::stop",
        "Leaving TelemetryServiceModule::Stop"},
       ""},
      // RunDLL with neither ',' nor ';'.
      {{L"/RunDLL=" + wlib},
       1,
       {"CmdLine=/RunDLL=" + lib, "TelemetryService: RunDLL called: " + lib},
       "",
       true},
      // A library that does not load.
      {{L"/RunDLL=" + wlib + L".missing,Entry"},
       1,
       {"CmdLine=", "TelemetryService: RunDLL called: ", "Could not load dll " + lib + ".missing"},
       ""},
      // ',' and the wide entry point gets the rest of the line.
      {{L"/RunDLL=" + wlib + L",Entry", L"a", L"b"},
       0,
       {"CmdLine=/RunDLL=" + lib + ",Entry a b",
        "TelemetryService: RunDLL called: " + lib + ",Entry a b", "Checking if API EntryW exists",
        "Calling the unicode version : EntryW"},
       "EntryW:a b"},
      // ';' works like ','; only a narrow entry point exists.
      {{L"/RunDLL=" + wlib + L";Narrow", L"x", L"\u00e9"},
       0,
       {"CmdLine=", "TelemetryService: RunDLL called: ", "Checking if API NarrowW exists",
        "Calling the ANSI version : Narrow"},
       "Narrow:x \xC3\xA9"},
      // Neither entry point: the library is freed; nothing ran, exit 1.
      {{L"-RunDLL=" + wlib + L",Missing"},
       1,
       {"CmdLine=-RunDLL=", "TelemetryService: RunDLL called: ", "Checking if API MissingW exists"},
       ""},
  };
  for (const EndingCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += vp::WideToUtf8(a) + " ";
    SCOPED_TRACE(label);
    const std::size_t before = ServiceMessages().size();
    (void)vp::DeleteFile(vp::JoinPath(Root(), L"rundll.txt"));  // absent before the first case

    EXPECT_EQ(RunService(c.args), c.exitCode);

    std::vector<std::string> all = ServiceMessages();
    std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    ASSERT_FALSE(mine.empty());
    int at = 0;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const int found = Find(mine, c.messages[i], at);
      EXPECT_TRUE(i > 0 || found == 0) << "first line is not " << c.messages[i] << "\n"
                                       << Joined(mine);
      EXPECT_GE(found, at) << "missing " << c.messages[i] << "\n" << Joined(mine);
      if (found >= 0) at = found + 1;
    }
    if (c.exact) {
      EXPECT_EQ(mine.size(), c.messages.size()) << Joined(mine);
    }
    EXPECT_EQ(RunDllOutput(), c.rundllOutput);
    // The ending cases never run the service.
    EXPECT_EQ(Find(mine, "Entering TelemetryCoreService::run"), -1) << Joined(mine);
  }
  EXPECT_TRUE(StoredMachineId().empty());
}

// A run of a library's entry point does not bind to the agent, so the
// program does not load the agent-extension framework for it.
TEST_F(CommandLineTest, RunDllLeavesTheAgentFrameworkUnloaded) {
  EXPECT_EQ(RunService({L"/RunDLL=" + StageProgramFolder() + L",Framework"}), 0u);
  EXPECT_EQ(RunDllOutput(), "Framework:not mapped");
}

// "RunDLL=" runs an entry of the program folder's own modules only: the
// program may run as root, so a module from elsewhere, or one that another
// user may change, is never loaded. Every refusal says why on standard error
// and ends with 1; a long argument reaches the entry whole.
TEST_F(CommandLineTest, RunDllLoadsOnlyTheProgramFoldersOwnModules) {
  const fs::path module(vp::WideToUtf8(StageProgramFolder()));
  const fs::path staged = module.parent_path();
  const fs::path elsewhere = staged.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(module, elsewhere / module.filename());
  fs::create_symlink(elsewhere / module.filename(), staged / "linked.so");
  fs::copy_file(module, staged / "open.so");
  ASSERT_EQ(::chmod((staged / "open.so").c_str(), 0666), 0);
  testkit::WriteAll(staged / "text.so", "not a module\n");
  const std::string name = module.filename().string();
  const std::string longArgument(100000, 'a');
  struct Case {
    const char* label;
    std::string target;  // the text behind "RunDLL="
    int exitCode;
    std::string said;    // on standard error ("" nothing)
    std::string output;  // what the module recorded ("" nothing ran)
  };
  const Case cases[] = {
      {"own module by its path", module.string() + ",Entry x", 0, "", "EntryW:x"},
      {"own module by its name", name + ",Entry x", 0, "", "EntryW:x"},
      {"long argument", name + ",Entry " + longArgument, 0, "", "EntryW:" + longArgument},
      {"absolute path elsewhere", (elsewhere / name).string() + ",Entry x", 1,
       "only the program folder's own modules run", ""},
      {"../ out of the folder", (staged / ".." / "elsewhere" / name).string() + ",Entry x", 1,
       "only the program folder's own modules run", ""},
      {"relative ../", "../elsewhere/" + name + ",Entry x", 1,
       "only the program folder's own modules run", ""},
      {"link leading out", "linked.so,Entry x", 1, "only the program folder's own modules run",
       ""},
      {"writable by others", "open.so,Entry x", 1, "only the program folder's own modules run",
       ""},
      {"not a module", "text.so,Entry x", 1, "could not load", ""},
      {"no such module", "missing.so,Entry x", 1, "could not load", ""},
      {"no such entry", name + ",Missing", 1, "exports neither MissingW nor Missing", ""},
      {"no entry named", name, 1, "expected <module>,<entry>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)vp::DeleteFile(vp::JoinPath(Root(), L"rundll.txt"));
    int status = -1;
    // Run from the staged folder, so that a relative path starts there.
    const std::string said = testkit::RunCommand(
        "cd " + testkit::Q(staged) + " && ./vexaservice " + testkit::ShellQuote("/RunDLL=" + c.target) +
            " 2>&1 >/dev/null",
        status);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << said;
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("vexaservice: RunDLL: "), std::string::npos) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    EXPECT_EQ(RunDllOutput(), c.output);
  }
}

// Command lines that run the service in this process until a Stop process
// ends it.
TEST_F(CommandLineTest, StartSwitchesRunTheServiceUntilStopped) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"/Start"}, {L"-start"}, {L"/START"}, {L"/Break", L"/Start"}};
  for (const auto& args : cases) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + vp::WideToUtf8(a);
    SCOPED_TRACE(cmd);
    const std::size_t before = ServiceMessages().size();
    const auto [startCode, stopCode] = StartThenStop(args);
    EXPECT_EQ(startCode, 0u);
    EXPECT_EQ(stopCode, 0u);
    std::vector<std::string> all = ServiceMessages();
    std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    // The Start process's lines come first: its command line, then the run.
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine[0], "CmdLine=" + cmd);
    const int run = Find(mine, "Entering TelemetryCoreService::run");
    const int received = Find(mine, "Received stop event...", run);
    EXPECT_GE(run, 0) << Joined(mine);
    EXPECT_GT(received, run) << Joined(mine);
    EXPECT_GT(Find(mine, "Leaving TelemetryCoreService::run", received), received) << Joined(mine);
    // "Break /Start" is not "Break": no break happens.
    EXPECT_EQ(Find(mine, "Break:"), -1) << Joined(mine);
  }
}

}  // namespace
}  // namespace vexa::servicetest
