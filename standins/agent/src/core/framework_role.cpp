/*
 * Runs the agent's side of each framework-library connection: Attach checks a client's hello,
 * answers it, and starts an RpcChannel whose calls reach HandleCall, which records endpoints,
 * subscriptions, outbox sends and scheduled tasks. Outgoing calls (CallEndpoint, Acknowledge,
 * PushPolicies, FireTask) go to the most recently attached matching session. Faults, kept in the
 * state folder, change answers or hold sends until released. A timer thread started by Start wakes
 * every 200 ms to join ended channels, send due auto-acks and fire due tasks through a background
 * pool. mu_ guards sessions, pending acks and the background count; scheduleMu_ serializes each
 * load-change-save of the schedule file.
 */
#include "framework_role.h"

#include <chrono>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <random>
#include <sstream>

#include "passphrase.h"
#include "platform/sync.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;

// ---- Faults ----

void Faults::Load() {
  // The file is read before mu_ is taken; the map is then rebuilt from scratch, and only string
  // members survive, so a numeric fault value is dropped.
  aw::JsonPtr json = state_.Load(kFaultsFile);
  vexa::platform::MutexLock lock(mu_);
  values_.clear();
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, json.get()) {
    if (cJSON_IsString(item) && item->string != nullptr) values_[item->string] = item->valuestring;
  }
}

// An unset fault reads as the empty string, which every caller treats as no fault.
std::string Faults::Get(const std::string& name) const {
  vexa::platform::MutexLock lock(mu_);
  const auto it = values_.find(name);
  return it == values_.end() ? "" : it->second;
}

// The caller holds mu_; the whole map is rewritten, and a failed save still leaves the in-memory
// change in effect.
bool Faults::SaveLocked() {
  aw::JsonPtr json(cJSON_CreateObject());
  for (const auto& [name, value] : values_)
    cJSON_AddStringToObject(json.get(), name.c_str(), value.c_str());
  return state_.Save(kFaultsFile, json.get());
}

bool Faults::Set(const std::string& name, const std::string& value) {
  vexa::platform::MutexLock lock(mu_);
  values_[name] = value;
  // Dropping the count makes a "hold:N" fault count its N sends from zero again after each Set.
  sendCounts_.erase(name);
  return SaveLocked();
}

bool Faults::Clear(const std::string& name) {
  vexa::platform::MutexLock lock(mu_);
  // An empty name clears every fault and every send count.
  if (name.empty()) {
    values_.clear();
    sendCounts_.clear();
  } else {
    values_.erase(name);
    sendCounts_.erase(name);
  }
  // Any change of releases_ wakes all held sends, not only the one whose fault was cleared.
  ++releases_;  // a cleared hold lets its send go
  cv_.NotifyAll();
  return SaveLocked();
}

std::string Faults::Text() const {
  vexa::platform::MutexLock lock(mu_);
  std::string text;
  for (const auto& [name, value] : values_) text += name + " " + value + "\n";
  if (held_ > 0) text += "held " + std::to_string(held_) + "\n";
  return text;
}

// Returns the code a send should answer, blocking the calling thread for a hold. With "hold:2",
// the first send counts 1 and returns 0, the second counts 2 and waits for Release, Clear or
// Shutdown, and the third counts 3 and returns 0 at once. Any other value goes through atoi, so
// "-3" answers -3 and non-numeric text answers 0.
int Faults::OnSend(const std::string& kind) {
  vexa::platform::MutexLock lock(mu_);
  const auto it = values_.find(kind);
  if (it == values_.end()) return 0;
  const std::string value = it->second;
  // rfind from position 0 tests only for the "hold:" prefix.
  if (value.rfind("hold:", 0) == 0) {
    const int n = std::atoi(value.c_str() + 5);
    if (++sendCounts_[kind] == n) {
      // The snapshot makes only a release after this point end the wait; Wait gives up mu_ while
      // blocked, so Clear and Release can run.
      const std::uint64_t seen = releases_;
      ++held_;
      cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return releases_ != seen || shutdown_; });
      --held_;
    }
    return 0;
  }
  return std::atoi(value.c_str());
}

// Wakes every held send without changing any fault value.
void Faults::Release() {
  vexa::platform::MutexLock lock(mu_);
  ++releases_;
  cv_.NotifyAll();
}

// shutdown_ is never reset, so after this a send reaching its hold count returns at once.
void Faults::Shutdown() {
  vexa::platform::MutexLock lock(mu_);
  shutdown_ = true;
  cv_.NotifyAll();
}

// ---- sessions ----

