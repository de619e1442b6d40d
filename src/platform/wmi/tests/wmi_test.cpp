// The COM and WMI layer: COM security, the objects and their counts, WQL,
// the fixture namespace, methods, and the machine's classes against outside
// tools.
#include "platform/wmi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/files.h"

namespace vexa::wmi {
namespace {

namespace fs = std::filesystem;

// Converts UTF-8 test text to the UTF-16 strings the WMI interfaces take. Every namespace, class,
// property, method and query text in these tests passes through it.
std::u16string U(const std::string& s) { return vexa::platform::Utf8ToUtf16(s); }

// Runs a shell command and returns its standard output with all trailing line breaks removed, so a
// one-line answer compares directly with a property's text. If popen fails, the result is empty.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each test starts from a reset layer with the fixture namespace file named in the environment. It
// ends by resetting again and comparing the live object count with the one taken at the start, so
// a WMI object a test still holds fails that test.
class WmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    ::setenv("VEXA_WMI_FIXTURE", VEXA_WMI_FIXTURE_PATH, 1);
    // The baseline is taken after the reset, and TearDown resets before it compares, so both
    // counts are taken in the same state.
    live_ = LiveObjectCount();
  }
  void TearDown() override {
    ResetForTesting();
    // TearDown runs after the test body's WmiPtr locals have gone out of scope, so any difference
    // here is an object still referenced.
    EXPECT_EQ(LiveObjectCount(), live_) << "a WMI object was not released";
  }

  // Creates a locator and connects it to the namespace ns. Failures are recorded as non-fatal
  // expectations and leave the returned pointer null.
  WmiPtr<IWbemServices> Connect(const std::string& ns) {
    WmiPtr<IWbemLocator> locator;
    EXPECT_EQ(CreateWbemLocator(locator.put()), kS_OK);
    WmiPtr<IWbemServices> services;
    EXPECT_EQ(locator->ConnectServer(U(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     services.put()),
              kS_OK);
    return services;
  }

  // Every row of a query as "Name=text;Name=text", or the failing HRESULT.
  struct Rows {
    HRESULT result = 0;
    std::vector<std::string> rows;
  };
  // Runs wql in ns and walks the enumerator one object at a time until it ends. A failure from
  // ExecQuery returns before any row is read; a failure from a later Next keeps the rows read
  // before it.
  Rows Query(const std::string& ns, const std::string& wql) {
    Rows out;
    WmiPtr<IWbemServices> services = Connect(ns);
    if (!services) return out;
    WmiPtr<IEnumWbemClassObject> rows;
    // 0x30 combines the WMI flags return-immediately (0x10) and forward-only (0x20), the
    // semi-synchronous mode, so a bad class or property name can surface at the first Next rather
    // than here.
    out.result = services->ExecQuery(U("WQL"), U(wql), 0x30, nullptr, rows.put());
    if (out.result != kS_OK) return out;
    while (true) {
      WmiPtr<IWbemClassObject> row;
      std::uint32_t returned = 0;
      // One object per call, waiting without limit. kWBEM_S_FALSE is the normal end and leaves the
      // result as it was; any other non-S_OK code becomes the query's result.
      const HRESULT hr = rows->Next(kWBEM_INFINITE, 1, row.put(), &returned);
      if (hr != kS_OK) {
        if (hr != kWBEM_S_FALSE) out.result = hr;
        break;
      }
      std::string text;
      for (const std::u16string& name : row->PropertyNames()) {
        Variant v;
        EXPECT_EQ(row->Get(name, 0, &v, nullptr, nullptr), kS_OK);
        // The separator goes only before the second and later pairs. For example, properties A=1
        // and B=x give "A=1;B=x", in the order PropertyNames returns them.
        text +=
            (text.empty() ? "" : ";") + vexa::platform::Utf16ToUtf8(name) + "=" + VariantText(v);
      }
      out.rows.push_back(text);
    }
    return out;
  }

  std::int64_t live_ = 0;
};

TEST_F(WmiTest, ComSecurityIsSetOncePerProcess) {
  // Security may be set only once per process: the same call a second time must be refused with
  // kRPC_E_TOO_LATE, as COM does.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), kS_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
            kRPC_E_TOO_LATE);
  // After the reset the next call reaches security set-up again, so the injected access-denied
  // code becomes its result instead of kRPC_E_TOO_LATE.
  ResetForTesting();
  InjectFaultForTesting(Fault::InitializeSecurity, kE_ACCESSDENIED);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
            kE_ACCESSDENIED);
  // A failed security set-up leaves COM usable. On a thread of its own, so
  // that the first initialisation is this one whatever ran before.
  std::thread fresh([] { EXPECT_EQ(CoInitializeEx(nullptr, kCOINIT_MULTITHREADED), kS_OK); });
  // The thread is joined before the test returns, so its expectation is recorded and TearDown's
  // count is not taken while it still runs.
  fresh.join();
}

