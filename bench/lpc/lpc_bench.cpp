// An LPC call next to its outside anchor, in the same run and between the
// same two processes (this one and `vexa-agent serve`):
//  - lpc/getUpdateState: IKVUpdater::getUpdateState through the proxy, the
//    stand-in runtime cvnlpc.so and the broker, answered by the agent's own
//    servant: a route (connect) and a call with its reply, every value a
//    Parameter in a Boost wide text archive;
//  - anchor/unix_socket_two_exchanges: the two exchanges of that call done
//    bare: a request as long as the route frame answered by a reply as long
//    as its answer, then one as long as the call frame answered by one as
//    long as its reply, over a Unix socket connection to the same broker,
//    which answers an ECHO frame without looking at it.
// At the end the program prints how many times the anchor the call takes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/passphrase.h"
#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_loader.h"
#include "lpc/lpc_parameter.h"
#include "lpc/lpc_updater.h"
#include "lpc_wire.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/files.h"

namespace LPC = corvane_com::KV::LPC;
namespace KVU = corvane_com::KV::updater;
namespace lw = vexa::lpcwire;
namespace vp = vexa::platform;

namespace {

constexpr char kIdentity[] = "VEXAUPDT1000:lpcbench:0001";
constexpr char kAgent[] = "MQRKBHEO5744:vexa-agent:0001";

bool Passphrase(void*, void*, unsigned char* buffer, std::uint32_t* size) {
  if (buffer == nullptr || size == nullptr || *size < 64) return false;
  std::memcpy(buffer, Telemetry::getPassphrase().data(), 64);
  return true;
}
void Nothing() {}

class Proxies : public LPC::ILPCFactory {
 public:
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor*, const char*) override { return nullptr; }
  LPC::ILPCInterface* createProxy(const char* provider) override {
    return new KVU::IKVUpdater_Client_Impl(provider);
  }
};

// The machine, the agent and the binding, for the whole run.
struct World {
  vexa::testkit::TemporaryFolder root;
  vp::ProcessHandle agent;
  int bare = -1;  // the anchor's connection
  // The bytes of the call's two exchanges: route and answer, call and reply.
  std::size_t routeBytes = 0, answerBytes = 0, callBytes = 0, replyBytes = 0;
  bool ready = false;
  std::string error;

  World() {
    if (!root.Create("vexa-lpc-bench")) {
      error = "no temporary folder";
      return;
    }
    ::setenv("VEXA_ROOT", root.path().c_str(), 1);
    vp::SetMachineRootForTesting(vp::Utf8ToWide(root.path()));
    if (!Provision()) return;
    if (vp::Process::Start(vp::JoinPath(vp::Utf8ToWide(VEXA_BUILD_BIN_DIR), L"vexa-agent"),
                           {L"serve"}, agent) != vp::kErrorSuccess) {
      error = "cannot start vexa-agent";
      return;
    }
    if (!Bind()) return;
    if (!ConnectBare()) return;
    Measure();
    ready = true;
  }
  ~World() {
    if (bare >= 0) ::close(bare);
    LPC::LPCDLLManager::instance().shutdown();
    if (agent) {
      (void)agent->Terminate(0);  // the run is over either way
      (void)vp::WaitForSingle(agent, 5000);
    }
  }

