// One collection: the content rule engine bound through a delegator, one run
// with the default script, the engine released and its library freed, then
// the upload side (the aggregator).
#pragma once

#include <memory>
#include <string>

#include "ContentRuleEngine/IDataCollector.h"
#include "platform/module.h"
#include "platform/types.h"

namespace Telemetry {

class TelemetryTaskEnforcementImpl;

// Binds the rule engine of <program folder>/vexarules.so. The constructor
// throws std::runtime_error when the library, its export or its collector is
// missing (logged first).
class ContentRuleEngineDelegator final : public IDataCollector {
 public:
  ContentRuleEngineDelegator();
  // The engine's result; -27 without an engine.
  std::int32_t collect(const char* script) override;
  // Releases the engine, frees its library and deletes the delegator.
  void release() override;

 private:
  ~ContentRuleEngineDelegator() = default;
  IDataCollector* m_engine = nullptr;
  vexa::platform::ModuleHandle m_hEngineLibrary;
};

// Knows the one collector "RULE_ENGINE" (exact case).
class DataCollectoryFactory {
 public:
  // A new collector the caller ends with release; null for another name or
  // when the engine cannot be bound.
  IDataCollector* create(const std::string& name);
};

// The collection thread's body; -1 without a task object.
vexa::platform::Dword CollectDataThread(TelemetryTaskEnforcementImpl* task);

}  // namespace Telemetry
