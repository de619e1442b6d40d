// Traces a function: "Entering <name>" when the timer is made and
// "Leaving <name>, spent <n> ms" when it goes, both at Debug severity with the
// deliverable's component name.
//
//   LogUtils::ScopeTimer timer("TelemetryService", L"Worker Thread");
#pragma once

#include <cstdint>

#include "LogUtils/LogEvent.h"
#include "platform/clock.h"

namespace LogUtils {

class ScopeTimer {
 public:
  ScopeTimer(const char* component, const wchar_t* name)
      : component_(component), name_(name), start_(vexa::platform::TickCount()) {
    LogEvent(__FILE__, __LINE__, Debug, component_, getLogManager(), GlobalMode)(
        nullptr, L"Entering %s", name_);
  }
  ~ScopeTimer() {
    const std::uint32_t spent = vexa::platform::TickCount() - start_;
    LogEvent(__FILE__, __LINE__, Debug, component_, getLogManager(), GlobalMode)(
        nullptr, L"Leaving %s, spent %u ms", name_, spent);
  }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  const char* component_;
  const wchar_t* name_;
  std::uint32_t start_;
};

}  // namespace LogUtils
