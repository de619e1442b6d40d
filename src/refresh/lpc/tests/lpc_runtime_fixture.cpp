/*
 * Runs LPC tests against a broker that lives in its own `vexa-agent serve` process. SetUp zeroes
 * the callback counters and writes the runtime folder and plug-in registry keys. StartAgent
 * launches the broker and polls until it answers. Bind initialises this process's loader with a
 * passphrase, a proxy factory and callbacks. TearDown shuts the loader down before it asks the
 * broker to stop.
 */
#include "lpc_runtime_fixture.h"

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/passphrase.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/commands.h"

namespace vexa::lpctest {

namespace vp = vexa::platform;

// The Start and Stop callbacks deposited in Bind count into these, and SetUp resets them, so each
// test sees only its own calls.
std::atomic<int> LpcRuntimeTest::starts_{0};
std::atomic<int> LpcRuntimeTest::stops_{0};

namespace {

bool Passphrase(void*, void*, unsigned char* buffer, std::uint32_t* size) {
  // The call is refused unless both pointers are set and the caller offers at least 64 bytes; if
  // so, exactly 64 bytes of the stored passphrase are copied.
  if (buffer == nullptr || size == nullptr || *size < 64) return false;
  const std::string p = Telemetry::getPassphrase();
  std::memcpy(buffer, p.data(), 64);
  return true;
}
void Start() { ++LpcRuntimeTest::starts_; }
void Stop() { ++LpcRuntimeTest::stops_; }

class Proxies : public LPC::ILPCFactory {
 public:
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor*, const char*) override { return nullptr; }
  // Each proxy request gets a fresh updater client for the named provider, and adaptor requests
  // get none.
  LPC::ILPCInterface* createProxy(const char* provider) override {
    return new KVU::IKVUpdater_Client_Impl(provider);
  }
};

}  // namespace

std::wstring RuntimeFolder(const char* variant) {
  std::wstring folder = vp::Utf8ToWide(VEXA_LPC_RUNTIME_DIR);
  // An empty variant gives the base folder, and a variant v gives base/v.
  if (*variant != '\0') folder += L"/" + vp::Utf8ToWide(variant);
  return folder;
}

// The clauses are tried in order, and only the first one that matches is reported. Only
// CommunicationError fills code; the others leave it at -1. Exceptions of any other type propagate
// to the caller.
Raised Catch(const std::function<void()>& body) {
  Raised r;
  try {
    body();
  } catch (const LPC::CommunicationError& e) {
    r = {"CommunicationError", e.what(), e.code()};
  } catch (const LPC::LPCError& e) {
    r = {"LPCError", e.what()};
  } catch (const LPC::ApplicationError& e) {
    r = {"ApplicationError", e.what()};
  } catch (const LPC::UnknownError& e) {
    r = {"UnknownError", e.what()};
  } catch (const LPC::ServiceError& e) {
    r = {"ServiceError", e.what()};
  } catch (const LPC::LPCException& e) {
    r = {"LPCException", e.what()};
  }
  return r;
}

bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is checked before the deadline, so it runs at least once even with a zero
  // timeout. Polls are 10 ms apart, so the default of 10000 ms allows about 1000 checks.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void LpcRuntimeTest::SetUp() {
  MachineRootTest::SetUp();
  starts_ = 0;
  stops_ = 0;
  Provision(RuntimeFolder());
}

void LpcRuntimeTest::TearDown() {
  // The loader stops before the broker is asked to stop. A broker still running after 10 s is
  // killed, and the test is marked failed.
  LPC::LPCDLLManager::instance().shutdown();
  if (agent_) {
    (void)Agent({"shutdown"});
    if (vp::WaitForSingle(agent_, 10000) != vp::kWaitObject0) {
      ADD_FAILURE() << "vexa-agent serve did not stop";
      (void)agent_->Terminate(1);
      (void)vp::WaitForSingle(agent_, 5000);
    }
  }
  MachineRootTest::TearDown();
}

void LpcRuntimeTest::Provision(const std::wstring& runtimeFolder) {
  SetValue(kFrameworkKey, L"KV_LPC_RUNTIME", runtimeFolder);
  for (const wchar_t* id : {L"KVRFRSH_3000", L"VEXAUPDT1000"}) {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Create(
                  vp::RegistryRoot::LocalMachine, std::wstring(kPluginsKey) + L"\\" + id,
                  vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
  }
}

void LpcRuntimeTest::StartAgent(const std::vector<std::wstring>& extra) {
  std::vector<std::wstring> args = {L"serve"};
  args.insert(args.end(), extra.begin(), extra.end());
  agent_ = testkit::StartProgram(L"vexa-agent", args);
  ASSERT_TRUE(agent_);
  // The broker counts as ready once `lpc clients` exits with 0.
  ASSERT_TRUE(Eventually([&] { return Agent({"lpc", "clients"}) == 0; }));
}

void LpcRuntimeTest::KillAgent() {
  ASSERT_TRUE(agent_);
  ASSERT_EQ(agent_->Terminate(9), vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(agent_, 10000), vp::kWaitObject0);
  // Dropping the handle keeps TearDown from sending shutdown to a process that is already gone.
  agent_.reset();
}

int LpcRuntimeTest::Agent(const std::vector<std::string>& args, std::string* out) {
  std::string command =
      testkit::ShellQuote(vp::NativePathUtf8(vp::JoinPath(testkit::BinFolder(), L"vexa-agent")));
  for (const std::string& a : args) command += " " + testkit::ShellQuote(a);
  int status = -1;
  const std::string text = testkit::RunCommand(command + " 2>&1", status);
  if (out != nullptr) *out = text;
  // Stderr is merged into the captured text. A failed run, or a child that did not exit normally,
  // yields -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LpcRuntimeTest::Journal() {
  std::string out;
  (void)Agent({"lpc", "journal"}, &out);
  return out;
}

std::string LpcRuntimeTest::Clients() {
  std::string out;
  (void)Agent({"lpc", "clients"}, &out);
  return out;
}

int LpcRuntimeTest::Bind(const std::string& identity) {
  // Returns -100 when the passphrase cannot be stored and -101 when factory registration fails;
  // otherwise it returns the loader's initialize result.
  if (!Telemetry::generatePassphraseAndSaveToRegistry(L"VEXAUPDT1000")) return -100;
  static Proxies proxies;
  LPC::LPCFactory::instance().setOwnIdentity(identity);
  if (!LPC::LPCFactory::instance().registerFactory("IKVUpdater", &proxies, false)) return -101;
  // Deposited for every initialize; ours to keep.
  static LPC::CvnLpcCallbacks callbacks{Passphrase, Start, Stop};
  LPC::LPCDLLManager::instance().depositCallbacks(&callbacks);
  return LPC::LPCDLLManager::instance().initialize(identity, L"/tmp");
}

}  // namespace vexa::lpctest
