// The runtime loader and monitor with the stand-in runtime cvnlpc.so and the
// agent's broker in a process of its own.
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>
#include "lpc_runtime_fixture.h"

#include "common/passphrase.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/child_process.h"

namespace vexa::lpctest {
namespace {

namespace vp = vexa::platform;

// Drives the singleton loader through real binds against a broker that runs in the agent's
// process. Each test checks Bind's return code, the loader's log lines, the broker's client list
// and journal, and the state of the monitor thread. Most tests end with shutdown, so the next bind
// finds the singleton uninitialised. Registry values written by the fixture tell the loader where
// to look for the runtime, and deleting or rewriting them makes the monitor unload and reload it;
// starts_ and stops_ count those reloads and unloads. Blocks deposited with the manager remain the
// depositing test's to free.
LPC::LPCDLLManager& Manager() { return LPC::LPCDLLManager::instance(); }

class LpcLoaderTest : public LpcRuntimeTest {};

TEST_F(LpcLoaderTest, LoadsInitialisesEnablesAndStartsTheMonitor) {
  StartAgent();
  // The explicit identity given here is the one the test later searches for in the broker's client
  // list and journal.
  ASSERT_EQ(Bind("VEXAUPDT1000:vexarefresh:0001"), 0);
  EXPECT_TRUE(log_.Has(L"Successfully loaded LPC runtime " + RuntimeFolder() + L"/cvnlpc.so",
                       L"LPCDLLManager"));
  EXPECT_TRUE(Manager().initialized());
  EXPECT_TRUE(LPC::RuntimeMonitor::instance().running());
  EXPECT_NE(Clients().find("VEXAUPDT1000:vexarefresh:0001"), std::string::npos);
  EXPECT_NE(Journal().find("HELLO VEXAUPDT1000:vexarefresh:0001 accepted"), std::string::npos);
  // A second initialize is refused.
  EXPECT_EQ(Manager().initialize("VEXAUPDT1000:vexarefresh:0001", L"/tmp"), -1);
  EXPECT_TRUE(log_.Has(L"Multiple initialization attempt", L"LPCDLLManager"));
  // Shut-down: monitor stopped, runtime released, the broker forgets us.
  Manager().shutdown();
  EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
  // Searching only for the middle part checks that no entry of this process remains, whatever its
  // full identity.
  EXPECT_EQ(Clients().find("vexarefresh"), std::string::npos);
  EXPECT_TRUE(log_.Has(L"Successfully released LPC runtime " + RuntimeFolder() + L"/cvnlpc.so"));
}

TEST_F(LpcLoaderTest, WithoutTheRuntimeValueTheRuntimeIsNotAvailable) {
  StartAgent();
  // Deleting the whole framework key, not just the value, leaves the loader nothing to read: Bind
  // gives 1, and no repository is handed out.
  DeleteKeyTree(kFrameworkKey);
  EXPECT_EQ(Bind(), 1);
  EXPECT_TRUE(log_.Has(L"Unable to find LPC runtime location", L"LPCDLLManager"));
  EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
  EXPECT_EQ(Manager().getRepository(), nullptr);
}

TEST_F(LpcLoaderTest, LoadErrorsGiveOneWhenNotFoundAndMinusOneOtherwise) {
  StartAgent();
  // result is what Bind should return, and error is the number the loader should log after the
  // file path.
  struct Case {
    const char* name;
    std::string content;  // "" for no file; "dep" for a library whose dependency is missing
    int result;
    int error;
  } cases[] = {
      {"missing file", "", 1, 126},
      {"dependency missing", "dep", 1, 126},
      {"not a library", "not a library", -1, 193},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own (runtime0, runtime1, runtime2), so a file written by one
    // case never shadows the next one.
    const std::wstring folder = vp::JoinPath(Root(), L"runtime" + std::to_wstring(n++));
    ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
    const std::wstring file = folder + L"/cvnlpc.so";
    // The dependency case copies a prebuilt module whose own dependency cannot be resolved, so the
    // file exists yet is logged with the same number as a missing file; 1u << 26 caps the read at
    // 64 MiB.
    if (c.content == "dep") {
      std::string bytes;
      ASSERT_EQ(vp::ReadFileBytes(vp::Utf8ToWide(VEXA_NEEDS_DEP_MODULE), bytes, 1u << 26),
                vp::kErrorSuccess);
      ASSERT_EQ(vp::WriteFileAtomically(file, bytes), vp::kErrorSuccess);
    } else if (!c.content.empty()) {
      ASSERT_EQ(vp::WriteFileAtomically(file, c.content), vp::kErrorSuccess);
    }
    // The folder is provisioned before each bind, so each case loads its own cvnlpc.so.
    Provision(folder);
    EXPECT_EQ(Bind(), c.result);
    EXPECT_TRUE(log_.Has(L"Unable to load LPC runtime " + file + L", " + std::to_wstring(c.error),
                         L"LPCDLLManager"));
    EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
    // Shutting down after a failed bind lets the next case bind the singleton again.
    Manager().shutdown();
  }
}

TEST_F(LpcLoaderTest, ARuntimeWithoutCreateAsyncResultIdIsRefused) {
  StartAgent();
  // This variant lacks an export the loader requires, so the refusal must leave neither an
  // identity nor an initialised manager behind.
  Provision(RuntimeFolder("test-noasync"));
  EXPECT_EQ(Bind(), -1);
  EXPECT_TRUE(log_.Has(L"Unable to retrieve exported function address from LPC runtime"));
  EXPECT_TRUE(Manager().identity().empty());
  EXPECT_FALSE(Manager().initialized());
}

TEST_F(LpcLoaderTest, AFailingInitializeClearsTheIdentityAndASecondOneMayRun) {
  StartAgent();
  // This variant loads but fails its initialisation, so the loader must release it and clear the
  // identity; the following bind with the normal runtime then succeeds.
  Provision(RuntimeFolder("test-initfail"));
  EXPECT_EQ(Bind(), -1);
  EXPECT_TRUE(Manager().identity().empty());
  EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
  EXPECT_TRUE(log_.Has(L"Successfully released LPC runtime " + RuntimeFolder("test-initfail") +
                       L"/cvnlpc.so"));
  Provision(RuntimeFolder());
  EXPECT_EQ(Bind(), 0);
  EXPECT_EQ(Manager().identity(), kTestIdentity);
}

TEST_F(LpcLoaderTest, ARefusedHelloGivesMinusOne) {
  StartAgent();
  // Agent sends a command to the broker process, and this fault makes it refuse HELLO until the
  // matching clear below.
  ASSERT_EQ(Agent({"fault", "lpc:hello", "refuse"}), 0);
  EXPECT_EQ(Bind(), -1);
  EXPECT_NE(Journal().find("HELLO VEXAUPDT1000:lpctest:0001 refused: refused by fault lpc:hello"),
            std::string::npos);
  ASSERT_EQ(Agent({"fault", "lpc:hello", "clear"}), 0);
  // A passphrase that does not match the stored digest.
  ASSERT_EQ(Bind(), 0);
  Manager().shutdown();
  // The stored digest is replaced by forty '0' characters after a successful bind and shutdown, so
  // the passphrase given next cannot match it.
  SetValue(std::wstring(kPluginsKey) + L"\\VEXAUPDT1000", L"AuthorizationHash",
           std::wstring(40, L'0'));
  // The passphrase callback fills 64 bytes with 'x' and reports success; static storage keeps the
  // block alive after the test returns.
  static LPC::CvnLpcCallbacks callbacks{[](void*, void*, unsigned char* b, std::uint32_t*) {
                                          std::fill(b, b + 64, 'x');
                                          return true;
                                        },
                                        [] {}, [] {}};
  Manager().depositCallbacks(&callbacks);
  EXPECT_EQ(Manager().initialize(kTestIdentity, L"/tmp"), -1);
  EXPECT_NE(Journal().find("refused: passphrase does not match"), std::string::npos);
}

TEST_F(LpcLoaderTest, TheSameIdentityIsNotAdmittedTwice) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // A runtime of another process presenting the same identity.
  platform::ProcessHandle other = testkit::StartProgram(L"vexalpc", {L"serve"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(Eventually([&] { return Clients().find("vexalpc") != std::string::npos; }));
  // Releasing this process's own session leaves the other program as the only holder of the
  // identity.
  Manager().shutdown();
  EXPECT_EQ(Bind("VEXAUPDT1000:vexalpc:0001"), -1);
  EXPECT_NE(Journal().find("HELLO VEXAUPDT1000:vexalpc:0001 refused: identity already connected"),
            std::string::npos);
  ASSERT_EQ(other->Terminate(9), vp::kErrorSuccess);
  (void)vp::WaitForSingle(other, 5000);  // reaped; its end is not what is tested
}

// Which logger slot got which callback: console → 6; combined → 5; else
// information → 0, error → 3 and the further one → 1 when set.
void Info(const wchar_t*, const wchar_t*) {}
// Bodies stay empty because the cases compare only which slots were filled.
void Further(const wchar_t*, const wchar_t*) {}
void Error(const wchar_t*, const wchar_t*) {}
// The combined callback also hears the runtime's own monitor thread, at any
// moment: only the sample lines are kept, under a lock.
std::mutex g_combinedMutex;
std::vector<std::wstring> g_combined;
// The level is put first, so a level-0 sample line is stored as "0 cvnlpc sample line ..."; any
// other text is dropped before the lock is taken.
void Combined(int level, const wchar_t* text) {
  const std::wstring line = std::to_wstring(level) + L" " + text;
  if (line.find(L"cvnlpc sample line") == std::wstring::npos) return;
  std::lock_guard<std::mutex> lock(g_combinedMutex);
  g_combined.push_back(line);
}
// Returns a copy made under the lock, so the caller can inspect it while the monitor thread keeps
// appending.
std::vector<std::wstring> CombinedLines() {
  std::lock_guard<std::mutex> lock(g_combinedMutex);
  return g_combined;
}

TEST_F(LpcLoaderTest, TheLoggerSelectionFollowsTheHostBlock) {
  StartAgent();
  struct Case {
    const char* name;
    // In the block, the order is: console flag, information, further, a fourth member that is null
    // in each case, error, combined. slots is the space-separated selection reported by the
    // runtime.
    LPC::LpcLogCallbacks block;
    const char* slots;
  } cases[] = {
      {"console wins", {true, Info, Further, nullptr, Error, Combined}, "6"},
      {"combined", {false, Info, Further, nullptr, Error, Combined}, "5"},
      {"per level", {false, Info, Further, nullptr, Error, nullptr}, "0 1 3"},
      {"information only", {false, Info, nullptr, nullptr, nullptr, nullptr}, "0"},
      {"nothing", {}, ""},
  };
  vp::ModuleHandle runtime;
  // The test loads the same module itself to reach getCvnLpcLogger, which reports the selection
  // made when the loader bound that module.
  ASSERT_EQ(vp::Module::Load(RuntimeFolder() + L"/cvnlpc.so", runtime), vp::kErrorSuccess);
  auto getLogger = runtime->GetExportAs<GetCvnLpcLoggerFn>("getCvnLpcLogger");
  ASSERT_NE(getLogger, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block only has to be in place while Bind reads it; restoring it right afterwards returns
    // later cases to the saved callbacks.
    const LPC::LpcLogCallbacks saved = LPC::lpcLogCallbacks();
    LPC::lpcLogCallbacks() = c.block;
    ASSERT_EQ(Bind(), 0);
    LPC::lpcLogCallbacks() = saved;
    EXPECT_STREQ(getLogger()->selection(), c.slots);
    // Only the combined case also checks delivery: of the sample lines the runtime writes,
    // Combined keeps five, and the first one carries level 0 for type 1.
    if (std::string(c.name) == "combined") {
      {
        // Clearing under the lock discards sample lines delivered earlier by the runtime's monitor
        // thread.
        std::lock_guard<std::mutex> lock(g_combinedMutex);
        g_combined.clear();
      }
      getLogger()->writeSampleLines();
      const std::vector<std::wstring> lines = CombinedLines();
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines.front(), L"0 cvnlpc sample line of type 1");
    }
    Manager().shutdown();
  }
}

// Deletes only the KV_LPC_RUNTIME value and keeps the framework key, so the monitor sees the value
// vanish; an ASSERT failing here returns from this helper only.
void DeleteRuntimeValue() {
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kFrameworkKey,
                                  vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  ASSERT_EQ(key.DeleteValue(L"KV_LPC_RUNTIME"), vp::kErrorSuccess);
}

TEST_F(LpcLoaderTest, TheMonitorUnloadsAndReloadsWithTheAgentsKeys) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // The agent removes the runtime: unloaded, services stopped, identity gone.
  DeleteRuntimeValue();
  // The monitor reacts on its own thread, so the test waits with Eventually until the first stop
  // is counted.
  ASSERT_TRUE(Eventually([] { return stops_ == 1; }));
  EXPECT_FALSE(Manager().initialized());
  EXPECT_TRUE(Eventually([&] { return Clients().find("lpctest") == std::string::npos; }));
  // Without KVRFRSH_3000 the value alone does not bring it back.
  DeleteKeyTree(std::wstring(kPluginsKey) + L"\\KVRFRSH_3000");
  SetValue(kFrameworkKey, L"KV_LPC_RUNTIME", RuntimeFolder());
  // Nothing can be awaited for an event that must not happen, so a fixed 300 ms pause gives the
  // monitor time to react before starts_ is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(Manager().initialized());
  // KVRFRSH_3000 first, then the value: loaded again, services started.
  Provision(RuntimeFolder());  // the key; the value is unchanged
  SetValue(kFrameworkKey, L"KV_LPC_RUNTIME", RuntimeFolder());
  ASSERT_TRUE(Eventually([] { return starts_ == 1; }));
  EXPECT_TRUE(Manager().initialized());
  EXPECT_TRUE(Eventually([&] { return Clients().find(kTestIdentity) != std::string::npos; }));
  // The reload did not add a stop: the unload earlier is still the only one.
  EXPECT_EQ(stops_, 1);
  // Without the Framework key the monitor watches Application Plugins.
  DeleteKeyTree(kFrameworkKey);
  // Removing the whole key, not just the value, also counts as removal, and a second stop follows.
  ASSERT_TRUE(Eventually([] { return stops_ == 2; }));
}

TEST_F(LpcLoaderTest, TwentyLoadUnloadCyclesAndShutdownWhileTheMonitorReloads) {
  StartAgent();
  // Twenty bind/shutdown rounds run in a row; the journal is then searched for any refused HELLO,
  // which a session left over from a previous round would cause.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Bind(), 0) << i;
    Manager().shutdown();
  }
  const std::string journal = Journal();
  EXPECT_EQ(journal.find("refused"), std::string::npos) << journal;
  ASSERT_EQ(Bind(), 0);
  // Each round removes the value, waits for stop i+1, then writes the value back; rounds 0 to 3
  // also wait for the matching start, while the fifth reload is left running for the shutdown
  // below to race.
  for (int i = 0; i < 5; ++i) {
    DeleteRuntimeValue();
    ASSERT_TRUE(Eventually([&] { return stops_ == i + 1; }));
    SetValue(kFrameworkKey, L"KV_LPC_RUNTIME", RuntimeFolder());
    if (i < 4) {
      ASSERT_TRUE(Eventually([&] { return starts_ == i + 1; }));
    }
  }
  // The last reload races the shut-down.
  Manager().shutdown();
  // Whichever side wins the race, the shutdown must leave nothing initialised, no monitor running
  // and no identity.
  EXPECT_FALSE(Manager().initialized());
  EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
  EXPECT_TRUE(Manager().identity().empty());
}

