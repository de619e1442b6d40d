// hlxmgmtextn.so: the process-wide agent instance, its connection to the agent
// and the dispatch of the agent's calls to the registered endpoints.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hlxmgmtextn/hlx_agent.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sections.h"
#include "wire.h"

namespace HLXExtension {
namespace {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;

// The kinds index both slots_ and kEndpointNames; kEndpointCount is the array size. HandleCall
// finds a kind by searching these names for the part of an operation before its dot.
enum EndpointKind { kProperty, kDataChannel, kPolicy, kTask, kUpdate, kEndpointCount };
const char* const kEndpointNames[kEndpointCount] = {"property", "datachannel", "policy", "task",
                                                    "update"};

// The agent answers every call of this library itself, at once or after one
// synced write of at most a frame: an agent that is stopped or hung must not
// hold the caller (a hand-over, the reconnection, the release) for good. A
// hand-over that ran out of time stays in the caller's backlog and goes again.
constexpr int kCallTimeoutMs = 60000;
// Read once per connection in OpenChannel, so a new value applies only to connections opened after
// it is stored.
std::atomic<int> g_callTimeoutMs{kCallTimeoutMs};

std::string U8(const std::wstring& text) { return vp::WideToUtf8(text); }
std::wstring W(const std::string& text) { return vp::Utf8ToWide(text); }
std::wstring WJson(const cJSON* object, const char* key) { return W(aw::JsonString(object, key)); }

// Every request is a JSON object whose "call" member names the operation; callers add the
// arguments as further members.
aw::JsonPtr NewCall(const char* op) {
  aw::JsonPtr call(cJSON_CreateObject());
  cJSON_AddStringToObject(call.get(), "call", op);
  return call;
}

class AgentInstance;

// Turns the data-channel interface into calls to the agent through the owner's CallAgent. The
// owner hands it out only while the agent has offered a data channel.
class DataChannelImpl final : public HlxAgentDataChannel {
 public:
  explicit DataChannelImpl(AgentInstance& owner) : owner_(owner) {}
  int iSubscribe(const std::wstring& name) override;
  int iUnSubscribe(const std::wstring& name) override;
  int iSend(const std::wstring& messageType, const std::string& data, std::uint32_t correlationId,
            int flags, int reserved) override;
  int iSendFile(const std::wstring& messageType, const std::wstring& path,
                std::uint32_t correlationId, int flags, int reserved) override;

 private:
  AgentInstance& owner_;
};

// Asks the agent for information through the owner; the answer arrives as the reply's "text"
// member.
class AgentInfoImpl final : public HlxAgentInfo {
 public:
  explicit AgentInfoImpl(AgentInstance& owner) : owner_(owner) {}
  bool getAgentInformation(int kind, std::wstring& out) override;

 private:
  AgentInstance& owner_;
};

// Serialises a task and its schedule into one addOrUpdateTask call to the agent.
class SchedulerImpl final : public HlxScheduler {
 public:
  explicit SchedulerImpl(AgentInstance& owner) : owner_(owner) {}
  bool addOrUpdateTask(const std::wstring& taskId, const std::wstring& name,
                       const std::wstring& type, const IHlxTaskScheduleInfo* schedule,
                       const TaskData& data, int flags) override;

 private:
  AgentInstance& owner_;
};

// How an outgoing call ended.
enum class CallOutcome { kAnswered, kReleased, kNotConnected, kLost };

// The single published agent object. It holds the current connection and reconnects in a
// background thread when that connection is lost. It also keeps one slot per endpoint kind so that
// agent calls reach registered endpoints.
class AgentInstance final : public HlxAgent {
 public:
  AgentInstance(const std::string& productId, const std::string& agentId,
                const std::string& processName, const std::string& passphrase,
                const std::wstring& tempFolder, AgentLogCallback log)
      : productId_(productId),
        agentId_(agentId),
        processName_(processName),
        passphrase_(passphrase),
        tempFolder_(tempFolder),
        log_(log),
        dataChannel_(*this),
        agentInfo_(*this),
        scheduler_(*this) {}

  // Connects and presents the identity; false (with an error line) when the
  // agent cannot be reached or refuses.
  bool Connect();
  // Waits for every call in flight, then disconnects for good.
  void Shutdown();

  // hasDataChannel_ is set in Connect from the first connection's hello reply.
  HlxAgentDataChannel* getDataChannel() override {
    vp::MutexLock lock(mu_);
    return released_ || !hasDataChannel_ ? nullptr : &dataChannel_;
  }
  HlxAgentInfo* getAgentInfoInstance() override {
    vp::MutexLock lock(mu_);
    return released_ ? nullptr : &agentInfo_;
  }
  HlxScheduler* getSchedulerInstance() override {
    vp::MutexLock lock(mu_);
    return released_ ? nullptr : &scheduler_;
  }

