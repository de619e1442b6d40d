// The service's log statements carry the component name "TelemetryService":
//
//   VEXA_LOG(Debug, nullptr, L"CmdLine=%s", text);
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry {
constexpr const char kServiceComponent[] = "TelemetryService";
}  // namespace Telemetry

#define VEXA_LOG_COMPONENT ::Telemetry::kServiceComponent
#include "LogUtils/Log.h"
