// The mapped fields of a rendered event.
#include <cstdio>
#include <ctime>
#include <optional>

#include "EventLogPlugin.h"
#include "SystemEventCollection.h"
#include "common/EvtXmlParser.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

const std::map<std::string, std::wstring>& DefaultFields() {
  static const std::map<std::string, std::wstring> fields = {
      {"eventid", L"//Event/System/EventID"},
      {"level", L"//Event/System/Level"},
      {"source", L"//Event/System/Provider/@Name"},
      {"description", L"//Event/RenderingInfo/Message"},
      {"timeoccured", L"//Event/System/TimeCreated[@SystemTime]"},
      {"evttype", L"//Event/System/Channel"},
  };
  return fields;
}

// Loaded with the plug-in, as the request keys are.
const auto& g_defaultFields = DefaultFields();

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool ConvertSystemTime(const std::string& text, std::string& out, std::string& error) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    error = "the time \"" + text + "\" does not have six fields";
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    error = "the time \"" + text + "\" has a field out of range";
    return false;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // The text is UTC: no time zone, today's or any other, takes part.
  const long long seconds = static_cast<long long>(::timegm(&fields));
  out = std::to_string(seconds) + "000";
  return true;
}

void GetEvtDataMap(const std::wstring& xml, const std::map<std::string, std::string>& mappings,
                   std::map<std::string, boost::any>& record) {
  std::optional<EvtXmlDocument> doc;  // parsed once, for the first mapped field
  for (const auto& [field, key] : mappings) {
    auto location = g_defaultFields.find(field);
    if (location == g_defaultFields.end()) continue;
    if (!doc) {
      doc.emplace(xml);
      if (doc->LoadResult() != vexa::platform::kErrorSuccess) {
        // A text that does not load (one above the event record bound, for
        // one) holds no field: the event gets none, and so is left out,
        // instead of standing in the result as a record of empty texts.
        VEXA_LOG(Error, nullptr, "loadXML failed with error code %x",
                 static_cast<unsigned>(doc->LoadResult()));
        VEXA_LOG(Error, nullptr,
                 "An event whose XML text of %zu characters did not load is left out",
                 xml.size());
        return;
      }
    }
    std::wstring value;  // fresh for every field: a miss gives "", never another field's text
    doc->GetNodeValue(value, location->second);
    record.emplace(key, vexa::platform::WideToUtf8(value));
  }
  auto time = mappings.find("timeoccured");
  if (time == mappings.end()) return;
  auto stored = record.find(time->second);
  if (stored == record.end()) return;
  const std::string* text = boost::any_cast<std::string>(&stored->second);
  if (text == nullptr) return;
  std::string converted, error;
  if (!ConvertSystemTime(*text, converted, error)) {
    VEXA_LOG(Error, nullptr, "Inside GetEvtDataMap : %s", error.c_str());
    return;
  }
  stored->second = converted;
}

}  // namespace Telemetry
