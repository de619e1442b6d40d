// The task, data-channel and update endpoints.
#include "common/product_info.h"
#include "platform/text.h"
#include "service/AgentEndpoints.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;
using HLXExtension::HA_TaskStatus;

// ---------------------------------------------------------------------------
// Data channel

int TelemetryDataChannelImpl::onDataRequest(const std::wstring&, const std::string&, std::uint32_t,
                                            int, int, void*) {
  return 1;
}

void TelemetryDataChannelImpl::DeliveryConfirmed(std::uint32_t ulCorrelationID,
                                                 const std::wstring& sSubscriberID) {
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::DeliveryConfirmed with ulCorrelationID = %u, "
           L"sSubscriberID = %s",
           ulCorrelationID, sSubscriberID.c_str());
  VEXA_LOG(Debug, nullptr, L"About to purge records with CorrelationID %u", ulCorrelationID);
}

void TelemetryDataChannelImpl::PurgedNotDelivered(std::uint32_t ulCorrelationID) {
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::PurgedNotDelivered with ulCorrelationID = %u",
           ulCorrelationID);
}

void TelemetryDataChannelImpl::NameValueNotification(const std::wstring& sName,
                                                     const std::string& sValue) {
  // The value arrives as bytes; the line shows it as text.
  const std::wstring value = vp::Utf8ToWide(sValue);
  VEXA_LOG(Debug, nullptr,
           L"Entered TelemetryDataChannelImpl::DeliveryConfirmed with sName = %ls, sValue = %s",
           sName.c_str(), value.c_str());
}

// ---------------------------------------------------------------------------
// Tasks

TelemetryTaskEnforcementImpl::TelemetryTaskEnforcementImpl() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl Constructor");
}

TelemetryTaskEnforcementImpl::~TelemetryTaskEnforcementImpl() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl Destructor");
}

int TelemetryTaskEnforcementImpl::runTask(const std::wstring& taskId, const HLXExtension::TaskData&,
                                          HLXExtension::HlxCookie*) {
  VEXA_LOG(Error, nullptr, L"Task with taskid=%s not supported as yet", taskId.c_str());
  return 0;
}

HA_TaskStatus TelemetryTaskEnforcementImpl::getTaskStatus(HLXExtension::HlxCookie cookie) {
  VEXA_LOG(Debug, nullptr,
           L"Entering TelemetryTaskInforcementImpl getTaskStatus() with a cookie value of %ld",
           static_cast<std::int32_t>(cookie));
  const HA_TaskStatus status = HLXExtension::HA_TaskNotRunning;
  VEXA_LOG(Debug, nullptr,
           L"Leaving TelemetryTaskInforcementImpl getTaskStatus() with a HA_TaskStatus value of %d",
           static_cast<int>(status));
  return status;
}

HA_TaskStatus TelemetryTaskEnforcementImpl::stopTask(HLXExtension::HlxCookie cookie) {
  VEXA_LOG(Debug, nullptr,
           L"Entering TelemetryTaskInforcementImpl stopTask() with a cookie value of %ld",
           static_cast<std::int32_t>(cookie));
  const HA_TaskStatus status = HLXExtension::HA_TaskNotRunning;
  VEXA_LOG(Debug, nullptr,
           L"Leaving TelemetryTaskInforcementImpl stopTask() with a HA_TaskStatus value of %d",
           static_cast<int>(status));
  return status;
}

int TelemetryTaskEnforcementImpl::freeCookie(HLXExtension::HlxCookie) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl freeCookie()");
  return 0;
}

int TelemetryTaskEnforcementImpl::removeTask(HLXExtension::HlxCookie) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskInforcementImpl removeTask()");
  return 0;
}

// ---------------------------------------------------------------------------
// Update callback

TeleUpdateCallback::TeleUpdateCallback() : m_hUpdateEvent(vp::Event::Create(false, false)) {}

bool TeleUpdateCallback::showUpdateDialog(const std::wstring&, const std::wstring&,
                                          const std::wstring&, const std::wstring&,
                                          const std::wstring&, std::int32_t, int) {
  return true;
}

bool TeleUpdateCallback::setUpdateProgress(std::uint32_t, std::uint32_t, const std::wstring&, int) {
  return true;
}

bool TeleUpdateCallback::setUpdateStateEvent(std::int32_t, int, const std::wstring& productId,
                                             const std::wstring&, const std::wstring& updateType,
                                             int updateState, int updateError,
                                             const std::wstring& newVersion, const std::wstring&) {
  VEXA_LOG(Debug, nullptr,
           L"productId:%s updateType:%s updateState:%d updateError:%d newVersion:%s",
           productId.c_str(), updateType.c_str(), updateState, updateError, newVersion.c_str());
  return true;
}

bool TeleUpdateCallback::endUpdateDialog(const std::wstring&, const std::wstring&,
                                         const std::wstring&, std::int32_t, int) {
  return true;
}

std::int32_t TeleUpdateCallback::UpdateNotify(const std::wstring& updateType,
                                              const std::wstring& extraInfo,
                                              const std::wstring& message, int* currentState) {
  const int state = currentState != nullptr ? *currentState : 0;
  VEXA_LOG(Debug, nullptr, L"Inside UpdateNotify ");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"ExtraInfo :%s", extraInfo.c_str());
  VEXA_LOG(Debug, nullptr, L"Message :%s", message.c_str());
  VEXA_LOG(Debug, nullptr, L"CurrentState :%d", state);
  if (state == 26 && m_hUpdateEvent) m_hUpdateEvent->Set();
  return 0;
}

std::int32_t TeleUpdateCallback::GetProductInfo(const std::wstring& updateType,
                                                const std::wstring& infoType, std::wstring& value) {
  Telemetry::GetProductInfo(updateType, infoType, value, kServiceComponent);
  return 0;
}

std::int32_t TeleUpdateCallback::SetProductInfo(const std::wstring& updateType,
                                                const std::wstring& infoType,
                                                const std::wstring& value) {
  VEXA_LOG(Debug, nullptr, L"Inside SetProductInfo");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"InfoType :%s", infoType.c_str());
  VEXA_LOG(Debug, nullptr, L"val:%s", value.c_str());
  return 0;
}

}  // namespace Telemetry
