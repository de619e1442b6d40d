/*
 * Implements the agent's control side. A table of subcommands, with their argument counts and
 * usage strings, drives both the help text and the argument checks. AgentCore::Start opens the
 * state and the outbox journal, loads the faults, then starts the framework, LPC and updater roles
 * and last the socket server, stopping the roles already started if a later step fails. Each
 * accepted connection sends one frame: a framework "hello" hands its socket to the framework role
 * as a lasting session, while a "control" frame is checked, dispatched and answered with an exit
 * code and text. RunInAgent is the client half, which sends a command line as one control frame.
 */
#include "agent_core.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/bytes.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sections.h"
#include "updater_files.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;

namespace {

// minArgs and maxArgs count only the arguments after the subcommand name. usage is printed after
// "vexa-agent ".
struct Command {
  const char* name;
  int minArgs;
  int maxArgs;
  const char* usage;
};

// The table order is the order of the help text, and CheckUsage uses the first entry whose name
// matches. INT_MAX means no upper bound. The updater-script, updater-journal and update-scenario
// entries are here so they pass CheckUsage, even though main runs them without the agent.
const Command kCommands[] = {
    {"status", 0, 0, "status"},
    {"run-task", 1, 2, "run-task <id> [--async|--wait]"},
    {"task-status", 1, 1, "task-status <cookie>"},
    {"stop-task", 1, 1, "stop-task <cookie>"},
    {"free-cookie", 0, 1, "free-cookie [<cookie>]"},
    {"remove-task", 0, 1, "remove-task [<cookie>]"},
    {"policy", 0, INT_MAX, "policy [key=value...]"},
    {"properties", 0, 0, "properties"},
    {"is-software", 1, 1, "is-software <id>"},
    {"ack", 1, 1, "ack <correlation id>"},
    {"purged", 1, 1, "purged <correlation id>"},
    {"namevalue", 2, 2, "namevalue <name> <value>"},
    {"auto-ack", 1, 2, "auto-ack on [<ms>]|off"},
    {"outbox", 0, 2, "outbox [--decode] [--json]"},
    {"schedule", 0, 0, "schedule"},
    {"fire", 1, 1, "fire <task id>"},
    {"agent-info", 0, 2, "agent-info [<kind> <text>]"},
    {"update-notify", 4, 4, "update-notify <update type> <extra info> <message> <state>"},
    {"update-status", 0, 5,
     "update-status [<product id> <update type> <state> <error> <new version>]"},
    {"product-info", 2, 3, "product-info <update type> <info type> [<value>]"},
    {"set-product-info", 3, 3, "set-product-info <update type> <info type> <value>"},
    {"fault", 0, 2, "fault [<name> <value>|<name> clear|clear|release]"},
    {"lpc", 1, INT_MAX,
     "lpc clients|journal|answer [<method> <result> [<out>]]|call <identity> <interface> "
     "<method> [<value>...]"},
    {"shutdown", 0, 0, "shutdown"},
    {"updater-script", 1, 1, "updater-script <file>"},
    {"updater-journal", 0, 0, "updater-journal"},
    {"update-scenario", 2, 6,
     "update-scenario <software id> <scenario> [--package DIR] [--delay MS]"},
};

// A whole decimal number within [low, high].
bool ParseNumber(const std::string& text, long long low, long long high, long long& out) {
  // An empty string has to be rejected here. Otherwise strtoll would return 0 with end at the
  // terminator and the text would pass. strtoll also accepts leading spaces and a sign, so " 5"
  // and "+5" parse as 5.
  if (text.empty()) return false;
  char* end = nullptr;
  // errno is cleared so that an overflow such as "99999999999999999999" is caught through ERANGE
  // rather than through a clamped value.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

bool IsNumber(const std::string& text, long long low, long long high) {
  long long ignored;
  return ParseNumber(text, low, high, ignored);
}

// kFailed, and any value outside the three listed ones, map to kExitFailed.
int ExitOf(CallStatus status) {
  switch (status) {
    case CallStatus::kDone:
      return kExitDone;
    case CallStatus::kNoService:
      return kExitNoService;
    case CallStatus::kFailed:
      break;
  }
  return kExitFailed;
}

// For a file record whose first four bytes, read little-endian, equal its correlation id, those
// bytes are dropped. The rest is pretty-printed if it is valid UTF-8 JSON, or printed as text if
// it is UTF-8 but not JSON. Anything else becomes hex of at most 256 bytes: 300 binary bytes give
// 512 hex digits followed by "...".
std::string Decode(const cJSON* record, const std::string& bytes) {
  std::string data = bytes;
  if (aw::JsonString(record, "kind") == "file" && data.size() >= 4 &&
      vexa::platform::LoadLe32(data, 0) ==
          static_cast<std::uint32_t>(aw::JsonInt(record, "correlationId")))
    data.erase(0, 4);  // the uploader's correlation id prefix
  if (aw::IsValidUtf8(data)) {
    aw::JsonPtr json(cJSON_ParseWithLength(data.data(), data.size()));
    if (json) {
      char* text = cJSON_Print(json.get());
      if (text != nullptr) {
        std::string out(text);
        cJSON_free(text);
        return out + "\n";
      }
    }
    // A newline is added only when the text lacks one at its end.
    return data + (data.empty() || data.back() != '\n' ? "\n" : "");
  }
  return vexa::platform::HexEncode(data.substr(0, 256)) + (data.size() > 256 ? "...\n" : "\n");
}

}  // namespace

// The admit hook refuses any peer whose uid fails PeerUidAllowed against this process's effective
// uid, and logs it. When PeerUid fails, peer stays 0, so the log then shows uid 0.
serving::ServerOptions ServingOptions(const Logger& log) {
  serving::ServerOptions options;
  options.maxConnections = kMaxConnections;
  options.workers = 8;
  options.maxQueued = 64;
  options.requestTimeoutMs = kRequestTimeoutMs;
  options.ioTimeoutMs = kRequestTimeoutMs;
  options.requestSize = aw::FrameSize;
  options.admit = [log](int fd) {
    uid_t peer = 0;
    if (aw::PeerUid(fd, peer) && aw::PeerUidAllowed(peer, ::geteuid())) return true;
    log("refused a connection from uid " + std::to_string(peer));
    return false;
  };
  options.log = log;
  return options;
}

// Also returned by Dispatch for a command that has no branch there.
std::string UsageText() {
  std::string text =
      "usage: vexa-agent serve [--lpc-call-timeout-ms <ms>]\n"
      "       vexa-agent --help | --version\n";
  for (const Command& c : kCommands) text += std::string("       vexa-agent ") + c.usage + "\n";
  return text;
}

// Finds the first table entry with a matching name and checks the argument count. It then applies
// per-command value checks: "task-status abc" fails the number test, and "ack 4294967296" exceeds
// UINT32_MAX. A failure message repeats the given arguments, or " none" when there were none.
int CheckUsage(const std::vector<std::string>& args, std::string& message) {
  if (args.empty()) {
    message = UsageText();
    return kExitUsage;
  }
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    const int n = static_cast<int>(args.size()) - 1;
    bool ok = n >= c.minArgs && n <= c.maxArgs;
    const std::string& cmd = args[0];
    // Cookies must fit in a signed 32-bit value. free-cookie and remove-task check one only when
    // it is given.
    if (ok && (cmd == "task-status" || cmd == "stop-task" ||
               ((cmd == "free-cookie" || cmd == "remove-task") && n == 1)))
      ok = IsNumber(args[1], INT32_MIN, INT32_MAX);
    if (ok && (cmd == "ack" || cmd == "purged")) ok = IsNumber(args[1], 0, UINT32_MAX);
    if (ok && cmd == "run-task" && n == 2) ok = args[2] == "--async" || args[2] == "--wait";
    // Accepts "on" alone, or "on <ms>" with ms in 0 to INT32_MAX. "off" takes nothing, so "off 5"
    // is rejected although the count allows it.
    if (ok && cmd == "auto-ack")
      ok = (args[1] == "on" && (n == 1 || IsNumber(args[2], 0, INT32_MAX))) ||
           (args[1] == "off" && n == 1);
    // Only --decode and --json are accepted, and repeats are allowed.
    if (ok && cmd == "outbox")
      for (int i = 1; i <= n; ++i) ok = ok && (args[i] == "--decode" || args[i] == "--json");
    // The count allows one argument, but this check rejects it: either none or a numeric kind
    // followed by text.
    if (ok && cmd == "agent-info")
      ok = n == 0 || (n == 2 && IsNumber(args[1], INT32_MIN, INT32_MAX));
    if (ok && cmd == "update-notify") ok = IsNumber(args[4], INT32_MIN, INT32_MAX);
    // Takes either all five values or none. The state and error values must be 32-bit numbers.
    if (ok && cmd == "update-status")
      ok = n == 0 || (n == 5 && IsNumber(args[3], INT32_MIN, INT32_MAX) &&
                      IsNumber(args[4], INT32_MIN, INT32_MAX));
    // Each argument needs an '=' and a non-empty key. "a=" passes and "=b" fails.
    if (ok && cmd == "policy")
      for (int i = 1; i <= n; ++i)
        ok = ok && args[i].find('=') != std::string::npos && args[i][0] != '=';
    // A single argument must be clear or release. Any two arguments pass, as a name with a value
    // or with clear.
    if (ok && cmd == "fault")
      ok = n == 0 || (n == 1 && (args[1] == "clear" || args[1] == "release")) || n == 2;
    if (!ok) {
      std::string given;
      for (int i = 1; i <= n; ++i) given += " " + args[i];
      message = "vexa-agent: bad arguments for " + cmd + ":" + (given.empty() ? " none" : given) +
                "\nusage: vexa-agent " + c.usage + "\n";
      return kExitUsage;
    }
    return kExitDone;
  }
  // A leading '-' makes the message say "option" instead of "subcommand".
  message = "vexa-agent: unknown " + std::string(args[0][0] == '-' ? "option " : "subcommand ") +
            args[0] + "\n(run 'vexa-agent --help' for the usage)\n";
  return kExitUsage;
}

