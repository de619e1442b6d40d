// The agent stand-in's core: the socket under <root>/run/agent, the roles
// that connections take (the framework role; control for `vexa-agent`
// subcommands) and the state folder. `vexa-agent serve` wraps it; tests may run
// it on a thread of their own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_state.h"
#include "agent_updater.h"
#include "framework_role.h"
#include "lpc_broker.h"
#include "platform/sync.h"
#include "wire.h"

namespace vexa::agentstandin {

// The agent socket's bounds: connections open at once (bound sessions
// included), and the time a new connection has to send its first request.
constexpr int kMaxConnections = 4096;
constexpr int kRequestTimeoutMs = 10000;
// The serving options of the agent's sockets: frames, peers of our uid or root.
serving::ServerOptions ServingOptions(const Logger& log);

// Exit codes of the subcommands.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;  // or, for acknowledgements, not subscribed

struct AgentOptions {
  Clock now;   // default: the system clock
  Logger log;  // default: no log
  int lpcCallTimeoutMs = kDefaultLpcCallTimeoutMs;
};

class AgentCore {
 public:
  explicit AgentCore(AgentOptions options = {});
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Opens the state folder and listens; false with a message.
  [[nodiscard]] bool Start(std::string& error);
  // Stops listening, closes every connection, waits for all threads.
  void Stop();
  // Blocks until a `shutdown` command arrives.
  void WaitForShutdown();
  // Runs a subcommand (without the program name); its exit code, its output.
  int Control(const std::vector<std::string>& args, std::string& out);

  AgentState& state() { return state_; }

 private:
  void ServeConnection(serving::Connection connection);
  int Dispatch(const std::vector<std::string>& args, std::string& out);

  AgentOptions options_;
  AgentState state_;
  Faults faults_{state_};
  std::unique_ptr<FrameworkRole> framework_;
  std::unique_ptr<LpcBroker> lpc_;
  std::unique_ptr<AgentUpdater> updater_;
  serving::Server server_;
  std::string socketPath_;
  bool serving_ = false;

  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  bool shutdownRequested_ VEXA_GUARDED_BY(mu_) = false;
  bool stopped_ VEXA_GUARDED_BY(mu_) = false;
};

// Checks a subcommand's arguments: kExitDone, or kExitUsage with a message.
int CheckUsage(const std::vector<std::string>& args, std::string& message);
// The usage text of every subcommand.
std::string UsageText();
// Runs a subcommand in the agent serving this machine root: its exit code and
// output (kExitFailed when the agent cannot be reached).
int RunInAgent(const std::vector<std::string>& args, std::string& out);

}  // namespace vexa::agentstandin
