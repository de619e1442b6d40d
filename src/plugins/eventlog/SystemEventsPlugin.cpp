// vexaeventlogextn: the "sysevent" service object, which reads records of the
// machine's event log for content scripts.
#include <exception>

#include "CREPlugin/PluginKit.h"
#include "EventLogPlugin.h"
#include "SystemEventCollection.h"
#include "common/stricmp.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

using vexa::platform::Utf8ToWide;
using vexa::platform::WideToUtf8;

// Stored as the only entry of result when the reader returns no events, so the caller gets one map
// {"result": -48} instead of an empty list.
constexpr std::int32_t kNothingCollected = -48;

// The request keys, made when the plug-in is loaded.
const std::wstring g_queryKey = L"query";
const std::wstring g_bookmarkKey = L"bookmark";
const std::wstring g_maxOccurKey = L"maxoccur";

// Script calls enter through invokeMethod, which runs only collectevents; the event reader is made
// on the first call and kept until release.
class SysEventImpl final : public IScriptableServiceObject {
 public:
  const char* getClassName() override { return "sysevent"; }
  std::int32_t getProperty(AnyMap&, AnyList&) override { return kPluginNotSupported; }
  std::int32_t setProperty(AnyMap&, AnyList&) override { return kPluginNotSupported; }
  // The method name is compared without case. An input value of the wrong type throws
  // boost::bad_any_cast in CollectEvents and returns kPluginInvalidParams; any other standard
  // exception returns -1.
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override {
    if (method == nullptr || TelemetryCommonUtils::_stricmp(method, "collectevents") != 0)
      return kPluginNotSupported;
    try {
      return CollectEvents(input, output);
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr, "%s", e.what());
      return kPluginInvalidParams;
    } catch (const std::exception& e) {
      VEXA_LOG(Error, nullptr, "collectevents failed: %s", e.what());
      return -1;
    }
  }
  // The destructor is private, so release is the only way an object made by NewSysEvent ends; the
  // reader is released first.
  void release() override {
    if (reader_ != nullptr) reader_->Release();
    delete this;
  }

 private:
  ~SysEventImpl() = default;

  std::int32_t CollectEvents(AnyMap& input, AnyMap& output) {
    auto query = input.find("query");
    if (query == input.end()) {
      VEXA_LOG(Error, nullptr, "Invalid arguments : 'query' not found");
      return kPluginInvalidParams;
    }
    auto mappingsIt = input.find("mappings");
    if (mappingsIt == input.end()) {
      VEXA_LOG(Error, nullptr, "Invalid arguments : 'mappings' not found");
      return kPluginInvalidParams;
    }
    // query must hold a std::string and mappings an AnyMap whose values are strings; any other
    // type throws and is caught in invokeMethod.
    const std::string queryText = boost::any_cast<std::string>(query->second);
    const AnyMap& mappingValues = boost::any_cast<const AnyMap&>(mappingsIt->second);
    if (mappingValues.empty()) {
      VEXA_LOG(Error, nullptr, "Invalid arguments : 'mappings' is empty");
      return kPluginInvalidParams;
    }
    std::map<std::string, std::string> mappings;
    for (const auto& [field, key] : mappingValues)
      mappings[field] = boost::any_cast<std::string>(key);
    // An absent maxoccur gives 0 and an absent bookmark an empty string; both still go into the
    // request.
    unsigned long maxOccur = 0;
    if (auto it = input.find("maxoccur"); it != input.end())
      maxOccur = boost::any_cast<unsigned long>(it->second);
    std::string bookmark;
    if (auto it = input.find("bookmark"); it != input.end())
      bookmark = boost::any_cast<std::string>(it->second);

    VEXA_LOG(Debug, nullptr, "Query : %s", queryText.c_str());
    VEXA_LOG(Debug, nullptr, "bookmark : %s", bookmark.c_str());
    VEXA_LOG(Debug, nullptr, "maxoccur : %llu", static_cast<unsigned long long>(maxOccur));

    std::map<std::wstring, std::wstring> request;
    request[g_queryKey] = Utf8ToWide(queryText);
    request[g_maxOccurKey] = std::to_wstring(maxOccur);
    request[g_bookmarkKey] = Utf8ToWide(bookmark);

    if (reader_ == nullptr) {
      reader_ = CreateWinEvtCollection();
      if (reader_ == nullptr) return kQueryFailed;  // the next call tries again
    }
    AnyList events;
    std::wstring newBookmark;
    // A nonzero code from Collect, such as kQueryFailed, is returned as is, and output is left
    // untouched.
    if (const long result = reader_->Collect(request, events, newBookmark, mappings); result != 0)
      return static_cast<std::int32_t>(result);
    if (events.empty()) events.push_back(AnyMap{{"result", long{kNothingCollected}}});
    output["result"] = std::move(events);
    // The bookmark from this collection goes back to the caller as UTF-8.
    output["bookmark"] = WideToUtf8(newBookmark);
    return 0;
  }

  ISystemEventCollection* reader_ = nullptr;
};

// The factory that kTable registers under the class name "sysevent".
IScriptableServiceObject* NewSysEvent() { return new SysEventImpl(); }

const PluginKit::PluginTable kTable = {
    L"sysevent", "SystemEventsPlugin", {{"sysevent", &NewSysEvent}}, nullptr};

}  // namespace

}  // namespace Telemetry

VEXA_DEFINE_PLUGIN(Telemetry::kTable)
