#include "service/TelemetryDataSender.h"

#include <atomic>

#include "AgentFramework.h"
#include "hlxmgmtextn/hlx_agent.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace {

constexpr int kSendFlags = 31;

std::atomic<int> g_liveSenders{0};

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

int TelemetryDataSender::send(const std::wstring& messageType, const std::string& data,
                              std::uint32_t correlationId) {
  HLXExtension::HlxAgentDataChannel* channel = CurrentDataChannel();
  if (channel == nullptr) return -1;
  return channel->iSend(messageType, data, correlationId, kSendFlags, 0);
}

int TelemetryDataSender::sendFile(const std::wstring& messageType, const std::wstring& path,
                                  std::uint32_t correlationId) {
  HLXExtension::HlxAgentDataChannel* channel = CurrentDataChannel();
  if (channel == nullptr) return -1;
  return channel->iSendFile(messageType, path, correlationId, kSendFlags, 0);
}

}  // namespace Telemetry
