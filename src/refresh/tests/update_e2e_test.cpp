// The updater program against the agent stand-in: vexarefresh binds through
// zebserver.so and the LPC runtime, `vexa-agent serve` plays the scenario set
// for the software id, and the outcome shows in the log, the registry and the
// agent's updater journal.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "common/agent_ipc.h"
#include "platform/com.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "refresh/AgentWrapper.h"
#include "refresh/UpdaterUtils.h"
#include "refresh_test_support.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::refreshtest {
namespace {

constexpr wchar_t kPlugins[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";
constexpr wchar_t kFramework[] = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
constexpr wchar_t kClassKey[] =
    L"Software\\Classes\\CLSID\\{50CCECAC-7286-4CA0-9AD0-E309A2318482}\\InprocServer32";

std::string ContentFile(std::uint32_t major, std::uint32_t minor, const std::string& body) {
  std::string bytes = "CVNTCONT";
  for (std::uint32_t v : {major, minor, 4u}) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  bytes += std::string(12, '\0') + "SIGN" + body;
  return bytes;
}

class UpdateEndToEndTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    install_ = vp::JoinPath(Root(), L"Program Files/Vexa");
    ASSERT_EQ(vp::CreateDirectories(vp::JoinPath(install_, L"Content")), vp::kErrorSuccess);
    SetValue(kAgentPluginKey, L"Install Path", install_);
    SetValue(testkit::kProductKey, L"szInstallDir", install_);
    SetValue(kFramework, L"KV_LPC_RUNTIME", vp::Utf8ToWide(VEXA_LPC_RUNTIME_DIR));
    SetValue(std::wstring(kPlugins) + L"\\KVRFRSH_3000", L"x", vp::Dword{1});
    SetValue(std::wstring(kPlugins) + L"\\VEXAUPDT1000", L"x", vp::Dword{1});
    SetValue(kClassKey, L"", vp::Utf8ToWide(VEXA_ZEB_SERVER_PATH));
    agent_ = testkit::StartProgram(L"vexa-agent", {L"serve"});
    ASSERT_TRUE(agent_);
    for (int i = 0; i < 500 && Agent({"lpc", "clients"}) != 0; ++i) vp::SleepMs(10);
    ASSERT_EQ(Agent({"lpc", "clients"}), 0);
  }
  void TearDown() override {
    if (agent_) {
      (void)Agent({"shutdown"});
      if (vp::WaitForSingle(agent_, 10000) != vp::kWaitObject0) (void)agent_->Terminate(9);
      (void)vp::WaitForSingle(agent_, 5000);
    }
    RefreshTest::TearDown();
  }