  // Registered hands back the void* that Register stored from the same interface type, so the cast
  // restores the original pointer.
  IHlxAgentPropertyCollection* getPropertyCollectionService() override {
    return static_cast<IHlxAgentPropertyCollection*>(Registered(kProperty));
  }
  IHlxAgentDataChannelEndpoint* getDataChannelService() override {
    return static_cast<IHlxAgentDataChannelEndpoint*>(Registered(kDataChannel));
  }
  IHlxAgentPolicyEnforcement* getPolicyEnforcementService() override {
    return static_cast<IHlxAgentPolicyEnforcement*>(Registered(kPolicy));
  }
  IHlxAgentTaskEnforcement* getTaskEnforcementService() override {
    return static_cast<IHlxAgentTaskEnforcement*>(Registered(kTask));
  }
  IHlxAgentUpdate* getUpdateService() override {
    return static_cast<IHlxAgentUpdate*>(Registered(kUpdate));
  }

  bool registerPropertyCollectionService(IHlxAgentPropertyCollection* e) override {
    return Register(kProperty, e);
  }
  bool registerDataChannelService(IHlxAgentDataChannelEndpoint* e) override {
    return Register(kDataChannel, e);
  }
  bool registerPolicyEnforcementService(IHlxAgentPolicyEnforcement* e) override {
    return Register(kPolicy, e);
  }
  bool registerTaskEnforcementService(IHlxAgentTaskEnforcement* e) override {
    return Register(kTask, e);
  }
  bool registerUpdateService(IHlxAgentUpdate* e) override { return Register(kUpdate, e); }

  bool deregisterPropertyCollectionService() override { return Deregister(kProperty); }
  bool deregisterDataChannelService() override { return Deregister(kDataChannel); }
  bool deregisterTaskEnforcementService() override { return Deregister(kTask); }
  bool deregisterUpdateService() override { return Deregister(kUpdate); }

  // An outgoing call to the agent; `what` names it in the error line.
  CallOutcome CallAgent(aw::JsonPtr call, const std::string& payload, aw::Frame& reply,
                        const char* what);
  // Without a callback, log lines are dropped.
  void Log(AgentLogCategory category, const std::string& text) const {
    if (log_ != nullptr) log_(category, W(text));
  }
  // The set is replayed by Announce after a reconnection. Being a set, repeated subscribes to one
  // name are recorded once.
  void NoteSubscription(const std::wstring& name, bool subscribed) {
    vp::MutexLock lock(mu_);
    if (subscribed) {
      subscriptions_.insert(name);
    } else {
      subscriptions_.erase(name);
    }
  }

 private:
  // A slot's life runs from Register, which sets endpoint, to acceptance, which sets announced.
  // Deregistration or refusal then sets closing, and DrainSlot waits for inFlight to reach 0
  // before resetting the slot to empty.
  struct Slot {
    void* endpoint = nullptr;  // typed by the slot's kind
    bool announced = false;    // the agent accepted the registration
    bool closing = false;      // deregistration or a refused registration: no new calls
    int inFlight = 0;
  };

  // A closing slot reads as empty here although its endpoint is still set, so callers stop getting
  // it as soon as deregistration starts.
  void* Registered(EndpointKind kind) {
    vp::MutexLock lock(mu_);
    const Slot& slot = slots_[kind];
    return released_ || slot.closing ? nullptr : slot.endpoint;
  }
  template <typename T>
  bool Register(EndpointKind kind, T* endpoint);
  bool Deregister(EndpointKind kind);
  // Waits until no agent call is inside the slot's endpoint, then empties it.
  void DrainSlot(vp::MutexLock& lock, EndpointKind kind) VEXA_REQUIRES(mu_);

  // A connection with the identity presented; null (reason in `error`) on failure.
  std::shared_ptr<aw::RpcChannel> OpenChannel(std::string& error, bool& dataChannel);
  void OnChannelClosed(aw::RpcChannel* channel);
  // Makes `channel` the current connection; one that ended meanwhile (its
  // close notice found no current channel) goes straight to the reconnector.
  void AdoptChannel(std::shared_ptr<aw::RpcChannel> channel) VEXA_REQUIRES(mu_) {
    // The close notice of such a channel found channel_ pointing elsewhere and did nothing, so it
    // must be handed to the reconnector here or it would never be joined.
    if (channel->closed()) {
      closedChannels_.push_back(std::move(channel));
    } else {
      channel_ = std::move(channel);
    }
    // Wakes ReconnectLoop, whose wait ends on a missing channel_ or on a non-empty
    // closedChannels_.
    cv_.NotifyAll();
  }
  void ReconnectLoop();
  void Announce(const std::shared_ptr<aw::RpcChannel>& channel);

  // Runs an agent call in the endpoint; fills `reply` or reports it refused.
  void HandleCall(const aw::Frame& call, cJSON* reply, std::string& replyPayload);
  void* EnterEndpoint(EndpointKind kind);
  void LeaveEndpoint(EndpointKind kind);

  // The identity fields are fixed at construction and sent again in every hello, including on
  // reconnection.
  const std::string productId_;
  const std::string agentId_;
  const std::string processName_;
  const std::string passphrase_;  // kept for reconnection
  const std::wstring tempFolder_;
  const AgentLogCallback log_;

  // The three helpers only store the owner reference, so building them from *this in the
  // initialiser list is enough.
  DataChannelImpl dataChannel_;
  AgentInfoImpl agentInfo_;
  SchedulerImpl scheduler_;