TEST_F(WmiTest, NamespacesAndConnectionFaults) {
  WmiPtr<IWbemLocator> locator;
  ASSERT_EQ(CreateWbemLocator(locator.put()), kS_OK);
  // Only the three cases that succeed may add to ConnectionCount, which the check of before + 3
  // requires. Namespace names match regardless of case, the separator must be a backslash, and an
  // empty name is refused.
  const std::uint64_t before = ConnectionCount();
  struct Case {
    const char* name;
    HRESULT result;
  } cases[] = {{"root\\CIMV2", kS_OK},
               {"ROOT\\cimv2", kS_OK},
               {"root\\vexatest", kS_OK},
               {"root/CIMV2", kWBEM_E_INVALID_NAMESPACE},
               {"root\\nothere", kWBEM_E_INVALID_NAMESPACE},
               {"", kWBEM_E_INVALID_NAMESPACE}};
  for (const Case& c : cases) {
    WmiPtr<IWbemServices> services;
    EXPECT_EQ(locator->ConnectServer(U(c.name), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     services.put()),
              c.result)
        << c.name;
    // A refused connect must leave the out pointer null, never a partly made object.
    EXPECT_EQ(static_cast<bool>(services), c.result == kS_OK) << c.name;
  }
  EXPECT_EQ(ConnectionCount(), before + 3);

  InjectFaultForTesting(Fault::Connect, kWBEM_E_FAILED);
  WmiPtr<IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer(U("root\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   services.put()),
            kWBEM_E_FAILED);
  // The locator fault only affects CreateWbemLocator. The locator created before it stays usable
  // for the last connect.
  InjectFaultForTesting(Fault::Locator, kE_FAIL);
  WmiPtr<IWbemLocator> second;
  EXPECT_EQ(CreateWbemLocator(second.put()), kE_FAIL);
  EXPECT_FALSE(second);
  ::unsetenv("VEXA_WMI_FIXTURE");
  // With the fixture variable removed, root\vexatest could not be opened anyway. Getting
  // kWBEM_E_FAILED rather than an invalid-namespace code shows the Connect fault set above is
  // still in force.
  EXPECT_EQ(locator->ConnectServer(U("root\\vexatest"), nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, services.put()),
            kWBEM_E_FAILED);  // the injected fault comes first
}

// A fixture name that is no regular file of a bounded size gives no
// namespace, at once: a FIFO is not read (that waits for a writer), nor a
// device that never ends, nor a file over the bound. If a connect still waits
// after 20 s, a writer is opened on the FIFO to release it and the test fails.
TEST_F(WmiTest, AFixtureThatIsNoBoundedRegularFileGivesNoNamespaceWithoutWaiting) {
  testkit::TemporaryFolder folder;
  ASSERT_TRUE(folder.Create("vexawmi-fixture"));
  const fs::path dir = folder.path();
  // Opening a FIFO for reading blocks until a writer opens it, which is how a connect that reads
  // this path would hang and why the watchdog exists.
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = (dir / "large.json").string();
  {
    std::ofstream out(large, std::ios::binary);
    // Valid JSON followed by 4 MiB of blanks, so only its size, not its syntax, can make it
    // refused.
    out << "{\"classes\": []}" << std::string(4 * 1024 * 1024, ' ');
  }
  const std::string link = (dir / "link.json").string();
  // The link's target is the real fixture, which is accepted through its own path at the end of
  // the test. Refusing the link therefore shows the check applies to the named path itself, not to
  // what it points to.
  fs::create_symlink(VEXA_WMI_FIXTURE_PATH, link);
  WmiPtr<IWbemLocator> locator;
  ASSERT_EQ(CreateWbemLocator(locator.put()), kS_OK);
  // The five paths are a FIFO, an endless device, a directory, an oversized file and a symbolic
  // link. None of them may yield the namespace or make the connect wait.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.string(), large, link}) {
    SCOPED_TRACE(path);
    ::setenv("VEXA_WMI_FIXTURE", path.c_str(), 1);
    std::atomic<bool> done{false};
    std::atomic<bool> released{false};
    std::thread watchdog([&] {
      // 2000 waits of 10 ms give the 20 s limit. The loop leaves early once the connect reports
      // done.
      for (int i = 0; i < 2000 && !done; ++i) ::usleep(10000);
      if (done) return;
      released = true;
      // A non-blocking open for writing fails when no reader is waiting, hence the check of fd.
      // When a reader is blocked, this open releases it.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    WmiPtr<IWbemServices> services;
    const HRESULT hr = locator->ConnectServer(U("root\\vexatest"), nullptr, nullptr, nullptr, 0,
                                              nullptr, nullptr, services.put());
    // Set before the join, so the watchdog ends at its next 10 ms step instead of waiting out 20
    // s.
    done = true;
    watchdog.join();
    // released becomes true only when the watchdog reached its deadline, that is, only when the
    // connect was still blocked after 20 s.
    EXPECT_FALSE(released) << "the connect waited on the fixture";
    EXPECT_NE(hr, kS_OK);
    EXPECT_FALSE(services);
  }
  // The same fixture through its real name is read.
  ::setenv("VEXA_WMI_FIXTURE", VEXA_WMI_FIXTURE_PATH, 1);
  WmiPtr<IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer(U("root\\vexatest"), nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, services.put()),
            kS_OK);
}

TEST_F(WmiTest, QueryTextsAndWhenTheyFail) {
  struct Case {
    const char* wql;
    HRESULT result;  // of ExecQuery or of the first Next
    std::size_t rows;
  } cases[] = {
      {"SELECT Name FROM Vexa_Values", kS_OK, 2},
      {"select name from vexa_values where name = 'FIRST'", kS_OK, 1},
      {"SELECT * FROM Vexa_Values WHERE Long > 0", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Long >= -42 AND NOT (Name LIKE 's%')", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Name LIKE '_ec[a-o]nd' OR Long = -42", kS_OK, 2},
      {"SELECT Name FROM Vexa_Values WHERE Name NOT LIKE '[^f]%'", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Nothing IS NULL", kS_OK, 2},
      {"SELECT Name FROM Vexa_Values WHERE Short IS NOT NULL", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Yes = TRUE", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE ULong = 4294967295", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE ULongLong = 18446744073709551615", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Name <> 'first'", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Name != 'first'", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Long < '0'", kS_OK, 1},
      {"SELECT Name FROM Vexa_Values WHERE Name = 'x\\'y'", kS_OK, 0},
      // Not WQL this layer takes: refused by ExecQuery.
      {"SELECT Name FROM Vexa_Values JOIN Other", kWBEM_E_INVALID_QUERY, 0},
      {"ASSOCIATORS OF {Vexa_Values.Name='first'}", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name FROM Vexa_Values GROUP BY Name", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name, FROM Vexa_Values", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name FROM Vexa_Values WHERE Name = 'open", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name FROM Vexa_Values WHERE (Name = 'a'", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name FROM Vexa_Values WHERE Name LIKE 5", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT FROM Vexa_Values", kWBEM_E_INVALID_QUERY, 0},
      {"", kWBEM_E_INVALID_QUERY, 0},
      // Semi-synchronous: names are checked at the first Next.
      {"SELECT Name FROM Nothing", kWBEM_E_INVALID_CLASS, 0},
      {"SELECT Nope FROM Vexa_Values", kWBEM_E_INVALID_QUERY, 0},
      {"SELECT Name FROM Vexa_Values WHERE Nope = 1", kWBEM_E_INVALID_QUERY, 0},
  };
  for (const Case& c : cases) {
    const Rows rows = Query("root\\vexatest", c.wql);
    EXPECT_EQ(rows.result, c.result) << c.wql;
    EXPECT_EQ(rows.rows.size(), c.rows) << c.wql;
    // LastQueryText holds the text of every query ExecQuery received, including refused and empty
    // ones.
    EXPECT_EQ(LastQueryText(), c.wql);
  }
}

TEST_F(WmiTest, QueriesAreBoundedInSizeAndDepth) {
  std::string nested = "SELECT Name FROM Vexa_Values WHERE ";
  for (int i = 0; i < 100000; ++i) nested += "(";
  // Each of the three texts exceeds a bound: 100000 nested parentheses, 100000 NOTs, and a chain
  // of 1 + 5000 = 5001 comparisons. All must be refused with kWBEM_E_INVALID_QUERY.
  EXPECT_EQ(Query("root\\vexatest", nested + "Long = 7").result, kWBEM_E_INVALID_QUERY);
  std::string nots = "SELECT Name FROM Vexa_Values WHERE ";
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  EXPECT_EQ(Query("root\\vexatest", nots + "Long = 7").result, kWBEM_E_INVALID_QUERY);
  std::string chain = "SELECT Name FROM Vexa_Values WHERE Long = 7";
  for (int i = 0; i < 5000; ++i) chain += " AND Long = 7";
  EXPECT_EQ(Query("root\\vexatest", chain).result, kWBEM_E_INVALID_QUERY);
  // Within the bounds, as deep as a person writes.
  std::string fine = "SELECT Name FROM Vexa_Values WHERE ";
  // Thirty levels of parentheses around one comparison must still parse and find the one matching
  // row.
  for (int i = 0; i < 30; ++i) fine += "(";
  fine += "Long = 7";
  for (int i = 0; i < 30; ++i) fine += ")";
  const Rows rows = Query("root\\vexatest", fine);
  EXPECT_EQ(rows.result, kS_OK);
  EXPECT_EQ(rows.rows.size(), 1u);
}

TEST_F(WmiTest, ValuesAreTypedAsTheAutomationLayerTypesThem) {
  const Rows rows = Query("root\\vexatest", "SELECT * FROM Vexa_Values WHERE Name = 'first'");
  ASSERT_EQ(rows.rows.size(), 1u);
  WmiPtr<IWbemServices> services = Connect("root\\vexatest");
  WmiPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(services->ExecQuery(U("WQL"), U("SELECT * FROM Vexa_Values"), 0x30, nullptr, e.put()),
            kS_OK);
  WmiPtr<IWbemClassObject> row;
  std::uint32_t n = 0;
  // The first instance of Vexa_Values holds every property the cases below check.
  ASSERT_EQ(e->Next(kWBEM_INFINITE, 1, row.put(), &n), kS_OK);
  struct Case {
    const char* name;
    const char* type;
    const char* text;
  } cases[] = {
      {"Nothing", "VT_NULL", "NULL"},
      {"Short", "VT_I2", "-7"},
      {"ULong", "VT_UI4", "4294967295"},
      {"LongLong", "VT_I8", "-9007199254740993"},
      {"ULongLong", "VT_UI8", "18446744073709551615"},
      {"Yes", "VT_BOOL", "TRUE"},
      {"Text", "VT_BSTR", "h\xc3\xa9llo"},
      {"Grid", "VT_ARRAY|VT_I4", "[1, 2, 3, 4]"},
      {"RefLong", "VT_BYREF|VT_I4", "77"},
      {"RefText", "VT_BYREF|VT_BSTR", "pointed"},
  };
  for (const Case& c : cases) {
    Variant v;
    ASSERT_EQ(row->Get(U(c.name), 0, &v, nullptr, nullptr), kS_OK) << c.name;
    EXPECT_EQ(VarTypeName(v.vt), c.type) << c.name;
    EXPECT_EQ(VariantText(v), c.text) << c.name;
  }
  // The second instance lacks most properties: NULL where the class has them.
  Variant missing;
  // A name the class does not declare gives kWBEM_E_NOT_FOUND, unlike a declared property without
  // a value, which reads as VT_NULL.
  EXPECT_EQ(row->Get(U("NoSuch"), 0, &missing, nullptr, nullptr), kWBEM_E_NOT_FOUND);
  // An unselected property is not there.
  WmiPtr<IEnumWbemClassObject> e2;
  ASSERT_EQ(
      services->ExecQuery(U("WQL"), U("SELECT Name FROM Vexa_Values"), 0x30, nullptr, e2.put()),
      kS_OK);
  ASSERT_EQ(e2->Next(kWBEM_INFINITE, 1, row.put(), &n), kS_OK);
  // Long is a property of the class, but with only Name selected it is absent from the row, so Get
  // fails just as for an undeclared name.
  EXPECT_EQ(row->Get(U("Long"), 0, &missing, nullptr, nullptr), kWBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, InjectedNextFailureAfterObjects) {
  // With this fault, one object is still returned before Next fails, as the single row shows.
  // Query keeps that row and reports kWBEM_E_FAILED, not the normal end of the enumeration.
  InjectFaultForTesting(Fault::Next, kWBEM_E_FAILED, 1);
  const Rows rows = Query("root\\vexatest", "SELECT Name FROM Vexa_Values");
  EXPECT_EQ(rows.result, kWBEM_E_FAILED);
  EXPECT_EQ(rows.rows.size(), 1u);
}

TEST_F(WmiTest, MethodsOfTheFixture) {
  WmiPtr<IWbemServices> services = Connect("root\\vexatest");
  WmiPtr<IWbemClassObject> cls;
  ASSERT_EQ(services->GetObject(U("Vexa_Test"), 0, nullptr, cls.put(), nullptr), kS_OK);
  EXPECT_EQ(services->GetObject(U("Nope"), 0, nullptr, cls.put(), nullptr), kWBEM_E_NOT_FOUND);
  // Class names match regardless of case, like namespace names.
  ASSERT_EQ(services->GetObject(U("vexa_test"), 0, nullptr, cls.put(), nullptr), kS_OK);

  WmiPtr<IWbemClassObject> in, out;
  EXPECT_EQ(cls->GetMethod(U("Nope"), 0, in.put(), out.put()), kWBEM_E_NOT_FOUND);
  ASSERT_EQ(cls->GetMethod(U("Echo"), 0, in.put(), out.put()), kS_OK);
  // Echo declares input parameters, so it must come with an input signature. The parameters object
  // is an instance spawned from that signature.
  ASSERT_TRUE(in);
  WmiPtr<IWbemClassObject> params;
  ASSERT_EQ(in->SpawnInstance(0, params.put()), kS_OK);
  Variant text = Variant::Bstr("hello"), count = Variant::Bstr("7"), bad = Variant::Bstr("seven");
  EXPECT_EQ(params->Put(U("Text"), 0, &text, CIM_STRING), kS_OK);
  // "seven" cannot become a CIM_UINT32, so this Put is refused. The next Put with "7" still
  // succeeds on the same property.
  EXPECT_EQ(params->Put(U("Count"), 0, &bad, CIM_UINT32), kWBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(params->Put(U("Count"), 0, &count, CIM_UINT32), kS_OK);
  EXPECT_EQ(params->Put(U("Undeclared"), 0, &text, CIM_STRING), kWBEM_E_NOT_FOUND);
  const std::vector<RecordedPut> puts = LastPuts();
  // Every Put is recorded in call order, refused ones included. The second entry keeps the refused
  // text "seven" together with its result.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[1].name, "Count");
  EXPECT_EQ(puts[1].value, "seven");
  EXPECT_EQ(puts[1].result, kWBEM_E_TYPE_MISMATCH);

  WmiPtr<IWbemClassObject> result;
  ASSERT_EQ(services->ExecMethod(U("Vexa_Test"), U("Echo"), 0, nullptr, params.get(), result.put(),
                                 nullptr),
            kS_OK);
  Variant v;
  ASSERT_EQ(result->Get(U("ReturnValue"), 0, &v, nullptr, nullptr), kS_OK);
  EXPECT_EQ(VarTypeName(v.vt), "VT_I4");
  // Echo returns the Count parameter, 7, as a VT_I4 ReturnValue. Seen lists only the parameters
  // that were set, without the undeclared name.
  EXPECT_EQ(v.lVal, 7);
  ASSERT_EQ(result->Get(U("Seen"), 0, &v, nullptr, nullptr), kS_OK);
  EXPECT_EQ(VariantText(v), "Text,Count");

  // No input signature; no output object; a failing method.
  ASSERT_EQ(cls->GetMethod(U("NoInput"), 0, in.put(), out.put()), kS_OK);
  // A method without input parameters gives a null in pointer, and one without outputs gives a
  // null out pointer and a null result from ExecMethod.
  EXPECT_FALSE(in);
  ASSERT_EQ(cls->GetMethod(U("NoOutput"), 0, in.put(), out.put()), kS_OK);
  EXPECT_FALSE(out);
  EXPECT_EQ(services->ExecMethod(U("Vexa_Test"), U("NoOutput"), 0, nullptr, nullptr, result.put(),
                                 nullptr),
            kS_OK);
  EXPECT_FALSE(result);
  EXPECT_EQ(
      services->ExecMethod(U("Vexa_Test"), U("Fail"), 0, nullptr, nullptr, result.put(), nullptr),
      kWBEM_E_FAILED);
  InjectFaultForTesting(Fault::SpawnInstance, kWBEM_E_FAILED);
  ASSERT_EQ(cls->GetMethod(U("Echo"), 0, in.put(), out.put()), kS_OK);
  EXPECT_EQ(in->SpawnInstance(0, params.put()), kWBEM_E_FAILED);
  // params held an instance before this call, yet it must come back null when SpawnInstance fails.
  EXPECT_FALSE(params);
}

TEST_F(WmiTest, TypedCoercionOfPutTexts) {
  WmiPtr<IWbemServices> services = Connect("root\\vexatest");
  WmiPtr<IWbemClassObject> cls, in, out, params;
  ASSERT_EQ(services->GetObject(U("Vexa_Test"), 0, nullptr, cls.put(), nullptr), kS_OK);
  ASSERT_EQ(cls->GetMethod(U("Echo"), 0, in.put(), out.put()), kS_OK);
  ASSERT_EQ(in->SpawnInstance(0, params.put()), kS_OK);
  struct Case {
    const char* text;
    HRESULT result;
  } cases[] = {{"0", kS_OK},
               {"4294967295", kS_OK},
               {"4294967296", kWBEM_E_TYPE_MISMATCH},
               {"-1", kWBEM_E_TYPE_MISMATCH},
               {"", kWBEM_E_TYPE_MISMATCH},
               {"1x", kWBEM_E_TYPE_MISMATCH},
               {" 5", kWBEM_E_TYPE_MISMATCH}};
  for (const Case& c : cases) {
    Variant v = Variant::Bstr(c.text);
    EXPECT_EQ(params->Put(U("Count"), 0, &v, CIM_UINT32), c.result) << c.text;
  }
}

// The machine's classes against what outside tools read.
TEST_F(WmiTest, MachineClassesAgreeWithTheSystem) {
  const Rows cs = Query("root\\CIMV2",
                        "SELECT NumberOfLogicalProcessors, TotalPhysicalMemory "
                        "FROM Win32_ComputerSystem");
  ASSERT_EQ(cs.rows.size(), 1u);
  // MemTotal is in kB, and TotalPhysicalMemory is in bytes. For example, 8000000 kB gives
  // 8192000000.
  const long long memKb = std::atoll(Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo").c_str());
  EXPECT_EQ(cs.rows[0], "NumberOfLogicalProcessors=" + Shell("getconf _NPROCESSORS_ONLN") +
                            ";TotalPhysicalMemory=" + std::to_string(memKb * 1024));

  const Rows os = Query("root\\CIMV2", "SELECT Caption, Version FROM Win32_OperatingSystem");
  ASSERT_EQ(os.rows.size(), 1u);
  // Caption is the PRETTY_NAME of os-release, and Version is the kernel release as uname -r prints
  // it.
  EXPECT_EQ(os.rows[0], "Caption=" + Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\"") +
                            ";Version=" + Shell("uname -r"));

  const std::string pid = std::to_string(::getpid());
  const Rows me = Query("root\\CIMV2",
                        "SELECT Name, ProcessId, ParentProcessId FROM "
                        "Win32_Process WHERE ProcessId = " +
                            pid);
  ASSERT_EQ(me.rows.size(), 1u);
  // The expected name is this test program's own name, and the parent is the process that started
  // it.
  EXPECT_EQ(me.rows[0], "Name=vexawmi_test;ProcessId=" + pid +
                            ";ParentProcessId=" + std::to_string(::getppid()));
  const Rows all = Query("root\\CIMV2", "SELECT ProcessId FROM Win32_Process");
  // The full list must hold more than this process alone.
  EXPECT_GT(all.rows.size(), 1u);

  for (const char* wql :
       {"SELECT * FROM Win32_BIOS", "SELECT * FROM Win32_Processor",
        "SELECT * FROM Win32_LogicalDisk", "SELECT * FROM Win32_NetworkAdapterConfiguration",
        "SELECT * FROM Win32_OperatingSystem"}) {
    // Each of these classes must answer SELECT * without error and with at least one instance.
    const Rows rows = Query("root\\CIMV2", wql);
    EXPECT_EQ(rows.result, kS_OK) << wql;
    EXPECT_FALSE(rows.rows.empty()) << wql;
  }
}

TEST_F(WmiTest, RedirectedMachineFacts) {
  const fs::path root = fs::temp_directory_path() / ("vexawmi." + std::to_string(::getpid()));
  fs::create_directories(root / "proc/4242");
  fs::create_directories(root / "etc");
  // The process name "odd) name" holds ") ", so it must run to the last ")" in the line. Counting
  // from the pid as field 1, the parent 17 is field 4 and the thread count 3 is field 20.
  std::ofstream(root / "proc/4242/stat") << "4242 (odd) name) S 17 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 "
                                            "3 0 100 0 0\n";
  fs::create_directories(root / "proc/4243");
  // This name holds a line break and ") 1 (". The fields are still found after the last ")":
  // parent 18 and 5 threads.
  std::ofstream(root / "proc/4243/stat") << "4243 (a\nb) 1 (c) S 18 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 "
                                            "5 0 100 0 0\n";
  // MemTotal 1000 kB gives TotalVisibleMemorySize 1000 in kB and TotalPhysicalMemory 1000 * 1024 =
  // 1024000 bytes.
  std::ofstream(root / "proc/meminfo") << "MemTotal:  1000 kB\nMemAvailable: 10 kB\n";
  // PRETTY_NAME is quoted with escaped inner quotes, which must be undone to give: Fake "OS" 1.
  std::ofstream(root / "etc/os-release") << "NAME=x\nPRETTY_NAME=\"Fake \\\"OS\\\" 1\"\n";
  // A value is the whole file, less the line break that ends it.
  fs::create_directories(root / "sys/class/dmi/id");
  // The line break inside the file stays in Manufacturer.
  std::ofstream(root / "sys/class/dmi/id/sys_vendor") << "Acme\nWidgets (2) \n";
  ::setenv("VEXA_SYS_ROOT", (root / "sys").c_str(), 1);
  ::setenv("VEXA_PROC_ROOT", (root / "proc").c_str(), 1);
  ::setenv("VEXA_ETC_ROOT", (root / "etc").c_str(), 1);
  // All three queries run while the variables point at the fake tree. The variables and the tree
  // are removed before any ASSERT, so a failing check cannot leave them behind.
  const Rows p = Query("root\\CIMV2", "SELECT * FROM Win32_Process");
  const Rows os =
      Query("root\\CIMV2", "SELECT Caption, TotalVisibleMemorySize FROM Win32_OperatingSystem");
  const Rows cs =
      Query("root\\CIMV2", "SELECT TotalPhysicalMemory, Manufacturer FROM Win32_ComputerSystem");
  ::unsetenv("VEXA_SYS_ROOT");
  ::unsetenv("VEXA_PROC_ROOT");
  ::unsetenv("VEXA_ETC_ROOT");
  fs::remove_all(root);
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0], "Name=odd) name;ProcessId=4242;ParentProcessId=17;ThreadCount=3");
  EXPECT_EQ(p.rows[1], "Name=a\nb) 1 (c;ProcessId=4243;ParentProcessId=18;ThreadCount=5");
  ASSERT_EQ(os.rows.size(), 1u);
  EXPECT_EQ(os.rows[0], "Caption=Fake \"OS\" 1;TotalVisibleMemorySize=1000");
  EXPECT_EQ(cs.rows.at(0), "TotalPhysicalMemory=1024000;Manufacturer=Acme\nWidgets (2)");
}

// A query reads only what it selects or tests: the files behind the other
// properties of the class are not opened. Each such file is a pipe holding
// a line; the line is still there after the query when nothing read it (a
// reader of the pipe would wait for its end, which comes when the test
// closes its own end after the query or at a deadline).
TEST_F(WmiTest, AQueryReadsOnlyThePropertiesItNames) {
  const fs::path root = fs::temp_directory_path() / ("vexawmi.q." + std::to_string(::getpid()));
  fs::create_directories(root / "proc");
  fs::create_directories(root / "etc");
  std::ofstream(root / "proc/meminfo") << "MemTotal:  1000 kB\nMemAvailable: 10 kB\n";
  std::ofstream(root / "etc/os-release") << "PRETTY_NAME=\"Fake OS\"\n";
  ::setenv("VEXA_PROC_ROOT", (root / "proc").c_str(), 1);
  ::setenv("VEXA_ETC_ROOT", (root / "etc").c_str(), 1);
  struct Case {
    const char* wql;
    const char* unread;  // the file behind properties the query does not name
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT Caption FROM Win32_OperatingSystem", "stat", {"Caption=Fake OS"}},
      {"SELECT TotalPhysicalMemory FROM Win32_ComputerSystem", "cpuinfo",
       {"TotalPhysicalMemory=1024000"}},
      // A property tested by the condition is read, selected or not.
      {"SELECT Caption FROM Win32_OperatingSystem WHERE TotalVisibleMemorySize = 1000", "stat",
       {"Caption=Fake OS"}},
      {"SELECT Caption FROM Win32_OperatingSystem WHERE FreePhysicalMemory <> 10", "stat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wql);
    // The file behind the unnamed properties is replaced by a FIFO for each case.
    const fs::path pipe = root / "proc" / c.unread;
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opened read-write, so the pipe has a writer of its own. A reader elsewhere would then block
    // waiting for end of file until the closer closes fd.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string line = "btime 5\n";
    // The 8-byte line fits in the pipe's buffer, so this non-blocking write completes at once.
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::atomic<bool> done{false};
    std::atomic<bool> unread{false};
    std::thread closer([&] {
      // 500 steps of 10 ms give a 5 s deadline, after which the pipe is closed and any blocked
      // reader gets its end.
      for (int i = 0; i < 500 && !done; ++i) ::usleep(10 * 1000);
      char buffer[64];
      // Reading all 8 bytes back, without blocking, shows the query took nothing from the pipe.
      unread = ::read(fd, buffer, sizeof buffer) == static_cast<ssize_t>(line.size());
      ::close(fd);
    });
    const Rows rows = Query("root\\CIMV2", c.wql);
    done = true;
    closer.join();
    EXPECT_EQ(rows.result, kS_OK);
    EXPECT_EQ(rows.rows, c.rows);
    EXPECT_TRUE(unread) << c.unread << " was read";
  }
  ::unsetenv("VEXA_PROC_ROOT");
  ::unsetenv("VEXA_ETC_ROOT");
  fs::remove_all(root);
}

// A process chooses its own name: whatever it holds (a line break, blanks,
// parentheses), the process is listed, with its parent and its program name.
TEST_F(WmiTest, EveryProcessIsListedWhateverItsName) {
  // These names hold a line break, text shaped like stat fields, blanks, a lone ")" and a lone
  // line break.
  for (const std::string name : {"a\nb", "x) S 1 (y", "two words", ")", "\n"}) {
    SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes");
    vexa::platform::ProcessHandle child =
        vexa::testkit::StartProgram(L"vexawmi_renamed_process", {vexa::platform::Utf8ToWide(name)});
    ASSERT_TRUE(child);
    const std::string pid = std::to_string(child->Id());
    std::string comm;
    // Polls for up to 5 s, in 10 ms steps, until the name the child gave itself appears in comm,
    // which the kernel ends with a line break.
    for (int i = 0; i < 500 && comm != name + "\n"; ++i) {
      ::usleep(10 * 1000);
      std::ifstream in("/proc/" + pid + "/comm");
      comm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(comm, name + "\n") << "the helper did not rename itself";
    // The row must show the program name, not the name the process gave itself, with this test as
    // its parent.
    const std::string row = "Name=vexawmi_renamed_process;ProcessId=" + pid +
                            ";ParentProcessId=" + std::to_string(::getpid());
    const Rows all = Query("root\\CIMV2", "SELECT Name, ProcessId, ParentProcessId FROM Win32_Process");
    // The process must appear exactly once in the full list, neither missing nor split into extra
    // rows by its name.
    EXPECT_EQ(std::count(all.rows.begin(), all.rows.end(), row), 1);
    const Rows one = Query("root\\CIMV2",
                           "SELECT Name, ProcessId, ParentProcessId FROM Win32_Process "
                           "WHERE ProcessId = " + pid);
    EXPECT_EQ(one.rows, std::vector<std::string>{row});
    (void)child->Terminate(9);  // it waits to be killed
    // The wait is bounded at 10000 ms, and the child must end within it.
    EXPECT_EQ(vexa::platform::WaitForSingle(child, 10000), vexa::platform::kWaitObject0);
  }
}

}  // namespace
}  // namespace vexa::wmi
