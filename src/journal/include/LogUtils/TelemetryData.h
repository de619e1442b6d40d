// The telemetry record channel of vexajournal.so: other products build a
// record of values under slash-separated paths and log it as one line of
// telemetryppdata.txt. Plain exports with unmangled names.
//
//   ITelemetryData* data = getITelemetryData();
//   data->set(L"app/version", L"1.0");
//   log_telemetry_data(L"p1", data);  // {"Owner":"p1", "Timestamp": T, "teledata":{...}}
//   data->release();
#pragma once

#include "LogUtils/Export.h"

namespace LogUtils {
namespace Telemetry {

class ITelemetryData {
 public:
  // Sets the value under the path; the first value set for a path stays.
  virtual void set(const wchar_t* path, const wchar_t* value) = 0;
  // Destroys the builder.
  virtual void release() = 0;

 protected:
  ~ITelemetryData() = default;
};

}  // namespace Telemetry
}  // namespace LogUtils

extern "C" {
// A new empty builder; null when it cannot be made.
VEXAJOURNAL_API LogUtils::Telemetry::ITelemetryData* getITelemetryData();
// Logs one record line with the owner as topic and empties the builder.
VEXAJOURNAL_API void log_telemetry_data(const wchar_t* owner,
                                        LogUtils::Telemetry::ITelemetryData* data);
// Log a ready-made text under the component "TelemetryPPData".
VEXAJOURNAL_API void log_telemetry_dataW(const wchar_t* topic, const wchar_t* text);
VEXAJOURNAL_API void log_telemetry_dataA(const wchar_t* topic, const char* text);
}