struct FrameworkRole::Session {
  // Stays 0 until Attach lists the session; listed sessions are numbered from 1 in attach order.
  std::uint64_t number = 0;
  std::string productId;
  std::string agentId;
  std::string processName;
  std::int64_t pid = 0;
  // Fixed at attach from the "data-channel" fault; when false, subscribe, unsubscribe, send and
  // sendFile all answer -1.
  bool dataChannel = true;
  std::shared_ptr<aw::RpcChannel> channel;
  std::shared_ptr<void> slot;  // the connection's place under the socket's cap
  // Guarded by the role's mu_.
  std::set<std::string> endpoints;
  // Names accepted by subscribe; FindSubscriber only looks for "<productId>_ack".
  std::set<std::string> subscriptions;
};

namespace {

// The array's order is also the order Status prints a session's endpoints in.
const char* const kEndpoints[] = {"property", "datachannel", "policy", "task", "update"};

bool KnownEndpoint(const std::string& name) {
  for (const char* e : kEndpoints)
    if (name == e) return true;
  return false;
}

// Exact match on comma-separated items with no trimming: "policy,task" contains "task", but
// "policy, task" does not, and an empty list contains nothing.
bool ListContains(const std::string& list, const std::string& name) {
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == name) return true;
  return false;
}

std::string LocalTimeText(std::time_t t) {
  std::tm local;
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Reuses the args object when given; any existing "call" member is replaced so the op name always
// wins.
aw::JsonPtr NewCall(const std::string& op, aw::JsonPtr args) {
  aw::JsonPtr call = args ? std::move(args) : aw::JsonPtr(cJSON_CreateObject());
  cJSON_DeleteItemFromObjectCaseSensitive(call.get(), "call");
  cJSON_AddStringToObject(call.get(), "call", op.c_str());
  return call;
}

}  // namespace

FrameworkRole::FrameworkRole(AgentState& state, Faults& faults, Clock now, Logger log)
    : state_(state), faults_(faults), now_(std::move(now)), log_(std::move(log)) {
  // The auto-ack mode persists in the ack file; SetAutoAck changes only the in-memory copy.
  aw::JsonPtr ack = state_.Load(kAckModeFile);
  autoAck_ = aw::JsonBool(ack.get(), "auto");
  autoAckDelayMs_ = static_cast<int>(aw::JsonInt(ack.get(), "delayMs"));
}

FrameworkRole::~FrameworkRole() { Stop(); }

void FrameworkRole::Start() {
  // Only the timer thread starts here; connections arrive through Attach.
  timer_ = std::thread([this] { TimerLoop(); });
}

void FrameworkRole::Stop() {
  std::vector<SessionPtr> sessions;
  {
    vexa::platform::MutexLock lock(mu_);
    // From here Attach and Background refuse, and TimerLoop exits at its next check.
    stopping_ = true;
    sessions = sessions_;
    cv_.NotifyAll();
  }
  // Frees sends held by a fault so their calls return and the channels below can be joined.
  faults_.Shutdown();
  // Closed outside mu_ because a channel's close callback, OnClosed, takes mu_.
  for (auto& s : sessions) s->channel->Close();
  // The timer is joined first so it can queue no more joins or acks while background_ drains.
  if (timer_.joinable()) timer_.join();
  std::vector<std::shared_ptr<aw::RpcChannel>> closed;
  {
    vexa::platform::MutexLock lock(mu_);
    // Background work captures this, so every job must finish before the channels and pools go
    // away.
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return background_ == 0; });
    for (auto& s : sessions_) closed.push_back(s->channel);
    sessions_.clear();
    closed.insert(closed.end(), closed_.begin(), closed_.end());
    closed_.clear();
  }
  // Joined outside mu_ for the same reason as the Close calls: closing paths take mu_.
  for (auto& c : closed) c->Join();
  calls_.Stop();
  backgroundPool_.Stop();
}

// background_ is raised before submitting so Stop's wait already counts the job; when the pool
// refuses, `done` undoes the count and false is returned.
bool FrameworkRole::Background(std::function<void()> work) {
  {
    vexa::platform::MutexLock lock(mu_);
    if (stopping_) return false;
    ++background_;
  }
  auto done = [this] {
    vexa::platform::MutexLock lock(mu_);
    --background_;
    cv_.NotifyAll();
  };
  if (backgroundPool_.Submit([work = std::move(work), done] {
        work();
        done();
      }))
    return true;
  done();
  log_("background work refused: every worker is busy");
  return false;
}