  int Agent(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string command =
        testkit::ShellQuote(vp::NativePathUtf8(vp::JoinPath(testkit::BinFolder(), L"vexa-agent")));
    for (const std::string& a : args) command += " " + testkit::ShellQuote(a);
    int status = -1;
    const std::string text = testkit::RunCommand(command + " 2>&1", status);
    if (out != nullptr) *out = text;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Journal() {
    std::string out;
    (void)Agent({"updater-journal"}, &out);
    return out;
  }
  vp::Dword Update(const std::string& id, vp::Dword check = 1500, vp::Dword complete = 5000) {
    return testkit::RunProgram(L"vexarefresh",
                               {L"/Start", L"/SoftwareId=" + vp::Utf8ToWide(id),
                                L"/updchecktimeout=" + std::to_wstring(check),
                                L"/updcompletetimeout=" + std::to_wstring(complete)},
                               30000);
  }
  std::string UpdaterLog() const { return ReadLog(L"telemetryupdater.txt"); }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  static constexpr const char* kRunRequest = "\"com\":\"IZebUpdater\",\"slot\":8";
  static constexpr const char* kStopRequest = "\"com\":\"IZebUpdater\",\"slot\":9";

  std::wstring install_;
  vp::ProcessHandle agent_;
};

// The updater program's outcomes against the agent's scenarios. The rows that
// end at a time-out use short ones: the time-outs themselves are timed in
// the wait loop's own tests, in this process, on the test clock.
TEST_F(UpdateEndToEndTest, ProductOutcomeTable) {
  struct Case {
    const char* scenario;
    std::vector<std::string> fault;  // a `vexa-agent fault` to set first
    vp::Dword check;
    vp::Dword complete;
    std::string line;
    vp::Dword status;
    bool stopped;  // stopUpdate journaled
  } cases[] = {
      {"success", {}, 1500, 5000, "Received Update Complete event...", 0, false},
      {"no-updates",
       {},
       1500,
       5000,
       "Product Update for : VEXAPROD1000 finished as no updates are available",
       0,
       false},
      {"fail:5",
       {},
       1500,
       5000,
       "Product Update for : VEXAPROD1000 failed with an error code 5",
       5,
       false},
      {"notify-9-26",
       {},
       1500,
       5000,
       "Update failed for product VEXAPROD1000 with an error code of 9",
       9,
       false},
      {"idle",
       {},
       300,
       5000,
       "seems to take longer than 300 milliseconds with a status code of 0",
       4294967295u,
       true},
      {"running",
       {},
       300,
       700,
       "seems to take longer than 700 milliseconds with a status code of 10",
       10,
       true},
      // A failing state query writes no state: the -1 the wrapper started
      // with, never a stale or garbage value that could read as success.
      {"running",
       {"zeb:state", "fail"},
       300,
       5000,
       "seems to take longer than 300 milliseconds with a status code of -1",
       4294967295u,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.fault.empty() ? "" : " with a fault"));
    ASSERT_EQ(Agent({"fault", "clear"}), 0);
    if (!c.fault.empty()) {
      ASSERT_EQ(Agent({"fault", c.fault[0], c.fault[1]}), 0);
    }
    ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", c.scenario, "--delay", "100"}), 0);
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    const std::string before = Journal();
    EXPECT_EQ(Update("VEXAPROD1000", c.check, c.complete), 0u);
    const std::string log = UpdaterLog();
    EXPECT_TRUE(Has(log, c.line)) << log;
    vp::Dword status = 12345;
    EXPECT_TRUE(LastStatus(status));
    EXPECT_EQ(status, c.status);
    const std::string journal = Journal().substr(before.size());
    EXPECT_TRUE(Has(journal, kRunRequest)) << journal;
    EXPECT_EQ(Has(journal, kStopRequest), c.stopped) << journal;
  }
}

TEST_F(UpdateEndToEndTest, StopEventEndsARunningUpdate) {
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "running"}), 0);
  vp::ProcessHandle updater = testkit::StartProgram(
      L"vexarefresh", {L"/Start", L"/updchecktimeout=60000", L"/updcompletetimeout=60000"});
  ASSERT_TRUE(updater);
  for (int i = 0; i < 1000 && !Has(Journal(), kRunRequest); ++i) vp::SleepMs(10);
  ASSERT_TRUE(Has(Journal(), kRunRequest));
  EXPECT_EQ(testkit::RunProgram(L"vexarefresh", {L"/Stop"}), 0u);
  ASSERT_EQ(vp::WaitForSingle(updater, 20000), vp::kWaitObject0);
  EXPECT_EQ(updater->ExitCode(), 0u);
  EXPECT_TRUE(Has(UpdaterLog(), "Received stop event..."));
  EXPECT_TRUE(Has(Journal(), kStopRequest));
  vp::Dword status = 0;
  EXPECT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 4294967295u);
}