TEST_F(LpcLoaderTest, TheRuntimeValueReadsAlikeWithOrWithoutTerminator) {
  StartAgent();
  for (bool terminated : {false, true}) {
    SCOPED_TRACE(terminated);
    // The value is written as raw UTF-16LE bytes; in the second round two zero bytes, one UTF-16
    // terminator, are appended, and the path that is read must still match.
    std::string bytes = vp::WideToUtf16LeBytes(RuntimeFolder());
    if (terminated) bytes += std::string(2, '\0');
    vp::RegistryKey key;
    ASSERT_EQ(
        vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, kFrameworkKey,
                                vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
        vp::kErrorSuccess);
    // The byte count passed includes the terminator when it is present.
    ASSERT_EQ(key.SetValue(L"KV_LPC_RUNTIME", vp::kRegExpandSz, bytes.data(),
                           static_cast<vp::Dword>(bytes.size())),
              vp::kErrorSuccess);
    EXPECT_EQ(Bind(), 0);
    Manager().shutdown();
  }
}

TEST_F(LpcLoaderTest, ASocketPathLongerThanTheAddressFailsWithOneLine) {
  // 120 extra characters make the socket path under this root longer than a Unix socket address
  // can hold (sun_path is 108 bytes on Linux).
  const std::wstring longRoot = vp::JoinPath(Root(), std::wstring(120, L'r'));
  ASSERT_EQ(vp::CreateDirectories(longRoot), vp::kErrorSuccess);
  // The machine root is moved so that both the provisioned keys and the socket path lie under the
  // long folder; it is set back at the end.
  vp::SetMachineRootForTesting(longRoot);
  Provision(RuntimeFolder());
  // The recorder captures every logged line, so the test can require the too-long message exactly
  // once.
  LogRecorder combined(true);
  EXPECT_EQ(Bind(), -1);
  int lines = 0;
  for (const LoggedLine& line : combined.Lines())
    if (line.text.find(L"LPC socket path is too long") != std::wstring::npos) ++lines;
  EXPECT_EQ(lines, 1);
  vp::SetMachineRootForTesting(Root());
}

