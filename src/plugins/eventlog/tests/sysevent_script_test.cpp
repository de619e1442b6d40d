// What a content script receives from "collectevents": records as tables of
// strings, "when" a digit string ending in "000", the no-event record with a
// number, "bookmark" a string; and for a query that cannot run, the code twice.
#include "event_store.h"
#include "plugins_fixture.h"

namespace rules_test {
namespace {

using vexa::evtlog::EventRecord;
using vexa::evtlog::EventStore;

// Fixture for scripts calling the sysevent object. It puts the event-log plugin into the
// extensions folder, lists it in the installed config, opens a store with one publisher and starts
// the script engine. Write then adds events to that store.
class SysEventScriptTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    // Overwriting lets each test's SetUp copy the plugin again over a file an earlier run left
    // behind.
    fs::copy_file(VEXA_EVENTLOG_PLUGIN, extensions_ / "vexaeventlogextn.so",
                  fs::copy_options::overwrite_existing);
    WriteInstalledConfig({"<plugin attrib=\"0\" path=\"vexaeventlogextn.so\"/>"});
    ASSERT_EQ(EventStore::Open(store_), 0u);
    // Publisher "Vexa-Test" has one message, for event id 100, with template "N=%1". An event
    // whose data is n=2 therefore gets the description "N=2", as the expected strings below show.
    ASSERT_EQ(store_->AddPublisher("Vexa-Test", {{100, "N=%1"}}), 0u);
    StartScripts(false);
  }
  void TearDown() override {
    // The store is released first, while the base fixture's state is still in place.
    store_.reset();
    PluginsTest::TearDown();
  }
  // Each event has provider Vexa-Test, id 100 and the current time, so only n and the channel
  // differ between events.
  void Write(const std::string& channel, int n) {
    EventRecord e;
    e.channel = channel;
    e.hasProvider = true;
    e.provider = "Vexa-Test";
    e.eventId = 100;
    e.hasTime = true;
    e.time = vexa::evtlog::CurrentSystemTime();
    e.data = {{"n", std::to_string(n)}};
    std::uint64_t id = 0;
    // An ASSERT here only returns from this void helper; the failure is still recorded and the
    // test goes on.
    ASSERT_EQ(store_->Write(e, id), 0u);
  }
  std::unique_ptr<EventStore> store_;
};

// Lua helper that flattens one invoke's results into a comparable string. It gives type:value of
// the code, "table" or type:value of the second result, and the bookmark's type. Then comes each
// record by sorted key, with its fields sorted by name, and finally the third result. A "when"
// string of digits ending in "000" prints as <ms>, so the current time does not change the
// expected text.
const char kDescribe[] = R"lua(
local function describe(code, t, again)
  local parts = { type(code) .. ":" .. tostring(code),
                  type(t) == "table" and "table" or type(t) .. ":" .. tostring(t) }
  if type(t) == "table" then
    parts[#parts + 1] = "bookmark:" .. type(t.bookmark)
    local keys = {}
    for k in pairs(t.result) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do
      local r = t.result[k]
      local fields = {}
      for name, value in pairs(r) do
        local shown = type(value) == "string" and value:match("^%d+000$") and name == "when"
                      and "<ms>" or tostring(value)
        fields[#fields + 1] = name .. "=" .. type(value) .. ":" .. shown
      end
      table.sort(fields)
      parts[#parts + 1] = tostring(k) .. "{" .. table.concat(fields, ";") .. "}"
    end
  end
  parts[#parts + 1] = type(again) .. ":" .. tostring(again)
  return table.concat(parts, ",")
end
)lua";

TEST_F(SysEventScriptTest, WhatAScriptReceives) {
  Write("Application", 1);
  Write("Application", 2);
  // Clearing after the write leaves a channel with no events. A read of it gives the single record
  // result=-48 instead of an empty table.
  Write("Empty", 0);
  ASSERT_EQ(store_->Clear("Empty"), 0u);
  struct Case {
    const char* call;
    const char* expected;
  } cases[] = {
      {"{query = 'Application', maxoccur = 10,"
       " mappings = {eventid = 'id', timeoccured = 'when', description = 'msg'}}",
       "number:0,table,bookmark:string,"
       "1{id=string:100;msg=string:N=1;when=string:<ms>},"
       "2{id=string:100;msg=string:N=2;when=string:<ms>},number:0"},
      {"{query = 'Empty', maxoccur = 10, mappings = {eventid = 'id'}}",
       "number:0,table,bookmark:string,1{result=number:-48},number:0"},
      {"{query = 'NoSuchChannel', maxoccur = 10, mappings = {eventid = 'id'}}",
       "number:-47,number:-47,nil:nil"},
      {"{query = 'Application', maxoccur = 10, mappings = {eventid = 5}}",
       "number:-2,number:-2,nil:nil"},
  };
  // Each case calls describe on the three results of invoke. The call text is streamed on failure,
  // so a mismatch names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string(kDescribe) +
                  "local o = scriptableserviceobject('sysevent')\n"
                  "out = describe(o:invoke('collectevents', " +
                  c.call + "))"),
              c.expected)
        << c.call;
  }
}

// Four events with maxoccur 2 give the newest two, N=3 and N=4. Passing that bookmark back finds
// nothing newer. That run returns the -48 record and a bookmark string equal to the first one.
TEST_F(SysEventScriptTest, TheBookmarkCarriesToTheNextRun) {
  for (int n = 1; n <= 4; ++n) Write("Application", n);
  const std::string script = R"lua(
local o = scriptableserviceobject('sysevent')
local args = {query = 'Application', maxoccur = 2, mappings = {description = 'msg'}}
local code, t = o:invoke('collectevents', args)
local seen = {}
for _, r in pairs(t.result) do seen[#seen + 1] = r.msg end
table.sort(seen)
args.bookmark = t.bookmark
local code2, t2 = o:invoke('collectevents', args)
local again = {}
for _, r in pairs(t2.result) do again[#again + 1] = tostring(r.msg or r.result) end
out = table.concat(seen, " ") .. "|" .. table.concat(again, " ") .. "|" ..
      tostring(t2.bookmark == t.bookmark)
)lua";
  EXPECT_EQ(Run(script), "N=3 N=4|-48|true");
}

}  // namespace
}  // namespace rules_test
