// The vexarefresh program as the service starts it: exit codes, one updater
// at a time, the stop job, stop signals, and a copy of the installed program.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/agent_ipc.h"
#include "platform/file_ops.h"
#include "platform/module.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "refresh_test_support.h"
#include "testing/child_process.h"

namespace vexa::refreshtest {
namespace {

namespace fs = std::filesystem;

class ProgramTest : public RefreshTest {
 protected:
  void TearDown() override {
    for (const auto& p : started_) {
      if (p && !p->Finished()) {
        (void)p->Terminate(1);             // it may have ended meanwhile
        (void)vp::WaitForSingle(p, 5000);  // reaps it
      }
    }
    RefreshTest::TearDown();
  }

  // The updater program of the tests, which plays the installed script, or
  // the shipped one.
  vp::ProcessHandle Start(const std::vector<std::wstring>& args,
                          const wchar_t* program = L"vexarefresh_scripted") {
    vp::ProcessHandle p = testkit::StartProgram(program, args);
    started_.push_back(p);
    return p;
  }
  static vp::Dword Wait(const vp::ProcessHandle& p) {
    if (!p || vp::WaitForSingle(p, 20000) != vp::kWaitObject0) return testkit::kProgramTimedOut;
    return p->ExitCode();
  }
  std::string UpdaterLog() const { return ReadLog(L"telemetryupdater.txt"); }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  template <typename Condition>
  static bool WaitUntil(Condition condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) vp::SleepMs(10);
    return condition();
  }
  static bool UpdaterRunning() {
    vp::NamedEventHandle event;
    return vp::NamedEvent::Open(Telemetry::kUpdaterStopEventName, event) == vp::kErrorSuccess;
  }

  std::vector<vp::ProcessHandle> started_;
};

// Exit 1 only without a recognised switch; start wins over stop.
TEST_F(ProgramTest, ExitCodes) {
  SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{0});
  struct Case {
    std::vector<std::wstring> args;
    vp::Dword exit;
    const char* line;
  } cases[] = {
      {{}, 1, "Invalid arguments. Exiting..."},
      {{L"/bogus", L"positional"}, 1, "Invalid arguments. Exiting..."},
      {{L"/SoftwareId=VEXACONT1000"}, 0, "Invalid arguments. Exiting..."},
      {{L"-updchecktimeout=5"}, 0, "Invalid arguments. Exiting..."},
      {{L"/Stop"}, 0, "Leaving TelemetryUpdater::stop"},
      {{L"/stop", L"-START"}, 0, "Use IPC in Registry is not set to 1"},
  };
  for (const Case& c : cases) {
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    EXPECT_EQ(Wait(Start(c.args, Telemetry::kUpdaterProgramName)), c.exit);
    const std::string log = UpdaterLog();
    EXPECT_TRUE(Has(log, c.line)) << log;
    if (c.args.size() == 2 && c.exit == 0) {
      EXPECT_FALSE(Has(log, "TelemetryUpdater::stop")) << log;
    }
    // The log key has no "dwIsGlobalAsync": lines went through the writer
    // thread, and the last of a start still reached the file by exit.
    if (c.exit == 0 && !Has(c.line, "Invalid") && !Has(c.line, "stop")) {
      EXPECT_TRUE(Has(log, "Leaving TelemetryUpdater::run")) << log;
    }
  }
}

// A second updater leaves the first alone; a stop job from another process
// ends the first's wait, which stops the update once and records -1.
TEST_F(ProgramTest, OneUpdaterAtATimeAndTheStopJob) {
  Script(R"({"states":[10]})");
  vp::ProcessHandle first = Start({L"/Start", L"/updchecktimeout=600000"});
  ASSERT_TRUE(WaitUntil([&] { return Count(Calls(), "runUpdateNow") == 1; }));
  EXPECT_EQ(Wait(Start({L"/Start", L"/SoftwareId=VEXACONT1000"})), 0u);
  EXPECT_TRUE(Has(UpdaterLog(), "An instance of Updater is already running, hence exiting..."));
  EXPECT_FALSE(first->Finished());
  EXPECT_EQ(Wait(Start({L"/Stop"})), 0u);
  EXPECT_EQ(Wait(first), 0u);
  const auto calls = Calls();
  EXPECT_EQ(Count(calls, "runUpdateNow"), 1);
  EXPECT_EQ(Count(calls, "stopUpdate"), 1);
  EXPECT_EQ(calls.back(), "release");
  vp::Dword status = 0;
  ASSERT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 4294967295u);
  EXPECT_FALSE(UpdaterRunning());
}

