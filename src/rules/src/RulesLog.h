// Log lines of the rule engine.
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry {
constexpr const char kRulesComponent[] = "telemetrycontentruleengine";
}  // namespace Telemetry

#define RULES_LOG(severity)                                                                     \
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::severity, ::Telemetry::kRulesComponent,       \
                     getLogManager(), LogUtils::GlobalMode)
