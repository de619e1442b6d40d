// The scriptable data collector, driven from Lua scripts: the conversions of
// data and info, the record key, the static-record path, every result code,
// and the release of what it acquired. An in-memory store stands in for the
// common utilities library; one test uses the built vexashared.so.
#include <dlfcn.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <luabind/luabind.hpp>

#include "Engine.h"
#include "ScriptableDataCollector.h"
#include "common/product_helpers.h"
#include "datacollector_fakes.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/files.h"
#include "testing/fresh_journal.h"

namespace collector_test {

FakeStore& Store() {
  static FakeStore store;
  return store;
}

namespace {

namespace vp = vexa::platform;
using Telemetry::RegisterDataCollectorClass;
using Telemetry::SetCommonUtilsEntryForTesting;

std::wstring BinFolder() {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  return vp::Utf8ToWide(bin != nullptr && *bin != '\0' ? bin : PROGRAM_FOLDER);
}

class CollectorTest : public vexa::testkit::FreshJournalTest {
 protected:
  // The fake entry is installed and the store reset before any collector exists. Every Lua state
  // gets luabind and the collector class, so scripts can call scriptabledatacollector().
  void SetUp() override {
    FreshJournalTest::SetUp();
    Store() = FakeStore();
    vp::SetProgramFolderForTesting(BinFolder());
    SetCommonUtilsEntryForTesting(&FakeGetTelemetryCommonUtils);
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    luabind::open(L_);
    RegisterDataCollectorClass(L_);
  }
  void TearDown() override {
    // Closing the state collects the collectors, which releases what they hold. The live check is
    // only meaningful after this.
    if (L_ != nullptr) lua_close(L_);  // destroys the collectors
    EXPECT_EQ(Store().live, 0) << "objects of the store left unreleased";
    SetCommonUtilsEntryForTesting(nullptr);
    vp::SetProgramFolderForTesting(L"");
    FreshJournalTest::TearDown();
  }

  // Runs `script`; its global `result` is returned (-1000 when the script failed).
  int Run(const std::string& script) {
    if (luaL_dostring(L_, script.c_str()) != 0) {
      ADD_FAILURE() << "script failed: " << lua_tostring(L_, -1);
      lua_pop(L_, 1);
      return -1000;
    }
    lua_getglobal(L_, "result");
    // -1001 marks a script that ran but left no numeric result, distinct from -1000 for a failed
    // script.
    const int result = lua_isnumber(L_, -1) ? static_cast<int>(lua_tonumber(L_, -1)) : -1001;
    lua_pop(L_, 1);
    return result;
  }
  // One store on a fresh collector.
  int Store1(const std::string& data, const std::string& info) {
    // Each call builds a new collector, so each acquires the library objects anew.
    return Run("result = scriptabledatacollector():store(" + data + ", " + info + ")");
  }
  std::string LuaText(const std::string& expression) {
    // Sets result to 0 so Run does not report a missing result. The expression's text goes through
    // the global text.
    Run("result = 0; text = tostring(" + expression + ")");
    lua_getglobal(L_, "text");
    std::string text = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return text;
  }

  // Builds the full log line as the journal writes it, using the fixture's fixed clock and the
  // process id in hex. A message therefore counts only when logged exactly.
  static std::string Line(const std::string& message) {
    return "12/09/2026 02:05:09 PM vexaservice:" + vp::FormatString("%x", vp::CurrentProcessId()) +
           " (telemetrycontentruleengine.) " + message + "\r\n";
  }
  int LoggedCount(const std::string& message) const {
    const std::string log = ReadLog(L"telemetry.txt");
    const std::string line = Line(message);
    int count = 0;
    // Searching from one past each hit also counts overlapping occurrences.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++count;
    }
    return count;
  }
  // The same millisecond time text the collector puts in the record key. It is equal only because
  // the fixture's clock does not move.
  static std::string Now() {
    return TelemetryCommonUtils::WideToUtf8(TelemetryCommonUtils::GetCurrentTimeMsString());
  }