TEST_F(LpcLoaderTest, ConnectorsAndObjectsOnlyWhileInitialised) {
  StartAgent();
  // Before any bind there is no runtime, so even well-formed names give null.
  EXPECT_EQ(Manager().createConnector("IKVUpdater", "MQRKBHEO5744:vexa-agent:0001"), nullptr);
  ASSERT_EQ(Bind(), 0);
  // An empty interface name or an empty provider name is rejected once initialised.
  EXPECT_EQ(Manager().createConnector("", "x"), nullptr);
  EXPECT_EQ(Manager().createConnector("IKVUpdater", ""), nullptr);
  // Names longer than the block holds are cut to 99 characters.
  LPC::IObjectConnector* c =
      Manager().createConnector(std::string(300, 'I'), std::string(300, 'x'));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->connect());
  EXPECT_EQ(c->errorCode(), 6);
  Manager().releaseObject(c);
  LPC::ILPCRepository* repository = Manager().getRepository();
  ASSERT_NE(repository, nullptr);
  // kProcessIdBufferSize holds the full 28-character identity returned for the provider prefix.
  char buffer[LPC::kProcessIdBufferSize];
  ASSERT_TRUE(repository->lookupProvider("MQRKBHEO5744", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "MQRKBHEO5744:vexa-agent:0001");
  // The runtime writes at most size - 1 characters.
  char small[10];
  // Ten bytes cannot hold 28 characters plus a terminator, so the look-up reports failure.
  EXPECT_FALSE(repository->lookupProvider("MQRKBHEO5744", small, sizeof small));
  Manager().releaseObject(repository);
}

