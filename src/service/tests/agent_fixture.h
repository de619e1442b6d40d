// Fixture of the tests that bind the service to the agent stand-in running in
// this process: the agent's plug-in key points at the install folder, the
// agent runs for the life of the test, and its control commands are at hand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent_core.h"
#include "service/TelemetryDataSender.h"
#include "service/TelemetryHLXAgentWrapper.h"
#include "service_test_support.h"

namespace vexa::servicetest {

namespace as = vexa::agentstandin;

inline const wchar_t kAgentPluginKey[] =
    L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";

class AgentStandInTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The batches handed over in an earlier test's machine are not this one's.
    Telemetry::TelemetryDataSender::ForgetHandOversForTesting();
    SetValue(kAgentPluginKey, L"Install Path", InstallFolder());
    agent_ = std::make_unique<as::AgentCore>();
    std::string error;
    ASSERT_TRUE(agent_->Start(error)) << error;
  }
  void TearDown() override {
    Unbind();
    if (agent_) agent_->Stop();
    agent_.reset();
    ServiceTest::TearDown();
  }

  // Binds the service in this process to the agent, with a published service
  // stop event as the core service has it; Unbind releases it.
  void Bind() {
    vp::Result error = vp::kErrorSuccess;
    stopEvent_ = Telemetry::ServiceStopEvent::Create(false, error);
    ASSERT_TRUE(stopEvent_) << error;
    Telemetry::PublishServiceStopEvent(stopEvent_);
    wrapper_ = std::make_unique<Telemetry::TelemetryHLXAgentWrapper>();
  }
  void Unbind() {
    wrapper_.reset();  // its teardown clears the published event
    Telemetry::PublishServiceStopEvent(nullptr);
  }

  // Runs a vexa-agent subcommand in the agent: its exit code; `out` its text.
  int Agent(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string text;
    const int code = agent_->Control(args, text);
    if (out != nullptr) *out = text;
    return code;
  }
  std::string AgentText(const std::vector<std::string>& args) {
    std::string text;
    (void)Agent(args, &text);  // the text says what happened
    return text;
  }

  std::unique_ptr<as::AgentCore> agent_;
  std::unique_ptr<Telemetry::TelemetryHLXAgentWrapper> wrapper_;
  Telemetry::ServiceStopEventHandle stopEvent_;
};

}  // namespace vexa::servicetest
