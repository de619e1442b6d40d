// The service object of class "pplogparser".
#pragma once

#include <chrono>

#include "CREPlugin/CREPlugin.h"

namespace Telemetry {

class PPLogParserImpl final : public IScriptableServiceObject {
 public:
  const char* getClassName() override;
  std::int32_t getProperty(AnyMap& input, AnyList& output) override;
  std::int32_t setProperty(AnyMap& input, AnyList& values) override;
  // "collectlogs"; an invalid file-name pattern leaves as std::regex_error.
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override;
  void release() override;

  std::int32_t CollectLogs(AnyMap& input, AnyMap& output);

 private:
  ~PPLogParserImpl() = default;
};

// CollectLogs with `budget` for the backtracking pattern engines of the call
// (the object uses kPatternBudget).
std::int32_t CollectLogsWithin(AnyMap& input, AnyMap& output, std::chrono::milliseconds budget);

}  // namespace Telemetry
