#include "service/CollectionSchedule.h"

#include <cwctype>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

constexpr wchar_t kSection[] = L"/settings/collectiontask";
constexpr std::uint32_t kValueCapacity = 260;

std::optional<std::int32_t> ReadInteger(TelemetryCommonUtils::IConfigReader& reader,
                                        const wchar_t* name) {
  return ReadConfigInteger(reader, kSection, name);
}

void ReadInto(TelemetryCommonUtils::IConfigReader& reader, const wchar_t* name,
              std::int32_t& value) {
  if (const auto read = ReadInteger(reader, name)) value = *read;
}

void ReadInto(TelemetryCommonUtils::IConfigReader& reader, const wchar_t* name, bool& value) {
  if (const auto read = ReadInteger(reader, name)) value = *read != 0;
}

// The longest delay, randomisation window and repetition a schedule takes.
constexpr std::int32_t kMinutesPerYear = 366 * 24 * 60;
constexpr std::int32_t kDaysPerYear = 366;

// A number of minutes or days the agent's scheduler computes with. One out of
// [low, high] would leave no run: a start in the past or centuries ahead, a
// window or repetition the scheduler refuses (it then keeps an older task),
// no repetition after the first run. Such a value is refused with a line and
// the value before it stays.
void ReadInRange(TelemetryCommonUtils::IConfigReader& reader, const wchar_t* name,
                 std::int32_t low, std::int32_t high, std::int32_t& value) {
  const auto read = ReadInteger(reader, name);
  if (!read) return;
  if (*read < low || *read > high) {
    VEXA_LOG(Warning, nullptr,
             L"The collection task's setting %s is out of range (%d, not %d to %d); using %d", name,
             *read, low, high, value);
    return;
  }
  value = *read;
}

}  // namespace

std::optional<std::int32_t> ReadConfigInteger(TelemetryCommonUtils::IConfigReader& reader,
                                              const wchar_t* section, const wchar_t* name) {
  wchar_t buffer[kValueCapacity] = {};
  std::uint32_t length = kValueCapacity;
  if (reader.getString(section, name, buffer, length) != 0 || buffer[0] == L'\0') {
    return std::nullopt;
  }
  buffer[kValueCapacity - 1] = L'\0';
  return ParseConfigInteger(buffer);
}

std::int32_t ParseConfigInteger(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (std::iswspace(static_cast<wint_t>(*text))) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + (*text - L'0');
    if (value > kLimit) value = kLimit;  // saturate, and keep reading the digits
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(value);
}

void ReadCollectionSchedule(TelemetryCommonUtils::IConfigReader& reader,
                            CollectionSchedule& schedule) {
  ReadInto(reader, L"enabled", schedule.enabled);
  ReadInto(reader, L"runIfMissed", schedule.runIfMissed);
  ReadInto(reader, L"scheduleType", schedule.scheduleType);
  ReadInto(reader, L"repeatable", schedule.repeatable);
  ReadInto(reader, L"randomizationEnabled", schedule.randomizationEnabled);
  ReadInRange(reader, L"initialDelayMins", 0, kMinutesPerYear, schedule.initialDelayMins);
  ReadInRange(reader, L"randomizationMins", 0, kMinutesPerYear, schedule.randomizationMins);
  ReadInRange(reader, L"repeatDays", 1, kDaysPerYear, schedule.repeatDays);
  if (const auto option = ReadInteger(reader, L"repeatOption")) schedule.repeatOption = option;
  if (const auto interval = ReadInteger(reader, L"repeatInterval")) {
    schedule.repeatInterval = interval;
  }
  if (schedule.firstRunAfterInstall) {
    ReadInRange(reader, L"initialDelayMinsAfterInstall", 0, kMinutesPerYear,
                schedule.initialDelayMinsAfterInstall);
  }
}

vp::SystemTime ScheduleStartTime(std::int32_t delayMinutes) {
  return vp::LocalTimeFromUnix(vp::UnixTime() + std::int64_t{delayMinutes} * 60);
}

}  // namespace Telemetry