TEST_F(LpcLoaderTest, AgentAndCommonUpdaterIdentitiesLoadTheBareNameWithoutMonitor) {
  StartAgent();
  // The bare name is looked up beside the program: not there, so not found.
  EXPECT_EQ(Bind("KVRFRSH_3000:updater:0001"), 1);
  // With no folder, the logged path is the bare file name.
  EXPECT_TRUE(log_.Has(L"Unable to load LPC runtime cvnlpc.so, 126", L"LPCDLLManager"));
  EXPECT_FALSE(LPC::RuntimeMonitor::instance().running());
  Manager().shutdown();
  // An agent identity: a generated identity, and 1 becomes -1.
  EXPECT_EQ(Bind("KSTAGENT"), -1);
  EXPECT_TRUE(Manager().identity().empty());
  // An identity without separator gets one generated with "DEFAULT".
  ASSERT_EQ(Bind("VEXAUPDT1000"), 0);
  // getpid() supplies the third part, so process 4321 would get VEXAUPDT1000:DEFAULT:4321.
  EXPECT_EQ(Manager().identity(), "VEXAUPDT1000:DEFAULT:" + std::to_string(::getpid()));
  Manager().shutdown();
  // Giving DEFAULT as the middle part explicitly is refused, and the invalid-identifier line is
  // logged.
  EXPECT_EQ(Bind("VEXAUPDT1000:DEFAULT:0001"), -1);
  EXPECT_TRUE(log_.Has(L"Invalid LPC process identifier", L"LPCDLLManager"));
}