AgentCore::AgentCore(AgentOptions options) : options_(std::move(options)) {
  // Defaults ensure that now and log are always callable by the roles.
  if (!options_.now) options_.now = [] { return std::time(nullptr); };
  if (!options_.log) options_.log = [](const std::string&) {};
}

// Stop returns at once if the core never finished Start or was already stopped.
AgentCore::~AgentCore() { Stop(); }

bool AgentCore::Start(std::string& error) {
  if (!aw::PrepareSocketFolder(error)) return false;
  socketPath_ = aw::AgentSocketPath();
  struct stat st;
  // If something at the socket path accepts connections, another agent is serving there. Otherwise
  // a stale socket is unlinked, but a path that is not a socket is left alone and Start fails.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    std::string ignored;
    if (aw::ConnectUnix(socketPath_, ignored).Valid()) {
      error = "an agent already serves " + socketPath_;
      return false;
    }
    if (!S_ISSOCK(st.st_mode) || ::unlink(socketPath_.c_str()) != 0) {
      error = "cannot replace " + socketPath_;
      return false;
    }
  }
  // After the check for a serving agent, which holds the outbox journal.
  if (!state_.Open(error) || !state_.OpenOutbox(error)) return false;
  if (const std::uint64_t damaged = state_.JournalDamagedBytes()) {
    options_.log("the outbox journal has " + std::to_string(damaged) +
                 " damaged bytes; the hand-overs after them were kept");
  }
  // The faults are loaded before any role is built, since every role shares faults_.
  faults_.Load();
  aw::UniqueFd listener = aw::ListenUnix(socketPath_, error);
  if (!listener.Valid()) return false;
  // The roles start in this order because the updater is given the LPC broker. On a later failure,
  // the roles already started are stopped in reverse order.
  framework_ = std::make_unique<FrameworkRole>(state_, faults_, options_.now, options_.log);
  framework_->Start();
  lpc_ = std::make_unique<LpcBroker>(state_, faults_, options_.log, options_.lpcCallTimeoutMs);
  if (!lpc_->Start(error)) {
    framework_->Stop();
    return false;
  }
  updater_ = std::make_unique<AgentUpdater>(state_, faults_, *lpc_, options_.log);
  if (!updater_->Start(error)) {
    lpc_->Stop();
    framework_->Stop();
    return false;
  }
  // The server takes over the listening descriptor through Release. On the earlier failure
  // returns, the UniqueFd closes it.
  if (!server_.Start(
          listener.Release(), ServingOptions(options_.log),
          [this](serving::Connection c) { ServeConnection(std::move(c)); }, error)) {
    updater_->Stop();
    lpc_->Stop();
    framework_->Stop();
    return false;
  }
  // Set only after everything has started, so Stop does nothing for a core whose Start failed;
  // Start has already stopped its roles.
  serving_ = true;
  options_.log("serving " + socketPath_);
  return true;
}

