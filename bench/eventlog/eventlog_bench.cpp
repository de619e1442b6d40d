// Cost of reading event-log records.
//
// collectevents: a "sysevent" object of vexaeventlogextn.so reads 10,000
// events of one channel (maxoccur 10000, six mappings: every field of the
// table), through wevtapi.so as the product loads it: query, count, render,
// format and pick the six values out of each event's XML.
// Anchors, in the same run: the sqlite3 shell reading the same rows of the
// event store, and libxml2 parsing the same 10,000 rendered texts and
// evaluating the six locations on each (namespace registered, one parse per
// event).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CREPlugin/CREPlugin.h"
#include "event_store.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "wevtapi/winevt.h"

namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;
using Telemetry::AnyList;
using Telemetry::AnyMap;

// Each benchmark checks its count against this: collectevents asks for this many through maxoccur,
// the sqlite3 shell must print this many lines, and libxml2 needs this many rendered texts.
constexpr int kEvents = 10000;

// Builds a throwaway machine root and an event store of kEvents records from one publisher, so all
// three benchmarks read the same rows; the destructor removes the whole root.
struct Machine {
  Machine() {
    // The process id in the directory name keeps two runs at once from sharing one store.
    root = fs::temp_directory_path() / ("vexa-eventlog-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("VEXA_ROOT", root.c_str(), 1);
    vp::SetMachineRootForTesting(vp::Utf8ToWide(root.string()));
    std::unique_ptr<vexa::evtlog::EventStore> store;
    // Any setup failure aborts the process, since no benchmark can give a meaningful number
    // without the store.
    if (vexa::evtlog::EventStore::Open(store) != 0) std::abort();
    // The message template for event id 100 has two inserts, and each record below carries two
    // data values.
    if (store->AddPublisher("Vexa-Bench", {{100, "Disk %1 is at %2 percent of its quota"}}) != 0)
      std::abort();
    std::vector<vexa::evtlog::EventRecord> events;
    for (int n = 0; n < kEvents; ++n) {
      vexa::evtlog::EventRecord e;
      e.channel = "Application";
      e.hasProvider = true;
      e.provider = "Vexa-Bench";
      e.eventId = 100;
      // Levels cycle through 2, 3 and 4: n = 0 gives 2, n = 4 gives 3, n = 5 gives 4.
      e.level = 2 + n % 3;
      e.hasTime = true;
      // Record n lies n steps of 10000000 before the current time, so record 0 is the newest and
      // no two times are equal.
      e.time = vexa::evtlog::CurrentSystemTime() - n * 10000000LL;
      e.computer = "BENCHHOST";
      // For n = 123 this gives disk "C:123" and percent "23".
      e.data = {{"disk", "C:" + std::to_string(n)}, {"percent", std::to_string(n % 100)}};
      events.push_back(std::move(e));
    }
    if (store->WriteMany(events) != 0) std::abort();
    // The store's native path, which the sqlite3 shell benchmark opens read-only.
    db = vp::NativePathUtf8(store->Path());
  }
  ~Machine() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::string db;
};

// The function-local static builds the store once, on first use by any benchmark, and removes it
// at process exit.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// Six mappings, one for each field of the table; the libxml2 benchmark evaluates six matching
// locations.
const AnyMap kMappings = {
    {"eventid", std::string("eventid")},  {"level", std::string("level")},
    {"source", std::string("source")},    {"description", std::string("description")},
    {"timeoccured", std::string("when")}, {"evttype", std::string("channel")}};

void BM_CollectEvents(benchmark::State& state) {
  // Makes the store and VEXA_ROOT exist before the plug-in is loaded.
  TheMachine();
  vp::ModuleHandle plugin;
  // A load failure skips only this benchmark, with the loader's message.
  if (vp::Module::Load(vp::Utf8ToWide(VEXA_EVENTLOG_PLUGIN), plugin) != vp::kErrorSuccess) {
    state.SkipWithError(vp::LastLoadError().c_str());
    return;
  }
  Telemetry::ICREPlugin* p = nullptr;
  Telemetry::IScriptableServiceObject* object = nullptr;
  plugin->GetExportAs<Telemetry::GetPluginFunction>(Telemetry::kGetPluginExport)(&p);
  p->PluginQueryService("sysevent", &object);
  for (auto _ : state) {
    // Built inside the loop, so building the input is timed together with the call.
    AnyMap input{{"query", std::string("Application")},
                 {"maxoccur", static_cast<unsigned long>(kEvents)},
                 {"mappings", kMappings}};
    AnyMap output;
    // An error code, or a result list of any size other than kEvents, marks the run as skipped
    // instead of reporting a partial number.
    if (object->invokeMethod("collectevents", input, output) != 0 ||
        boost::any_cast<const AnyList&>(output["result"]).size() != kEvents) {
      state.SkipWithError("collectevents did not return every event");
      break;
    }
  }
  // Items are events, so the report gives events per second.
  state.SetItemsProcessed(state.iterations() * kEvents);
  object->release();
  p->Release();
}

void BM_Sqlite3Shell(benchmark::State& state) {
  // The join yields one row per data value, and group_concat folds them back so each event prints
  // as one line; the loop below counts those lines.
  const std::string command =
      "sqlite3 'file:" + TheMachine().db +
      "?mode=ro' \"SELECT e.record_id, e.provider, e.event_id, e.level, e.time, e.channel,"
      " group_concat(d.value, char(31)) FROM events e JOIN event_data d ON d.seq = e.seq"
      " WHERE e.channel = 'Application' GROUP BY e.seq ORDER BY e.seq\"";
  // Each iteration starts a new shell process, so its startup cost is part of the number.
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("no sqlite3 shell");
      break;
    }
    char buffer[1 << 16];
    std::size_t lines = 0, n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    ::pclose(pipe);
    if (lines != kEvents) {
      state.SkipWithError("the sqlite3 shell did not print every row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The rendered texts, made once through wevtapi.so.
std::vector<std::string> RenderedTexts() {
  // Makes the store exist before wevtapi.so is loaded and queried.
  TheMachine();
  std::vector<std::string> texts;
  vp::ModuleHandle lib;
  if (vp::Module::Load(vp::JoinPath(vp::SystemFolder(), L"wevtapi.so"), lib) != vp::kErrorSuccess)
    return texts;
  auto query = lib->GetExportAs<EvtQueryFn>("EvtQuery");
  auto next = lib->GetExportAs<EvtNextFn>("EvtNext");
  auto close = lib->GetExportAs<EvtCloseFn>("EvtClose");
  auto open = lib->GetExportAs<EvtOpenPublisherMetadataFn>("EvtOpenPublisherMetadata");
  auto format = lib->GetExportAs<EvtFormatMessageFn>("EvtFormatMessage");
  EVT_HANDLE results = query(nullptr, nullptr, L"Application", 0x1001);
  EVT_HANDLE metadata = open(nullptr, L"Vexa-Bench", nullptr, 0, 0);
  // Handles come in batches of up to 20, and each one is closed once it has been formatted.
  EVT_HANDLE batch[20];
  EVT_DWORD returned = 0;
  // An event whose format call fails is left out, and the caller's size check then reports it.
  std::vector<wchar_t> buffer(1 << 16);
  while (next(results, 20, batch, kEvtInfinite, 0, &returned)) {
    for (EVT_DWORD i = 0; i < returned; ++i) {
      EVT_DWORD used = 0;
      if (format(metadata, batch[i], 0, 0, nullptr, EvtFormatMessageXml,
                 static_cast<EVT_DWORD>(buffer.size()), buffer.data(), &used)) {
        texts.push_back(vp::WideToUtf8(buffer.data()));
      }
      close(batch[i]);
    }
  }
  close(metadata);
  close(results);
  return texts;
}

void BM_Libxml2SixLocations(benchmark::State& state) {
  // The static renders the texts once, outside the timed loop, and keeps them for later runs.
  static const std::vector<std::string> texts = RenderedTexts();
  if (texts.size() != kEvents) {
    state.SkipWithError("the texts could not be rendered");
    return;
  }
  const char* locations[] = {"//e:Event/e:System/e:EventID",
                             "//e:Event/e:System/e:Level",
                             "//e:Event/e:System/e:Provider/@Name",
                             "//e:Event/e:RenderingInfo/e:Message",
                             "//e:Event/e:System/e:TimeCreated/@SystemTime",
                             "//e:Event/e:System/e:Channel"};
  std::size_t values = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      xmlXPathContextPtr context = xmlXPathNewContext(doc);
      // Binds the prefix e to the events' namespace; without it the e: locations match nothing.
      xmlXPathRegisterNs(context, BAD_CAST "e", BAD_CAST "urn:vexalis:event");
      for (const char* location : locations) {
        xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST location, context);
        // Only the first matching node counts, and an empty result adds nothing.
        if (result != nullptr && result->nodesetval != nullptr && result->nodesetval->nodeNr > 0) {
          xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[0]);
          values += content != nullptr;
          xmlFree(content);
        }
        xmlXPathFreeObject(result);
      }
      xmlXPathFreeContext(context);
      xmlFreeDoc(doc);
    }
  }
  // Keeps the compiler from dropping the parsing and evaluation work.
  benchmark::DoNotOptimize(values);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Real time is used because the sqlite3 shell's work runs in a child process, which this process's
// CPU time would not include.
BENCHMARK(BM_CollectEvents)
    ->Name("collectevents/sysevent")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Sqlite3Shell)
    ->Name("collectevents/sqlite3_shell")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Libxml2SixLocations)
    ->Name("collectevents/libxml2_six_locations")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
