// The updater's log statements carry the component name "TelemetryUpdater".
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry {
constexpr const char kUpdaterComponent[] = "TelemetryUpdater";
}  // namespace Telemetry

#define VEXA_LOG_COMPONENT ::Telemetry::kUpdaterComponent
#include "LogUtils/Log.h"