// A refused hello still gets a reply frame carrying the hello's id (-1 when absent) and the error,
// then the function returns without keeping the fd.
void FrameworkRole::Attach(aw::UniqueFd fd, aw::Frame hello, std::shared_ptr<void> slot) {
  const cJSON* h = hello.header.get();
  auto session = std::make_shared<Session>();
  session->productId = aw::JsonString(h, "productId");
  session->agentId = aw::JsonString(h, "agentId");
  session->processName = aw::JsonString(h, "processName");
  session->pid = aw::JsonInt(h, "pid");
  // Read once here, so changing the fault later leaves existing sessions as they were.
  session->dataChannel = faults_.Get("data-channel") != "none";
  std::string error;
  bool ok = false;
  if (!faults_.Get("create-instance").empty()) {
    error = "instance creation refused (fault)";
  } else if (!CheckPassphrase(session->productId, hello.payload, error)) {
  } else {
    ok = true;
  }
  aw::JsonPtr reply(cJSON_CreateObject());
  cJSON_AddNumberToObject(reply.get(), "reply", static_cast<double>(aw::JsonInt(h, "id", -1)));
  cJSON_AddBoolToObject(reply.get(), "ok", ok);
  if (ok) {
    cJSON_AddBoolToObject(reply.get(), "dataChannel", session->dataChannel);
  } else {
    cJSON_AddStringToObject(reply.get(), "error", error.c_str());
  }
  std::string bytes;
  if (!aw::EncodeFrame(aw::JsonPrint(reply.get()), "", bytes)) return;
  if (!ok) {
    (void)aw::WriteAll(fd.Get(), bytes);  // refused either way; the client sees a closed socket
    log_("refused " + session->processName + " (" + session->productId + "): " + error);
    return;
  }
  // The handler holds a weak pointer because the session owns the channel; a strong one would make
  // them keep each other alive.
  std::weak_ptr<Session> weak = session;
  vexa::platform::MutexLock lock(mu_);
  // stopping_ is checked under the same lock that lists the session, so Stop's snapshot either
  // includes it or the session is never started.
  if (stopping_) return;
  session->channel = aw::RpcChannel::Start(
      std::move(fd), calls_,
      [this, weak](const aw::Frame& call, cJSON* r, std::string& payload) {
        if (SessionPtr s = weak.lock()) HandleCall(s, call, r, payload);
      },
      [this](aw::RpcChannel* channel) { OnClosed(channel); });
  if (!session->channel) {
    log_("refused " + session->processName + ": cannot start a thread for the connection");
    return;
  }
  session->number = nextSession_++;
  session->slot = std::move(slot);
  sessions_.push_back(session);
  // The reply goes out once the session is listed, so a client that has its
  // instance finds itself in `status`. Nothing else writes on the channel
  // before the client, which waits for this reply, has called.
  // A failed write means a broken socket: its reader sees the end and drops the session.
  if (!aw::WriteAll(session->channel->fd(), bytes)) return;
  log_("bound " + session->processName + " (" + session->productId + ")");
}

// Called by the channel when its connection ends; the channel is parked in closed_ for TimerLoop
// to join, and a channel no longer listed, as after Stop, is ignored.
void FrameworkRole::OnClosed(aw::RpcChannel* channel) {
  vexa::platform::MutexLock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->channel.get() == channel) {
      log_("unbound " + (*it)->processName);
      closed_.push_back((*it)->channel);
      sessions_.erase(it);
      cv_.NotifyAll();
      return;
    }
  }
}

std::string FrameworkRole::Status(bool& any) const {
  vexa::platform::MutexLock lock(mu_);
  // `any` is false only when no session is listed.
  any = !sessions_.empty();
  if (sessions_.empty()) return "no service connected\n";
  std::string text;
  for (const auto& s : sessions_) {
    text += s->processName + " product=" + s->productId + " agent=" + s->agentId +
            " pid=" + std::to_string(s->pid) + (s->dataChannel ? "" : " (no data channel)") + "\n";
    text += "  endpoints:";
    for (const char* e : kEndpoints)
      if (s->endpoints.count(e)) text += std::string(" ") + e;
    text += "\n  subscriptions:";
    for (const auto& sub : s->subscriptions) text += " " + sub;
    text += "\n";
  }
  return text;
}

FrameworkRole::SessionPtr FrameworkRole::FindSession(const std::string& endpoint,
                                                     const std::string& processName) const {
  vexa::platform::MutexLock lock(mu_);
  // Searches newest first, so the latest-attached match wins; an empty processName matches any
  // session.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if ((*it)->endpoints.count(endpoint) &&
        (processName.empty() || (*it)->processName == processName))
      return *it;
  }
  return nullptr;
}

