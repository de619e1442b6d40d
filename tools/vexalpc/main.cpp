// vexalpc: binds to the agent over its LPC runtime as the updater does
// (passphrase digest under Application Plugins\VEXAUPDT1000, identity
// «VEXAUPDT1000:vexalpc:0001»), then either calls the agent's updater
// interface once or serves the two update callback interfaces until stopped.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/passphrase.h"
#include "common/tool_cli.h"
#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_loader.h"
#include "lpc/lpc_updater.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tools/tool_output.h"

namespace LPC = corvane_com::KV::LPC;
namespace KVU = corvane_com::KV::updater;
namespace cli = TelemetryCommonUtils::cli;

namespace {

// Shown by MissingArguments and by the info options. The call operations listed here are the keys
// of kArgs in Call.
const char kUsage[] =
    "usage: vexalpc call <operation> [<value>...]\n"
    "       vexalpc serve\n"
    "       vexalpc --help | --version\n"
    "\n"
    "  call   calls the agent's IKVUpdater once and prints the result and the out value:\n"
    "           runRollbackUpdate <product id> <cookie>   runDeploymentTask <task> <data>\n"
    "           setUserCookie <cookie>                    getSoftwareID\n"
    "           getUpdateState                            setUserLocale <locale>\n"
    "           stopUpdate                                addUpdateProductId <product id>\n"
    "           runUpdateNow <started by> <cookie> <silent 0|1>\n"
    "           runUpdateTask <task> <data>\n"
    "  serve  serves IUpdateCallback and IUpdateProgress, printing each call, until\n"
    "         SIGTERM or SIGINT\n";

// kSoftwareId and kProcessName are combined by makeProcessId into this process's identity in Bind.
// Bind also passes the same text as kSoftwareId, written out literally, when it stores the
// passphrase digest.
constexpr char kSoftwareId[] = "VEXAUPDT1000";
constexpr char kProcessName[] = "vexalpc";
// The provider Call passes to createUpdater when it asks for the agent's IKVUpdater proxy.
constexpr char kAgentProvider[] = "MQRKBHEO5744";

// One mutex guards both Print and LayerLog, so lines from servant calls and from the LPC runtime's
// log callback do not interleave. Each Print flushes, so a process reading the output through a
// pipe sees every line as soon as it is printed.
vexa::platform::Mutex g_printMu;
void Print(const std::string& line) {
  vexa::platform::MutexLock lock(g_printMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Installed as the runtime's combined log callback in Bind. Levels 0-2 are named error,
// information and warning; any other level prints "?".
void LayerLog(int level, const wchar_t* text) {
  static const char* kLevels[] = {"error", "information", "warning"};
  vexa::platform::MutexLock lock(g_printMu);
  std::fprintf(stderr, "vexalpc: lpc %s: %s\n", level >= 0 && level <= 2 ? kLevels[level] : "?",
               LPC::toNarrow(text).c_str());
}

std::string W(const std::wstring& text) { return vexa::platform::WideToUtf8(text); }

// ---- servants that print every call ----

class PrintingCallback : public KVU::IUpdateCallback {
 public:
  const char* interfaceName() const override { return "IUpdateCallback"; }
  const char* providerId() const override { return nullptr; }
  // Reports itself as running, and abort does nothing, so the runtime sees a servant that is
  // always available.
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  // state is printed but left unchanged, and every notification returns 0.
  std::int32_t UpdateNotify(const std::wstring& type, const std::wstring& extra,
                            const std::wstring& message, std::int32_t& state) override {
    Print("IUpdateCallback.UpdateNotify(" + W(type) + ", " + W(extra) + ", " + W(message) + ", " +
          std::to_string(state) + ") -> 0");
    return 0;
  }
  std::int32_t GetProductInfo(const std::wstring& type, const std::wstring& info,
                              std::wstring& value) override {
    // The info "version" gets a fixed version text; any other info gets "vexalpc:" followed by its
    // name, so "path" gives "vexalpc:path".
    value = info == L"version" ? L"1.5.1.604" : L"vexalpc:" + info;
    Print("IUpdateCallback.GetProductInfo(" + W(type) + ", " + W(info) + ") -> 0, " + W(value));
    return 0;
  }
  std::int32_t SetProductInfo(const std::wstring& type, const std::wstring& info,
                              const std::wstring& value) override {
    Print("IUpdateCallback.SetProductInfo(" + W(type) + ", " + W(info) + ", " + W(value) +
          ") -> 0");
    return 0;
  }
};

class PrintingProgress : public KVU::IUpdateProgress {
 public:
  const char* interfaceName() const override { return "IUpdateProgress"; }
  const char* providerId() const override { return nullptr; }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  // kind and inOut are printed but not changed, so the caller reads back what it sent. Every
  // method of this servant returns true.
  bool showUpdateDialog(std::int32_t& kind, const std::wstring& title, const std::wstring& message,
                        const std::wstring& countdown, std::uint32_t seconds, std::uint32_t cookie,
                        std::int32_t& inOut) override {
    Print("IUpdateProgress.showUpdateDialog(" + std::to_string(kind) + ", " + W(title) + ", " +
          W(message) + ", " + W(countdown) + ", " + std::to_string(seconds) + ", " +
          std::to_string(cookie) + ", in/out " + std::to_string(inOut) + ") -> true");
    return true;
  }
  bool setUpdateProgress(std::int32_t done, std::int32_t total, const std::wstring& message,
                         std::uint32_t cookie) override {
    Print("IUpdateProgress.setUpdateProgress(" + std::to_string(done) + ", " +
          std::to_string(total) + ", " + W(message) + ", " + std::to_string(cookie) + ") -> true");
    return true;
  }
  bool setUpdateStateEvent(std::int32_t eventId, std::int32_t severity, const std::wstring& product,
                           const std::wstring& locale, const std::wstring& type, std::int32_t state,
                           std::int32_t error, const std::wstring& version,
                           const std::wstring& dateTime) override {
    Print("IUpdateProgress.setUpdateStateEvent(" + std::to_string(eventId) + ", " +
          std::to_string(severity) + ", " + W(product) + ", " + W(locale) + ", " + W(type) + ", " +
          std::to_string(state) + ", " + std::to_string(error) + ", " + W(version) + ", " +
          W(dateTime) + ") -> true");
    return true;
  }
  bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                       const std::wstring& countdown, std::int32_t value,
                       std::uint32_t cookie) override {
    Print("IUpdateProgress.endUpdateDialog(" + W(title) + ", " + W(message) + ", " + W(countdown) +
          ", " + std::to_string(value) + ", " + std::to_string(cookie) + ") -> true");
    return true;
  }
};

// ---- the factories the updater registers ----

class ClientFactory : public LPC::ILPCFactory {
 public:
  // Makes only client proxies. Bind registers it for IKVUpdater with false as the last argument,
  // beside the in-process factory registered with true.
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor*, const char*) override { return nullptr; }
  LPC::ILPCInterface* createProxy(const char* provider) override {
    return new KVU::IKVUpdater_Client_Impl(provider);
  }
};

template <typename Adaptor>
class InProcessFactory : public LPC::ILPCFactory {
 public:
  // Wraps a servant of this process in Adaptor. A null servant or provider yields null, and an
  // exception from the adaptor's constructor is also turned into null, so it does not leave this
  // function.
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor* servant, const char* provider) override {
    if (servant == nullptr || provider == nullptr) return nullptr;
    try {
      return new Adaptor(servant, provider);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  LPC::ILPCInterface* createProxy(const char*) override { return nullptr; }
};

// ---- binding ----

bool PassphraseCallback(void*, void*, unsigned char* buffer, std::uint32_t* size) {
  // The runtime's buffer must hold at least kPassphraseLength bytes. Exactly that many bytes of
  // the passphrase are copied, with no terminator, and *size is left as it was.
  if (buffer == nullptr || size == nullptr || *size < Telemetry::kPassphraseLength) return false;
  const std::string passphrase = Telemetry::getPassphrase();
  std::memcpy(buffer, passphrase.data(), Telemetry::kPassphraseLength);
  return true;
}

// The servants live for the whole process. The adaptors made in RunServices point at them without
// owning them, which is why StopServices takes each servant back before deleting its adaptor.
PrintingCallback g_callback;
PrintingProgress g_progress;
// Set only while Serve is serving, so the runtime's start and stop callbacks act only between
// registration and shutdown and are ignored during Call.
bool g_serving = false;

// Registers adaptors for both servants in the repository and deletes any adaptor the repository
// refuses. The result is false if either was refused, but one that was accepted stays registered.
// The repository reference is given back with releaseObject once it has been obtained.
bool RunServices() {
  LPC::ILPCRepository* repository = LPC::LPCDLLManager::instance().getRepository();
  if (repository == nullptr) return false;
  auto* callback = new KVU::Adaptor_IUpdateCallback(&g_callback);
  auto* progress = new KVU::Adaptor_IUpdateProgress(&g_progress);
  bool ok = repository->addService("IUpdateCallback", callback);
  if (!ok) delete callback;
  if (!repository->addService("IUpdateProgress", progress)) {
    delete progress;
    ok = false;
  }
  LPC::LPCDLLManager::instance().releaseObject(repository);
  return ok;
}

void StopServices() {
  LPC::ILPCRepository* repository = LPC::LPCDLLManager::instance().getRepository();
  if (repository == nullptr) return;
  // Removed in reverse order of registration; a name that gives a null adaptor is skipped.
  for (const char* name : {"IUpdateProgress", "IUpdateCallback"}) {
    LPC::IServiceAdaptor* adaptor = repository->removeService(name);
    if (adaptor != nullptr) {
      (void)adaptor->takeServant();  // the servants are ours, not the adaptor's
      delete adaptor;
    }
  }
  LPC::LPCDLLManager::instance().releaseObject(repository);
}

// The runtime calls this when it becomes available again; it re-registers both servants with
// RunServices.
void StartServicesCallback() {
  if (g_serving) Print(RunServices() ? "services started again" : "services could not start");
}
void StopServicesCallback() {
  if (g_serving) {
    StopServices();
    Print("services stopped: the LPC runtime went away");
  }
}

// 0 bound, otherwise the exit code.
int Bind(LPC::CvnLpcCallbacks& callbacks) {
  // The order matters. The log callback is in place before anything can log, and the passphrase
  // digest is stored and the factories registered before the callbacks are deposited and
  // initialize is called with this identity and the temporary folder.
  LPC::lpcLogCallbacks().combined = LayerLog;
  if (!Telemetry::generatePassphraseAndSaveToRegistry(L"VEXAUPDT1000")) {
    std::fputs(
        "vexalpc: cannot store the passphrase digest under Application Plugins\\VEXAUPDT1000\n",
        stderr);
    return cli::kExitFailure;
  }
  std::string identity;
  if (!LPC::makeProcessId(kSoftwareId, kProcessName, identity)) return cli::kExitFailure;
  // The factories are registered by address, so they are static to outlive every registration. Run
  // calls Bind once per process, through either Call or Serve, so they are made once.
  static ClientFactory client;
  static InProcessFactory<KVU::Adaptor_InProc_IKVUpdater> updater;
  static InProcessFactory<KVU::Adaptor_InProc_IUpdateCallback> callback;
  static InProcessFactory<KVU::Adaptor_InProc_IUpdateProgress> progress;
  LPC::LPCFactory& factory = LPC::LPCFactory::instance();
  factory.setOwnIdentity(identity);
  if (!factory.registerFactory("IKVUpdater", &client, false) ||
      !factory.registerFactory("IKVUpdater", &updater, true) ||
      !factory.registerFactory("IUpdateCallback", &callback, true) ||
      !factory.registerFactory("IUpdateProgress", &progress, true))
    return cli::kExitFailure;
  // callbacks belongs to the caller and is deposited by address. Call and Serve both keep it in
  // scope until after shutdown.
  callbacks.passphrase = PassphraseCallback;
  callbacks.startServices = StartServicesCallback;
  callbacks.stopServices = StopServicesCallback;
  LPC::LPCDLLManager::instance().depositCallbacks(&callbacks);
  const int result = LPC::LPCDLLManager::instance().initialize(
      identity, vexa::platform::KnownFolderPath(vexa::platform::KnownFolder::Temp));
  // A result of 1 means the runtime is not available; any other nonzero result is a failed
  // initialisation. Both return kExitFailure.
  if (result == 1) {
    std::fputs("vexalpc: the LPC runtime is not available\n", stderr);
    return cli::kExitFailure;
  }
  if (result != 0) {
    std::fputs("vexalpc: the LPC runtime could not be initialised\n", stderr);
    return cli::kExitFailure;
  }
  return 0;
}

// Accepts a base-10 integer from INT32_MIN to UINT32_MAX, so both signed and unsigned 32-bit forms
// pass: "-1" and "4294967295" are accepted, "4294967296" and "12x" are not. errno catches values
// beyond the range of long long.
bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && v >= INT32_MIN && v <= UINT32_MAX;
}

// Used only on arguments IsNumber accepted. Negatives wrap modulo 2^32, so "-1" becomes
// 4294967295.
std::uint32_t U(const std::string& text) {
  return static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

int Call(const std::vector<std::string>& args) {
  const std::string& op = args[0];
  // Each letter stands for one value: 's' for text and 'n' for a number. runUpdateNow's "snn"
  // therefore takes three values, and IsNumber checks the second and third.
  static const std::map<std::string, std::string> kArgs = {
      {"runRollbackUpdate", "sn"}, {"runDeploymentTask", "ss"}, {"setUserCookie", "n"},
      {"getSoftwareID", ""},       {"getUpdateState", ""},      {"setUserLocale", "n"},
      {"stopUpdate", ""},          {"addUpdateProductId", "s"}, {"runUpdateNow", "snn"},
      {"runUpdateTask", "ss"}};
  const auto it = kArgs.find(op);
  if (it == kArgs.end()) return cli::UsageError("vexalpc", "unknown operation " + op);
  // All checks run before Bind, so a usage mistake touches neither the registry nor the LPC
  // runtime.
  if (args.size() - 1 != it->second.size())
    return cli::UsageError("vexalpc", op + " takes " + std::to_string(it->second.size()) +
                                          " values, not " + std::to_string(args.size() - 1));
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    if (it->second[i] == 'n' && !IsNumber(args[i + 1]))
      return cli::UsageError("vexalpc", "not a number for " + op + ": " + args[i + 1]);
  }
  LPC::CvnLpcCallbacks callbacks;
  if (const int bound = Bind(callbacks); bound != 0) return bound;
  int exit = 0;
  std::unique_ptr<LPC::ILPCInterface> object(
      LPC::LPCFactory::instance().createUpdater(kAgentProvider));
  // createUpdater returns the generic interface. A null result and one that is not an IKVUpdater
  // both end here as a failure.
  auto* proxy = dynamic_cast<KVU::IKVUpdater*>(object.get());
  if (proxy == nullptr) {
    std::fputs("vexalpc: no IKVUpdater proxy\n", stderr);
    exit = cli::kExitFailure;
  } else {
    try {
      const std::vector<std::string>& a = args;
      if (op == "getUpdateState") {
        std::int32_t state = 0;
        const int result = proxy->getUpdateState(state);
        Print("result=" + std::to_string(result) + "\nvalue=" + std::to_string(state));
      } else if (op == "getSoftwareID") {
        std::string id;
        const int result = proxy->getSoftwareID(id);
        Print("result=" + std::to_string(result) + "\nvalue=" + id);
      } else if (op == "addUpdateProductId") {
        Print(std::string("result=") + (proxy->addUpdateProductId(a[1]) ? "true" : "false"));
      } else {
        // Exactly one of these comparisons matches op, because kArgs has already limited op to the
        // listed operations.
        int result = 0;
        if (op == "runRollbackUpdate") result = proxy->runRollbackUpdate(a[1], U(a[2]));
        if (op == "runDeploymentTask") result = proxy->runDeploymentTask(a[1], a[2]);
        if (op == "setUserCookie") result = proxy->setUserCookie(U(a[1]));
        if (op == "setUserLocale") result = proxy->setUserLocale(U(a[1]));
        if (op == "stopUpdate") result = proxy->stopUpdate();
        if (op == "runUpdateNow") result = proxy->runUpdateNow(a[1], U(a[2]), U(a[3]) != 0);
        if (op == "runUpdateTask") result = proxy->runUpdateTask(a[1], a[2]);
        Print("result=" + std::to_string(result));
      }
    } catch (const LPC::CommunicationError& e) {
      // CommunicationError is caught before LPCException so that its code is printed too.
      std::fprintf(stderr, "vexalpc: %s (code %d)\n", e.what(), e.code());
      exit = cli::kExitFailure;
    } catch (const LPC::LPCException& e) {
      std::fprintf(stderr, "vexalpc: %s\n", e.what());
      exit = cli::kExitFailure;
    }
  }
  // The proxy is destroyed before shutdown, while the runtime it talks through is still up.
  object.reset();
  LPC::LPCDLLManager::instance().shutdown();
  return exit;
}

int Serve() {
  // Signals are taken by this thread only: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  LPC::CvnLpcCallbacks callbacks;
  if (const int bound = Bind(callbacks); bound != 0) return bound;
  g_serving = true;
  if (!RunServices()) {
    std::fputs("vexalpc: the services could not be registered\n", stderr);
    g_serving = false;
    LPC::LPCDLLManager::instance().shutdown();
    return cli::kExitFailure;
  }
  Print("serving IUpdateCallback and IUpdateProgress as " +
        LPC::LPCDLLManager::instance().identity());
  // sigwait returns when SIGTERM or SIGINT arrives. Because both are blocked, neither ends the
  // process through its default action.
  int signal = 0;
  (void)sigwait(&stop, &signal);
  // Cleared before the services are removed, so a stop callback from the runtime does not remove
  // them a second time.
  g_serving = false;
  StopServices();
  LPC::LPCDLLManager::instance().shutdown();
  Print("stopped");
  return 0;
}

int Run(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed pipe fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // args leaves out the program name, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return cli::MissingArguments(kUsage);
  int exitCode = 0;
  if (cli::AnswerInfoOption(args[0], "vexalpc", kUsage, exitCode)) return exitCode;
  if (args[0] == "call") {
    if (args.size() < 2) return cli::UsageError("vexalpc", "call needs an operation");
    // The operation and its values are passed on without the word "call".
    return Call({args.begin() + 1, args.end()});
  }
  if (args[0] == "serve") {
    if (args.size() != 1) return cli::UsageError("vexalpc", "serve takes no arguments");
    return Serve();
  }
  return cli::UsageError("vexalpc",
                         (args[0][0] == '-' ? "unknown option " : "unknown command ") + args[0]);
}
}  // namespace

// FinishOutput receives Run's exit code, and its result becomes the process's exit status.
int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexalpc", Run(argc, argv));
}