// The agent may still finish a job for an updater that was killed and send
// its notices to the next updater, which registered under the same name: a
// completion or failure of the other software identifier is not the running
// update's outcome, and the product's recorded status is its own.
TEST_F(UpdateEndToEndTest, NoticesOfAnotherSoftwareIdsUpdateAreNotThisUpdatesOutcome) {
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "running"}), 0);
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> notices;  // update type, state
    vp::Dword status;
  } cases[] = {
      // The product update still runs at the complete time-out: cancelled.
      {"the content's completion", {{"VEXACONT1000", "26"}}, 10},
      {"the content's failure, then its own completion",
       {{"VEXACONT1000", "9"}, {"VEXAPROD1000", "26"}}, 0},
      {"its own completion", {{"VEXAPROD1000", "26"}}, 0},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    vp::ProcessHandle updater = testkit::StartProgram(
        L"vexarefresh", {L"/Start", L"/updchecktimeout=1500", L"/updcompletetimeout=1500"});
    ASSERT_TRUE(updater);
    auto count = [](const std::string& text, const std::string& part) {
      std::size_t n = 0;
      for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
      return n;
    };
    for (int i = 0; i < 1000 && count(Journal(), kRunRequest) <= requests; ++i) vp::SleepMs(10);
    ASSERT_GT(count(Journal(), kRunRequest), requests);
    requests = count(Journal(), kRunRequest);
    std::string clients;
    (void)Agent({"lpc", "clients"}, &clients);
    const std::size_t at = clients.find("VEXAUPDT1000:");
    ASSERT_NE(at, std::string::npos) << clients;
    const std::string identity = clients.substr(at, clients.find_first_of(" \n", at) - at);
    for (const auto& notice : c.notices) {
      std::string out;
      EXPECT_EQ(Agent({"lpc", "call", identity, "IUpdateCallback", "UpdateNotify", notice.first,
                       "x", "update notification", notice.second},
                      &out),
                0)
          << out;
    }
    ASSERT_EQ(vp::WaitForSingle(updater, 20000), vp::kWaitObject0);
    vp::Dword status = 12345;
    EXPECT_TRUE(LastStatus(status));
    EXPECT_EQ(status, c.status) << UpdaterLog();
  }
}

// The agent asks for the installed version and the location, and replaces
// the file with the package's, byte for byte; a content update records no
// product status.
TEST_F(UpdateEndToEndTest, ContentNewerReplacesTheInstalledFile) {
  const std::wstring installed = vp::JoinPath(install_, L"Content/rules.lua");
  WriteBytes(installed, ContentFile(1, 7, "old"));
  const std::wstring package = vp::JoinPath(Root(), L"package");
  ASSERT_EQ(vp::CreateDirectories(package), vp::kErrorSuccess);
  const std::string newer = ContentFile(1, 8, "new rules");
  WriteBytes(vp::JoinPath(package, L"rules.lua"), newer);
  ASSERT_EQ(Agent({"update-scenario", "VEXACONT1000", "content-newer", "--package",
                   vp::NativePathUtf8(package)}),
            0);
  EXPECT_EQ(Update("VEXACONT1000"), 0u);
  EXPECT_EQ(ReadBytes(installed), newer);
  vp::Dword status = 0;
  EXPECT_FALSE(LastStatus(status));
  const std::string journal = Journal();
  EXPECT_TRUE(Has(journal,
                  "\"args\":[\"Content:rules.lua\",\"version\"],\"status\":0,"
                  "\"replies\":[\"0\",\"1.7\"]"))
      << journal;
  EXPECT_TRUE(Has(journal, "setUpdateStateEvent")) << journal;
  EXPECT_TRUE(Has(UpdaterLog(), "Received Update Complete event..."));

  // Nothing newer now: no update, the file stays.
  EXPECT_EQ(Update("VEXACONT1000"), 0u);
  EXPECT_EQ(ReadBytes(installed), newer);
  EXPECT_TRUE(Has(UpdaterLog(), "VEXACONT1000 finished as no updates are available"));
}

// An installed file that is no content file (a damaged one, or other bytes put
// in its place) is repaired by the next offer, whatever its bytes at the
// version's place read as.
TEST_F(UpdateEndToEndTest, AnInstalledFileThatIsNoContentFileIsReplacedByTheOffer) {
  const std::wstring installed = vp::JoinPath(install_, L"Content/rules.lua");
  const std::wstring package = vp::JoinPath(Root(), L"package");
  ASSERT_EQ(vp::CreateDirectories(package), vp::kErrorSuccess);
  const std::string offered = ContentFile(1, 8, "new rules");
  WriteBytes(vp::JoinPath(package, L"rules.lua"), offered);
  std::string otherMagic = ContentFile(0xFFFFFFFF, 0, "x");
  otherMagic[7] = 'X';
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"text", "not content"},  // its version words read 7630437.0
      {"another magic with the largest version", otherMagic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(installed, c.bytes);
    ASSERT_EQ(Agent({"update-scenario", "VEXACONT1000", "content-newer", "--package",
                     vp::NativePathUtf8(package)}),
              0);
    EXPECT_EQ(Update("VEXACONT1000"), 0u);
    EXPECT_EQ(ReadBytes(installed), offered);
    EXPECT_TRUE(Has(Journal(), "\"args\":[\"Content:rules.lua\",\"version\"],\"status\":0,"
                               "\"replies\":[\"0\",\"0.0\"]"))
        << Journal();
  }
}

