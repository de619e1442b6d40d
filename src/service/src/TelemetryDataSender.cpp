#include "service/TelemetryDataSender.h"

#include <atomic>
#include <cstddef>
#include <set>

#include "AgentFramework.h"
#include "hlxmgmtextn/hlx_agent.h"
#include "platform/sync.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace {

constexpr int kSendFlags = 31;

std::atomic<int> g_liveSenders{0};

// The correlation ids handed over and not yet confirmed. Bounded: past it the
// oldest are forgotten, and their confirmations refused (the batches are
// sent again).
constexpr std::size_t kHandOversKept = 65536;

struct HandOvers {
  vexa::platform::Mutex mu;
  std::set<std::uint32_t> ids VEXA_GUARDED_BY(mu);
};

HandOvers& AllHandOvers() {
  static HandOvers* handOvers = new HandOvers();  // used by threads to the process's end
  return *handOvers;
}

// Noted before the channel is called: the agent may confirm before the call
// returns. A failed call stays noted: the agent may have kept the batch.
void NoteHandOver(std::uint32_t correlationId) {
  HandOvers& all = AllHandOvers();
  vexa::platform::MutexLock lock(all.mu);
  all.ids.insert(correlationId);
  if (all.ids.size() > kHandOversKept) all.ids.erase(all.ids.begin());
}

// The data channel of the agent instance now; null (logged) without one.
HLXExtension::HlxAgentDataChannel* CurrentDataChannel() {
  HLXExtension::HlxAgent* agent = CurrentAgentInstance();
  HLXExtension::HlxAgentDataChannel* channel = agent != nullptr ? agent->getDataChannel() : nullptr;
  if (channel == nullptr) VEXA_LOG(Error, nullptr, L"Failed to get Datachannel Instance");
  return channel;
}

}  // namespace

TelemetryDataSender::TelemetryDataSender() {
  g_liveSenders.fetch_add(1);
  (void)CurrentDataChannel();
}

void TelemetryDataSender::release() {
  g_liveSenders.fetch_sub(1);
  delete this;
}

int TelemetryDataSender::LiveCount() { return g_liveSenders.load(); }

bool TelemetryDataSender::AwaitsConfirmation(std::uint32_t correlationId) {
  HandOvers& all = AllHandOvers();
  vexa::platform::MutexLock lock(all.mu);
  return all.ids.count(correlationId) != 0;
}

void TelemetryDataSender::ConfirmationHonoured(std::uint32_t correlationId) {
  HandOvers& all = AllHandOvers();
  vexa::platform::MutexLock lock(all.mu);
  all.ids.erase(correlationId);
}

#if VEXA_TEST_HOOKS
void TelemetryDataSender::ForgetHandOversForTesting() {
  HandOvers& all = AllHandOvers();
  vexa::platform::MutexLock lock(all.mu);
  all.ids.clear();
}
#endif

int TelemetryDataSender::send(const std::wstring& messageType, const std::string& data,
                              std::uint32_t correlationId) {
  HLXExtension::HlxAgentDataChannel* channel = CurrentDataChannel();
  if (channel == nullptr) return -1;
  NoteHandOver(correlationId);
  return channel->iSend(messageType, data, correlationId, kSendFlags, 0);
}

int TelemetryDataSender::sendFile(const std::wstring& messageType, const std::wstring& path,
                                  std::uint32_t correlationId) {
  HLXExtension::HlxAgentDataChannel* channel = CurrentDataChannel();
  if (channel == nullptr) return -1;
  NoteHandOver(correlationId);
  return channel->iSendFile(messageType, path, correlationId, kSendFlags, 0);
}

}  // namespace Telemetry