// A session qualifies only with a datachannel endpoint and a subscription named after its own
// product: productId "p1" needs "p1_ack". `subscription` is written only on success.
FrameworkRole::SessionPtr FrameworkRole::FindSubscriber(std::string& subscription) const {
  vexa::platform::MutexLock lock(mu_);
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    const std::string name = (*it)->productId + "_ack";
    if ((*it)->endpoints.count("datachannel") && (*it)->subscriptions.count(name)) {
      subscription = name;
      return *it;
    }
  }
  return nullptr;
}

// Never answers kNoService: no reply, or a reply whose header has a non-empty "error", gives
// kFailed.
CallStatus FrameworkRole::CallSession(const SessionPtr& session, const std::string& op,
                                      aw::JsonPtr args, const std::string& payload,
                                      aw::Frame& reply, std::string& error) {
  if (!session->channel->Call(NewCall(op, std::move(args)), payload, reply)) {
    error = session->processName + " did not answer " + op;
    return CallStatus::kFailed;
  }
  const std::string refused = aw::JsonString(reply.header.get(), "error");
  if (!refused.empty()) {
    error = session->processName + " refused " + op + ": " + refused;
    return CallStatus::kFailed;
  }
  return CallStatus::kDone;
}

CallStatus FrameworkRole::CallEndpoint(const std::string& endpoint, const std::string& method,
                                       aw::JsonPtr args, const std::string& payload,
                                       aw::Frame& reply, std::string& error) {
  SessionPtr session = FindSession(endpoint);
  if (!session) {
    error = "no service connected with a " + endpoint + " endpoint";
    return CallStatus::kNoService;
  }
  // The op name joins endpoint and method, e.g. "policy.enforcePolicy".
  return CallSession(session, endpoint + "." + method, std::move(args), payload, reply, error);
}

CallStatus FrameworkRole::Acknowledge(std::uint32_t correlationId, bool purged,
                                      std::string& error) {
  std::string subscription;
  SessionPtr session = FindSubscriber(subscription);
  if (!session) {
    error = "no service subscribed to its acknowledgements";
    return CallStatus::kNoService;
  }
  aw::JsonPtr args(cJSON_CreateObject());
  cJSON_AddNumberToObject(args.get(), "correlationId", correlationId);
  // Only a delivery confirmation carries the subscriber id; a purge notice sends the correlation
  // id alone.
  if (!purged) cJSON_AddStringToObject(args.get(), "subscriberId", subscription.c_str());
  aw::Frame reply;
  const CallStatus status = CallSession(
      session, purged ? "datachannel.PurgedNotDelivered" : "datachannel.DeliveryConfirmed",
      std::move(args), "", reply, error);
  // Only a confirmed delivery is marked acked in the agent state.
  if (status == CallStatus::kDone && !purged)
    (void)state_.MarkAcked(correlationId);  // count unused
  return status;
}

// Sends reason 0 and the whole policies file as "sections"; `result` is set only when the call
// succeeds.
bool FrameworkRole::PushPoliciesTo(const SessionPtr& session, bool& result, std::string& error) {
  aw::JsonPtr args(cJSON_CreateObject());
  cJSON_AddNumberToObject(args.get(), "reason", 0);
  cJSON_AddItemToObject(args.get(), "sections", state_.Load(kPoliciesFile).release());
  aw::Frame reply;
  if (CallSession(session, "policy.enforcePolicy", std::move(args), "", reply, error) !=
      CallStatus::kDone)
    return false;
  result = aw::JsonBool(reply.header.get(), "result");
  return true;
}

CallStatus FrameworkRole::PushPolicies(bool& result, std::string& error) {
  std::vector<SessionPtr> targets;
  {
    // Targets are copied under mu_ and called after it is released, since each call waits on a
    // client.
    vexa::platform::MutexLock lock(mu_);
    for (const auto& s : sessions_)
      if (s->endpoints.count("policy")) targets.push_back(s);
  }
  if (targets.empty()) {
    error = "no service connected with a policy endpoint";
    return CallStatus::kNoService;
  }
  bool allOk = true;
  // PushPoliciesTo is evaluated before `&& allOk`, so every target is called even after a failure;
  // result and error keep the last values written.
  for (const auto& s : targets) allOk = PushPoliciesTo(s, result, error) && allOk;
  return allOk ? CallStatus::kDone : CallStatus::kFailed;
}

// Applies to sends stored from now on; acks already queued keep their due times.
void FrameworkRole::SetAutoAck(bool on, int delayMs) {
  vexa::platform::MutexLock lock(mu_);
  autoAck_ = on;
  autoAckDelayMs_ = delayMs;
}

// ---- calls from the framework library ----