// A collection reading the content while an update replaces it: every read,
// and a file held open across the replacement, gives the old or the new
// content whole, never a mix or a part.
TEST_F(UpdateEndToEndTest, ContentReadDuringItsReplacementIsOldOrNewWhole) {
  const std::wstring installed = vp::JoinPath(install_, L"Content/rules.lua");
  const std::wstring package = vp::JoinPath(Root(), L"package");
  ASSERT_EQ(vp::CreateDirectories(package), vp::kErrorSuccess);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string old = ContentFile(1, 7, std::string(200000, 'o'));
    const std::string newer = ContentFile(1, 8, std::string(300000, 'n'));
    WriteBytes(installed, old);
    WriteBytes(vp::JoinPath(package, L"rules.lua"), newer);
    ASSERT_EQ(Agent({"update-scenario", "VEXACONT1000", "content-newer", "--package",
                     vp::NativePathUtf8(package)}),
              0);
    std::FILE* held = std::fopen(vp::NativePathUtf8(installed).c_str(), "rb");
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
      while (!done) {
        const std::string now = ReadBytes(installed);
        if (now != old && now != newer) ++torn;
        ++reads;
      }
    });
    EXPECT_EQ(Update("VEXACONT1000"), 0u);
    done = true;
    reader.join();
    std::string before(old.size() + 1, '\0');
    before.resize(std::fread(before.data(), 1, before.size(), held));
    std::fclose(held);
    EXPECT_EQ(before, old);
    EXPECT_EQ(ReadBytes(installed), newer);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  }
}

// An updater killed at any moment of a content update: the installed file is
// the old or the new one, whole; nothing the killed run left (its stop event,
// a lock, a mark) keeps the next updater from running to its end.
TEST_F(UpdateEndToEndTest, AnUpdaterKilledAtAnyMomentLeavesOldOrNewAndTheNextRunCompletes) {
  const std::wstring installed = vp::JoinPath(install_, L"Content/rules.lua");
  const std::wstring package = vp::JoinPath(Root(), L"package");
  ASSERT_EQ(vp::CreateDirectories(package), vp::kErrorSuccess);
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "no-updates", "--delay", "0"}), 0);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string old = ContentFile(1, 7, "old " + std::to_string(round));
    const std::string newer = ContentFile(1, 8, "new rules " + std::to_string(round));
    WriteBytes(installed, old);
    WriteBytes(vp::JoinPath(package, L"rules.lua"), newer);
    ASSERT_EQ(Agent({"update-scenario", "VEXACONT1000", "content-newer", "--package",
                     vp::NativePathUtf8(package)}),
              0);
    vp::ProcessHandle updater = testkit::StartProgram(
        L"vexarefresh", {L"/Start", L"/SoftwareId=VEXACONT1000", L"/updchecktimeout=1500",
                         L"/updcompletetimeout=5000"});
    ASSERT_TRUE(updater);
    vp::SleepMs(static_cast<vp::Dword>((round * 37) % 160));  // spread over the run
    (void)updater->Terminate(9);  // it may have ended already
    ASSERT_EQ(vp::WaitForSingle(updater, 10000), vp::kWaitObject0);
    const std::string now = ReadBytes(installed);
    ASSERT_TRUE(now == old || now == newer) << now.size() << " bytes";
    (now == old ? sawOld : sawNew)++;
    // The next updater, started at once, runs: nothing of the killed one
    // makes it think another is running.
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    EXPECT_EQ(Update("VEXAPROD1000", 50), 0u);  // its state is asked after 50 ms
    EXPECT_FALSE(Has(UpdaterLog(), "already running")) << UpdaterLog();
    EXPECT_TRUE(Has(UpdaterLog(), "VEXAPROD1000 finished as no updates are available"))
        << UpdaterLog();
    if (round % 10 == 9) {
      // The next run completes: the newer file is installed.
      WriteBytes(installed, old);
      WriteBytes(LogPath(L"telemetryupdater.txt"), "");
      EXPECT_EQ(Update("VEXACONT1000"), 0u);
      EXPECT_EQ(ReadBytes(installed), newer);
      EXPECT_FALSE(Has(UpdaterLog(), "already running")) << UpdaterLog();
      EXPECT_TRUE(Has(UpdaterLog(), "Received Update Complete event...")) << UpdaterLog();
    }
  }
  RecordProperty("killed_before_the_replacement", sawOld);
  RecordProperty("killed_after_it", sawNew);
}

