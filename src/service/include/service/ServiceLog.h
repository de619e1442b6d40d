// The service's log statements: every line carries the component name
// "TelemetryService", its own source position and the global logging mode.
//
//   SERVICE_LOG(Debug)(nullptr, L"CmdLine=%s", text);
//   SERVICE_LOG(Error)(std::int32_t{error})(nullptr, L"Opening failed");
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry {
constexpr const char kServiceComponent[] = "TelemetryService";
}  // namespace Telemetry

#define SERVICE_LOG(severity)                                                         \
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::severity, ::Telemetry::kServiceComponent, \
                     getLogManager(), LogUtils::GlobalMode)