TEST_F(LpcLoaderTest, DepositsStayTheirDepositorsAndAreForgottenByShutdown) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);  // stores the digest and the factories
  Manager().shutdown();
  for (int round = 0; round < 2; ++round) {
    // Each round deposits newly allocated blocks and deletes them after shutdown, so the second
    // round runs after the first round's blocks are freed.
    auto* callbacks = new LPC::CvnLpcCallbacks{
        [](void*, void*, unsigned char* b, std::uint32_t* n) {
          // The callback copies up to *n bytes of the stored passphrase and succeeds only when
          // exactly 64 were copied.
          return Telemetry::getPassphrase().copy(reinterpret_cast<char*>(b), *n) == 64;
        },
        [] {}, [] {}};
    auto* serialization = new LPC::SerializationFactory();
    Manager().depositCallbacks(callbacks);
    Manager().depositSerializationFactory(serialization);
    ASSERT_EQ(Manager().initialize(kTestIdentity, L"/tmp"), 0);
    Manager().shutdown();
    // The depositor frees them; nothing of the loader uses them any more.
    delete callbacks;
    delete serialization;
  }
  // A failed initialize leaves its deposits to the depositor as well.
  auto* callbacks = new LPC::CvnLpcCallbacks{nullptr, nullptr, nullptr};
  Manager().depositCallbacks(callbacks);
  EXPECT_EQ(Manager().initialize(kTestIdentity, L"/tmp"), -1);
  EXPECT_TRUE(log_.Has(L"Invalid callbacks"));
  delete callbacks;
  // A normal bind afterwards succeeds, even though the rejected block has already been deleted.
  ASSERT_EQ(Bind(), 0);
}

}  // namespace
}  // namespace vexa::lpctest