// The agent replaces the installed updater with the package's newer copy
// while the updater runs from a temporary copy, which stays as it was.
TEST_F(UpdateEndToEndTest, ProductNewerReplacesTheInstalledUpdater) {
  const std::wstring temp = vp::JoinPath(Root(), L"Temp/TELcopy");
  ASSERT_EQ(vp::CreateDirectories(temp), vp::kErrorSuccess);
  std::vector<std::wstring> files;
  ASSERT_EQ(vp::ProgramFolderModules(
                vp::JoinPath(testkit::BinFolder(), Telemetry::kUpdaterProgramName), files),
            vp::kErrorSuccess);
  files.insert(files.begin(), Telemetry::kUpdaterProgramName);
  for (const std::wstring& name : files) {
    for (const std::wstring& folder : {install_, temp}) {
      ASSERT_EQ(
          vp::CopyFile(vp::JoinPath(testkit::BinFolder(), name), vp::JoinPath(folder, name), false),
          vp::kErrorSuccess);
    }
  }
  const std::wstring running = vp::JoinPath(temp, Telemetry::kUpdaterProgramName);
  const std::string before = ReadBytes(running);
  const std::string package = VEXA_PRODUCT_UPDATE_DIR;
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "product-newer", "--package", package}), 0);
  vp::ProcessHandle p;
  ASSERT_EQ(vp::Process::Start(
                running, {L"/Start", L"/updchecktimeout=1500", L"/updcompletetimeout=5000"}, p),
            vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(p, 30000), vp::kWaitObject0);
  EXPECT_EQ(p->ExitCode(), 0u);
  EXPECT_EQ(ReadBytes(vp::JoinPath(install_, Telemetry::kUpdaterProgramName)),
            ReadBytes(vp::Utf8ToWide(package + "/vexarefresh")));
  EXPECT_NE(before, ReadBytes(vp::Utf8ToWide(package + "/vexarefresh")));
  EXPECT_EQ(ReadBytes(running), before);
  vp::Dword status = 1;
  EXPECT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(Has(Journal(), "\"Product:vexarefresh\",\"location\"")) << Journal();
}

// The agent takes its LPC runtime away while the update runs: the monitor
// drops the updater's services, and the wait still ends with the cancel. The
// monitor hears of the removal at once; three seconds of waiting leave it
// ample time.
TEST_F(UpdateEndToEndTest, RuntimeRemovedDuringARunningUpdate) {
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "running"}), 0);
  vp::ProcessHandle updater = testkit::StartProgram(
      L"vexarefresh", {L"/Start", L"/updchecktimeout=1000", L"/updcompletetimeout=2000"});
  ASSERT_TRUE(updater);
  for (int i = 0; i < 1000 && !Has(Journal(), kRunRequest); ++i) vp::SleepMs(10);
  ASSERT_TRUE(Has(Journal(), kRunRequest));
  {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFramework,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.DeleteValue(L"KV_LPC_RUNTIME"), vp::kErrorSuccess);
  }
  ASSERT_EQ(vp::WaitForSingle(updater, 30000), vp::kWaitObject0);
  EXPECT_EQ(updater->ExitCode(), 0u);
  std::string lpc;
  (void)Agent({"lpc", "journal"}, &lpc);
  // The runtime left the broker with its services before the wait ended.
  EXPECT_TRUE(Has(lpc, "BYE VEXAUPDT1000:vexarefresh:0001")) << lpc;
  EXPECT_TRUE(Has(Journal(), kStopRequest));
  EXPECT_TRUE(Has(UpdaterLog(),
                  "seems to take longer than 2000 milliseconds with a status code "
                  "of 10"));
  vp::Dword status = 0;
  EXPECT_TRUE(LastStatus(status));
  EXPECT_EQ(status, 10u);
}

