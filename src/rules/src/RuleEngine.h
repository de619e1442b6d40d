// The data collector of the rule engine and the collection run.
#pragma once

#include <cstdint>

#include "ContentRuleEngine/IDataCollector.h"

namespace Telemetry {

class ContentRuleEngineDataCollector final : public IDataCollector {
 public:
  std::int32_t collect(const char* script) override;
  void release() override;
};

// One collection run: 0, the code of InitScriptEngine or Init when they
// fail, the result of the (last) Eval, -46 when a needed restore failed, or
// -47 when another collection of the process is running.
std::int32_t RunCollection(const char* script);
// The content restore with handles of its own, for a caller outside a
// collection; refused (kRulesCollectionBusy) while a collection runs.
std::int32_t RestoreOutsideARun();

}  // namespace Telemetry
