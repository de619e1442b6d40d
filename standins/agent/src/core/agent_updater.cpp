/*
 * Serves a second socket, zeb.sock beside the agent socket, where each framed JSON request names
 * an interface and a slot and gets back an hr and an out array; it also runs at most one
 * background update job at a time. A run request (IZebUpdater slot 8) stops any earlier job and
 * reads the scenario table that SetUpdateScenario writes for the `update-scenario` subcommand. It
 * then starts a thread that follows the row of the last selected software id: it pauses, calls
 * back into software through the LPC broker and, for the "newer" scenarios, replaces files inside
 * the machine root. updateState_ carries the job's result to state queries, and mu_ guards the
 * session counter, the selected id, the job thread and its stop flag. Handled requests other than
 * creation and final release, and every broker call, are appended as JSON lines to the agent
 * journal file under journalMu_.
 */
#include "agent_updater.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "agent_core.h"
#include "common/module_version.h"
#include "lpc_wire.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;
namespace lw = vexa::lpcwire;

namespace {

constexpr std::int32_t kFrameworkValue = 0x5A45;
// The pause before the success notification, used when a scenario row has no valid delay; also the
// delay stored when `update-scenario` gets no --delay.
constexpr long kDefaultDelayMs = 200;
// InstallNewer skips package files larger than this (64 MiB) without reading them.
constexpr std::size_t kMaxPackageFileBytes = 64u << 20;

// IZebClassFactory slot 7 succeeds only when both the name and the IID match the same row of
// kInterfaces.
struct NamedInterface {
  const char* name;
  const char* iid;
};
constexpr NamedInterface kInterfaces[] = {
    {"Scheduler", "{846BEF02-7F37-43B4-80DA-C763F782EE93}"},
    {"Logging", "{AAECF2D2-CBCF-4022-AC8B-013B63731985}"},
    {"Updater", "{A33F52E5-9F67-459C-95D3-8420B50E7183}"},
};

// The string at `index` of the request's args array; empty when args is missing, the index is past
// its end or the item is not a string.
std::string ArgText(const cJSON* args, int index) {
  const cJSON* item = cJSON_GetArrayItem(args, index);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// Opens a state of its own, which only creates the folders and takes no outbox journal, so a
// subcommand can use it beside a running agent. Gives the scenario file's path, or empty when a
// folder cannot be made.
std::string ScenarioPath() {
  AgentState state;
  std::string error;
  if (!state.Open(error)) return "";
  const std::string folder = state.folder() + "/" + kUpdaterFolder;
  if (!aw::MakePrivateFolder(folder, error)) return "";
  return folder + "/" + kScenariosFile;
}

// Accepts the fixed names, and "fail:N" with N from 4 through 9 and nothing after it: "fail:"
// fails the size check, "fail:10" the range check and "fail:5x" the end check.
bool ValidScenario(const std::string& s) {
  static const char* const kNames[] = {"success", "no-updates",    "notify-9-26",  "idle",
                                       "running", "content-newer", "product-newer"};
  for (const char* n : kNames)
    if (s == n) return true;
  if (s.compare(0, 5, "fail:") == 0) {
    char* end = nullptr;
    const long n = std::strtol(s.c_str() + 5, &end, 10);
    return s.size() > 5 && *end == '\0' && n >= 4 && n <= 9;
  }
  return false;
}

// "a.b.c.d" or "a.b" as numbers; missing parts 0.
std::vector<long> VersionParts(const std::string& text) {
  std::vector<long> parts;
  const char* p = text.c_str();
  // Example: "3.2" gives {3,2,0,0}, "" gives {0,0,0,0}, and "1.x" stops at the part that has no
  // digits, giving {1,0,0,0}. The vectors compare element by element, so {10,0,0,0} is greater
  // than {9,9,0,0}.
  while (*p != '\0') {
    char* end = nullptr;
    parts.push_back(std::strtol(p, &end, 10));
    if (end == p) break;
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  while (parts.size() < 4) parts.push_back(0);
  return parts;
}

// The file's version as the updater would answer it; empty when it has none.
std::string PackageVersion(const std::string& bytes, bool product) {
  if (product) {
    TelemetryCommonUtils::ModuleVersion v;
    if (!TelemetryCommonUtils::ParseModuleVersion(bytes, v)) return "";
    return std::to_string(v.mostSignificant >> 16) + "." +
           std::to_string(v.mostSignificant & 0xFFFF) + "." +
           std::to_string(v.leastSignificant >> 16) + "." +
           std::to_string(v.leastSignificant & 0xFFFF);
  }
  // Content needs at least 32 bytes starting with the eight-byte tag. The little-endian words at
  // offsets 8 and 12 give "major.minor": bytes 02 00 00 00 and 07 00 00 00 give "2.7".
  if (bytes.size() < 32 || bytes.compare(0, 8, "CVNTCONT") != 0) return "";
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  return std::to_string(le32(8)) + "." + std::to_string(le32(12));
}

// `location` resolved, when it is a folder inside the machine root.
bool InsideMachineRoot(const std::string& location, std::string& resolved) {
  // Both paths go through realpath, so links and ".." are resolved before the prefix check. The
  // check accepts the root itself or a path that continues with '/', so a sibling such as
  // "<root>2" is refused.
  char real[PATH_MAX];
  char root[PATH_MAX];
  const std::string rootText = vp::NativePathUtf8(vp::MachineRoot());
  if (::realpath(location.c_str(), real) == nullptr ||
      ::realpath(rootText.c_str(), root) == nullptr)
    return false;
  const std::string r = root, l = real;
  struct stat st;
  // Only an existing folder passes; a regular file at the location is refused.
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (l != r && l.compare(0, r.size() + 1, r + "/") != 0) return false;
  resolved = l;
  return true;
}

// UTC time text, sent as the last argument of setUpdateStateEvent.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

// Checks the id and the scenario, then reads option pairs. The id's row is deleted and written
// again whole, so an option that is not given falls back to no package and the default delay.
int SetUpdateScenario(const std::vector<std::string>& args, std::string& out) {
  // args: update-scenario <id> <scenario> [--package DIR] [--delay MS]
  const std::string usage =
      "usage: vexa-agent update-scenario <software id> <scenario> [--package DIR] [--delay MS]\n";
  if (args.size() < 3 || args[1].empty() || !ValidScenario(args[2])) {
    out = usage;
    return kExitUsage;
  }
  std::string package;
  long delay = kDefaultDelayMs;
  // Options come in pairs: a trailing option with no value, or an unknown option, is a usage
  // error.
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      out = usage;
      return kExitUsage;
    }
    if (args[i] == "--package") {
      // The package path is stored absolute and resolved, so the job reads the same place the
      // command named; only a path that does not resolve is refused here.
      char real[PATH_MAX];
      if (::realpath(args[i + 1].c_str(), real) == nullptr) {
        out = "no such folder: " + args[i + 1] + "\n";
        return kExitFailed;
      }
      package = real;
    } else if (args[i] == "--delay") {
      char* end = nullptr;
      delay = std::strtol(args[i + 1].c_str(), &end, 10);
      // The delay must be all digits and between 0 and 3600000 ms: "", "12x" and "-1" are usage
      // errors.
      if (args[i + 1].empty() || *end != '\0' || delay < 0 || delay > 3600000) {
        out = usage;
        return kExitUsage;
      }
    } else {
      out = usage;
      return kExitUsage;
    }
  }
  const std::string path = ScenarioPath();
  if (path.empty()) {
    out = "cannot open the agent's state folder\n";
    return kExitFailed;
  }
  std::string bytes;
  // A missing or unparsable table, or one that is not an object, is replaced by an empty object,
  // so a damaged file is overwritten rather than blocking the command.
  aw::JsonPtr table(ReadFile(path, bytes) ? cJSON_ParseWithLength(bytes.data(), bytes.size())
                                          : nullptr);
  if (!cJSON_IsObject(table.get())) table.reset(cJSON_CreateObject());
  // Deleting first keeps a single row per id, because cJSON's add functions append without
  // replacing an existing key.
  cJSON_DeleteItemFromObjectCaseSensitive(table.get(), args[1].c_str());
  cJSON* row = cJSON_AddObjectToObject(table.get(), args[1].c_str());
  cJSON_AddStringToObject(row, "scenario", args[2].c_str());
  if (!package.empty()) cJSON_AddStringToObject(row, "package", package.c_str());
  cJSON_AddNumberToObject(row, "delay", static_cast<double>(delay));
  if (!WriteFileAtomic(path, aw::JsonPrint(table.get()))) {
    out = "cannot write " + path + "\n";
    return kExitFailed;
  }
  out = args[1] + " " + args[2] + "\n";
  return kExitDone;
}

AgentUpdater::AgentUpdater(AgentState& state, Faults& faults, LpcBroker& broker, Logger log)
    : state_(state), faults_(faults), broker_(broker), log_(std::move(log)) {}

AgentUpdater::~AgentUpdater() { Stop(); }

// Creates the zeb and updater folders, then listens on zeb.sock in the agent socket's folder. The
// earlier unlink clears a socket left by a previous run, because binding to an existing path
// fails.
bool AgentUpdater::Start(std::string& error) {
  if (!aw::MakePrivateFolder(state_.folder() + "/zeb", error)) return false;
  updaterFolder_ = state_.folder() + "/" + kUpdaterFolder;
  if (!aw::MakePrivateFolder(updaterFolder_, error)) return false;
  const std::string agentSocket = aw::AgentSocketPath();
  socketPath_ = agentSocket.substr(0, agentSocket.rfind('/') + 1) + "zeb.sock";
  (void)::unlink(socketPath_.c_str());  // the agent socket's owner check ran already
  aw::UniqueFd listener = aw::ListenUnix(socketPath_, error);
  if (!listener.Valid()) return false;
  // Requests are read in the server's loop, so a slow or silent peer holds no
  // worker; one worker answers them in turn (a request only starts or stops
  // the job, never waits for it to run).
  serving::ServerOptions options = ServingOptions(log_);
  options.workers = 1;
  if (!server_.Start(listener.Release(), options,
                     [this](serving::Connection c) { Serve(c); }, error))
    return false;
  // Set only after the server starts, so Stop (also run by the destructor) skips server shutdown
  // and the unlink when Start did not finish.
  serving_ = true;
  return true;
}

// Stops serving, then stops and joins the job; when no server was started, only the job is
// stopped.
void AgentUpdater::Stop() {
  if (serving_) {
    server_.Stop();
    serving_ = false;
    (void)::unlink(socketPath_.c_str());
  }
  StopJob();
}

// A request that does not decode as a frame gets no reply. Otherwise the reply frame carries
// {"hr", "out"}, and a failed write is ignored.
void AgentUpdater::Serve(serving::Connection& connection) {
  aw::Frame frame;
  if (aw::DecodeFrame(connection.request(), frame) != aw::FrameStatus::kOk) return;
  aw::JsonPtr reply(cJSON_CreateObject());
  cJSON* out = cJSON_CreateArray();
  const std::int32_t hr = Handle(frame.header.get(), out);
  cJSON_AddNumberToObject(reply.get(), "hr", hr);
  cJSON_AddItemToObject(reply.get(), "out", out);
  std::string bytes;
  if (aw::EncodeFrame(aw::JsonPrint(reply.get()), "", bytes))
    (void)aw::WriteAll(connection.fd(), bytes);
}

std::int32_t AgentUpdater::Handle(const cJSON* request, cJSON* out) {
  const std::string object = aw::JsonString(request, "object");
  const std::string iface = aw::JsonString(request, "interface");
  std::int64_t slotNumber = -1;
  // A slot outside 0..INT32_MAX is refused before any fault loading or journaling.
  if (!aw::JsonIntIn(request, "slot", 0, INT32_MAX, -1, slotNumber)) {
    log_("zeb: refused a request with slot out of range");
    return vp::kE_INVALIDARG;
  }
  const int slot = static_cast<int>(slotNumber);
  const cJSON* args = cJSON_GetObjectItemCaseSensitive(request, "args");
  std::int32_t hr = vp::kE_NOTIMPL;
  // Faults are loaded on every request, so a fault set while the agent runs applies to the next
  // call.
  faults_.Load();
  if (iface == "IZebClassFactory") {
    switch (slot) {
      // Each creation returns the next session number; numbers are never reused while the agent
      // runs.
      case 0: {  // creation: a new session
        vp::MutexLock lock(mu_);
        cJSON_AddItemToArray(out, cJSON_CreateNumber(static_cast<double>(nextSession_++)));
        hr = vp::kS_OK;
        break;
      }
      case 2:  // final release
        hr = vp::kS_OK;
        break;
      case 7: {
        const std::string name = ArgText(args, 0), iid = ArgText(args, 1);
        hr = vp::kE_NOINTERFACE;
        // The result is E_NOINTERFACE unless the name and IID match a row and the "zeb:interface"
        // fault does not name that interface, so the fault removes just one interface.
        for (const NamedInterface& n : kInterfaces)
          if (name == n.name && iid == n.iid && faults_.Get("zeb:interface") != name)
            hr = vp::kS_OK;
        break;
      }
      case 8:
        cJSON_AddItemToArray(out, cJSON_CreateNumber(kFrameworkValue));
        hr = vp::kS_OK;
        break;
      case 9:
        hr = faults_.Get("zeb:callback") == "fail" ? vp::kE_FAIL : vp::kS_OK;
        break;
      default:
        break;
    }
  } else if (iface == "IZebUpdater") {
    switch (slot) {
      case 8: {
        // When the "zeb:run" fault is set, its text is parsed with base 0 (so "0x10" works) and
        // returned as hr, and no job starts.
        const std::string fault = faults_.Get("zeb:run");
        hr = fault.empty() ? RunUpdateNow(ArgText(args, 0))
                           : static_cast<std::int32_t>(std::strtoll(fault.c_str(), nullptr, 0));
        break;
      }
      case 9:
        // Stops and joins any job; StopJob also resets updateState_ to 0.
        StopJob();
        hr = vp::kS_OK;
        break;
      case 11:
        if (faults_.Get("zeb:state") == "fail") {
          hr = vp::kE_FAIL;
        } else {
          // updateState_ is read atomically without mu_, while a job thread may be writing it.
          cJSON_AddItemToArray(out, cJSON_CreateNumber(updateState_.load()));
          hr = vp::kS_OK;
        }
        break;
      case 21:
        cJSON_AddItemToArray(out, cJSON_CreateNumber(0));
        hr = vp::kS_OK;
        break;
      case 26:
        // The id is recorded only for the selective client update list option; the next run uses
        // it to choose its scenario row.
        if (ArgText(args, 1) == "SelectiveUpdateOptions" &&
            ArgText(args, 2) == "SelectiveClientUpdateList") {
          vp::MutexLock lock(mu_);
          selectedSoftwareId_ = ArgText(args, 3);
        }
        hr = vp::kS_OK;
        break;
      case 7:
      case 18:
      case 19:
      case 20:
      case 22:
      case 25:
        hr = vp::kS_OK;  // passed on to an updater that has nothing to do with them
        break;
      default:
        break;
    }
  }
  // Every request except creation and final release is journaled with copies of its args and its
  // out, so the journal shows what the agent answered.
  if (!(iface == "IZebClassFactory" && (slot == 0 || slot == 2))) {
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "com", iface.c_str());
    cJSON_AddNumberToObject(entry, "slot", slot);
    cJSON_AddItemToObject(entry, "args",
                          args != nullptr ? cJSON_Duplicate(args, true) : cJSON_CreateArray());
    cJSON_AddNumberToObject(entry, "hr", hr);
    cJSON_AddItemToObject(entry, "out", cJSON_Duplicate(out, true));
    Journal(entry);
  }
  return hr;
}