// An updater killed outright at a random moment of its wait: once it has been
// reaped the service sees no updater running, and the next updater runs its
// update instead of taking the dead one for a running instance.
// VEXA_UPDATER_KILL_SEED replays one series of kill moments.
TEST_F(ProgramTest, AKilledUpdaterLeavesTheNextOneFreeToRun) {
  Script(R"({"states":[10]})");
  const std::uint32_t seed = testkit::RandomSeed("VEXA_UPDATER_KILL_SEED");
  SCOPED_TRACE("VEXA_UPDATER_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int requests = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vp::ProcessHandle killed = Start({L"/Start", L"/updchecktimeout=600000"});
    ASSERT_TRUE(WaitUntil([&] { return Count(Calls(), "runUpdateNow") == requests + 1; }));
    ++requests;
    vp::SleepMs(std::uniform_int_distribution<vp::Dword>(0, 30)(random));
    ASSERT_EQ(killed->Terminate(137), vp::kErrorSuccess);
    ASSERT_EQ(vp::WaitForSingle(killed, 20000), vp::kWaitObject0);
    EXPECT_FALSE(UpdaterRunning()) << "the killed updater still looks alive";

    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    vp::ProcessHandle next = Start({L"/Start", L"/updchecktimeout=600000"});
    ASSERT_TRUE(WaitUntil([&] {
      return Count(Calls(), "runUpdateNow") == requests + 1 || next->Finished();
    }));
    EXPECT_FALSE(Has(UpdaterLog(), "An instance of Updater is already running")) << UpdaterLog();
    ASSERT_FALSE(next->Finished());
    ++requests;
    EXPECT_EQ(Wait(Start({L"/Stop"})), 0u);
    EXPECT_EQ(Wait(next), 0u);
  }
}

// Two updaters started at once: one asks the agent, the other exits.
TEST_F(ProgramTest, ConcurrentStartsMakeOneRunRequest) {
  Script(R"({"states":[10]})");
  vp::ProcessHandle a = Start({L"/Start", L"/updchecktimeout=600000"});
  vp::ProcessHandle b = Start({L"/Start", L"/updchecktimeout=600000"});
  ASSERT_TRUE(WaitUntil(
      [&] { return Count(Calls(), "runUpdateNow") == 1 && (a->Finished() || b->Finished()); }));
  EXPECT_EQ(Wait(Start({L"/Stop"})), 0u);
  EXPECT_EQ(Wait(a), 0u);
  EXPECT_EQ(Wait(b), 0u);
  EXPECT_EQ(Count(Calls(), "runUpdateNow"), 1);
}

// SIGTERM and SIGINT end the wait as the stop job does; the content's
// outcome is never recorded. The product's record also deletes the service's
// in-progress mark; a content update leaves it.
TEST_F(ProgramTest, StopSignalsEndTheWait) {
  Script(R"({"states":[10]})");
  for (int signo : {SIGTERM, SIGINT}) {
    for (const wchar_t* id : {L"VEXAPROD1000", L"VEXACONT1000"}) {
      (void)vp::DeleteFile(Telemetry::UpdaterJournalPath());  // none before the first run
      SetValue(testkit::kProductKey, L"dwLastUpdateStatus", vp::Dword{77});
      SetValue(testkit::kProductKey, L"bProductUpdateInProgress", vp::Dword{1});
      vp::ProcessHandle p =
          Start({L"/Start", std::wstring(L"/SoftwareId=") + id, L"/updchecktimeout=-1"});
      ASSERT_TRUE(WaitUntil([&] { return Count(Calls(), "runUpdateNow") == 1; }));
      // The handler is in place once the worker runs; give the signal until it ends.
      for (int i = 0; i < 100 && !p->Finished(); ++i) {
        ASSERT_EQ(::kill(static_cast<pid_t>(p->Id()), signo), 0);
        (void)vp::WaitForSingle(p, 100);  // looked at below
      }
      EXPECT_EQ(Wait(p), 0u);
      EXPECT_EQ(Count(Calls(), "stopUpdate"), 1);
      vp::Dword status = 0;
      ASSERT_TRUE(LastStatus(status));
      EXPECT_EQ(status, std::wstring(id) == L"VEXAPROD1000" ? 4294967295u : 77u);
      vp::RegistryKey key;
      vp::Dword mark = 0;
      ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                      vp::RegistryAccess::Read, vp::RegistryView::Default, key),
                vp::kErrorSuccess);
      EXPECT_EQ(key.QueryDword(L"bProductUpdateInProgress", mark) == vp::kErrorSuccess,
                std::wstring(id) != L"VEXAPROD1000");
    }
  }
}

