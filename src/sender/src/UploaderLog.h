// Log lines of the uploader library.
#pragma once

#include "LogUtils/LogUtils.h"

namespace Telemetry::Uploader {
constexpr const char kUploaderComponent[] = "telemetryUploader";
}  // namespace Telemetry::Uploader

#define VEXA_LOG_COMPONENT ::Telemetry::Uploader::kUploaderComponent
#include "LogUtils/Log.h"