void FrameworkRole::HandleCall(const SessionPtr& session, const aw::Frame& call, cJSON* reply,
                               std::string& payload) {
  const cJSON* h = call.header.get();
  const std::string op = aw::JsonString(h, "call");
  if (op == "register" || op == "deregister") {
    const std::string endpoint = aw::JsonString(h, "endpoint");
    if (!KnownEndpoint(endpoint)) {
      cJSON_AddStringToObject(reply, "error", "unknown endpoint");
      return;
    }
    // Deregistering an endpoint that was never registered changes nothing and the reply has no
    // result.
    if (op == "deregister") {
      vexa::platform::MutexLock lock(mu_);
      session->endpoints.erase(endpoint);
      return;
    }
    // The "register" fault is a comma list of endpoint names to refuse, e.g. "policy,task".
    const bool refused = ListContains(faults_.Get("register"), endpoint);
    if (!refused) {
      vexa::platform::MutexLock lock(mu_);
      session->endpoints.insert(endpoint);
    }
    cJSON_AddBoolToObject(reply, "result", !refused);
    // The push is a call back to the same client, so it runs on a background worker and this
    // register reply is not held up by it.
    if (!refused && endpoint == "policy") {
      Background([this, session] {
        bool result = false;
        std::string error;
        if (!PushPoliciesTo(session, result, error)) log_("policy push failed: " + error);
      });
    }
    return;
  }
  if (op == "subscribe" || op == "unsubscribe") {
    const std::string name = aw::JsonString(h, "name");
    // atoi of the fault value: unset gives 0 and the change is applied; any other code is answered
    // without applying it.
    int code = std::atoi(faults_.Get(op).c_str());
    if (!session->dataChannel) code = -1;
    if (code == 0) {
      vexa::platform::MutexLock lock(mu_);
      if (op == "subscribe") {
        session->subscriptions.insert(name);
      } else {
        session->subscriptions.erase(name);
      }
    }
    cJSON_AddNumberToObject(reply, "result", code);
    return;
  }
  if (op == "send" || op == "sendFile") {
    StoreOutbox(session, call, op == "sendFile", reply);
    return;
  }
  if (op == "agentInfo") {
    aw::JsonPtr info = state_.Load(kAgentInfoFile);
    // The kind number is the key into the agent-info file. Kind 0 is always known: with no "0"
    // entry it answers text "1". Any other missing kind, say 5, answers result false with no text.
    const std::string kind = std::to_string(aw::JsonInt(h, "kind"));
    std::string text = aw::JsonString(info.get(), kind.c_str());
    const bool known = cJSON_HasObjectItem(info.get(), kind.c_str()) || kind == "0";
    if (kind == "0" && !cJSON_HasObjectItem(info.get(), "0")) text = "1";
    cJSON_AddBoolToObject(reply, "result", known);
    if (known) cJSON_AddStringToObject(reply, "text", text.c_str());
    return;
  }
  if (op == "addOrUpdateTask") {
    AddTask(session, h, reply);
    return;
  }
  // The payload is unused by every operation handled here.
  cJSON_AddStringToObject(reply, "error", ("unknown operation " + op).c_str());
  (void)payload;
}

void FrameworkRole::StoreOutbox(const SessionPtr& session, const aw::Frame& call, bool isFile,
                                cJSON* reply) {
  const cJSON* h = call.header.get();
  // The fault is consulted before the data-channel check, so hold counts advance even for a
  // session without a data channel, which then answers -1 whatever the code.
  const int code = faults_.OnSend(isFile ? "sendfile" : "send");
  if (code != 0 || !session->dataChannel) {
    cJSON_AddNumberToObject(reply, "result", session->dataChannel ? code : -1);
    return;
  }
  OutboxRecord record;
  record.type = aw::JsonString(h, "type");
  record.correlationId = static_cast<std::uint32_t>(aw::JsonInt(h, "correlationId"));
  record.flags = static_cast<int>(aw::JsonInt(h, "flags"));
  record.reserved = static_cast<int>(aw::JsonInt(h, "reserved"));
  record.isFile = isFile;
  record.path = aw::JsonString(h, "path");
  record.processName = session->processName;
  record.productId = session->productId;
  std::uint64_t seq = 0;
  // A store failure answers -3; nothing is queued for acknowledgement.
  if (!state_.AddOutbox(record, call.payload, seq)) {
    cJSON_AddNumberToObject(reply, "result", -3);
    return;
  }
  cJSON_AddNumberToObject(reply, "result", 0);
  // autoAck_ is read under mu_, and the ack becomes due autoAckDelayMs_ after the store.
  vexa::platform::MutexLock lock(mu_);
  if (autoAck_) {
    pendingAcks_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(autoAckDelayMs_),
         record.correlationId});
    cv_.NotifyAll();
  }
}

