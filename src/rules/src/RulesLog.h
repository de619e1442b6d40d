// Log lines of the rule engine.
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry {
constexpr const char kRulesComponent[] = "telemetrycontentruleengine";
}  // namespace Telemetry

#define VEXA_LOG_COMPONENT ::Telemetry::kRulesComponent
#include "LogUtils/Log.h"
