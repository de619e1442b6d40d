// The service's binding to the management agent. Constructing the wrapper
// binds: a fresh passphrase, the process-wide agent instance, the five
// endpoints, the acknowledgement subscription and the collection task's
// schedule. Destroying it unbinds. The agent then drives the service through
// the endpoints on its own threads.
#pragma once

#include <memory>

#include "hlxmgmtextn/hlx_agent.h"
#include "service/AgentEndpoints.h"

namespace Telemetry {

// Identities the binding presents to the agent.
extern const char kAgentSoftwareId[];      // "MQRKBHEO5744"
extern const char kServiceProcessName[];   // "vexaservice"
extern const wchar_t kAckSubscription[];   // "VEXAPROD1000_ack"
extern const wchar_t kCollectionTaskId[];  // "{E3351F27-82DF-4273-A4A9-3A422D6F691D}"

class TelemetryHLXAgentWrapper {
 public:
  TelemetryHLXAgentWrapper();
  ~TelemetryHLXAgentWrapper();
  TelemetryHLXAgentWrapper(const TelemetryHLXAgentWrapper&) = delete;
  TelemetryHLXAgentWrapper& operator=(const TelemetryHLXAgentWrapper&) = delete;

  // Schedules the collection task with the agent's scheduler.
  void addOrUpdateTask();
  // The framework's log lines: category 0 is an error.
  static void agentLogCallback(HLXExtension::AgentLogCategory category, const std::wstring& text);

  // Set only when every registration succeeded.
  bool m_bInitialized = false;

 private:
  bool Bind();

  // The endpoint objects this binding made. An endpoint the agent holds is
  // deleted after its deregistration; the others (the policy endpoint, which
  // has no deregistration, and any whose registration failed) once the
  // instance is released, when no agent call can be inside them.
  std::unique_ptr<TelemetryPropertyCollectionImpl> m_propertyCollection;
  std::unique_ptr<TelemetryDataChannelImpl> m_dataChannel;
  std::unique_ptr<TelemetryPolicyEnforcementImpl> m_policyEnforcement;
  std::unique_ptr<TelemetryTaskEnforcementImpl> m_taskEnforcement;
  std::unique_ptr<TeleUpdateCallback> m_updateCallback;
};

}  // namespace Telemetry
