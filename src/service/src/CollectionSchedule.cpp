#include "service/CollectionSchedule.h"

#include <cwctype>
#include <limits>
#include <string>

#include "platform/clock.h"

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
  ReadInto(reader, L"initialDelayMins", schedule.initialDelayMins);
  ReadInto(reader, L"randomizationMins", schedule.randomizationMins);
  ReadInto(reader, L"repeatDays", schedule.repeatDays);
  if (const auto option = ReadInteger(reader, L"repeatOption")) schedule.repeatOption = option;
  if (const auto interval = ReadInteger(reader, L"repeatInterval")) {
    schedule.repeatInterval = interval;
  }
  if (schedule.firstRunAfterInstall) {
    ReadInto(reader, L"initialDelayMinsAfterInstall", schedule.initialDelayMinsAfterInstall);
  }
}

vp::SystemTime ScheduleStartTime(std::int32_t delayMinutes) {
  return vp::LocalTimeFromUnix(vp::UnixTime() + std::int64_t{delayMinutes} * 60);
}

}  // namespace Telemetry
