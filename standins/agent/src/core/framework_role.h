// The agent's framework role: connections of framework libraries (one per
// product process), their endpoints and subscriptions, the calls the agent
// makes into those endpoints, the data channel's outbox, the scheduler, policy
// pushes, acknowledgements and injected faults.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_state.h"
#include "platform/sync.h"
#include "wire.h"

namespace vexa::agentstandin {

using Clock = std::function<std::time_t()>;
using Logger = std::function<void(const std::string& line)>;

// Faults injected by `vexa-agent fault`, kept in faults.json.
//   create-instance <any>      the next hellos are refused
//   register <endpoint,...>    those registrations return false
//   data-channel none          instances get no data channel
//   subscribe|unsubscribe <n>  iSubscribe / iUnSubscribe return n
//   send|sendfile <n>|hold:N   iSend / iSendFile return n, or the N-th one (from
//                              now) blocks until `fault release`
//   schedule false|throw       addOrUpdateTask returns false or throws
class Faults {
 public:
  explicit Faults(AgentState& state) : state_(state) {}
  void Load();
  std::string Get(const std::string& name) const;
  [[nodiscard]] bool Set(const std::string& name, const std::string& value);
  [[nodiscard]] bool Clear(const std::string& name);  // "" clears all
  // One "name value" line per fault, and "held <n>" while sends are held.
  std::string Text() const;
  // For a send of `kind`: blocks when it is the held one, then gives the code
  // to return (0 when no fault applies).
  int OnSend(const std::string& kind);
  void Release();
  // Releases every hold for good (the agent is stopping).
  void Shutdown();

 private:
  [[nodiscard]] bool SaveLocked() VEXA_REQUIRES(mu_);

  AgentState& state_;
  mutable vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  std::map<std::string, std::string> values_ VEXA_GUARDED_BY(mu_);
  std::map<std::string, int> sendCounts_ VEXA_GUARDED_BY(mu_);
  std::uint64_t releases_ VEXA_GUARDED_BY(mu_) = 0;
  int held_ VEXA_GUARDED_BY(mu_) = 0;  // sends waiting for a release
  bool shutdown_ VEXA_GUARDED_BY(mu_) = false;
};

// How a call made for a control command ended.
enum class CallStatus {
  kDone,
  kNoService,  // no service with that endpoint (or, for acks, subscribed)
  kFailed,     // the service did not answer or refused
};

class FrameworkRole {
 public:
  FrameworkRole(AgentState& state, Faults& faults, Clock now, Logger log);
  ~FrameworkRole();
  void Start();
  // Closes every connection and waits for the role's threads.
  void Stop();

  // Takes a connection whose first frame is `hello` (answered here); a bound
  // session keeps `slot` (its place under the socket's cap) until it ends.
  void Attach(agentwire::UniqueFd fd, agentwire::Frame hello, std::shared_ptr<void> slot = {});

  // Services, their endpoints and subscriptions; `any` tells if there is one.
  std::string Status(bool& any) const;
  // Calls "<endpoint>.<method>" with `args` in the latest service that
  // registered the endpoint.
  CallStatus CallEndpoint(const std::string& endpoint, const std::string& method,
                          agentwire::JsonPtr args, const std::string& payload,
                          agentwire::Frame& reply, std::string& error);
  // DeliveryConfirmed (or PurgedNotDelivered) to the service subscribed to its
  // acknowledgements.
  CallStatus Acknowledge(std::uint32_t correlationId, bool purged, std::string& error);
  // Sends the stored policies to every policy endpoint; `result` is the answer
  // of the latest.
  CallStatus PushPolicies(bool& result, std::string& error);
  // Runs a stored, enabled task now; `cookie` as the endpoint returned it.
  CallStatus FireTask(const std::string& taskId, std::int32_t& cookie, std::string& error);
  std::string ScheduleText() const;
  // Auto-acknowledgement: on with a delay, or off.
  void SetAutoAck(bool on, int delayMs);

  // Seconds of a stored task's next run from its record (no randomisation).
  static std::time_t StartTime(const cJSON* schedule);

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  void HandleCall(const SessionPtr& session, const agentwire::Frame& call, cJSON* reply,
                  std::string& payload);
  void OnClosed(agentwire::RpcChannel* channel);
  SessionPtr FindSession(const std::string& endpoint, const std::string& processName = "") const;
  SessionPtr FindSubscriber(std::string& subscription) const;
  CallStatus CallSession(const SessionPtr& session, const std::string& op, agentwire::JsonPtr args,
                         const std::string& payload, agentwire::Frame& reply, std::string& error);
  bool PushPoliciesTo(const SessionPtr& session, bool& result, std::string& error);
  // Runs `work` on the background pool, which Stop waits for; false (work
  // dropped) when the pool cannot take it.
  bool Background(std::function<void()> work);
  void TimerLoop();
  void RunDueTasks();
  void AddTask(const SessionPtr& session, const cJSON* call, cJSON* reply);
  void StoreOutbox(const SessionPtr& session, const agentwire::Frame& call, bool isFile,
                   cJSON* reply);

  AgentState& state_;
  Faults& faults_;
  const Clock now_;
  const Logger log_;

  mutable vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  bool stopping_ VEXA_GUARDED_BY(mu_) = false;
  std::uint64_t nextSession_ VEXA_GUARDED_BY(mu_) = 1;
  std::vector<SessionPtr> sessions_ VEXA_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<agentwire::RpcChannel>> closed_ VEXA_GUARDED_BY(mu_);  // to be joined
  int background_ VEXA_GUARDED_BY(mu_) = 0;
  bool autoAck_ VEXA_GUARDED_BY(mu_) = false;
  int autoAckDelayMs_ VEXA_GUARDED_BY(mu_) = 0;
  struct PendingAck {
    std::chrono::steady_clock::time_point due;
    std::uint32_t correlationId;
  };
  std::vector<PendingAck> pendingAcks_ VEXA_GUARDED_BY(mu_);
  std::thread timer_;
  mutable vexa::platform::Mutex scheduleMu_;  // read-modify-write of schedule.json
  // Inbound calls of every session, and the role's own background work
  // (policy pushes, fired tasks, acknowledgements, joins of ended sessions).
  serving::WorkerPool calls_{16, 512};
  serving::WorkerPool backgroundPool_{8, 4096};
};

}  // namespace vexa::agentstandin