// Every binding failure ends before a run request, with its line.
TEST_F(UpdateEndToEndTest, BindingFailureLadder) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* line;
  } cases[] = {
      {"no COM class",
       [&] {
         ASSERT_EQ(vp::DeleteRegistryKey(vp::RegistryRoot::LocalMachine, kClassKey,
                                         vp::RegistryView::Default),
                   vp::kErrorSuccess);
       },
       "Failed to create scheduler instance"},
      {"no LPC runtime",
       [&] {
         vp::RegistryKey key;
         ASSERT_EQ(
             vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFramework,
                                   vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
             vp::kErrorSuccess);
         ASSERT_EQ(key.DeleteValue(L"KV_LPC_RUNTIME"), vp::kErrorSuccess);
       },
       "Failed to register Update Callback"},
      {"no updater key",
       [&] {
         ASSERT_EQ(vp::DeleteRegistryKey(vp::RegistryRoot::LocalMachine,
                                         std::wstring(kPlugins) + L"\\VEXAUPDT1000",
                                         vp::RegistryView::Default),
                   vp::kErrorSuccess);
       },
       "Failed to generatePassphraseAndSaveToRegistry"},
      {"no Updater interface",
       [&] {
         ASSERT_EQ(Agent({"fault", "zeb:interface", "Updater"}), 0);
       },
       "Failed to create scheduler instance"},
      {"callback refused",
       [&] {
         ASSERT_EQ(Agent({"fault", "zeb:callback", "fail"}), 0);
       },
       "Failed to create scheduler instance"},
      {"HELLO refused",
       [&] {
         ASSERT_EQ(Agent({"fault", "lpc:hello", "refuse"}), 0);
       },
       "Failed to intialize the ZEBWrapper"},
      {"Use Ipc 0", [&] { SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{0}); },
       "Use IPC in Registry is not set to 1"},
  };
  ASSERT_EQ(Agent({"update-scenario", "VEXAPROD1000", "success"}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the provisioned machine.
    SetValue(kClassKey, L"", vp::Utf8ToWide(VEXA_ZEB_SERVER_PATH));
    SetValue(kFramework, L"KV_LPC_RUNTIME", vp::Utf8ToWide(VEXA_LPC_RUNTIME_DIR));
    (void)vp::DeleteRegistryKey(vp::RegistryRoot::LocalMachine,
                                std::wstring(kPlugins) + L"\\VEXAUPDT1000",
                                vp::RegistryView::Default);  // no digest yet
    SetValue(std::wstring(kPlugins) + L"\\VEXAUPDT1000", L"x", vp::Dword{1});
    SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
    ASSERT_EQ(Agent({"fault", "clear"}), 0);
    c.arrange();
    WriteBytes(LogPath(L"telemetryupdater.txt"), "");
    const std::string before = Journal();
    EXPECT_EQ(Update("VEXAPROD1000"), 0u);
    EXPECT_TRUE(Has(UpdaterLog(), c.line)) << UpdaterLog();
    EXPECT_FALSE(Has(Journal().substr(before.size()), kRunRequest));
    vp::Dword status = 0;
    EXPECT_FALSE(LastStatus(status));
    // The digest is written before any later step can fail.
    vp::RegistryKey key;
    std::wstring digest;
    const bool written =
        vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine,
                              std::wstring(kPlugins) + L"\\VEXAUPDT1000", vp::RegistryAccess::Read,
                              vp::RegistryView::Default, key) == vp::kErrorSuccess &&
        key.QueryString(L"AuthorizationHash", digest) == vp::kErrorSuccess && digest.size() == 40;
    EXPECT_EQ(written,
              std::string(c.what) != "no updater key" && std::string(c.what) != "Use Ipc 0");
  }
}