// The first call, under mu_, marks the core stopped and wakes WaitForShutdown. Any later call
// returns at once.
void AgentCore::Stop() {
  {
    vexa::platform::MutexLock lock(mu_);
    if (stopped_ || !serving_) return;
    stopped_ = true;
    shutdownRequested_ = true;
    cv_.NotifyAll();
  }
  (void)::unlink(socketPath_.c_str());  // a later agent may bind again either way
  // The roles first: a control command waiting on a session ends with it.
  updater_->Stop();
  lpc_->Stop();
  framework_->Stop();
  server_.Stop();
  state_.Close();  // no hand-over is in flight any more
}

// The predicate covers a shutdown requested before the wait began and spurious wakeups. The flag
// is set by the shutdown command or by Stop.
void AgentCore::WaitForShutdown() {
  vexa::platform::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return shutdownRequested_; });
}

// Each connection carries one request frame. A frame that fails to decode is logged and the
// connection closes with no reply.
void AgentCore::ServeConnection(serving::Connection connection) {
  aw::Frame first;
  const aw::FrameStatus status = aw::DecodeFrame(connection.request(), first);
  if (status != aw::FrameStatus::kOk) {
    options_.log(std::string("dropped a connection: ") + aw::FrameStatusText(status));
    return;
  }
  // Swapping with an empty string gives up the buffer's capacity, which clear() would keep.
  std::string().swap(connection.request());
  const std::string op = aw::JsonString(first.header.get(), "call");
  if (op == "hello" && aw::JsonString(first.header.get(), "role") == "framework") {
    // The session keeps the descriptor and its place under the cap.
    std::shared_ptr<void> slot;
    aw::UniqueFd fd(connection.ReleaseFd(slot));
    serving::SetSocketTimeouts(fd.Get(), 0);  // a bound session may stay quiet
    framework_->Attach(std::move(fd), std::move(first), std::move(slot));
    return;
  }
  const int fd = connection.fd();
  // The reply echoes the request id, or -1 when the request has none.
  aw::JsonPtr reply(cJSON_CreateObject());
  cJSON_AddNumberToObject(reply.get(), "reply",
                          static_cast<double>(aw::JsonInt(first.header.get(), "id", -1)));
  if (op == "control") {
    std::vector<std::string> args;
    const cJSON* item = nullptr;
    // Argument items that are not strings are skipped.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(first.header.get(), "args")) {
      if (cJSON_IsString(item)) args.emplace_back(item->valuestring);
    }
    std::string out;
    // Control checks the arguments again, because a frame need not come from a client that ran
    // CheckUsage.
    const int exit = Control(args, out);
    cJSON_AddNumberToObject(reply.get(), "exit", exit);
    cJSON_AddStringToObject(reply.get(), "out", out.c_str());
  } else {
    // This reply carries no exit field, so RunInAgent reports it as kExitFailed.
    cJSON_AddStringToObject(reply.get(), "error", "unknown role");
  }
  std::string bytes;
  if (aw::EncodeFrame(aw::JsonPrint(reply.get()), "", bytes))
    (void)aw::WriteAll(fd, bytes);  // a client that left gets nothing
}

