// The log-call convention of this library: component "telemetrycommonutils",
// no topic, the global logging mode.
#pragma once

#include "LogUtils/LogUtils.h"

namespace TelemetryCommonUtils {

constexpr const char kLogComponent[] = "telemetrycommonutils";

}  // namespace TelemetryCommonUtils

#define VEXA_LOG_COMPONENT ::TelemetryCommonUtils::kLogComponent
#include "LogUtils/Log.h"