  // Guards everything below. Never held while calling an endpoint, the log
  // callback or the agent, so endpoint code may call back into the instance.
  vp::Mutex mu_;
  vp::ConditionVariable cv_;
  // Set only by Shutdown and never cleared. Every getter and call path checks it under mu_.
  bool released_ VEXA_GUARDED_BY(mu_) = false;
  bool hasDataChannel_ VEXA_GUARDED_BY(mu_) = false;
  std::shared_ptr<aw::RpcChannel> channel_ VEXA_GUARDED_BY(mu_);  // null while disconnected
  std::vector<std::shared_ptr<aw::RpcChannel>> closedChannels_
      VEXA_GUARDED_BY(mu_);  // joined by the reconnector
  Slot slots_[kEndpointCount] VEXA_GUARDED_BY(mu_);
  std::set<std::wstring> subscriptions_ VEXA_GUARDED_BY(mu_);
  int outgoing_ VEXA_GUARDED_BY(mu_) = 0;  // calls to the agent in flight
  int inbound_ VEXA_GUARDED_BY(mu_) = 0;   // agent calls inside endpoints
  // Joined in Shutdown; it exists only once Connect has succeeded.
  std::thread reconnector_;  // started by Connect, joined by Release
  std::vector<std::thread> joiners_ VEXA_GUARDED_BY(mu_);  // joining connections that were lost
  // Runs the agent's calls into the endpoints; stopped with the instance.
  vexa::serving::WorkerPool calls_{8, 256};
};

// The instances ever created stay allocated: callers may still hold them.
vp::Mutex g_lifecycleMu;  // serialises create and release
// Kept apart from g_lifecycleMu so that getInstance does not wait behind a createInstance that is
// still connecting.
vp::Mutex g_currentMu;    // taken briefly
AgentInstance* g_current VEXA_GUARDED_BY(g_currentMu) = nullptr;
// Deliberately never freed, so pointers held by callers stay valid even during process exit.
std::vector<AgentInstance*>& Instances() {
  static auto* instances = new std::vector<AgentInstance*>();
  return *instances;
}

// The first connection is opened on the caller's thread. The reconnector starts only after it
// succeeds, so a failed create leaves no thread behind.
bool AgentInstance::Connect() {
  std::string error;
  bool dataChannel = false;
  auto channel = OpenChannel(error, dataChannel);
  if (!channel) {
    Log(AgentLogError, "HlxAgent: cannot create the instance: " + error);
    return false;
  }
  {
    vp::MutexLock lock(mu_);
    // If the channel closed between the hello and here, AdoptChannel parks it for the reconnector
    // instead of making it current.
    AdoptChannel(channel);
    hasDataChannel_ = dataChannel;
  }
  reconnector_ = std::thread([this] { ReconnectLoop(); });
  return true;
}

// Connects to the agent socket, checks its owner, and starts the channel that serves the agent's
// calls into HandleCall. It then sends hello with the identity in the header and the passphrase as
// payload. On every failure after the start, the channel is joined before null is returned.
std::shared_ptr<aw::RpcChannel> AgentInstance::OpenChannel(std::string& error, bool& dataChannel) {
  aw::UniqueFd fd = aw::ConnectUnix(aw::AgentSocketPath(), error);
  if (!fd.Valid()) return nullptr;
  uid_t peer = 0;
  // The peer's uid is checked against this process's effective uid before anything, including the
  // passphrase, is sent.
  if (!aw::PeerUid(fd.Get(), peer) || !aw::PeerUidAllowed(peer, ::geteuid())) {
    error = "the agent socket belongs to another user";
    return nullptr;
  }
  std::shared_ptr<aw::RpcChannel> channel;
  channel = aw::RpcChannel::Start(
      std::move(fd), calls_,
      [this](const aw::Frame& call, cJSON* reply, std::string& payload) {
        HandleCall(call, reply, payload);
      },
      [this](aw::RpcChannel* closed) { OnChannelClosed(closed); });
  if (!channel) {
    error = "cannot start a thread for the connection";
    return nullptr;
  }
  // Set before the hello, so the handshake itself cannot wait longer than the timeout.
  channel->SetCallTimeout(g_callTimeoutMs.load());
  aw::JsonPtr hello = NewCall("hello");
  cJSON_AddStringToObject(hello.get(), "role", "framework");
  cJSON_AddStringToObject(hello.get(), "productId", productId_.c_str());
  cJSON_AddStringToObject(hello.get(), "agentId", agentId_.c_str());
  cJSON_AddStringToObject(hello.get(), "processName", processName_.c_str());
  cJSON_AddStringToObject(hello.get(), "tempFolder", U8(tempFolder_).c_str());
  cJSON_AddNumberToObject(hello.get(), "pid", static_cast<double>(::getpid()));
  aw::Frame reply;
  if (!channel->Call(std::move(hello), passphrase_, reply)) {
    // The hello failed, so the channel's threads are joined here rather than being left to the
    // reconnector.
    channel->Join();
    error = "the agent closed the connection";
    return nullptr;
  }
  if (!aw::JsonBool(reply.header.get(), "ok")) {
    channel->Join();
    error = "the agent refused the instance: " + aw::JsonString(reply.header.get(), "error");
    return nullptr;
  }
  // The default is true, so an agent whose reply lacks the member is taken as offering a data
  // channel.
  dataChannel = aw::JsonBool(reply.header.get(), "dataChannel", true);
  return channel;
}

// Acts only when the closed channel is the current one. A channel that closes before adoption is
// caught by AdoptChannel's closed() check instead.
void AgentInstance::OnChannelClosed(aw::RpcChannel* channel) {
  bool lost = false;
  {
    vp::MutexLock lock(mu_);
    if (channel_ && channel_.get() == channel) {
      closedChannels_.push_back(std::move(channel_));
      channel_.reset();
      // A close during shutdown is expected, so only a close while still published is logged as
      // lost.
      lost = !released_;
      cv_.NotifyAll();
    }
  }
  if (lost) Log(AgentLogError, "HlxAgent: lost the connection to the agent; reconnecting");
}

// Runs with mu_ held, letting it go only while it waits, connects or announces.
void AgentInstance::ReconnectLoop() {
  vp::MutexLock lock(mu_);
  for (;;) {
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return released_ || !channel_ || !closedChannels_.empty(); });
    // An old connection ends once the endpoint calls that came on it return,
    // which may take long: it is joined beside the reconnection.
    for (auto& channel : closedChannels_)
      joiners_.emplace_back([channel = std::move(channel)] { channel->Join(); });
    closedChannels_.clear();
    if (released_) return;
    // Only old channels were handed over and the current one is alive, so it goes back to waiting.
    if (channel_) continue;
    // 200 ms pause between attempts that release cuts short. A failed OpenChannel continues to the
    // top, finds channel_ still null and arrives here again, so retries run about every 200 ms
    // plus the connect time.
    cv_.WaitFor(lock, std::chrono::milliseconds(200), [&]() VEXA_REQUIRES(mu_) { return released_; });
    if (released_) return;
    // OpenChannel blocks on the socket and the hello, so the lock is dropped to let callers and
    // agent calls go on meanwhile.
    lock.Unlock();
    std::string error;
    bool dataChannel = false;
    auto channel = OpenChannel(error, dataChannel);
    lock.Lock();
    if (!channel) continue;
    // Release arrived during the connect: the new channel is joined without ever becoming current.
    if (released_) {
      lock.Unlock();
      channel->Join();
      return;
    }
    AdoptChannel(channel);
    lock.Unlock();
    // Adopted before announcing, so outgoing calls made meanwhile already use the new channel. The
    // replay runs without mu_ because it calls the agent.
    Announce(channel);
    Log(AgentLogInfo, "HlxAgent: reconnected to the agent");
    lock.Lock();
  }
}