  lua_State* L_ = nullptr;
};

struct DataCase {
  const char* name;
  const char* setup;  // Lua statements that define `d`
  std::string value;  // the stored Value text
};

// A string that is wholly JSON is re-serialised, so "[1, 2]" becomes [1,2]; trailing text keeps it
// a quoted string. Map keys come out in byte order, so "B" precedes "a". A top-level value with no
// JSON form becomes "0", and inside a table it becomes null. A table met again inside itself
// becomes "".
TEST_F(CollectorTest, DataIsStoredAsItsJsonText) {
  const std::vector<DataCase> cases = {
      {"string", "d = 'abc'", R"("abc")"},
      {"integer number", "d = 42", "42"},
      {"fraction", "d = 1.5", "1.5"},
      {"string with JSON object", R"(d = '{"a":1}')", R"({"a":1})"},
      {"string with JSON array", "d = '[1, 2]'", "[1,2]"},
      {"string with trailing text after JSON", R"(d = '{"a":1} x')", R"("{\"a\":1} x")"},
      {"sequence", "d = {1, 2, 3}", "[1,2,3]"},
      {"map in key byte order", "d = {b = 1, a = 'x', B = 2}", R"({"B":2,"a":"x","b":1})"},
      {"nested", "d = {a = {b = {1, {c = 'z'}}}}", R"({"a":{"b":[1,{"c":"z"}]}})"},
      {"array part decides, keys are lost", "d = {1, 2, x = 3}", "[1,2,3]"},
      {"empty table", "d = {}", "0"},
      {"nil", "d = nil", "0"},
      {"boolean", "d = true", "0"},
      {"function", "d = print", "0"},
      {"boolean, empty table and function inside", "d = {true, {}, print}", "[null,null,null]"},
      {"table inside itself", "d = {k = 1}; d.self = d", R"({"k":1,"self":""})"},
      {"table inside itself through a list", "d = {1}; d[2] = {d}", R"([1,[""]])"},
      {"invalid UTF-8", "d = 'a\\255b'",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store().clientRows.clear();
    ASSERT_EQ(
        Run(std::string(c.setup) + "\nresult = scriptabledatacollector():store(d, {id = 'R1'})"),
        0);
    ASSERT_EQ(Store().clientRows.size(), 1u);
    EXPECT_EQ(Store().clientRows[0].value, c.value);
    // valueSize must equal the stored text's byte length in every case.
    EXPECT_EQ(Store().clientRows[0].valueSize, static_cast<int>(c.value.size()));
  }
  // Two Error lines, matching the two cases in which a table met inside itself is cut to the empty
  // text.
  EXPECT_EQ(LoggedCount("Error while processing lua table"), 2);
}

TEST_F(CollectorTest, DeepNestingStopsAtTheDepthLimit) {
  // 100 nested tables: the 64th level is cut to the empty text.
  ASSERT_EQ(Run("d = {} ; local t = d ; for i = 1, 100 do t.n = {} ; t = t.n end ; t.n = 1\n"
                "result = scriptabledatacollector():store(d, {})"),
            0);
  ASSERT_EQ(Store().clientRows.size(), 1u);
  std::string expected = "\"\"";
  // The expected text wraps "" in kMaxTableDepth levels of {"n":…}. With a depth limit of 2, for
  // example, it would be {"n":{"n":""}}.
  for (int i = 0; i < Telemetry::kMaxTableDepth; ++i) expected = "{\"n\":" + expected + "}";
  EXPECT_EQ(Store().clientRows[0].value, expected);
  EXPECT_EQ(LoggedCount("Error while processing lua table"), 1);
}

TEST_F(CollectorTest, AStringFirstKeyWithANumberKeyIsAConversionError) {
  // Hash order decides which key the traversal yields first; pick a table
  // whose first key is a string.
  ASSERT_EQ(Run("for i = 1, 50 do d = {} ; d['k' .. i] = 1 ; d[10] = 2 ;"
                " if type(next(d)) == 'string' then break end end ; result = 0"),
            0);
  ASSERT_EQ(LuaText("type(next(d))"), "string");
  // Only the mixed inner table is cut to "". The outer map is still stored and one error is
  // logged.
  ASSERT_EQ(Run("result = scriptabledatacollector():store({inner = d}, {})"), 0);
  ASSERT_EQ(Store().clientRows.size(), 1u);
  EXPECT_EQ(Store().clientRows[0].value, R"({"inner":""})");
  EXPECT_EQ(LoggedCount("Error while processing lua table"), 1);
}

TEST_F(CollectorTest, TheRecordKeyNamesRuleTypeAndTime) {
  const std::string now = Now();
  struct Case {
    const char* info;
    std::string key;
  };
  // Fields other than id and teletype are dropped, and missing ones give null. Strings and
  // booleans keep their JSON form. Numbers go through ScriptNumberToUnsigned, so 4294967295.5
  // truncates to 4294967295 and 1e300 gives 0. Tables and functions give 0.
  const std::vector<Case> cases = {
      {"{id = 'R1', teletype = 'T', other = 'ignored'}",
       R"({"ruleguid":"R1","teletype":"T","timecollected":")" + now + "\"}"},
      {"{}", R"({"ruleguid":null,"teletype":null,"timecollected":")" + now + "\"}"},
      {"{id = 7, teletype = true}",
       R"({"ruleguid":7,"teletype":true,"timecollected":")" + now + "\"}"},
      // Numbers are 32-bit unsigned values; out of range, NaN or negative give 0.
      {"{id = 0/0, teletype = -5}",
       R"({"ruleguid":0,"teletype":0,"timecollected":")" + now + "\"}"},
      {"{id = 1e300, teletype = 4294967295.5}",
       R"({"ruleguid":0,"teletype":4294967295,"timecollected":")" + now + "\"}"},
      {"{id = {1}, teletype = print}",
       R"({"ruleguid":0,"teletype":0,"timecollected":")" + now + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Store().clientRows.clear();
    ASSERT_EQ(Store1("'abc'", c.info), 0);
    ASSERT_EQ(Store().clientRows.size(), 1u);
    EXPECT_EQ(Store().clientRows[0].key, c.key);
    EXPECT_EQ(Store().clientRows[0].value, "\"abc\"");
  }
}