int AgentCore::Control(const std::vector<std::string>& args, std::string& out) {
  std::string message;
  if (CheckUsage(args, message) != kExitDone) {
    out = message;
    return kExitUsage;
  }
  return Dispatch(args, out);
}

// Requires arguments that passed CheckUsage, so every index used below exists. Each call
// overwrites the shared reply and error. fail appends the error text and maps the status to an
// exit code.
int AgentCore::Dispatch(const std::vector<std::string>& args, std::string& out) {
  const std::string& cmd = args[0];
  const int n = static_cast<int>(args.size()) - 1;
  std::string error;
  aw::Frame reply;
  auto fail = [&](CallStatus status) {
    out += error + "\n";
    return ExitOf(status);
  };
  auto call = [&](const char* endpoint, const char* method, aw::JsonPtr json,
                  const std::string& payload = "") {
    return framework_->CallEndpoint(endpoint, method, std::move(json), payload, reply, error);
  };
  auto resultNumber = [&] { return std::to_string(aw::JsonInt(reply.header.get(), "result")); };
  auto resultBool = [&] {
    return std::string(aw::JsonBool(reply.header.get(), "result") ? "true" : "false");
  };

  // Returns kExitNoService when the framework reports no service at all.
  if (cmd == "status") {
    bool any = false;
    out = framework_->Status(any);
    return any ? kExitDone : kExitNoService;
  }
  // Only the flag is set here. The Stop itself runs on the serve thread after WaitForShutdown
  // returns, so this reply can still be written.
  if (cmd == "shutdown") {
    vexa::platform::MutexLock lock(mu_);
    shutdownRequested_ = true;
    cv_.NotifyAll();
    out = "shutting down\n";
    return kExitDone;
  }
  if (cmd == "updater-script") return InstallUpdaterScript(args[1], out);
  if (cmd == "updater-journal") return PrintUpdaterJournal(out);
  // Sends an empty taskData and cookie -1.
  if (cmd == "run-task") {
    const std::string mode = n == 2 ? args[2] : "";
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "taskId", args[1].c_str());
    cJSON_AddItemToObject(json.get(), "taskData", cJSON_CreateObject());
    cJSON_AddNumberToObject(json.get(), "cookie", -1);
    // The JSON is held in a shared_ptr so the lambda can be copied into the thread. The call's
    // result and error are discarded, so "started" means only that the thread was launched.
    if (mode == "--async") {
      auto shared = std::make_shared<aw::JsonPtr>(std::move(json));
      std::thread([this, shared] {
        aw::Frame r;
        std::string e;
        (void)framework_->CallEndpoint("task", "runTask", std::move(*shared), "", r, e);
      }).detach();
      out = "started\n";
      return kExitDone;
    }
    const CallStatus status = call("task", "runTask", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    // The cookie comes from the reply, or -1 when the reply lacks it.
    const auto cookie = aw::JsonInt(reply.header.get(), "cookie", -1);
    out = std::to_string(cookie) + "\n";
    if (mode != "--wait") return kExitDone;
    // Polls getTaskStatus every 200 ms. A result of 0 keeps the loop going, and any other value is
    // printed as the outcome. After 30 minutes, roughly 9000 polls, it gives up with kExitFailed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    for (;;) {
      aw::JsonPtr poll(cJSON_CreateObject());
      cJSON_AddNumberToObject(poll.get(), "cookie", static_cast<double>(cookie));
      const CallStatus s = call("task", "getTaskStatus", std::move(poll));
      if (s != CallStatus::kDone) return fail(s);
      const auto value = aw::JsonInt(reply.header.get(), "result");
      if (value != 0) {
        out += std::to_string(value) + "\n";
        return kExitDone;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        out += "still running after 30 minutes\n";
        return kExitFailed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (cmd == "task-status" || cmd == "stop-task" || cmd == "free-cookie" || cmd == "remove-task") {
    static const std::map<std::string, const char*> kMethods = {{"task-status", "getTaskStatus"},
                                                                {"stop-task", "stopTask"},
                                                                {"free-cookie", "freeCookie"},
                                                                {"remove-task", "removeTask"}};
    aw::JsonPtr json(cJSON_CreateObject());
    // The cookie was checked as a 32-bit integer, so atof converts it exactly. free-cookie and
    // remove-task without a cookie send 0.
    cJSON_AddNumberToObject(json.get(), "cookie", n == 1 ? std::atof(args[1].c_str()) : 0);
    const CallStatus status = call("task", kMethods.at(cmd), std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    out = resultNumber() + "\n";
    return kExitDone;
  }
  // Every key=value goes into the TelemetryOptions section. The policies are stored before the
  // push, so a failed push still leaves them stored. With no arguments, an empty set is stored.
  if (cmd == "policy") {
    aw::Sections sections;
    for (int i = 1; i <= n; ++i) {
      const std::size_t eq = args[i].find('=');
      (void)sections.insert(L"TelemetryOptions", vexa::platform::Utf8ToWide(args[i].substr(0, eq)),
                            vexa::platform::Utf8ToWide(args[i].substr(eq + 1)));  // key checked
    }
    if (!state_.Save(kPoliciesFile, sections.ToJson().get())) {
      out = "cannot store the policies\n";
      return kExitFailed;
    }
    bool result = false;
    const CallStatus status = framework_->PushPolicies(result, error);
    if (status != CallStatus::kDone) return fail(status);
    out = std::string(result ? "true" : "false") + "\n";
    return kExitDone;
  }
  // Prints each returned section in "[section]" then "key=value" form, followed by the call's
  // boolean result.
  if (cmd == "properties") {
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddNumberToObject(json.get(), "reason", 0);
    const CallStatus status = call("property", "collectProperties", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    const aw::Sections sections =
        aw::Sections::FromJson(cJSON_GetObjectItemCaseSensitive(reply.header.get(), "sections"));
    for (const auto& [section, values] : sections.map()) {
      out += "[" + vexa::platform::WideToUtf8(section) + "]\n";
      for (const auto& [key, value] : values)
        out += vexa::platform::WideToUtf8(key) + "=" + vexa::platform::WideToUtf8(value) + "\n";
    }
    out += "result=" + resultBool() + "\n";
    return kExitDone;
  }
  if (cmd == "is-software") {
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "softwareId", args[1].c_str());
    const CallStatus status = call("property", "isSoftwareExists", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    out = resultBool() + "\n";
    return kExitDone;
  }
  if (cmd == "ack" || cmd == "purged") {
    // The id was checked to be in 0 to UINT32_MAX, so the cast keeps its value.
    const CallStatus status = framework_->Acknowledge(
        static_cast<std::uint32_t>(std::strtoull(args[1].c_str(), nullptr, 10)), cmd == "purged",
        error);
    if (status != CallStatus::kDone) return fail(status);
    out = "delivered\n";
    return kExitDone;
  }
  if (cmd == "namevalue") {
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "name", args[1].c_str());
    const CallStatus status =
        call("datachannel", "NameValueNotification", std::move(json), args[2]);
    if (status != CallStatus::kDone) return fail(status);
    out = "delivered\n";
    return kExitDone;
  }
  if (cmd == "auto-ack") {
    const bool on = args[1] == "on";
    const int delay = on && n == 2 ? std::atoi(args[2].c_str()) : 0;
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddBoolToObject(json.get(), "auto", on);
    cJSON_AddNumberToObject(json.get(), "delayMs", delay);
    // The mode is stored before it is applied, so a storage failure leaves the running mode
    // unchanged.
    if (!state_.Save(kAckModeFile, json.get())) {
      out = "cannot store the acknowledgement mode\n";
      return kExitFailed;
    }
    framework_->SetAutoAck(on, delay);
    out = on ? "auto-ack on, " + std::to_string(delay) + " ms\n" : "auto-ack off\n";
    return kExitDone;
  }
  // By default, each record prints as one line. --decode adds its decoded bytes when they can be
  // read, and --json replaces the lines with a JSON array of records that carry a "decoded" field.
  if (cmd == "outbox") {
    bool decode = false, asJson = false;
    // Every flag that is not --decode counts as --json, which relies on CheckUsage.
    for (int i = 1; i <= n; ++i) (args[i] == "--decode" ? decode : asJson) = true;
    auto records = state_.ListOutbox();
    aw::JsonPtr array(cJSON_CreateArray());
    for (auto& record : records) {
      const cJSON* r = record.get();
      const auto seq = static_cast<std::uint64_t>(aw::JsonInt(r, "seq"));
      std::string bytes;
      const bool haveBytes = decode && state_.ReadOutboxBytes(seq, bytes);
      if (asJson) {
        aw::JsonPtr copy(cJSON_Duplicate(r, true));
        if (haveBytes) cJSON_AddStringToObject(copy.get(), "decoded", Decode(r, bytes).c_str());
        cJSON_AddItemToArray(array.get(), copy.release());
        continue;
      }
      out += std::to_string(seq) + " " + aw::JsonString(r, "type") +
             " correlationId=" + std::to_string(aw::JsonInt(r, "correlationId")) + " " +
             aw::JsonString(r, "kind") + " size=" + std::to_string(aw::JsonInt(r, "size")) +
             " acked=" + (aw::JsonBool(r, "acked") ? "yes" : "no") + " " +
             aw::JsonString(r, "time") + "\n";
      if (haveBytes) out += Decode(r, bytes);
    }
    // If printing the array fails, out stays empty, because the text lines were skipped for JSON
    // output.
    if (asJson) {
      char* text = cJSON_Print(array.get());
      if (text != nullptr) {
        out = std::string(text) + "\n";
        cJSON_free(text);
      }
    } else if (records.empty()) {
      out = "outbox is empty\n";
    }
    return kExitDone;
  }
  if (cmd == "schedule") {
    out = framework_->ScheduleText();
    return kExitDone;
  }
  if (cmd == "fire") {
    std::int32_t cookie = -1;
    const CallStatus status = framework_->FireTask(args[1], cookie, error);
    if (status != CallStatus::kDone) return fail(status);
    out = std::to_string(cookie) + "\n";
    return kExitDone;
  }
  if (cmd == "agent-info") {
    aw::JsonPtr info = state_.Load(kAgentInfoFile);
    if (n == 2) {
      // The kind is normalised through atoi, so "07" and "7" store the same key "7" and replace
      // any earlier value.
      const std::string kind = std::to_string(std::atoi(args[1].c_str()));
      cJSON_DeleteItemFromObjectCaseSensitive(info.get(), kind.c_str());
      cJSON_AddStringToObject(info.get(), kind.c_str(), args[2].c_str());
      if (!state_.Save(kAgentInfoFile, info.get())) {
        out = "cannot store the agent information\n";
        return kExitFailed;
      }
    }
    // "0=1" is printed first whenever no kind 0 is stored.
    if (!cJSON_HasObjectItem(info.get(), "0")) out += "0=1\n";
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, info.get()) {
      if (cJSON_IsString(item)) out += std::string(item->string) + "=" + item->valuestring + "\n";
    }
    return kExitDone;
  }
  if (cmd == "update-notify") {
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "updateType", args[1].c_str());
    cJSON_AddStringToObject(json.get(), "extraInfo", args[2].c_str());
    cJSON_AddStringToObject(json.get(), "message", args[3].c_str());
    cJSON_AddNumberToObject(json.get(), "state", std::atof(args[4].c_str()));
    const CallStatus status = call("update", "UpdateNotify", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    out = resultNumber() + "\nstate=" + std::to_string(aw::JsonInt(reply.header.get(), "state")) +
          "\n";
    return kExitDone;
  }
  if (cmd == "update-status") {
    // Without arguments, fixed default values are sent.
    const std::vector<std::string> v =
        n == 5 ? std::vector<std::string>(args.begin() + 1, args.end())
               : std::vector<std::string>{"VEXAPROD1000", "Product", "1", "0", "1.0.0.0"};
    char dateTime[32];
    // The event time comes from options_.now, so it follows whatever clock AgentOptions supplied.
    const std::time_t now = options_.now();
    std::tm local;
    localtime_r(&now, &local);
    std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local);
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddNumberToObject(json.get(), "eventId", 1);
    cJSON_AddNumberToObject(json.get(), "severity", 0);
    cJSON_AddStringToObject(json.get(), "productId", v[0].c_str());
    cJSON_AddStringToObject(json.get(), "locale", "en-US");
    cJSON_AddStringToObject(json.get(), "updateType", v[1].c_str());
    cJSON_AddNumberToObject(json.get(), "updateState", std::atof(v[2].c_str()));
    cJSON_AddNumberToObject(json.get(), "updateError", std::atof(v[3].c_str()));
    cJSON_AddStringToObject(json.get(), "newVersion", v[4].c_str());
    cJSON_AddStringToObject(json.get(), "dateTime", dateTime);
    const CallStatus status = call("update", "setUpdateStateEvent", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    out = resultBool() + "\n";
    return kExitDone;
  }
  if (cmd == "product-info" || cmd == "set-product-info") {
    aw::JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "updateType", args[1].c_str());
    cJSON_AddStringToObject(json.get(), "infoType", args[2].c_str());
    // The get form sends an empty value when none is given.
    cJSON_AddStringToObject(json.get(), "value", n == 3 ? args[3].c_str() : "");
    const bool get = cmd == "product-info";
    const CallStatus status =
        call("update", get ? "GetProductInfo" : "SetProductInfo", std::move(json));
    if (status != CallStatus::kDone) return fail(status);
    out = resultNumber() + "\n";
    if (get) out += aw::JsonString(reply.header.get(), "value") + "\n";
    return kExitDone;
  }
  // The broker parses its own subcommands.
  if (cmd == "lpc") return lpc_->Control(args, out);
  // "release" is not stored, so only clear and set can fail to save. The fault list is printed
  // after any change.
  if (cmd == "fault") {
    bool saved = true;
    if (n == 0) {
      out = faults_.Text();
      return kExitDone;
    }
    if (args[1] == "release") {
      faults_.Release();
    } else if (args[1] == "clear") {
      saved = faults_.Clear("");
    } else if (args[2] == "clear") {
      saved = faults_.Clear(args[1]);
    } else {
      saved = faults_.Set(args[1], args[2]);
    }
    if (!saved) {
      out = "cannot store the faults\n";
      return kExitFailed;
    }
    out = faults_.Text();
    return kExitDone;
  }
  // A table entry with no branch above, such as update-scenario, ends here with the usage text.
  out = UsageText();
  return kExitUsage;
}

// Connects to the agent socket and refuses one owned by a disallowed uid. It sends the arguments
// as a control frame with id 1 and returns the reply's text and exit code; a reply without an exit
// code gives kExitFailed.
int RunInAgent(const std::vector<std::string>& args, std::string& out) {
  std::string error;
  aw::UniqueFd fd = aw::ConnectUnix(aw::AgentSocketPath(), error);
  if (!fd.Valid()) {
    out = "the agent is not running: " + error + "\n";
    return kExitFailed;
  }
  uid_t peer = 0;
  if (!aw::PeerUid(fd.Get(), peer) || !aw::PeerUidAllowed(peer, ::geteuid())) {
    out = "the agent socket belongs to another user\n";
    return kExitFailed;
  }
  aw::JsonPtr request(cJSON_CreateObject());
  cJSON_AddStringToObject(request.get(), "call", "control");
  cJSON_AddNumberToObject(request.get(), "id", 1);
  cJSON* array = cJSON_AddArrayToObject(request.get(), "args");
  for (const std::string& a : args) cJSON_AddItemToArray(array, cJSON_CreateString(a.c_str()));
  std::string bytes;
  if (!aw::EncodeFrame(aw::JsonPrint(request.get()), "", bytes) || !aw::WriteAll(fd.Get(), bytes)) {
    out = "cannot send the request to the agent\n";
    return kExitFailed;
  }
  aw::Frame reply;
  const aw::FrameStatus status = aw::ReadFrame(fd.Get(), reply);
  if (status != aw::FrameStatus::kOk) {
    out = std::string("no answer from the agent: ") + aw::FrameStatusText(status) + "\n";
    return kExitFailed;
  }
  out = aw::JsonString(reply.header.get(), "out");
  return static_cast<int>(aw::JsonInt(reply.header.get(), "exit", kExitFailed));
}

}  // namespace vexa::agentstandin