// StopJob runs first, so at most one job runs. With no table, or no row for the selected id, the
// job runs "no-updates" with the default delay.
std::int32_t AgentUpdater::RunUpdateNow(const std::string& pluginKey) {
  StopJob();
  std::string softwareId;
  {
    vp::MutexLock lock(mu_);
    softwareId = selectedSoftwareId_;
  }
  std::string scenario = "no-updates", package;
  long delay = kDefaultDelayMs;
  std::string bytes;
  aw::JsonPtr table(ReadFile(updaterFolder_ + "/" + kScenariosFile, bytes)
                        ? cJSON_ParseWithLength(bytes.data(), bytes.size())
                        : nullptr);
  const cJSON* row = cJSON_GetObjectItemCaseSensitive(table.get(), softwareId.c_str());
  if (cJSON_IsObject(row)) {
    scenario = aw::JsonString(row, "scenario", scenario);
    package = aw::JsonString(row, "package");
    std::int64_t value = kDefaultDelayMs;
    // A delay outside 0..3600000 keeps the default.
    if (aw::JsonIntIn(row, "delay", 0, 3600000, kDefaultDelayMs, value)) delay = static_cast<long>(value);
  }
  const bool newer = scenario == "content-newer" || scenario == "product-newer";
  updateState_ = scenario == "idle" ? 0 : newer ? 10 : 10;
  vp::MutexLock lock(mu_);
  // The flag that StopJob left set is cleared under mu_ before the thread starts, so the new job's
  // Pause waits again.
  jobStop_ = false;
  job_ = std::thread([this, pluginKey, softwareId, scenario, package, delay] {
    RunJob(pluginKey, softwareId, scenario, package, delay);
  });
  return vp::kS_OK;
}