TEST_F(CollectorTest, MillisecondsArePaddedToThreeDigits) {
  vp::SystemTime t = vexa::testkit::FixedLocalTime();
  // With 5 milliseconds the time text must end in "005", not "5".
  t.milliseconds = 5;
  SetLocalTime(t);
  const std::string now = Now();
  ASSERT_EQ(now.substr(now.size() - 3), "005");
  ASSERT_EQ(Store1("1", "{}"), 0);
  EXPECT_NE(Store().clientRows.at(0).key.find("\"timecollected\":\"" + now + "\""),
            std::string::npos);
}

TEST_F(CollectorTest, TheStaticFieldChoosesThePath) {
  struct Case {
    const char* info;
    int result;
    std::size_t clientRows;
    std::size_t staticRows;
  };
  // "yes" and "no" match in any letter case, and an absent field means no. Any other text,
  // including a trailing space, or any other type gives -2 and nothing is stored. A static "yes"
  // stores the client row and also a static row.
  const Case cases[] = {
      {"{id = 'R1', static = 'yes'}", 0, 1, 1},
      {"{id = 'R1', static = 'YES'}", 0, 1, 1},
      {"{id = 'R1', static = 'no'}", 0, 1, 0},
      {"{id = 'R1', static = 'No'}", 0, 1, 0},
      {"{id = 'R1'}", 0, 1, 0},
      {"{id = 'R1', static = true}", -2, 0, 0},
      {"{id = 'R1', static = 1}", -2, 0, 0},
      {"{id = 'R1', static = 'maybe'}", -2, 0, 0},
      {"{id = 'R1', static = 'yes '}", -2, 0, 0},
      // info that is not a table is refused without being read.
      {"'R1'", -2, 0, 0},
      {"nil", -2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Store().clientRows.clear();
    Store().staticRows.clear();
    EXPECT_EQ(Store1("{x = 1}", c.info), c.result);
    EXPECT_EQ(Store().clientRows.size(), c.clientRows);
    EXPECT_EQ(Store().staticRows.size(), c.staticRows);
  }
}

TEST_F(CollectorTest, StaticRecordsAreSentWhenNewOrChanged) {
  const std::string info = "{id = 'R1', teletype = 'T', static = 'yes'}";
  ASSERT_EQ(Run("c = scriptabledatacollector() ; result = 0"), 0);
  // All stores go through the one collector c, so its library objects are acquired once.
  auto store = [&](const std::string& data) {
    return Run("result = c:store(" + data + ", " + info + ")");
  };
  EXPECT_EQ(store("{v = 1}"), 0);
  ASSERT_EQ(Store().clientRows.size(), 1u);
  // The static row's key is the JSON text of the id, so 'R1' is keyed as "\"R1\"" with its quotes.
  EXPECT_EQ(Store().staticRows.at("\"R1\""), R"({"v":1})");
  EXPECT_EQ(store("{v = 1}"), 0);  // unchanged: nothing sent
  EXPECT_EQ(Store().clientRows.size(), 1u);
  EXPECT_EQ(store("{v = 2}"), 0);  // changed: updated and sent
  ASSERT_EQ(Store().clientRows.size(), 2u);
  EXPECT_EQ(Store().clientRows[1].value, R"({"v":2})");
  EXPECT_EQ(Store().staticRows.at("\"R1\""), R"({"v":2})");
  EXPECT_EQ(Store().staticInserts, 1);
  EXPECT_EQ(Store().staticUpdates, 1);
  // A numeric identifier is its decimal digits.
  EXPECT_EQ(Store1("'s'", "{id = 12, static = 'yes'}"), 0);
  EXPECT_EQ(Store().staticRows.at("12"), "\"s\"");
  // The collector acquired the library's objects once.
  EXPECT_EQ(Store().entryAcquired, 2);  // two collectors
  EXPECT_EQ(Store().layerAcquired, 2);
}

TEST_F(CollectorTest, AFailedInsertLeavesTheStaticRecordToBeSentAgain) {
  const std::string info = "{id = 'R1', static = 'yes'}";
  ASSERT_EQ(Run("c = scriptabledatacollector() ; result = 0"), 0);
  Store().insertResult = 19;
  // The insert's own code, 19, is returned unchanged and logged. The static row is not written, so
  // the next store sees no record and sends the value again.
  EXPECT_EQ(Run("result = c:store('v', " + info + ")"), 19);
  EXPECT_TRUE(Store().staticRows.empty());
  EXPECT_EQ(LoggedCount("Failed to store data with error 19"), 1);
  Store().insertResult = 0;
  EXPECT_EQ(Run("result = c:store('v', " + info + ")"), 0);
  EXPECT_EQ(Store().clientRows.size(), 1u);
  EXPECT_EQ(Store().staticRows.at("\"R1\""), "\"v\"");
}

struct FailureCase {
  const char* name;
  // A pointer to member, so one loop can set each switch on a freshly reset store.
  bool FakeStore::*flag;
  int result;
  bool logged;
};

TEST_F(CollectorTest, EachMissingPieceHasItsResult) {
  // Several steps share a code: -20 for both factories' failures, -21 for ClientData, the
  // serialiser factory and StaticData. A StaticDAO failure is returned without the "Failed to
  // store data" line.
  const FailureCase cases[] = {
      {"entry object", &FakeStore::noEntry, -7, true},
      {"data-access layer", &FakeStore::noLayer, -17, true},
      {"access-object factory", &FakeStore::noDaoFactory, -18, true},
      {"data-object factory", &FakeStore::noObjectFactory, -20, true},
      {"ClientDAO", &FakeStore::noClientDao, -20, true},
      {"ClientData", &FakeStore::noClientData, -21, true},
      {"serialiser factory", &FakeStore::noSerializerFactory, -21, true},
      // The static step's own failures reach the script.
      {"StaticDAO", &FakeStore::noStaticDao, -20, false},
      {"StaticData", &FakeStore::noStaticData, -21, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store() = FakeStore();
    Store().*c.flag = true;
    const std::string failure = vp::FormatString("Failed to store data with error %d", c.result);
    // Earlier cases may log the same message, so only the increase is checked.
    const int before = LoggedCount(failure);
    EXPECT_EQ(Store1("'abc'", "{id = 'R1', static = 'yes'}"), c.result);
    EXPECT_TRUE(Store().clientRows.empty());
    EXPECT_TRUE(Store().staticRows.empty());
    EXPECT_EQ(LoggedCount(failure) - before, c.logged ? 1 : 0);
    // A full collection destroys the collector no script references, so live can be checked after
    // every case.
    lua_gc(L_, LUA_GCCOLLECT, 0);  // the collector goes, and with it what it holds
    EXPECT_EQ(Store().live, 0);
  }
}

TEST_F(CollectorTest, AfterAFailedAcquisitionTheNextCallStartsOver) {
  ASSERT_EQ(Run("c = scriptabledatacollector() ; result = 0"), 0);
  Store().noDaoFactory = true;
  // After the DAO factory fails, the layer and entry object are released too. The next call
  // acquires both again, so each count becomes 2.
  EXPECT_EQ(Run("result = c:store(1, {})"), -18);
  EXPECT_EQ(Store().live, 0);  // layer and entry object released
  Store().noDaoFactory = false;
  EXPECT_EQ(Run("result = c:store(1, {})"), 0);
  EXPECT_EQ(Store().entryAcquired, 2);
  EXPECT_EQ(Store().layerAcquired, 2);
  EXPECT_EQ(Store().clientRows.size(), 1u);
  // The data-object factory failure keeps the rest; the next call adds it.
  Store().noObjectFactory = true;
  // After the object factory fails, the next call on c2 adds only that factory. The entry count
  // rises by one for c2, and the DAO factories made rise only to 2.
  ASSERT_EQ(Run("c2 = scriptabledatacollector() ; result = c2:store(1, {})"), -20);
  Store().noObjectFactory = false;
  EXPECT_EQ(Run("result = c2:store(1, {})"), 0);
  EXPECT_EQ(Store().entryAcquired, 3);
  EXPECT_EQ(Store().daoFactoriesMade, 2);
}

TEST_F(CollectorTest, SerializerInitFailureIsReturned) {
  const std::wstring empty = vp::JoinPath(Root(), L"Program Files/empty");
  ASSERT_EQ(vp::CreateDirectories(empty), vp::kErrorSuccess);
  vp::SetProgramFolderForTesting(empty);  // no cjson.so
  // The fake entry is still installed, so -43 is the serialiser's own failure. It is logged once
  // and nothing is stored.
  EXPECT_EQ(Store1("1", "{}"), -43);
  EXPECT_EQ(LoggedCount("Failed to store data with error -43"), 1);
  EXPECT_TRUE(Store().clientRows.empty());
}

TEST_F(CollectorTest, WithoutTheLibraryEveryCallReturnsMinus7) {
  SetCommonUtilsEntryForTesting(nullptr);
  const std::wstring empty = vp::JoinPath(Root(), L"Program Files/empty");
  ASSERT_EQ(vp::CreateDirectories(empty), vp::kErrorSuccess);
  vp::SetProgramFolderForTesting(empty);
  // With no entry hook and an empty program folder the library cannot be found. Each store gives
  // -7, and their sum of -14 shows both calls failed.
  EXPECT_EQ(Run("c = scriptabledatacollector() ; result = c:store(1, {}) + c:store(2, {})"), -14);
  EXPECT_EQ(LoggedCount("Failed to store data with error -7"), 2);
}

// A value whose JSON text would pass the cap is refused with -41 and logged;
// measured on the script's value, it is refused before the store is even
// acquired, so nothing is converted or serialised. Text that only its escapes
// push past the cap is refused once serialised. Up to the cap, values are
// stored as before.
TEST_F(CollectorTest, ValuesPastTheCapAreRefusedBeforeTheyAreSerialised) {
  const std::size_t cap = Telemetry::kMaxStoredValueBytes;
  // A string of cap - 2 bytes plus its two quotes is exactly cap bytes; for a cap of 10 that is 8
  // letters and 2 quotes.
  const std::string text = std::to_string(cap - 2);  // its JSON text is exactly the cap
  struct Case {
    const char* name;
    std::string setup;  // Lua statements that define `d`
    int result;
    bool measuredFirst;  // refused before anything was acquired
  } cases[] = {
      {"a string whose text is the cap", "d = string.rep('a', " + text + ")", 0, false},
      {"a string one byte longer", "d = string.rep('a', " + text + " + 1)", -41, true},
      {"a table of strings past the cap",
       "d = {} for i = 1, 17 do d[i] = string.rep('b', 1024 * 1024) end", -41, true},
      {"a map whose keys pass the cap",
       "d = {} d[string.rep('k', " + text + ")] = 1", -41, true},
      // Each level holds the one below twice: 2^40 leaves if converted.
      {"one table repeated past the cap",
       "d = {'leaf'} for i = 1, 40 do d = {d, d} end", -41, true},
      {"quotes that escaping doubles",
       "d = string.rep('\"', " + std::to_string(cap / 2 + 1) + ")", -41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store() = FakeStore();
    const int before = LoggedCount("Failed to store data with error -41");
    EXPECT_EQ(Run(c.setup + " result = scriptabledatacollector():store(d, {id = 'R1'})"),
              c.result);
    if (c.result == 0) {
      ASSERT_EQ(Store().clientRows.size(), 1u);
      EXPECT_EQ(Store().clientRows.front().value.size(), cap);
    } else {
      EXPECT_TRUE(Store().clientRows.empty());
      EXPECT_EQ(LoggedCount("Failed to store data with error -41"), before + 1);
      // Values measured first are refused before the entry function is ever called.
      EXPECT_EQ(Store().entryAcquired, c.measuredFirst ? 0 : 1);
    }
    // Dropping d and collecting destroys the collector, so live can return to 0 within each case.
    Run("d = nil collectgarbage() result = 0");
    EXPECT_EQ(Store().live, 0);
  }
}

// Numbers truncate toward zero when they fall within 0 to 4294967295. Larger values, negatives,
// infinities and NaN give 0.
TEST(ScriptNumbers, ConvertToUnsignedWithinRangeOnly) {
  const struct {
    double number;
    std::uint32_t value;
  } cases[] = {
      {0, 0},
      {3.9, 3},
      {4294967295.0, 4294967295u},
      {4294967296.0, 0},
      {-1, 0},
      {-0.5, 0},
      {1e300, 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Telemetry::ScriptNumberToUnsigned(c.number), c.value) << c.number;
  }
}

// Through the built vexashared.so, as in a collection run.
TEST_F(CollectorTest, StoresThroughTheCommonUtilitiesLibrary) {
  // The product keeps the logging library loaded for the life of the process;
  // here only vexashared.so does, so keep it from being unloaded with it.
  static void* const journal =
      ::dlopen(vp::NativePathUtf8(vp::JoinPath(BinFolder(), L"vexajournal.so")).c_str(),
               RTLD_NOW | RTLD_NODELETE);
  ASSERT_NE(journal, nullptr) << ::dlerror();
  // With no entry hook the collector loads the built library from the binary folder.
  SetCommonUtilsEntryForTesting(nullptr);
  // The library's signature is checked through the run's facade.
  ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
  // The destructor undoes the crypto set-up even when an assertion returns early.
  struct EndRun {
    ~EndRun() { Telemetry::uninitCryptoAPI(); }
  } endRun;
  const int result = Store1("{answer = 42}", "{id = 'R1', teletype = 'T'}");
  if (result == Telemetry::kCollectorNoDataAccessLayer) {
    GTEST_SKIP() << "vexashared.so hands out no data-access layer yet";
  }
  ASSERT_EQ(result, 0);
  // The library is loaded separately so the stored row can be read back through its own client
  // DAO.
  vp::ModuleHandle library;
  ASSERT_EQ(vp::Module::Load(
                vp::JoinPath(BinFolder(), TelemetryCommonUtils::kCommonUtilsLibraryName), library),
            0);
  auto entry = library->GetExportAs<TelemetryCommonUtils::GetTelemetryCommonUtilsFunction>(
      TelemetryCommonUtils::kGetTelemetryCommonUtilsExport);
  ASSERT_NE(entry, nullptr);
  tcu::ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(entry(&utils), 0);
  tcu::IDataAccessLayer* layer = utils->getDataAccessLayer();
  ASSERT_NE(layer, nullptr);
  tcu::IDAOFactory* daos = nullptr;
  ASSERT_EQ(layer->getDAOFactory("SQLITE", &daos), 0);
  tcu::IDAO* base = nullptr;
  ASSERT_EQ(daos->getDAO("ClientDAO", &base), 0);
  tcu::IClientDAO* client = tcu::DataAccessAs<tcu::IClientDAO>(base);
  ASSERT_NE(client, nullptr);
  std::list<tcu::IClientData*> rows;
  // Up to 10 rows are read. Exactly one proves this store wrote one row.
  client->getFirstClientData(10, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front()->getValue(), R"({"answer":42})");
  EXPECT_EQ(rows.front()->getKey(),
            R"({"ruleguid":"R1","teletype":"T","timecollected":")" + Now() + "\"}");
  // Rows are destroyed by the caller, then each object is released in the reverse order of
  // acquisition.
  for (tcu::IClientData* row : rows) row->destroy();
  client->release();
  daos->destroy();
  layer->release();
  utils->release();
}

// The collector loads the common utilities library only with its code
// signature, as a script's library is loaded: a copy without its signature
// file, or with a byte changed, is refused and logged, and nothing is stored.
TEST_F(CollectorTest, TheLibraryIsLoadedOnlyWithItsSignature) {
  static void* const journal =
      ::dlopen(vp::NativePathUtf8(vp::JoinPath(BinFolder(), L"vexajournal.so")).c_str(),
               RTLD_NOW | RTLD_NODELETE);
  ASSERT_NE(journal, nullptr) << ::dlerror();
  ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
  struct EndRun {
    ~EndRun() { Telemetry::uninitCryptoAPI(); }
  } endRun;
  SetCommonUtilsEntryForTesting(nullptr);
  const std::string built =
      vp::NativePathUtf8(vp::JoinPath(BinFolder(), TelemetryCommonUtils::kCommonUtilsLibraryName));
  // The built library's own signature, copied unchanged, so the altered copy fails its check.
  const std::string signature = vexa::testkit::ReadAll(built + ".sig");
  ASSERT_FALSE(signature.empty()) << "the build signs vexashared.so";
  struct Case {
    const char* label;
    bool withSignature;
    bool altered;
  } cases[] = {{"no signature file", false, false}, {"a changed byte", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring folder = vp::JoinPath(Root(), vp::Utf8ToWide(std::string("Program Files/") + c.label));
    ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
    const std::string copy = vp::NativePathUtf8(vp::JoinPath(folder, L"vexashared.so"));
    std::string bytes = vexa::testkit::ReadAll(built);
    // Changing one byte near the end leaves the file loadable but unlike its signed bytes.
    if (c.altered) bytes[bytes.size() - 8] ^= 0x01;
    vexa::testkit::WriteAll(copy, bytes);
    if (c.withSignature) vexa::testkit::WriteAll(copy + ".sig", signature);
    // The program folder points at the copy, so the collector looks for the library there.
    vp::SetProgramFolderForTesting(folder);
    const int failedBefore = LoggedCount("Failed to store data with error -7");

    // A refused library gives -7, as an absent one does, and the signature failure names the
    // copy's path.
    EXPECT_EQ(Store1("1", "{}"), -7);
    EXPECT_EQ(LoggedCount("Code signature check failed for " + copy), 1);
    EXPECT_EQ(LoggedCount("Failed to store data with error -7"), failedBefore + 1);
  }
}

}  // namespace
}  // namespace collector_test
