// The service program's command line, run as the real program.
#include <string>
#include <vector>

#include "platform/com.h"
#include "service/ServiceProgram.h"
#include "service_test_support.h"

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

class CommandLineTest : public ServiceTest {
 protected:
  static std::wstring ModulePath() { return vp::Utf8ToWide(VEXA_RUNDLL_MODULE); }
  std::string RunDllOutput() const { return ReadBytes(vp::JoinPath(Root(), L"rundll.txt")); }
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
  const std::string lib = vp::WideToUtf8(ModulePath());
  const std::wstring wlib = ModulePath();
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
      // Neither entry point: the library is freed, exit 0.
      {{L"-RunDLL=" + wlib + L",Missing"},
       0,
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
  EXPECT_EQ(RunService({L"/RunDLL=" + ModulePath() + L",Framework"}), 0u);
  EXPECT_EQ(RunDllOutput(), "Framework:not mapped");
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