// Without the agent's COM socket the server's creation export fails: the
// wrapper writes its line to standard output and binds nothing.
TEST_F(UpdateEndToEndTest, UnreachableComSocketFailsTheClassFactory) {
  ASSERT_EQ(::unlink(vp::NativePathUtf8(vp::JoinPath(Root(), L"run/agent/zeb.sock")).c_str()), 0);
  int status = -1;
  const std::string out = testkit::RunCommand(
      testkit::ShellQuote(vp::NativePathUtf8(vp::JoinPath(testkit::BinFolder(), L"vexarefresh"))) +
          " /Start /updchecktimeout=1500",
      status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "ERROR: Unable to instantiate ZEB class factory.\n");
  EXPECT_TRUE(Has(UpdaterLog(), "Failed to create scheduler instance"));
  EXPECT_FALSE(Has(Journal(), kRunRequest));
}

// The agent installs only into folders inside the machine root: a location
// the updater names outside it is refused and nothing is updated.
TEST_F(UpdateEndToEndTest, ContentLocationOutsideTheMachineRootIsRefused) {
  testkit::TemporaryFolder elsewhere;  // a folder outside this root
  ASSERT_TRUE(elsewhere.Create("vexa-outside"));
  const std::wstring outside = vp::JoinPath(vp::Utf8ToWide(elsewhere.path()), L"product");
  ASSERT_EQ(vp::CreateDirectories(vp::JoinPath(outside, L"Content")), vp::kErrorSuccess);
  const std::wstring victim = vp::JoinPath(outside, L"Content/rules.lua");
  WriteBytes(victim, ContentFile(1, 0, "outside"));
  SetValue(kAgentPluginKey, L"Install Path", outside);
  const std::wstring package = vp::JoinPath(Root(), L"package");
  ASSERT_EQ(vp::CreateDirectories(package), vp::kErrorSuccess);
  WriteBytes(vp::JoinPath(package, L"rules.lua"), ContentFile(9, 9, "newer"));
  ASSERT_EQ(Agent({"update-scenario", "VEXACONT1000", "content-newer", "--package",
                   vp::NativePathUtf8(package)}),
            0);
  EXPECT_EQ(Update("VEXACONT1000"), 0u);
  EXPECT_EQ(ReadBytes(victim), ContentFile(1, 0, "outside"));
  EXPECT_TRUE(Has(UpdaterLog(), "VEXACONT1000 finished as no updates are available"));
}

// The agent binding in this process, against the stand-in runtime and agent.
std::mutex g_linesMu;
std::vector<std::wstring> g_lines;
void Capture(int, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_linesMu);
  g_lines.push_back(text);
}
bool Logged(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_linesMu);
  for (const auto& l : g_lines)
    if (l == text) return true;
  return false;
}

class BindingTest : public UpdateEndToEndTest {
 protected:
  void SetUp() override {
    UpdateEndToEndTest::SetUp();
    ASSERT_GE(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), 0);
    wrapper_ = static_cast<Telemetry::AgentZEBWrapper*>(Telemetry::MakeAgentWrapper());
    wrapper_->initialize();
    ASSERT_TRUE(wrapper_->isInitialized());
    g_lines.clear();
    Telemetry::SetAgentLogSink(Capture);
  }
  void TearDown() override {
    if (wrapper_ != nullptr) wrapper_->release();
    Telemetry::SetAgentLogSink(nullptr);
    vp::CoUninitialize();
    UpdateEndToEndTest::TearDown();
  }
  std::string Clients() {
    std::string out;
    (void)Agent({"lpc", "clients"}, &out);
    return out;
  }
  Telemetry::AgentZEBWrapper* wrapper_ = nullptr;
};