// ---- scheduler ----

namespace {

// One schedule number with the range it must fall in; the range and fallback are handed to
// JsonIntIn together.
struct NumberRange {
  const char* key;
  std::int64_t low;
  std::int64_t high;
  std::int64_t fallback;
};

// The schedule's numbers and the values the scheduler can compute with; any
// other value refuses the task. Negative windows and repeats mean none.
constexpr NumberRange kScheduleNumbers[] = {
    {"startYear", 1, 9999, 1970},
    {"startMonth", 1, 12, 1},
    {"startDay", 1, 31, 1},
    {"startHour", 0, 23, 0},
    {"startMinute", 0, 59, 0},
    {"startSecond", 0, 60, 0},
    {"randomizationMinutes", INT32_MIN, INT32_MAX / 60, 0},
    {"repeatDays", INT32_MIN, INT32_MAX / 86400, 0},
};

// The schedule's numbers in kScheduleNumbers' order; false names the first
// one out of range in `bad`.
bool ScheduleNumbers(const cJSON* schedule, std::int64_t (&out)[std::size(kScheduleNumbers)],
                     std::string& bad) {
  // Checks in table order and stops at the first failure, so `bad` names only one key.
  for (std::size_t i = 0; i < std::size(kScheduleNumbers); ++i) {
    const NumberRange& n = kScheduleNumbers[i];
    if (!aw::JsonIntIn(schedule, n.key, n.low, n.high, n.fallback, out[i])) {
      bad = n.key;
      return false;
    }
  }
  return true;
}

}  // namespace

// Local time with tm_isdst -1 so mktime chooses DST; -1 when any number is out of range. mktime
// normalizes days past a month's end: April 31 becomes May 1.
std::time_t FrameworkRole::StartTime(const cJSON* schedule) {
  std::int64_t v[std::size(kScheduleNumbers)];
  std::string bad;
  if (!ScheduleNumbers(schedule, v, bad)) return -1;
  std::tm start = {};
  start.tm_year = static_cast<int>(v[0]) - 1900;
  start.tm_mon = static_cast<int>(v[1]) - 1;
  start.tm_mday = static_cast<int>(v[2]);
  start.tm_hour = static_cast<int>(v[3]);
  start.tm_min = static_cast<int>(v[4]);
  start.tm_sec = static_cast<int>(v[5]);
  start.tm_isdst = -1;
  return std::mktime(&start);
}

void FrameworkRole::AddTask(const SessionPtr& session, const cJSON* call, cJSON* reply) {
  const std::string fault = faults_.Get("schedule");
  // "throw" answers an exception member and "false" answers result false, both before the call is
  // looked at.
  if (fault == "throw") {
    cJSON_AddStringToObject(reply, "exception", "scheduler failure (fault)");
    return;
  }
  if (fault == "false") {
    cJSON_AddBoolToObject(reply, "result", false);
    return;
  }
  const std::string taskId = aw::JsonString(call, "taskId");
  const cJSON* schedule = cJSON_GetObjectItemCaseSensitive(call, "schedule");
  // A task needs a non-empty id and a schedule object; otherwise result false with no error text.
  if (taskId.empty() || !cJSON_IsObject(schedule)) {
    cJSON_AddBoolToObject(reply, "result", false);
    return;
  }
  std::int64_t numbers[std::size(kScheduleNumbers)];
  std::string bad;
  if (!ScheduleNumbers(schedule, numbers, bad)) {
    log_("refused task " + taskId + ": \"" + bad + "\" is out of range");
    cJSON_AddBoolToObject(reply, "result", false);
    cJSON_AddStringToObject(reply, "error", ("\"" + bad + "\" is out of range").c_str());
    return;
  }
  aw::JsonPtr task(cJSON_CreateObject());
  for (const char* key : {"name", "type"})
    cJSON_AddStringToObject(task.get(), key, aw::JsonString(call, key).c_str());
  cJSON_AddStringToObject(task.get(), "processName", session->processName.c_str());
  cJSON_AddStringToObject(task.get(), "productId", session->productId.c_str());
  cJSON_AddNumberToObject(task.get(), "flags", static_cast<double>(aw::JsonInt(call, "flags")));
  cJSON_AddItemToObject(task.get(), "schedule", cJSON_Duplicate(schedule, true));
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(call, "taskData");
  cJSON_AddItemToObject(task.get(), "taskData",
                        cJSON_IsObject(data) ? cJSON_Duplicate(data, true) : cJSON_CreateObject());
  // Randomization adds 0 to window×60 seconds inclusive: a 10-minute window adds 0 to 600. A
  // window of zero or less adds nothing.
  std::time_t next = StartTime(schedule);
  const int window = static_cast<int>(numbers[6]);
  if (aw::JsonBool(schedule, "randomizationEnabled") && window > 0) {
    std::random_device seed;
    std::uniform_int_distribution<int> offset(0, window * 60);
    next += offset(seed);
  }
  cJSON_AddNumberToObject(task.get(), "nextRun", static_cast<double>(next));
  // scheduleMu_ spans load, replace and save, so concurrent AddTask and RunDueTasks calls cannot
  // lose each other's changes.
  vexa::platform::MutexLock lock(scheduleMu_);
  aw::JsonPtr all = state_.Load(kScheduleFile);
  // A task id seen before replaces the earlier task, including its nextRun.
  cJSON_DeleteItemFromObjectCaseSensitive(all.get(), taskId.c_str());
  cJSON_AddItemToObject(all.get(), taskId.c_str(), task.release());
  // The reply's result is whether the schedule file was saved.
  cJSON_AddBoolToObject(reply, "result", state_.Save(kScheduleFile, all.get()));
}

