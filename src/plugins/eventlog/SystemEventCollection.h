// The event-log reader behind the "sysevent" object, and the pieces of its
// reading that do not need the event log.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/any.hpp>

namespace Telemetry {

constexpr std::int32_t kQueryFailed = -47;

class ISystemEventCollection {
 public:
  // 0, or -47 when the query cannot be run.
  virtual long Collect(std::map<std::wstring, std::wstring>& request, std::list<boost::any>& events,
                       std::wstring& bookmark, std::map<std::string, std::string>& mappings) = 0;
  virtual void Release() = 0;

 protected:
  ~ISystemEventCollection() = default;
};

// Loads "wevtapi.so" from the system folder and checks its eleven entry
// points; null (with an Error line) when any is missing.
ISystemEventCollection* CreateWinEvtCollection();

// The mapped fields of one event's XML into `record` (output key -> UTF-8
// text); "timeoccured" becomes UTC seconds followed by "000".
void GetEvtDataMap(const std::wstring& xml, const std::map<std::string, std::string>& mappings,
                   std::map<std::string, boost::any>& record);

// "yyyy-mm-ddThh:mm:ss..." (UTC) as seconds since 1970 followed by "000";
// false with `error` set for fewer than six numbers or a field out of range.
[[nodiscard]] bool ConvertSystemTime(const std::string& text, std::string& out, std::string& error);

}  // namespace Telemetry
