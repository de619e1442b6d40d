// The collection task's schedule as the service hands it to the agent's
// scheduler: defaults, the settings of Config.xml's "/settings/collectiontask"
// section, and the start moment.
#pragma once

#include <cstdint>
#include <optional>

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "platform/types.h"

namespace Telemetry {

struct CollectionSchedule {
  bool enabled = true;
  bool runIfMissed = true;
  std::int32_t scheduleType = 0;
  bool repeatable = false;
  bool randomizationEnabled = true;
  std::int32_t initialDelayMins = 20;
  std::int32_t randomizationMins = 480;
  std::int32_t repeatDays = 1;
  std::optional<std::int32_t> repeatOption;
  std::optional<std::int32_t> repeatInterval;
  std::int32_t initialDelayMinsAfterInstall = 480;
  // No collection has started on this machine yet.
  bool firstRunAfterInstall = false;

  // The delay of the first run from now.
  std::int32_t StartDelayMins() const {
    return firstRunAfterInstall ? initialDelayMinsAfterInstall : initialDelayMins;
  }
};

// The value of a setting's text as the runtime's wide-text-to-integer
// conversion reads it: leading blanks, an optional sign, decimal digits; 0
// when there are none; saturated to 32 bits.
std::int32_t ParseConfigInteger(const wchar_t* text);

// A setting of `section` as an integer: nothing when it cannot be read into a
// buffer of 260 characters or its text is empty.
std::optional<std::int32_t> ReadConfigInteger(TelemetryCommonUtils::IConfigReader& reader,
                                              const wchar_t* section, const wchar_t* name);

// Reads the section's keys in their order into `schedule`: a value counts when
// it is read into a buffer of 260 characters and its text is not empty.
// "initialDelayMinsAfterInstall" is read only on the first run after
// installation. The delays and "randomizationMins" take 0 to 527040 minutes
// (366 days), "repeatDays" 1 to 366; a value outside is logged and the value
// before it stays. Values read before an exception stay stored.
void ReadCollectionSchedule(TelemetryCommonUtils::IConfigReader& reader,
                            CollectionSchedule& schedule);

// Now plus `delayMinutes`, broken down in local time.
vexa::platform::SystemTime ScheduleStartTime(std::int32_t delayMinutes);

}  // namespace Telemetry
