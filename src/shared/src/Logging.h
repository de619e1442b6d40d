// The log-call convention of this library: component "telemetrycommonutils",
// no topic, the global logging mode.
#pragma once

#include "LogUtils/LogUtils.h"

namespace TelemetryCommonUtils {

constexpr const char kLogComponent[] = "telemetrycommonutils";

}  // namespace TelemetryCommonUtils

#define TCU_LOG(severity) \
  LogUtils::LogEvent(__FILE__, __LINE__, severity, ::TelemetryCommonUtils::kLogComponent, \
                     getLogManager(), LogUtils::GlobalMode)