// Takes a snapshot of the accepted, non-closing endpoints and of the subscriptions under the lock,
// then replays them over `channel` without it. A refusal is only logged; the slot stays announced.
void AgentInstance::Announce(const std::shared_ptr<aw::RpcChannel>& channel) {
  std::vector<std::string> endpoints;
  std::set<std::wstring> subscriptions;
  {
    vp::MutexLock lock(mu_);
    for (int kind = 0; kind < kEndpointCount; ++kind)
      if (slots_[kind].announced && !slots_[kind].closing)
        endpoints.push_back(kEndpointNames[kind]);
    subscriptions = subscriptions_;
  }
  for (const std::string& name : endpoints) {
    aw::JsonPtr call = NewCall("register");
    cJSON_AddStringToObject(call.get(), "endpoint", name.c_str());
    aw::Frame reply;
    if (!channel->Call(std::move(call), "", reply) || !aw::JsonBool(reply.header.get(), "result"))
      Log(AgentLogError, "HlxAgent: the agent refused the " + name + " endpoint again");
  }
  for (const std::wstring& name : subscriptions) {
    aw::JsonPtr call = NewCall("subscribe");
    cJSON_AddStringToObject(call.get(), "name", U8(name).c_str());
    aw::Frame reply;
    // Re-subscribing counts as done only for a result of 0; a missing result reads as -1.
    if (!channel->Call(std::move(call), "", reply) ||
        aw::JsonInt(reply.header.get(), "result", -1) != 0)
      Log(AgentLogError, "HlxAgent: subscribing again to " + U8(name) + " failed");
  }
}

// Sets released_ and waits until no call to the agent and no agent call inside an endpoint is
// running. It then joins the current channel and the reconnector, joins whatever the reconnector
// left behind, and stops the worker pool last.
void AgentInstance::Shutdown() {
  std::shared_ptr<aw::RpcChannel> channel;
  {
    vp::MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
    // cv_ releases mu_ while waiting, so running calls can take it to decrement their counters.
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return outgoing_ == 0 && inbound_ == 0; });
    channel = std::move(channel_);
    channel_.reset();
  }
  if (channel) channel->Join();
  // The reconnector is joined before closedChannels_ and joiners_ are swapped out below, so it
  // cannot add to them after the swap.
  if (reconnector_.joinable()) reconnector_.join();
  std::vector<std::shared_ptr<aw::RpcChannel>> closed;
  std::vector<std::thread> joiners;
  {
    vp::MutexLock lock(mu_);
    closed.swap(closedChannels_);
    joiners.swap(joiners_);
  }
  for (auto& c : closed) c->Join();
  for (auto& t : joiners) t.join();
  // Stopped only after every channel has been joined, so no channel still hands calls to the pool.
  calls_.Stop();
}

