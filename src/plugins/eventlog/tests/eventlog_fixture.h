// Fixture of the event-log plug-in's tests: a machine root with an event
// store written through the store's own API, the plug-in loaded from the
// program folder's extensions/ as the rule engine loads it, a "sysevent"
// object, and the plug-in's log lines (synchronous, Debug on) in events.txt.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CREPlugin/CREPlugin.h"
#include "event_store.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/machine_root.h"
#include "wevtapi/winevt.h"

namespace eventlog_test {

namespace vp = vexa::platform;
using Telemetry::AnyList;
using Telemetry::AnyMap;
using vexa::evtlog::EventRecord;
using vexa::evtlog::EventStore;

constexpr char kProvider[] = "Vexa-Test";
constexpr std::uint32_t kEventId = 100;

struct LogLine {
  std::string severity;
  std::string message;
};

class EventLogTest : public vexa::testkit::MachineRootTest {
 protected:
  // Debug output is switched on and asynchronous logging off, so each plug-in line is already in
  // events.txt when Lines reads it; the topic keeps only lines that pass its filter and writes
  // them as "severity|message", which is the form LogLine splits on.
  void SetUp() override {
    MachineRootTest::SetUp();
    SetLogValue(L"bDebugEnable", vp::Dword{1});
    SetLogValue(L"dwIsGlobalAsync", vp::Dword{0});
    WriteOnlyTopic(L"events", {{L"filter", std::wstring(L"SystemEventsPlugin.*.Debug")},
                               {L"filename", std::wstring(L"events.txt")},
                               {L"format", std::wstring(L"%l|%m")}});
    // The store must be open before the publisher is added. Its two messages mean an event of
    // kEventId renders as "N=<n>", and event 7 renders as "N=<n> (<second value>)".
    ASSERT_EQ(EventStore::Open(store_), 0u);
    ASSERT_EQ(store_->AddPublisher(kProvider, {{kEventId, "N=%1"}, {7, "N=%1 (%2)"}}), 0u);
    ASSERT_EQ(vp::Module::Load(vp::JoinPath(vp::SystemFolder(), L"wevtapi.so"), wevtapi_),
              vp::kErrorSuccess)
        << vp::LastLoadError();
    // These test hooks come from the library the plug-in itself loads, so fault settings and
    // handle counts apply to the plug-in's own calls; the assertion below ends SetUp if any of
    // them is missing.
    openHandles_ =
        wevtapi_->GetExportAs<decltype(&VexaEvtOpenHandleCount)>("VexaEvtOpenHandleCount");
    setFault_ = wevtapi_->GetExportAs<decltype(&VexaEvtSetFault)>("VexaEvtSetFault");
    setNextFailure_ =
        wevtapi_->GetExportAs<decltype(&VexaEvtSetNextFailure)>("VexaEvtSetNextFailure");
    clearFaults_ = wevtapi_->GetExportAs<decltype(&VexaEvtClearFaults)>("VexaEvtClearFaults");
    setPublisherHook_ = wevtapi_->GetExportAs<decltype(&VexaEvtSetOpenPublisherHook)>(
        "VexaEvtSetOpenPublisherHook");
    ASSERT_TRUE(openHandles_ && setFault_ && setNextFailure_ && clearFaults_ && setPublisherHook_);
    // This runs last, so the plug-in starts against a store that already holds the publisher and a
    // library whose hooks are resolved.
    LoadPlugin();
  }
  // The plug-in is unloaded first, while the library it calls is still loaded; clearFaults_ is
  // checked because SetUp may have stopped before it was resolved.
  void TearDown() override {
    UnloadPlugin();
    if (clearFaults_ != nullptr) clearFaults_();
    vp::SetSystemFolderForTesting(L"");
    store_.reset();
    wevtapi_.reset();
    MachineRootTest::TearDown();
  }

  // A failing ASSERT here returns only from LoadPlugin, not from the test; the order is module,
  // factory export, plug-in object, initialisation, then the "sysevent" service.
  void LoadPlugin() {
    ASSERT_EQ(vp::Module::Load(vp::Utf8ToWide(VEXA_EVENTLOG_PLUGIN), plugin_), vp::kErrorSuccess)
        << vp::LastLoadError();
    auto getPlugin =
        plugin_->GetExportAs<Telemetry::GetPluginFunction>(Telemetry::kGetPluginExport);
    ASSERT_NE(getPlugin, nullptr);
    ASSERT_EQ(getPlugin(&pluginObject_), 0);
    ASSERT_EQ(pluginObject_->PluginInitialize(), 0);
    ASSERT_EQ(pluginObject_->PluginQueryService("sysevent", &object_), 0);
    ASSERT_NE(object_, nullptr);
  }
  // Each step checks for null, so this also works after a LoadPlugin that stopped partway through.
  void UnloadPlugin() {
    if (object_ != nullptr) object_->release();
    object_ = nullptr;
    if (pluginObject_ != nullptr) {
      EXPECT_EQ(pluginObject_->PluginUninitialize(), 0);
      pluginObject_->Release();
    }
    pluginObject_ = nullptr;
    plugin_.reset();
  }