std::string FrameworkRole::ScheduleText() const {
  vexa::platform::MutexLock lock(scheduleMu_);
  aw::JsonPtr all = state_.Load(kScheduleFile);
  if (cJSON_GetArraySize(all.get()) == 0) return "no tasks\n";
  std::string text;
  const cJSON* task = nullptr;
  cJSON_ArrayForEach(task, all.get()) {
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(task, "schedule");
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(task, "taskData");
    auto num = [&](const char* key) { return std::to_string(aw::JsonInt(s, key)); };
    auto flag = [&](const char* key) { return std::string(aw::JsonBool(s, key) ? "1" : "0"); };
    text += std::string(task->string) + " \"" + aw::JsonString(task, "name") + "\" type=\"" +
            aw::JsonString(task, "type") + "\" process=" + aw::JsonString(task, "processName") +
            "\n";
    text += "  enabled=" + flag("enabled") + " start=" + LocalTimeText(StartTime(s)) +
            " repeatDays=" + num("repeatDays") + " repeatable=" + flag("repeatable") +
            " runIfMissed=" + flag("runIfMissed") + " scheduleType=" + num("scheduleType") +
            " maxRunMinutes=" + num("maxRunMinutes") + "\n";
    text += "  randomization=" + flag("randomizationEnabled") +
            " randomizationMinutes=" + num("randomizationMinutes");
    if (cJSON_HasObjectItem(s, "repeatOption")) text += " repeatOption=" + num("repeatOption");
    if (cJSON_HasObjectItem(s, "repeatInterval"))
      text += " repeatInterval=" + num("repeatInterval");
    text += "\n  data=" + aw::JsonString(d, "section") + "/" + aw::JsonString(d, "key") + "=" +
            aw::JsonString(d, "value") + " flags=" + std::to_string(aw::JsonInt(task, "flags"));
    const std::time_t next = static_cast<std::time_t>(aw::JsonInt(task, "nextRun"));
    // Shows "-" for a disabled task or one with no pending run (nextRun 0 or less).
    text += " next=" + (next > 0 && aw::JsonBool(s, "enabled") ? LocalTimeText(next) : "-") + "\n";
  }
  return text;
}

CallStatus FrameworkRole::FireTask(const std::string& taskId, std::int32_t& cookie,
                                   std::string& error) {
  // The task is copied under scheduleMu_ and the client is called after release, so a slow client
  // does not block schedule changes.
  aw::JsonPtr task;
  {
    vexa::platform::MutexLock lock(scheduleMu_);
    aw::JsonPtr all = state_.Load(kScheduleFile);
    const cJSON* stored = cJSON_GetObjectItemCaseSensitive(all.get(), taskId.c_str());
    if (stored != nullptr) task.reset(cJSON_Duplicate(stored, true));
  }
  if (!task) {
    error = "no stored task " + taskId;
    return CallStatus::kFailed;
  }
  if (!aw::JsonBool(cJSON_GetObjectItemCaseSensitive(task.get(), "schedule"), "enabled")) {
    error = "task " + taskId + " is disabled";
    return CallStatus::kFailed;
  }
  // The stored process name picks the session, so a task only runs in the process that added it.
  SessionPtr session = FindSession("task", aw::JsonString(task.get(), "processName"));
  if (!session) {
    error = "no service connected with a task endpoint for " + taskId;
    return CallStatus::kNoService;
  }
  aw::JsonPtr args(cJSON_CreateObject());
  cJSON_AddStringToObject(args.get(), "taskId", taskId.c_str());
  cJSON_AddItemToObject(
      args.get(), "taskData",
      cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(task.get(), "taskData"), true));
  cJSON_AddNumberToObject(args.get(), "cookie", -1);
  aw::Frame reply;
  const CallStatus status = CallSession(session, "task.runTask", std::move(args), "", reply, error);
  if (status == CallStatus::kDone)
    cookie = static_cast<std::int32_t>(aw::JsonInt(reply.header.get(), "cookie", -1));
  return status;
}