TEST_F(BindingTest, OneServiceAndARefusedAddIsCleanedUp) {
  EXPECT_TRUE(Has(Clients(), "VEXAUPDT1000:vexarefresh:0001 IUpdateCallback,IUpdateProgress"))
      << Clients();
  Telemetry::IBaseService* service = wrapper_->updateService();
  Telemetry::ZEBUpdateCallback another;
  EXPECT_TRUE(wrapper_->registerUpdateService(&another));
  EXPECT_EQ(wrapper_->updateService(), service);

  // The repository refuses a second IUpdateCallback: the start fails, and
  // the servant it made is gone again.
  EXPECT_FALSE(service->startService());
  EXPECT_TRUE(Logged(L"HA_ERROR:\tUnable to run the update callback service"));
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tIUpdateCallback_Servant_Impl::~IUpdateCallback_Servant_Impl - "
             L"Entered"));
  // The services registered first still answer.
  std::string out;
  EXPECT_EQ(Agent({"lpc", "call", "VEXAUPDT1000:vexarefresh:0001", "IUpdateCallback",
                   "GetProductInfo", "Content:rules.lua", "version"},
                  &out),
            0)
      << out;
  EXPECT_TRUE(Has(out, "L\"0.0\"")) << out;
}

TEST_F(BindingTest, PluginUnloadStopsAndReloadStartsTheServices) {
  wrapper_->onPluginUnload();
  EXPECT_TRUE(Logged(L"HA_INFO:\tPlugin unload successful"));
  EXPECT_TRUE(Logged(L"HA_DEBUG:\tZEBWrapper::stopServicesCallback - Entered"));
  EXPECT_FALSE(Has(Clients(), "VEXAUPDT1000:vexarefresh")) << Clients();
  wrapper_->onPluginReload();
  EXPECT_TRUE(Logged(L"HA_INFO:\tPlugin reload successful"));
  EXPECT_TRUE(Logged(L"HA_DEBUG:\tZEBWrapper::startServicesCallback - Entered"));
  EXPECT_TRUE(Has(Clients(), "VEXAUPDT1000:vexarefresh:0001 IUpdateCallback,IUpdateProgress"))
      << Clients();
}

// A callback that holds the agent's call until released.
class BlockingCallback : public Telemetry::ZEBUpdateCallback {
 public:
  std::int32_t GetProductInfo(const std::wstring&, const std::wstring&,
                              std::wstring& value) override {
    entered = true;
    while (!go) vp::SleepMs(5);
    value = L"held";
    return 0;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
};

TEST_F(BindingTest, ReleaseWhileAServantCallIsBlockedEndsWithoutDeadlock) {
  delete wrapper_->updateCallback();
  auto* blocking = new BlockingCallback();
  wrapper_->setForTesting(wrapper_->scheduler(), wrapper_->updaterFront(), blocking);
  std::string out;
  std::thread call([&] {
    (void)Agent({"lpc", "call", "VEXAUPDT1000:vexarefresh:0001", "IUpdateCallback",
                 "GetProductInfo", "Content:rules.lua", "version"},
                &out);
  });
  for (int i = 0; i < 3000 && !blocking->entered; ++i) vp::SleepMs(10);
  ASSERT_TRUE(blocking->entered);
  std::atomic<bool> released{false};
  std::thread release([&] {
    wrapper_->release();
    released = true;
  });
  // The release takes the wrapper out of reach first; however long its thread
  // takes to get there, it cannot end while the call is held.
  bool outOfReach = false;
  for (int i = 0; i < 3000 && !(outOfReach = Telemetry::AgentZEBWrapper::current() == nullptr);
       ++i) {
    vp::SleepMs(10);
  }
  EXPECT_TRUE(outOfReach);
  // Give a release that wrongly skips the wait time to end.
  vp::SleepMs(200);
  EXPECT_FALSE(released) << "the release ended while a servant call was still running";
  blocking->go = true;
  release.join();
  call.join();
  wrapper_ = nullptr;
  EXPECT_TRUE(released);
  EXPECT_TRUE(Has(out, "held")) << out;
  // The broker notices the closed connection on its own loop.
  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = !Has(Clients(), "VEXAUPDT1000:vexarefresh")); ++i)
    vp::SleepMs(10);
  EXPECT_TRUE(gone) << Clients();
}

}  // namespace
}  // namespace vexa::refreshtest