// Sets the stop flag and wakes Pause under mu_, moves the thread out, and joins it after the lock
// is released. The job's Pause needs mu_ to see the flag, so joining while holding the lock could
// deadlock.
void AgentUpdater::StopJob() {
  std::thread job;
  {
    vp::MutexLock lock(mu_);
    jobStop_ = true;
    cv_.NotifyAll();
    job = std::move(job_);
  }
  if (job.joinable()) job.join();
  updateState_ = 0;
}

// A negative time waits until a stop and returns false. Otherwise it returns true only if the
// whole time passes without a stop: Pause(200) with StopJob at 50 ms returns false at about 50 ms.
bool AgentUpdater::Pause(long ms) {
  vp::MutexLock lock(mu_);
  if (ms < 0) {
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return jobStop_; });
    return false;
  }
  return !cv_.WaitFor(lock, std::chrono::milliseconds(ms), [&]() VEXA_REQUIRES(mu_) { return jobStop_; });
}

// Forwards the call to the broker, then journals its args, status and replies whether or not it
// succeeded.
std::uint32_t AgentUpdater::CallUpdater(const std::string& softwareId,
                                        const std::string& interfaceName, const std::string& method,
                                        const std::vector<std::string>& args,
                                        std::vector<std::string>& replies) {
  const std::uint32_t status =
      broker_.CallSoftware(softwareId, interfaceName, method, args, replies);
  cJSON* entry = cJSON_CreateObject();
  cJSON_AddStringToObject(entry, "lpc", (interfaceName + "." + method).c_str());
  cJSON* a = cJSON_AddArrayToObject(entry, "args");
  for (const std::string& v : args) cJSON_AddItemToArray(a, cJSON_CreateString(v.c_str()));
  cJSON_AddNumberToObject(entry, "status", status);
  cJSON* r = cJSON_AddArrayToObject(entry, "replies");
  for (const std::string& v : replies) cJSON_AddItemToArray(r, cJSON_CreateString(v.c_str()));
  Journal(entry);
  return status;
}

