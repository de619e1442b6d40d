// The one shape of a log statement in every deliverable:
//
//   VEXA_LOG(Error, nullptr, L"Opening %s failed", name);
//   VEXA_LOG_STATUS(Error, std::int32_t{error}, nullptr, L"Opening failed");
//
// Each line carries its own source position, the global logging mode and the
// deliverable's component name, which the deliverable's private log header
// defines as VEXA_LOG_COMPONENT before it includes this one.
#pragma once

#include "LogUtils/LogEvent.h"

#define VEXA_LOG_EVENT(severity)                                                     \
  ::LogUtils::LogEvent(__FILE__, __LINE__, ::LogUtils::severity, VEXA_LOG_COMPONENT, \
                       getLogManager(), ::LogUtils::GlobalMode)

#define VEXA_LOG(severity, ...) VEXA_LOG_EVENT(severity)(__VA_ARGS__)
#define VEXA_LOG_STATUS(severity, status, ...) VEXA_LOG_EVENT(severity)(status)(__VA_ARGS__)