  // Writes an event of kProvider (data n=<n>) and gives its record id.
  std::uint64_t Write(const std::string& channel, int n, std::uint32_t level = 4,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Extra data is appended after "n", so %1 still takes n and %2 takes the first extra value;
    // for example {"x","extra"} with event 7 gives "N=4 (extra)".
    EventRecord e = Event(channel, n, level);
    for (auto& d : extra) e.data.push_back(std::move(d));
    return Write(e);
  }
  // On a failed write this records a non-fatal failure and returns id 0.
  std::uint64_t Write(const EventRecord& e) {
    std::uint64_t id = 0;
    EXPECT_EQ(store_->Write(e, id), 0u);
    return id;
  }
  // All events go to the store in one call; from..to is inclusive, and a range with from above to
  // writes an empty batch.
  void WriteMany(const std::string& channel, int from, int to) {
    std::vector<EventRecord> events;
    for (int n = from; n <= to; ++n) events.push_back(Event(channel, n));
    ASSERT_EQ(store_->WriteMany(events), 0u);
  }
  static EventRecord Event(const std::string& channel, int n, std::uint32_t level = 4) {
    EventRecord e;
    e.channel = channel;
    e.hasProvider = true;
    e.provider = kProvider;
    e.eventId = kEventId;
    e.level = level;
    e.hasTime = true;
    e.time = vexa::evtlog::CurrentSystemTime();
    e.computer = "HOST";
    e.data = {{"n", std::to_string(n)}};
    return e;
  }

  struct Result {
    std::int32_t code = 0;
    AnyMap output;
  };
  // "collectevents" with mappings {"description" = "msg"} unless given.
  Result Collect(const std::string& query, unsigned long maxOccur,
                 const std::string* bookmark = nullptr, AnyMap mappings = {}) {
    // maxoccur is passed as a number; mappings default to description->msg, which is the key
    // Numbers reads.
    AnyMap input{{"query", query}, {"maxoccur", maxOccur}};
    input["mappings"] = mappings.empty() ? AnyMap{{"description", std::string("msg")}} : mappings;
    if (bookmark != nullptr) input["bookmark"] = *bookmark;
    return Invoke(input);
  }
  Result Invoke(AnyMap& input) {
    Result r;
    // The output is seeded with one marker entry, so Untouched can tell that a call added nothing
    // to it.
    r.output = {{"untouched", std::string("yes")}};
    r.code = object_->invokeMethod("collectevents", input, r.output);
    // Every handle the plug-in took must be closed by the end of each call, whatever its outcome.
    EXPECT_EQ(openHandles_(), 0ul) << "after a call";
    return r;
  }
  Result Invoke(AnyMap&& input) { return Invoke(input); }

  // The "N=<n>" messages as numbers, in order; -48 for the no-event record.
  static std::vector<int> Numbers(const Result& r) {
    std::vector<int> out;
    auto it = r.output.find("result");
    if (it == r.output.end()) return out;
    for (const boost::any& item : boost::any_cast<const AnyList&>(it->second)) {
      const auto& record = boost::any_cast<const AnyMap&>(item);
      if (auto result = record.find("result"); result != record.end()) {
        out.push_back(static_cast<int>(boost::any_cast<long>(result->second)));
        continue;
      }
      auto msg = record.find("msg");
      out.push_back(msg == record.end()
                        ? -1
                        : std::stoi(boost::any_cast<const std::string&>(msg->second).substr(2)));
    }
    return out;
  }
  static std::vector<AnyMap> Records(const Result& r) {
    std::vector<AnyMap> out;
    auto it = r.output.find("result");
    if (it == r.output.end()) return out;
    for (const boost::any& item : boost::any_cast<const AnyList&>(it->second))
      out.push_back(boost::any_cast<const AnyMap&>(item));
    return out;
  }
  static std::string Text(const AnyMap& record, const std::string& key) {
    auto it = record.find(key);
    return it == record.end() ? "<absent>" : boost::any_cast<const std::string&>(it->second);
  }
  static std::string Bookmark(const Result& r) {
    auto it = r.output.find("bookmark");
    return it == r.output.end() ? "<absent>" : boost::any_cast<const std::string&>(it->second);
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
  }
  static bool Untouched(const Result& r) {
    return r.output.size() == 1 && r.output.count("untouched") == 1;
  }

  // A leading UTF-8 byte-order mark and trailing carriage returns are removed; a line without '|'
  // is skipped, and the split is made at the first '|', so bars in the message are kept.
  std::vector<LogLine> Lines() const {
    std::string text = ReadLog(L"events.txt");
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<LogLine> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t bar = line.find('|');
      if (bar != std::string::npos) out.push_back({line.substr(0, bar), line.substr(bar + 1)});
      start = end + 1;
    }
    return out;
  }
  int Count(const std::string& severity, const std::string& prefix) const {
    int n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test; the bool adds 0 or 1.
    for (const LogLine& l : Lines()) n += l.severity == severity && l.message.rfind(prefix, 0) == 0;
    return n;
  }
  std::string AllLines() const { return ReadLog(L"events.txt"); }

  std::unique_ptr<EventStore> store_;
  vp::ModuleHandle wevtapi_, plugin_;
  // These stay null until SetUp resolves them from the loaded library.
  decltype(&VexaEvtOpenHandleCount) openHandles_ = nullptr;
  decltype(&VexaEvtSetFault) setFault_ = nullptr;
  decltype(&VexaEvtSetNextFailure) setNextFailure_ = nullptr;
  decltype(&VexaEvtClearFaults) clearFaults_ = nullptr;
  decltype(&VexaEvtSetOpenPublisherHook) setPublisherHook_ = nullptr;
  Telemetry::ICREPlugin* pluginObject_ = nullptr;
  Telemetry::IScriptableServiceObject* object_ = nullptr;
};

}  // namespace eventlog_test