// Copies the current channel under the lock, so the call runs without mu_ and the channel outlives
// a close that happens meanwhile. outgoing_ makes Shutdown wait for the call to finish.
CallOutcome AgentInstance::CallAgent(aw::JsonPtr call, const std::string& payload, aw::Frame& reply,
                                     const char* what) {
  std::shared_ptr<aw::RpcChannel> channel;
  {
    vp::MutexLock lock(mu_);
    if (released_) return CallOutcome::kReleased;
    channel = channel_;
    if (channel) ++outgoing_;
  }
  if (!channel) {
    Log(AgentLogError, std::string("HlxAgent: ") + what + " failed: not connected to the agent");
    return CallOutcome::kNotConnected;
  }
  const bool answered = channel->Call(std::move(call), payload, reply);
  {
    vp::MutexLock lock(mu_);
    --outgoing_;
    cv_.NotifyAll();
  }
  // timedOut tells an unanswered call apart from a dropped connection; the log line names the
  // cause.
  if (!answered) {
    Log(AgentLogError,
        std::string("HlxAgent: ") + what +
            (channel->timedOut()
                 ? " failed: the agent did not answer in time; reconnecting"
                 : " failed: the connection to the agent was lost"));
    return CallOutcome::kLost;
  }
  return CallOutcome::kAnswered;
}

// The slot is filled before the agent is asked, so the agent may call in before its reply arrives.
// An occupied slot, including one still closing, or a released instance refuses at once. A refusal
// or failed call closes the slot and drains it before false is returned.
template <typename T>
bool AgentInstance::Register(EndpointKind kind, T* endpoint) {
  if (endpoint == nullptr) return false;
  {
    vp::MutexLock lock(mu_);
    Slot& slot = slots_[kind];
    if (released_ || slot.endpoint != nullptr) return false;
    // Callable at once: the agent may call it before its reply arrives.
    slot.endpoint = static_cast<void*>(endpoint);
    slot.closing = false;
    slot.announced = false;
  }
  aw::JsonPtr call = NewCall("register");
  cJSON_AddStringToObject(call.get(), "endpoint", kEndpointNames[kind]);
  aw::Frame reply;
  const bool accepted =
      CallAgent(std::move(call), "", reply, "endpoint registration") == CallOutcome::kAnswered &&
      aw::JsonBool(reply.header.get(), "result");
  // The lock is taken again after the call, because the agent may already have called into the
  // endpoint meanwhile.
  vp::MutexLock lock(mu_);
  Slot& slot = slots_[kind];
  if (accepted) {
    slot.announced = true;
    return true;
  }
  slot.closing = true;
  DrainSlot(lock, kind);
  return false;
}

// Marks the slot closing before telling the agent, so no new agent call enters it. Whatever the
// agent answers, the slot is drained and true is returned. An empty or already closing slot gives
// false.
bool AgentInstance::Deregister(EndpointKind kind) {
  {
    vp::MutexLock lock(mu_);
    Slot& slot = slots_[kind];
    if (released_ || slot.endpoint == nullptr || slot.closing) return false;
    slot.closing = true;
    slot.announced = false;
  }
  aw::JsonPtr call = NewCall("deregister");
  cJSON_AddStringToObject(call.get(), "endpoint", kEndpointNames[kind]);
  aw::Frame reply;
  (void)CallAgent(std::move(call), "", reply, "endpoint deregistration");  // local refusal suffices
  vp::MutexLock lock(mu_);
  DrainSlot(lock, kind);
  return true;
}

// Waits with mu_ released until the slot's in-flight count is 0. The reset empties endpoint, so a
// later Register may fill the slot again.
void AgentInstance::DrainSlot(vp::MutexLock& lock, EndpointKind kind) {
  cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return slots_[kind].inFlight == 0; });
  slots_[kind] = Slot();
  cv_.NotifyAll();
}

// The endpoint is counted under the same lock that checks the slot, so DrainSlot and Shutdown
// cannot miss a call that is just entering.
void* AgentInstance::EnterEndpoint(EndpointKind kind) {
  vp::MutexLock lock(mu_);
  Slot& slot = slots_[kind];
  if (released_ || slot.closing || slot.endpoint == nullptr) return nullptr;
  ++slot.inFlight;
  ++inbound_;
  return slot.endpoint;
}

void AgentInstance::LeaveEndpoint(EndpointKind kind) {
  vp::MutexLock lock(mu_);
  --slots_[kind].inFlight;
  --inbound_;
  cv_.NotifyAll();
}