// Results in updateState_: success gives 1 after the delay and a 26 notification; no-updates gives
// 2; fail:N gives N; notify-9-26 sends 9 and then 26 and gives 5; running waits for a stop; the
// newer scenarios give 1 if a file was installed, else 2.
void AgentUpdater::RunJob(std::string pluginKey, std::string softwareId, std::string scenario,
                          std::string package, long delayMs) {
  std::vector<std::string> replies;
  auto notify = [&](int state) {
    (void)CallUpdater(pluginKey, "IUpdateCallback", "UpdateNotify",
                      {softwareId, "", "update notification", std::to_string(state)}, replies);
  };
  if (scenario == "success") {
    // A stop during the delay returns with no notification, and StopJob then resets the state to
    // 0.
    if (!Pause(delayMs)) return;
    notify(26);
    updateState_ = 1;
  } else if (scenario == "no-updates") {
    updateState_ = 2;
  } else if (scenario.compare(0, 5, "fail:") == 0) {
    updateState_ = static_cast<std::int32_t>(std::strtol(scenario.c_str() + 5, nullptr, 10));
  } else if (scenario == "notify-9-26") {
    notify(9);
    notify(26);
    updateState_ = 5;
  } else if (scenario == "running") {
    (void)Pause(-1);
  } else if (scenario == "content-newer" || scenario == "product-newer") {
    if (InstallNewer(pluginKey, softwareId, package, scenario == "product-newer")) {
      notify(26);
      updateState_ = 1;
    } else {
      updateState_ = 2;
    }
  }
}

