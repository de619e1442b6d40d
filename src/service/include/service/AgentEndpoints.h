// The five endpoint objects the service registers with the management agent.
// The agent calls them on its own threads, possibly several at once; none
// keeps state but the update callback's event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hlxmgmtextn/hlx_agent.h"
#include "platform/sync.h"
#include "service/ProductUpdate.h"

namespace Telemetry {

// Product facts reported to the server and the identifiers the agent knows
// the product by.
extern const wchar_t kProductSoftwareId[];  // "VEXAPROD1000"
std::wstring ProductVersionText();          // "1.5.1.604"

// Carries the server's opt-in policy into the product key.
class TelemetryPolicyEnforcementImpl : public HLXExtension::IHlxAgentPolicyEnforcement {
 public:
  bool validatePolicy(const std::wstring& policyId, const std::wstring& policyType,
                      const std::wstring& version, int flags, void* context,
                      HLXExtension::SectionsHandle* sections) override;
  // Writes "OptIn" and "ServerOptIn" from the "TelemetryOptions" section;
  // the result is the "ServerOptIn" write's success.
  bool enforcePolicy(int reason, HLXExtension::SectionsHandle* sections) override;
};

// Reports the product's properties in the section "General".
class TelemetryPropertyCollectionImpl : public HLXExtension::IHlxAgentPropertyCollection {
 public:
  TelemetryPropertyCollectionImpl();
  ~TelemetryPropertyCollectionImpl() override;
  bool collectProperties(int reason, HLXExtension::SectionsHandle* sections) override;
  bool isSoftwareExists(const std::wstring& softwareId) override;
};

// Delivery notices of the data channel.
class TelemetryDataChannelImpl : public HLXExtension::IHlxAgentDataChannelEndpoint {
 public:
  int onDataRequest(const std::wstring& messageType, const std::string& data,
                    std::uint32_t correlationId, int flags, int reserved, void* context) override;
  void DeliveryConfirmed(std::uint32_t ulCorrelationID, const std::wstring& sSubscriberID) override;
  void PurgedNotDelivered(std::uint32_t ulCorrelationID) override;
  void NameValueNotification(const std::wstring& sName, const std::string& sValue) override;
};

// The agent's tasks: the gates (managed machine, client and server opt-in),
// the collection task (updates first, then the collection on a thread of its
// own), the content-restore task and the update task. Cookie 2 reports and
// stops the updater program.
class TelemetryTaskEnforcementImpl : public HLXExtension::IHlxAgentTaskEnforcement {
 public:
  TelemetryTaskEnforcementImpl();
  explicit TelemetryTaskEnforcementImpl(std::unique_ptr<IProductUpdate> updates);
  ~TelemetryTaskEnforcementImpl() override;
  // Always 0; the cookie is written only by a dispatched task.
  int runTask(const std::wstring& taskId, HLXExtension::HlxCookie* cookie) override;
  HLXExtension::HA_TaskStatus getTaskStatus(HLXExtension::HlxCookie cookie) override;
  HLXExtension::HA_TaskStatus stopTask(HLXExtension::HlxCookie cookie) override;
  int freeCookie(HLXExtension::HlxCookie cookie) override;
  int removeTask(HLXExtension::HlxCookie cookie) override;

  // One collection, on the collection thread: the rule engine, the upload,
  // status 1. Always 0.
  virtual int collectData();

  // The collection task's status: -5 at construction, 0 while accepted and
  // running, 1 finished or skipped, -2 stopped by the agent until the
  // collection ends. Read and written whole by every thread.
  std::atomic<std::int32_t> m_collectStatus{HLXExtension::HA_TaskNotRunning};

 private:
  void runCollectionTask(HLXExtension::HlxCookie* cookie);
  void runRestoreTask(HLXExtension::HlxCookie* cookie);
  void runUpdateTask(HLXExtension::HlxCookie* cookie);

  const std::unique_ptr<IProductUpdate> m_updates;
};

// The agent updater's questions and notices while it updates the product or
// its content.
class TeleUpdateCallback : public HLXExtension::IHlxAgentUpdate {
 public:
  TeleUpdateCallback();
  bool showUpdateDialog(const std::wstring& title, const std::wstring& message,
                        const std::wstring& productId, const std::wstring& updateType,
                        const std::wstring& newVersion, std::int32_t timeoutSeconds,
                        int cookie) override;
  bool setUpdateProgress(std::uint32_t done, std::uint32_t total, const std::wstring& message,
                         int cookie) override;
  bool setUpdateStateEvent(std::int32_t eventId, int severity, const std::wstring& productId,
                           const std::wstring& locale, const std::wstring& updateType,
                           int updateState, int updateError, const std::wstring& newVersion,
                           const std::wstring& dateTime) override;
  bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                       const std::wstring& countdownMessage, std::int32_t countdownValue,
                       int cookie) override;
  std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                            const std::wstring& message, int* currentState) override;
  std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              std::wstring& value) override;
  std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              const std::wstring& value) override;

  // Set when the agent reports the update state 26, and by a stopped task.
  const vexa::platform::EventHandle& UpdateEvent() const { return m_hUpdateEvent; }

 private:
  const vexa::platform::EventHandle m_hUpdateEvent;
};

}  // namespace Telemetry