void FrameworkRole::RunDueTasks() {
  // Walks enabled tasks whose nextRun has come. An absent service with runIfMissed keeps nextRun,
  // so the task fires once the service returns; otherwise nextRun advances even when the run is
  // skipped.
  const std::time_t now = now_();
  std::vector<std::string> due;
  {
    vexa::platform::MutexLock lock(scheduleMu_);
    aw::JsonPtr all = state_.Load(kScheduleFile);
    bool changed = false;
    cJSON* task = nullptr;
    cJSON_ArrayForEach(task, all.get()) {
      const cJSON* s = cJSON_GetObjectItemCaseSensitive(task, "schedule");
      std::time_t next = static_cast<std::time_t>(aw::JsonInt(task, "nextRun"));
      if (!aw::JsonBool(s, "enabled") || next <= 0 || next > now) continue;
      // FindSession takes mu_ while scheduleMu_ is held here.
      const bool present = FindSession("task", aw::JsonString(task, "processName")) != nullptr;
      if (!present && aw::JsonBool(s, "runIfMissed")) continue;  // runs once the service is back
      if (present) due.push_back(task->string);
      std::int64_t days = 0;
      if (!aw::JsonIntIn(s, "repeatDays", INT32_MIN, INT32_MAX / 86400, 0, days)) days = 0;
      // Steps whole days past now and fires once however many runs were missed: nextRun 3 days 1
      // hour ago with repeatDays 2 becomes 1 day 1 hour ago, then 1 day minus 1 hour ahead. No
      // repeat sets nextRun 0, which ends the task's runs.
      if (days > 0) {
        while (next <= now) next += static_cast<std::time_t>(days) * 86400;
      } else {
        next = 0;
      }
      cJSON_ReplaceItemInObjectCaseSensitive(task, "nextRun",
                                             cJSON_CreateNumber(static_cast<double>(next)));
      changed = true;
    }
    if (changed && !state_.Save(kScheduleFile, all.get())) log_("cannot save the schedule");
  }
  // Fired on workers after scheduleMu_ is released, since FireTask takes it again.
  for (const std::string& taskId : due) {
    Background([this, taskId] {
      std::int32_t cookie = -1;
      std::string error;
      if (FireTask(taskId, cookie, error) == CallStatus::kDone) {
        log_("ran task " + taskId + ", cookie " + std::to_string(cookie));
      } else {
        log_("task " + taskId + " did not run: " + error);
      }
    });
  }
}

// Holds mu_ only between waits; each pass takes closed channels and due acks under the lock, then
// releases it because joins, acks and tasks call clients or take mu_ again.
void FrameworkRole::TimerLoop() {
  vexa::platform::MutexLock lock(mu_);
  while (!stopping_) {
    cv_.WaitFor(lock, std::chrono::milliseconds(200));
    if (stopping_) break;
    std::vector<std::shared_ptr<aw::RpcChannel>> closed;
    closed.swap(closed_);
    std::vector<std::uint32_t> acks;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pendingAcks_.begin(); it != pendingAcks_.end();) {
      if (it->due <= now) {
        acks.push_back(it->correlationId);
        it = pendingAcks_.erase(it);
      } else {
        ++it;
      }
    }
    lock.Unlock();
    // A connection ends once the calls that came on it return (a held send
    // may wait for a release): joined beside the timer.
    for (auto& channel : closed) {
      // A join may wait on a send held by a fault, so it runs off the timer; a refused job goes
      // back to closed_, where the next pass or Stop takes it again.
      if (!Background([channel] { channel->Join(); })) {
        vexa::platform::MutexLock relock(mu_);
        closed_.push_back(channel);  // Stop joins it
      }
    }
    for (std::uint32_t id : acks) {
      Background([this, id] {
        std::string error;
        if (Acknowledge(id, false, error) != CallStatus::kDone)
          log_("auto-ack " + std::to_string(id) + ": " + error);
      });
    }
    RunDueTasks();
    // Relocked before the loop tests stopping_ and waits again.
    lock.Lock();
  }
}

}  // namespace vexa::agentstandin
