// The agent's LPC broker on <root>/run/agent/lpc.sock: admits runtimes whose
// passphrase matches their software id's "AuthorizationHash", keeps their
// registered services, routes calls between them with a time-out, hosts the
// agent's own IKVUpdater servant, and journals every exchange. Its files are
// under the agent's state folder, in lpc/ (0700; files 0600).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_state.h"
#include "framework_role.h"

namespace vexa::agentstandin {

constexpr int kDefaultLpcCallTimeoutMs = 30000;

// Faults of the broker, set with `vexa-agent fault lpc:<name> <value>`:
//   lpc:connect <E>[:<n>]   routes (connects) are answered with code E, n times
//   lpc:reply-delay <ms>    replies reach their caller that much later
//   lpc:hello refuse        every HELLO is refused
//   lpc:drop-after-call on  the caller's connection is dropped on its CALL, which goes nowhere
class LpcBroker {
 public:
  LpcBroker(AgentState& state, Faults& faults, Logger log, int callTimeoutMs);
  ~LpcBroker();
  LpcBroker(const LpcBroker&) = delete;
  LpcBroker& operator=(const LpcBroker&) = delete;

  [[nodiscard]] bool Start(std::string& error);
  void Stop();
  // Calls `method` of `interfaceName` on the runtime whose identity's
  // software id begins `softwareId` (a plug-in key name) and waits for the reply: its status (0 done) and the
  // reply values as text (wide texts as UTF-8). Journaled like every call.
  std::uint32_t CallSoftware(const std::string& softwareId, const std::string& interfaceName,
                             const std::string& method, const std::vector<std::string>& args,
                             std::vector<std::string>& replies);
  // `lpc <subcommand> ...`; args[0] is "lpc".
  int Control(const std::vector<std::string>& args, std::string& out);

 private:
  struct Client;
  using ClientPtr = std::shared_ptr<Client>;
  struct Route;

  void AcceptLoop();
  void Serve(ClientPtr client);
  bool Handle(const ClientPtr& client, int type, const std::string& payload);
  void Answer(const ClientPtr& client, std::uint32_t request, std::uint32_t code,
              const std::string& value = "");
  void Reply(const ClientPtr& client, std::uint32_t call, std::uint32_t status,
             const std::vector<std::wstring>& texts);
  // Routes a call to `target` (the agent's own servant included); its number.
  std::uint32_t Forward(const ClientPtr& caller, std::uint32_t callerCall,
                        const std::string& target, const std::string& interfaceName,
                        const std::vector<std::wstring>& texts);
  // Ends a routed call; `replier`, when given, must be the call's target.
  void Complete(std::uint32_t brokerCall, std::uint32_t status,
                const std::vector<std::wstring>& texts, const std::string* replier = nullptr);
  void ServeOwn(const ClientPtr& caller, std::uint32_t call, std::vector<std::wstring> texts);
  void TimerLoop();
  void Dropped(const ClientPtr& client);
  bool Send(const ClientPtr& client, const std::string& frame);
  void Journal(const std::string& line);
  ClientPtr FindIdentity(const std::string& identity) const;  // mu_ held
  std::uint32_t RouteFault();
  void Background(std::function<void()> work);

  AgentState& state_;
  Faults& faults_;
  const Logger log_;
  const int callTimeoutMs_;
  std::string folder_;
  std::string socketPath_;
  int listener_ = -1;
  std::thread acceptor_;
  std::thread timer_;
  std::mutex journalMu_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<ClientPtr> clients_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Connection> connections_;  // finished ones are joined at the next accept
  int background_ = 0;
  std::uint32_t nextCall_ = 1;
  std::map<std::uint32_t, std::unique_ptr<Route>> routes_;
};

}  // namespace vexa::agentstandin
