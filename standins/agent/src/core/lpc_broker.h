// The agent's LPC broker on <root>/run/agent/lpc.sock: admits runtimes whose
// passphrase matches their software id's "AuthorizationHash", keeps their
// registered services, routes calls between them with a time-out, hosts the
// agent's own IKVUpdater servant, and journals every exchange. Its files are
// under the agent's state folder, in lpc/ (0700; files 0600). Peers are
// served by a bounded server: a peer that has not said HELLO holds no thread
// and times out; an admitted peer holds one of a fixed number of threads for
// as long as it stays; past the cap a new peer is refused and closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "platform/sync.h"
#include "serving/serving.h"

namespace vexa::agentstandin {

constexpr int kDefaultLpcCallTimeoutMs = 30000;

// Faults of the broker, set with `vexa-agent fault lpc:<name> <value>`:
//   lpc:connect <E>[:<n>]   routes (connects) are answered with code E, n times
//   lpc:reply-delay <ms>    replies reach their caller that much later
//   lpc:hello refuse        every HELLO is refused
//   lpc:drop-after-call on  the caller's connection is dropped on its CALL, which goes nowhere
// Lines about refused peers, at most one a second: the first refusal after a
// quiet second is told at once, later ones are counted and told in one line
// (how many, and the last of them) once the second has passed. A peer that
// connects as fast as it can must not fill the disk the log is kept on.
class RefusalLog {
 public:
  explicit RefusalLog(Logger log) : log_(std::move(log)) {}
  void Refused(const std::string& line);
  // Tells refusals counted and not yet told, when their second has passed
  // or `atEnd` (the broker stops).
  void Flush(bool atEnd = false);

 private:
  // The line to tell now ("" for none); `now` is the time of asking.
  std::string Summary(std::chrono::steady_clock::time_point now, bool atEnd) VEXA_REQUIRES(mu_);

  const Logger log_;
  vexa::platform::Mutex mu_;
  std::chrono::steady_clock::time_point lastTold_ VEXA_GUARDED_BY(mu_);
  bool toldAny_ VEXA_GUARDED_BY(mu_) = false;
  std::uint64_t untold_ VEXA_GUARDED_BY(mu_) = 0;
  std::string lastUntold_ VEXA_GUARDED_BY(mu_);
};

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
  // A reply held back by the lpc:reply-delay fault.
  struct Delayed {
    std::uint32_t brokerCall = 0;
    std::uint32_t status = 0;
    std::vector<std::wstring> texts;
    std::string replier;  // empty for the agent's own servant
  };

  void Serve(vexa::serving::Connection connection);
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
  // Completes the call now, or at the time the lpc:reply-delay fault asks.
  void CompleteOrDelay(std::uint32_t brokerCall, std::uint32_t status,
                       std::vector<std::wstring> texts, const std::string* replier);
  void ServeOwn(std::uint32_t call, const std::vector<std::wstring>& texts);
  void TimerLoop();
  void Dropped(const ClientPtr& client);
  bool Send(const ClientPtr& client, const std::string& frame);
  void Journal(const std::string& line);
  void OpenJournal() VEXA_REQUIRES(journalMu_);
  std::string ShowJournal();
  ClientPtr FindIdentity(const std::string& identity) const VEXA_REQUIRES(mu_);
  std::uint32_t RouteFault();

  AgentState& state_;
  Faults& faults_;
  const Logger log_;
  RefusalLog refusals_;
  const int callTimeoutMs_;
  std::string folder_;
  std::string socketPath_;
  vexa::serving::Server server_;
  bool serving_ = false;
  std::thread timer_;

  vexa::platform::Mutex journalMu_;
  int journalFd_ VEXA_GUARDED_BY(journalMu_) = -1;  // journal.txt, open for appending
  std::uint64_t journalBytes_ VEXA_GUARDED_BY(journalMu_) = 0;

  vexa::platform::Mutex answersMu_;
  // answers.json, read once; `lpc answer` changes both
  agentwire::JsonPtr answers_ VEXA_GUARDED_BY(answersMu_);

  mutable vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;       // a call of the command line ended, or the broker stops
  vexa::platform::ConditionVariable timerCv_;  // the timer has new work, or the broker stops
  std::chrono::steady_clock::time_point timerWake_ VEXA_GUARDED_BY(mu_);  // when the timer wakes up next
  bool stopping_ VEXA_GUARDED_BY(mu_) = false;
  std::list<ClientPtr> clients_ VEXA_GUARDED_BY(mu_);
  std::uint32_t nextCall_ VEXA_GUARDED_BY(mu_) = 1;
  std::map<std::uint32_t, std::unique_ptr<Route>> routes_ VEXA_GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, Delayed> delayed_ VEXA_GUARDED_BY(mu_);
};

}  // namespace vexa::agentstandin