bool AgentUpdater::InstallNewer(const std::string& pluginKey, const std::string& softwareId,
                                const std::string& package, bool product) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(package.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      struct stat st;
      if (name != "." && name != ".." && ::stat((package + "/" + name).c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        names.push_back(name);
    }
    ::closedir(dir);
  }
  // Only regular files of the package folder are taken, with stat following links; sorting fixes
  // the order in which they are tried.
  std::sort(names.begin(), names.end());
  bool installed = false;
  std::vector<std::string> replies;
  for (const std::string& name : names) {
    std::string bytes;
    if (!ReadFile(package + "/" + name, bytes, kMaxPackageFileBytes)) continue;  // larger: unread
    const std::string offered = PackageVersion(bytes, product);
    if (offered.empty()) continue;
    const std::string type = std::string(product ? "Product:" : "Content:") + name;
    if (CallUpdater(pluginKey, "IUpdateCallback", "GetProductInfo", {type, "version"}, replies) !=
            lw::kOk ||
        replies.size() < 2 || VersionParts(offered) <= VersionParts(replies[1]))
      continue;
    if (CallUpdater(pluginKey, "IUpdateCallback", "GetProductInfo", {type, "location"}, replies) !=
            lw::kOk ||
        replies.size() < 2)
      continue;
    std::string folder;
    // A name with a separator is refused, so the target stays directly inside the resolved folder.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        !InsideMachineRoot(vp::NativePathUtf8(vp::Utf8ToWide(replies[1])), folder)) {
      log_("updater: refused location " + replies[1] + " for " + name);
      continue;
    }
    const std::string target = folder + "/" + name;
    const std::string temp = folder + "/." + name + ".agent-update";
    struct stat old;
    // The replacement keeps the permission bits of the file it replaces; a new file gets 0644.
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
    (void)::unlink(temp.c_str());  // a leftover of an interrupted update
    // Mode "x" fails if the temporary file exists again after the unlink. The fsync before the
    // rename ensures the renamed file holds all its bytes.
    FILE* f = std::fopen(temp.c_str(), "wbx");
    bool written = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) written = (std::fflush(f) == 0 && ::fsync(fileno(f)) == 0) && written;
    if (f != nullptr) written = std::fclose(f) == 0 && written;
    // The rename replaces the target in one step. On any failure the temporary file is removed and
    // the next package file is tried.
    if (!written || ::chmod(temp.c_str(), mode) != 0 ||
        std::rename(temp.c_str(), target.c_str()) != 0) {
      (void)::unlink(temp.c_str());
      log_("updater: cannot replace " + target);
      continue;
    }
    // Each installed file is reported through setUpdateStateEvent with its offered version and
    // time; the result is true when at least one file was installed.
    installed = true;
    (void)CallUpdater(pluginKey, "IUpdateProgress", "setUpdateStateEvent",
                      {"0", "0", softwareId, "en-US", type, "1", "0", offered, Now()}, replies);
  }
  return installed;
}

// Takes ownership of `entry` and deletes it. The line is built before the lock is taken, and the
// file is opened for append on each call; a failed open drops the line.
void AgentUpdater::Journal(cJSON* entry) {
  cJSON_AddStringToObject(entry, "side", "agent");
  const std::string line = aw::JsonPrint(entry) + "\n";
  cJSON_Delete(entry);
  vp::MutexLock lock(journalMu_);
  FILE* f = std::fopen((updaterFolder_ + "/" + kAgentJournalFile).c_str(), "ae");
  if (f == nullptr) return;
  (void)std::fputs(line.c_str(), f);
  (void)std::fclose(f);
}

}  // namespace vexa::agentstandin