  bool Provision() {
    const auto set = [](const std::wstring& path, const wchar_t* name, const std::wstring& value) {
      vp::RegistryKey key;
      return vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, path,
                                     vp::RegistryAccess::ReadWrite, vp::RegistryView::Default,
                                     key) == vp::kErrorSuccess &&
             (name == nullptr || key.SetString(name, value) == vp::kErrorSuccess);
    };
    const std::wstring plugins = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\";
    if (!set(L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework", L"KV_LPC_RUNTIME",
             vp::Utf8ToWide(VEXA_LPC_RUNTIME_DIR)) ||
        !set(plugins + L"KVRFRSH_3000", nullptr, L"") ||
        !set(plugins + L"VEXAUPDT1000", nullptr, L"")) {
      error = "cannot provision the registry";
      return false;
    }
    return true;
  }

  bool Bind() {
    static Proxies proxies;
    static LPC::CvnLpcCallbacks callbacks{Passphrase, Nothing, Nothing};
    if (!Telemetry::generatePassphraseAndSaveToRegistry(L"VEXAUPDT1000")) {
      error = "cannot store the passphrase digest";
      return false;
    }
    LPC::LPCFactory::instance().setOwnIdentity(kIdentity);
    (void)LPC::LPCFactory::instance().registerFactory("IKVUpdater", &proxies, false);
    for (int attempt = 0; attempt < 200; ++attempt) {
      LPC::LPCDLLManager::instance().depositCallbacks(&callbacks);
      if (LPC::LPCDLLManager::instance().initialize(kIdentity, L"/tmp") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the agent is starting
    }
    error = "cannot bind to the agent";
    return false;
  }

  // A second connection to the broker, admitted as the runtime is.
  bool ConnectBare() {
    const std::string path = lw::LpcSocketPath();
    bare = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::string hello;
    lw::Frame answer;
    if (::connect(bare, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !lw::Writer(lw::Type::kHello)
             .Text(L"VEXAUPDT1000:lpcanchor:0001")
             .Bytes(Telemetry::getPassphrase())
             .Finish(hello) ||
        !lw::WriteAll(bare, hello) || lw::ReadFrame(bare, answer) != lw::ReadStatus::kOk ||
        answer.type != lw::Type::kWelcome) {
      error = "the anchor's connection was not admitted";
      return false;
    }
    return true;
  }

  // The bytes of one getUpdateState on the wire: route and call one way,
  // their answers the other.
  void Measure() {
    const std::wstring agent = vp::Utf8ToWide(kAgent);
    std::string frame;
    (void)lw::Writer(lw::Type::kRoute).U32(1).Text(agent).Text(L"IKVUpdater").Finish(frame);
    routeBytes = frame.size();
    lw::Writer call(lw::Type::kCall);
    call.U32(1).Text(agent).Text(L"IKVUpdater");
    (void)lw::AddTexts(
        call, {LPC::Parameter(std::string("corvane_com::KV::updater"), LPC::kTagNamespace).text(),
               LPC::Parameter(std::string("IKVUpdater"), LPC::kTagInterface).text(),
               LPC::Parameter(std::string("getUpdateState"), LPC::kTagMethod).text()});
    (void)call.Finish(frame);
    callBytes = frame.size();
    (void)lw::Writer(lw::Type::kAnswer).U32(1).U32(0).Text(L"").Finish(frame);
    answerBytes = frame.size();
    lw::Writer reply(lw::Type::kReply);
    reply.U32(1).U32(0);
    (void)lw::AddTexts(
        reply, {LPC::Parameter(std::int32_t{0}).text(), LPC::Parameter(std::int32_t{0}).text()});
    (void)reply.Finish(frame);
    replyBytes = frame.size();
  }
  std::size_t wireBytes() const { return routeBytes + answerBytes + callBytes + replyBytes; }
};

World& TheWorld() {
  static World* world = new World();  // the agent stops in main
  return *world;
}

void BM_LpcGetUpdateState(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  KVU::IKVUpdater_Client_Impl proxy("MQRKBHEO5744");
  for (auto _ : state) {
    std::int32_t value = -1;
    try {
      benchmark::DoNotOptimize(proxy.getUpdateState(value));
    } catch (const LPC::LPCException& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["wire_bytes"] = static_cast<double>(world.wireBytes());
}
BENCHMARK(BM_LpcGetUpdateState)->Name("lpc/getUpdateState")->UseRealTime();

// An ECHO frame of `requestBytes` answered by one of `replyBytes`.
std::string Echo(std::size_t requestBytes, std::size_t replyBytes) {
  lw::Writer writer(lw::Type::kEcho);
  writer.U32(static_cast<std::uint32_t>(replyBytes - 5)).Raw(std::string(requestBytes - 9, 'r'));
  std::string request;
  (void)writer.Finish(request);
  return request;
}

void BM_AnchorTwoExchanges(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  const std::string requests[] = {Echo(world.routeBytes, world.answerBytes),
                                  Echo(world.callBytes, world.replyBytes)};
  for (auto _ : state) {
    for (const std::string& request : requests) {
      lw::Frame reply;
      if (!lw::WriteAll(world.bare, request) ||
          lw::ReadFrame(world.bare, reply) != lw::ReadStatus::kOk) {
        state.SkipWithError("the echo failed");
        return;
      }
      benchmark::DoNotOptimize(reply.payload.data());
    }
  }
  state.counters["wire_bytes"] = static_cast<double>(world.wireBytes());
}
BENCHMARK(BM_AnchorTwoExchanges)->Name("anchor/unix_socket_two_exchanges")->UseRealTime();

// The console report, and the call's time as a multiple of the anchor's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      if (name.rfind("lpc/getUpdateState", 0) == 0) call_ = run.GetAdjustedRealTime();
      if (name.rfind("anchor/unix_socket_two_exchanges", 0) == 0)
        anchor_ = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (call_ > 0 && anchor_ > 0)
      std::printf("lpc/getUpdateState = %.2f x anchor/unix_socket_two_exchanges (goal: at most 5)\n",
                  call_ / anchor_);
  }

 private:
  double call_ = 0, anchor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete &TheWorld();
  return 0;
}