// Splits an operation "endpoint.method" at its first dot; "task.runTask", for example, gives kind
// kTask and method "runTask". An operation without a dot gets an empty method and ends as "unknown
// operation". Failures are reported in the reply's "error" member rather than through a return
// value.
void AgentInstance::HandleCall(const aw::Frame& call, cJSON* reply, std::string& replyPayload) {
  const cJSON* h = call.header.get();
  const std::string op = aw::JsonString(h, "call");
  const std::size_t dot = op.find('.');
  const std::string endpointName = op.substr(0, dot);
  const std::string method = dot == std::string::npos ? "" : op.substr(dot + 1);
  int kind = 0;
  while (kind < kEndpointCount && endpointName != kEndpointNames[kind]) ++kind;
  if (kind == kEndpointCount) {
    cJSON_AddStringToObject(reply, "error", ("unknown operation " + op).c_str());
    return;
  }
  void* endpoint = EnterEndpoint(static_cast<EndpointKind>(kind));
  if (endpoint == nullptr) {
    cJSON_AddStringToObject(reply, "error", "endpoint not registered");
    return;
  }
  // Runs LeaveEndpoint on every way out of this function, including an exception thrown by the
  // endpoint, so the counters cannot stay raised.
  struct Leave {
    AgentInstance* self;
    EndpointKind kind;
    ~Leave() { self->LeaveEndpoint(kind); }
  } leave{this, static_cast<EndpointKind>(kind)};

  bool known = true;
  switch (kind) {
    case kProperty: {
      auto* e = static_cast<IHlxAgentPropertyCollection*>(endpoint);
      if (method == "collectProperties") {
        aw::Sections sections;
        const bool result =
            e->collectProperties(static_cast<int>(aw::JsonInt(h, "reason")), &sections);
        cJSON_AddBoolToObject(reply, "result", result);
        // release() hands the tree to `reply`, which frees it with the rest of the reply.
        cJSON_AddItemToObject(reply, "sections", sections.ToJson().release());
      } else if (method == "isSoftwareExists") {
        cJSON_AddBoolToObject(reply, "result", e->isSoftwareExists(WJson(h, "softwareId")));
      } else {
        known = false;
      }
      break;
    }
    case kPolicy: {
      auto* e = static_cast<IHlxAgentPolicyEnforcement*>(endpoint);
      if (method == "enforcePolicy") {
        aw::Sections sections =
            aw::Sections::FromJson(cJSON_GetObjectItemCaseSensitive(h, "sections"));
        cJSON_AddBoolToObject(
            reply, "result",
            e->enforcePolicy(static_cast<int>(aw::JsonInt(h, "reason")), &sections));
      } else {
        known = false;
      }
      break;
    }
    case kDataChannel: {
      auto* e = static_cast<IHlxAgentDataChannelEndpoint*>(endpoint);
      const auto correlationId = static_cast<std::uint32_t>(aw::JsonInt(h, "correlationId"));
      if (method == "DeliveryConfirmed") {
        e->DeliveryConfirmed(correlationId, WJson(h, "subscriberId"));
      } else if (method == "PurgedNotDelivered") {
        e->PurgedNotDelivered(correlationId);
      } else if (method == "NameValueNotification") {
        e->NameValueNotification(WJson(h, "name"), call.payload);
      } else {
        known = false;
      }
      break;
    }
    case kTask: {
      auto* e = static_cast<IHlxAgentTaskEnforcement*>(endpoint);
      // A call without a cookie passes -1 to the endpoint.
      auto cookie = static_cast<HlxCookie>(aw::JsonInt(h, "cookie", -1));
      if (method == "runTask") {
        const int result = e->runTask(WJson(h, "taskId"), &cookie);
        cJSON_AddNumberToObject(reply, "result", result);
        // runTask may write a new cookie through the pointer, so it is sent back.
        cJSON_AddNumberToObject(reply, "cookie", cookie);
      } else if (method == "getTaskStatus") {
        cJSON_AddNumberToObject(reply, "result", e->getTaskStatus(cookie));
      } else if (method == "stopTask") {
        cJSON_AddNumberToObject(reply, "result", e->stopTask(cookie));
      } else if (method == "freeCookie") {
        cJSON_AddNumberToObject(reply, "result", e->freeCookie(cookie));
      } else if (method == "removeTask") {
        cJSON_AddNumberToObject(reply, "result", e->removeTask(cookie));
      } else {
        known = false;
      }
      break;
    }
    case kUpdate: {
      auto* e = static_cast<IHlxAgentUpdate*>(endpoint);
      if (method == "setUpdateStateEvent") {
        const bool result = e->setUpdateStateEvent(
            static_cast<std::int32_t>(aw::JsonInt(h, "eventId")),
            static_cast<int>(aw::JsonInt(h, "severity")), WJson(h, "productId"), WJson(h, "locale"),
            WJson(h, "updateType"), static_cast<int>(aw::JsonInt(h, "updateState")),
            static_cast<int>(aw::JsonInt(h, "updateError")), WJson(h, "newVersion"),
            WJson(h, "dateTime"));
        cJSON_AddBoolToObject(reply, "result", result);
      } else if (method == "UpdateNotify") {
        // state is an in-out argument: it is read from the call and returned as changed by the
        // endpoint.
        int state = static_cast<int>(aw::JsonInt(h, "state"));
        const std::int32_t result = e->UpdateNotify(WJson(h, "updateType"), WJson(h, "extraInfo"),
                                                    WJson(h, "message"), &state);
        cJSON_AddNumberToObject(reply, "result", result);
        cJSON_AddNumberToObject(reply, "state", state);
      } else if (method == "GetProductInfo") {
        // value starts with the call's value and comes back as the endpoint left it.
        std::wstring value = WJson(h, "value");
        const std::int32_t result =
            e->GetProductInfo(WJson(h, "updateType"), WJson(h, "infoType"), value);
        cJSON_AddNumberToObject(reply, "result", result);
        cJSON_AddStringToObject(reply, "value", U8(value).c_str());
      } else if (method == "SetProductInfo") {
        cJSON_AddNumberToObject(
            reply, "result",
            e->SetProductInfo(WJson(h, "updateType"), WJson(h, "infoType"), WJson(h, "value")));
      } else {
        known = false;
      }
      break;
    }
  }
  if (!known) cJSON_AddStringToObject(reply, "error", ("unknown operation " + op).c_str());
}