// A check time-out of letters is 0: the first time-out comes at once.
TEST_F(ProgramTest, LettersGiveAnImmediateFirstTimeout) {
  Script(R"({"states":[1]})");
  EXPECT_EQ(Wait(Start({L"/Start", L"/updchecktimeout=soon", L"/updcompletetimeout=soon"})), 0u);
  vp::Dword status = 1;
  ASSERT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(Has(UpdaterLog(), "Product Update for : VEXAPROD1000 succeeded"));
}

// The installed program, copied with the modules the platform names for it
// into an otherwise empty folder, runs there; without them it cannot start.
// It talks to the agent only: an installed script is not played.
TEST_F(ProgramTest, AnInstalledCopyRunsWithItsModulesAndPlaysNoScript) {
  const fs::path root = fs::path(testkit::Narrow(Root())) / "installed";
  // This is a test build (hooks on): its install takes the explicit yes.
  const std::string command =
      std::string("VEXA_INSTALL_TEST_BUILD=1 \"") + VEXA_CMAKE_COMMAND + "\" --install \"" +
      VEXA_BUILD_DIR + "\" --component product --prefix \"" + root.string() + "\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The install lays the program folder out under the machine root.
  const fs::path prefix = root / "var/opt/vexalis/Program Files/Corvane/Telemetry";
  EXPECT_FALSE(fs::exists(prefix / "vexarefresh_scripted"));
  const std::wstring installed = vp::Utf8ToWide(prefix.string());
  std::vector<std::wstring> modules;
  ASSERT_EQ(
      vp::ProgramFolderModules(vp::JoinPath(installed, Telemetry::kUpdaterProgramName), modules),
      vp::kErrorSuccess);
  for (const wchar_t* expected : {L"vexaplatform.so", L"vexacabinet.so"}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end())
        << vp::WideToUtf8(expected);
  }
  Script(R"({"states":[2]})");
  for (bool withModules : {false, true}) {
    const std::wstring folder = vp::JoinPath(Root(), withModules ? L"full" : L"bare");
    ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
    std::vector<std::wstring> files = {Telemetry::kUpdaterProgramName};
    if (withModules) files.insert(files.end(), modules.begin(), modules.end());
    for (const std::wstring& name : files) {
      ASSERT_EQ(vp::CopyFile(vp::JoinPath(installed, name), vp::JoinPath(folder, name), false),
                vp::kErrorSuccess);
    }
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    vp::ProcessHandle p;
    ASSERT_EQ(vp::Process::Start(vp::JoinPath(folder, Telemetry::kUpdaterProgramName),
                                 {L"/Start", L"/updchecktimeout=0"}, p),
              vp::kErrorSuccess);
    started_.push_back(p);
    if (withModules) {
      EXPECT_EQ(Wait(p), 0u);
      // No agent is set up: the binding fails, and no script is played.
      EXPECT_TRUE(Has(UpdaterLog(), "Failed to intialize the ZEBWrapper")) << UpdaterLog();
      EXPECT_TRUE(Calls().empty());
    } else {
      EXPECT_EQ(Wait(p), 127u);  // the loader finds no vexaplatform.so
    }
  }
}

}  // namespace
}  // namespace vexa::refreshtest