// ---- data channel, agent information, scheduler ----

int ResultOf(CallOutcome outcome, const aw::Frame& reply) {
  // A connection that was missing or lost counts as not connected. An answered reply without a
  // "result" member gives HLX_E_REFUSED.
  switch (outcome) {
    case CallOutcome::kReleased:
      return HLX_E_RELEASED;
    case CallOutcome::kNotConnected:
    case CallOutcome::kLost:
      return HLX_E_NOT_CONNECTED;
    case CallOutcome::kAnswered:
      break;
  }
  return static_cast<int>(aw::JsonInt(reply.header.get(), "result", HLX_E_REFUSED));
}

// Recorded only on HLX_OK, so Announce replays only names the agent accepted.
int DataChannelImpl::iSubscribe(const std::wstring& name) {
  aw::JsonPtr call = NewCall("subscribe");
  cJSON_AddStringToObject(call.get(), "name", U8(name).c_str());
  aw::Frame reply;
  const int result = ResultOf(owner_.CallAgent(std::move(call), "", reply, "iSubscribe"), reply);
  if (result == HLX_OK) owner_.NoteSubscription(name, true);
  return result;
}

int DataChannelImpl::iUnSubscribe(const std::wstring& name) {
  aw::JsonPtr call = NewCall("unsubscribe");
  cJSON_AddStringToObject(call.get(), "name", U8(name).c_str());
  aw::Frame reply;
  const int result = ResultOf(owner_.CallAgent(std::move(call), "", reply, "iUnSubscribe"), reply);
  if (result == HLX_OK) owner_.NoteSubscription(name, false);
  return result;
}

// Room left for the header of a send.
constexpr std::size_t kMaxSendBytes = aw::kMaxFrameBytes - 64 * 1024;

// Builds the header shared by send and sendFile; the data travels as the frame's payload.
aw::JsonPtr SendCall(const char* op, const std::wstring& messageType, std::uint32_t correlationId,
                     int flags, int reserved) {
  aw::JsonPtr call = NewCall(op);
  cJSON_AddStringToObject(call.get(), "type", U8(messageType).c_str());
  cJSON_AddNumberToObject(call.get(), "correlationId", correlationId);
  cJSON_AddNumberToObject(call.get(), "flags", flags);
  cJSON_AddNumberToObject(call.get(), "reserved", reserved);
  return call;
}

int DataChannelImpl::iSend(const std::wstring& messageType, const std::string& data,
                           std::uint32_t correlationId, int flags, int reserved) {
  // Checked before any call, so data that would not fit in a frame next to its header never
  // reaches the agent.
  if (data.size() > kMaxSendBytes) return HLX_E_TOO_LARGE;
  aw::Frame reply;
  return ResultOf(owner_.CallAgent(SendCall("send", messageType, correlationId, flags, reserved),
                                   data, reply, "iSend"),
                  reply);
}

// The whole file, or false (`tooLarge` set when it exceeds the limit).
bool ReadWholeFile(const std::string& path, std::string& out, bool& tooLarge) {
  tooLarge = false;
  aw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st;
  // A directory or other non-regular file gives false with tooLarge unset, which iSendFile reports
  // as HLX_E_FILE.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSendBytes) {
    tooLarge = true;
    return false;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried instead of failing the send.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, because the file may grow after fstat reported its size.
    if (out.size() > kMaxSendBytes) {
      tooLarge = true;
      return false;
    }
  }
  return true;
}

int DataChannelImpl::iSendFile(const std::wstring& messageType, const std::wstring& path,
                               std::uint32_t correlationId, int flags, int reserved) {
  std::string bytes;
  bool tooLarge = false;
  // The converted path is both the file read here and the "path" member sent to the agent.
  const std::string native = vp::NativePathUtf8(path);
  if (!ReadWholeFile(native, bytes, tooLarge)) {
    owner_.Log(AgentLogError, "HlxAgent: iSendFile cannot read " + native);
    return tooLarge ? HLX_E_TOO_LARGE : HLX_E_FILE;
  }
  aw::JsonPtr call = SendCall("sendFile", messageType, correlationId, flags, reserved);
  cJSON_AddStringToObject(call.get(), "path", native.c_str());
  aw::Frame reply;
  return ResultOf(owner_.CallAgent(std::move(call), bytes, reply, "iSendFile"), reply);
}

// out is left unchanged when the call fails or the result is false.
bool AgentInfoImpl::getAgentInformation(int kind, std::wstring& out) {
  aw::JsonPtr call = NewCall("agentInfo");
  cJSON_AddNumberToObject(call.get(), "kind", kind);
  aw::Frame reply;
  if (owner_.CallAgent(std::move(call), "", reply, "getAgentInformation") !=
          CallOutcome::kAnswered ||
      !aw::JsonBool(reply.header.get(), "result"))
    return false;
  out = WJson(reply.header.get(), "text");
  return true;
}

bool SchedulerImpl::addOrUpdateTask(const std::wstring& taskId, const std::wstring& name,
                                    const std::wstring& type, const IHlxTaskScheduleInfo* schedule,
                                    const TaskData& data, int flags) {
  // No schedule means no call to the agent and false.
  if (schedule == nullptr) return false;
  aw::JsonPtr call = NewCall("addOrUpdateTask");
  cJSON* c = call.get();
  cJSON_AddStringToObject(c, "taskId", U8(taskId).c_str());
  cJSON_AddStringToObject(c, "name", U8(name).c_str());
  cJSON_AddStringToObject(c, "type", U8(type).c_str());
  cJSON_AddNumberToObject(c, "flags", flags);
  cJSON* s = cJSON_AddObjectToObject(c, "schedule");
  cJSON_AddBoolToObject(s, "enabled", schedule->getEnabled());
  cJSON_AddNumberToObject(s, "maxRunMinutes", schedule->getMaxRunMinutes());
  cJSON_AddNumberToObject(s, "startYear", schedule->getStartYear());
  cJSON_AddNumberToObject(s, "startMonth", schedule->getStartMonth());
  cJSON_AddNumberToObject(s, "startDay", schedule->getStartDay());
  cJSON_AddNumberToObject(s, "startHour", schedule->getStartHour());
  cJSON_AddNumberToObject(s, "startMinute", schedule->getStartMinute());
  cJSON_AddNumberToObject(s, "startSecond", schedule->getStartSecond());
  cJSON_AddBoolToObject(s, "repeatable", schedule->getRepeatable());
  int value = 0;
  // The two repeat members are sent only when their getters report a value.
  if (schedule->getRepeatOption(value)) cJSON_AddNumberToObject(s, "repeatOption", value);
  if (schedule->getRepeatInterval(value)) cJSON_AddNumberToObject(s, "repeatInterval", value);
  cJSON_AddBoolToObject(s, "randomizationEnabled", schedule->getRandomizationEnabled());
  cJSON_AddNumberToObject(s, "randomizationMinutes", schedule->getRandomizationMinutes());
  cJSON_AddNumberToObject(s, "scheduleType", schedule->getScheduleType());
  cJSON_AddNumberToObject(s, "repeatDays", schedule->getRepeatDays());
  cJSON_AddBoolToObject(s, "runIfMissed", schedule->getRunIfMissed());
  cJSON* d = cJSON_AddObjectToObject(c, "taskData");
  cJSON_AddStringToObject(d, "section", U8(data.section).c_str());
  cJSON_AddStringToObject(d, "key", U8(data.key).c_str());
  cJSON_AddStringToObject(d, "value", U8(data.value).c_str());
  aw::Frame reply;
  if (owner_.CallAgent(std::move(call), "", reply, "addOrUpdateTask") != CallOutcome::kAnswered)
    return false;
  const std::string exception = aw::JsonString(reply.header.get(), "exception");
  // An exception text from the agent is rethrown in the caller's thread as std::runtime_error.
  if (!exception.empty()) throw std::runtime_error(exception);
  return aw::JsonBool(reply.header.get(), "result");
}

}  // namespace

// The lifecycle lock keeps two concurrent creates from both connecting. While an instance is
// published, it is returned and the new arguments are ignored.
HlxAgent* HlxAgent::createInstance(const std::string& productId, const std::string& agentId,
                                   const std::string& processName, const std::string& passphrase,
                                   const std::wstring& tempFolder, AgentLogCallback log) {
  vp::MutexLock lifecycle(g_lifecycleMu);
  {
    vp::MutexLock lock(g_currentMu);
    if (g_current != nullptr) return g_current;
  }
  auto* instance = new AgentInstance(productId, agentId, processName, passphrase, tempFolder, log);
  if (!instance->Connect()) {
    // Deleting is possible only here, because Connect failed before starting the reconnector and
    // no caller has seen the pointer.
    delete instance;  // never published, and its connection is closed
    return nullptr;
  }
  Instances().push_back(instance);
  vp::MutexLock lock(g_currentMu);
  g_current = instance;
  return instance;
}

HlxAgent* HlxAgent::getInstance() {
  vp::MutexLock lock(g_currentMu);
  return g_current;
}

#if VEXA_TEST_HOOKS
// A value of 0 or less restores the default; only connections opened afterwards use it.
void HlxAgent::setCallTimeoutForTesting(int ms) {
  g_callTimeoutMs.store(ms > 0 ? ms : kCallTimeoutMs);
}
#endif

// The instance is unpublished first, so getInstance returns null while Shutdown runs outside
// g_currentMu. It is never deleted and stays in Instances(), and a later createInstance builds a
// new one.
void HlxAgent::releaseInstance() {
  vp::MutexLock lifecycle(g_lifecycleMu);
  AgentInstance* instance;
  {
    vp::MutexLock lock(g_currentMu);
    instance = g_current;
    g_current = nullptr;
  }
  if (instance != nullptr) instance->Shutdown();
}

}  // namespace HLXExtension
