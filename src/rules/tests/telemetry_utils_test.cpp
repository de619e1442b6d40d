// "telemetryutils": RuleData bookmarks and run times, Config.xml values, log
// sizes, the registry values it writes, the service state, the library
// invoker with its signature check, and the collection run's purge.
#include <sys/stat.h>

#include <fstream>

#include "Engine.h"
#include "ModuleTrust.h"
#include "TelemetryUtilsImpl.h"
#include "common/product_helpers.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/module_file.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "plugins_fixture.h"
#include "testing/store_seeder.h"

namespace rules_test {
namespace {

namespace vp = vexa::platform;

// Prefix of every script in this file: it makes the "telemetryutils" scriptable object as the
// local `u`, so the rest of the script can call `u:invoke` or `u:getpropval` on it.
constexpr const char kUtils[] = "local u = scriptableserviceobject('telemetryutils')\n";

// Each test starts with szMachineID written under the product key, an installed Config.xml whose
// purge element sets daysAfter to 7, and the scripts started. TearDown clears both testing
// switches that tests may set.
class TelemetryUtilsTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    // The product key must exist before any test writes to it. RegistryValuesItWrites shows that
    // the object never creates the key itself: once the key is deleted, its writes fail with 2.
    SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"szMachineID", std::wstring(L"test"));
    WriteInstalledConfig({}, "  <purge daysAfter=\"7\"/>\n");
    StartScripts();
  }
  void TearDown() override {
    // Resetting both switches here, not at the end of each test, matters because an assertion that
    // stops a test midway would otherwise leave later tests with a fake system folder or a
    // read-only registry.
    vp::SetSystemLibraryFoldersForTesting({});
    vp::SetRegistryReadOnlyForTesting(false);
    PluginsTest::TearDown();
  }
  // out = dump(pack(u:invoke(method, argument)))
  std::string Invoke(const std::string& method, const std::string& argument) {
    // The argument is spliced into the Lua text unquoted, so it must be a Lua expression such as
    // "{key = 'rule1'}". The result is the dump of everything invoke returned; for example
    // "{[1]=0,[2]=0,[\"n\"]=2}" is a success without output.
    return Run(std::string(kUtils) + "out = dump(pack(u:invoke('" + method + "', " + argument +
               ")))");
  }
  // Reads one value under the product key as text: a DWORD as its decimal number, anything else
  // through QueryString. The bracketed strings tell a missing key, a missing value and an
  // unreadable string apart from real values. `type`, when given, receives the raw registry type.
  std::string ProductValue(const std::wstring& name, vp::Dword* type = nullptr) {
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry",
                              vp::RegistryAccess::Read, vp::RegistryView::Default, key) != 0)
      return "<no key>";
    vp::RegistryValue value;
    if (key.QueryValue(name, value) != 0) return "<no value>";
    if (type != nullptr) *type = value.type;
    // The DWORD is read as little-endian 32 bits, so a stored -1 shows as 4294967295, as the
    // setactivationstate case expects.
    if (value.type == vp::kRegDword) return std::to_string(vp::LoadLe32(value.data, 0));
    std::wstring text;
    if (key.QueryString(name, text) != 0) return "<unreadable>";
    return vp::WideToUtf8(text);
  }
};

TEST_F(TelemetryUtilsTest, SimpleMethods) {
  // The method name is given in upper case here and is still dispatched; the version comes back in
  // the output's "result" entry.
  EXPECT_EQ(Invoke("GETCREVERSION", "{}"),
            "{[1]=0,[2]={[\"result\"]=\"1.5.1.604\"},[3]=0,[\"n\"]=3}");
  // With an empty output, invoke returns only the code, twice, and no table.
  EXPECT_EQ(Invoke("collectionEpilog", "{}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Invoke("nosuchmethod", "{}"), "{[1]=-16,[2]=-16,[\"n\"]=2}");
  // getpropval is not served by this object, so it answers -16, the same code as an unknown
  // method.
  EXPECT_EQ(Run(std::string(kUtils) + "out = dump(pack(u:getpropval({})))"),
            "{[1]=-16,[2]=-16,[\"n\"]=2}");
  // The path is the program folder's Content, not the engine folder's Content that the fixture
  // creates.
  EXPECT_EQ(Invoke("getcontentpath", "{}"), "{[1]=0,[2]={[\"contentPath\"]=\"" +
                                                (program_ / "Content").string() +
                                                "\"},[3]=0,[\"n\"]=3}");
}

TEST_F(TelemetryUtilsTest, BookmarksAndRunTimes) {
  // A rule with no row reads back as empty text with code 0. Setting a bookmark with an empty key,
  // a missing key or a missing value is instead refused with -2.
  EXPECT_EQ(Invoke("getbookmarkdata", "{key = 'rule1'}"),
            "{[1]=0,[2]={[\"result\"]=\"\"},[3]=0,[\"n\"]=3}");
  EXPECT_EQ(Invoke("getbookmarkdata", "{key = ''}"),
            "{[1]=0,[2]={[\"result\"]=\"\"},[3]=0,[\"n\"]=3}");
  EXPECT_EQ(Invoke("setbookmarkdata", "{key = '', value = 'x'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Count("Error", "ruleGUID is missing"), 1);
  EXPECT_EQ(Invoke("setbookmarkdata", "{value = 'x'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Invoke("setbookmarkdata", "{key = 'rule1'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  // A number as key makes the value conversion throw bad_any_cast. The object catches it, logs the
  // exception text and answers -2 instead of raising a script error.
  EXPECT_EQ(Invoke("setbookmarkdata", "{key = 5, value = 'x'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Count("Error", "boost::bad_any_cast: failed conversion using boost::any_cast"), 1);

  // The first bookmark inserts the row, with its run time.
  const std::string firstTime = vp::WideToUtf8(TelemetryCommonUtils::GetCurrentTimeMsString());
  // The first bookmark inserts the row and stamps its run time. `firstTime` was taken just before,
  // on the same clock, so the two must match.
  EXPECT_EQ(Invoke("setbookmarkdata", "{key = 'rule1', value = 'b1'}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  // The 5-second step makes any later stamp differ from firstTime. The second setbookmarkdata
  // changes only the bookmark: the run time read back afterwards is still firstTime.
  AdvanceClock(5000);
  EXPECT_EQ(Invoke("setbookmarkdata", "{key = 'rule1', value = 'b2'}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Invoke("getbookmarkdata", "{key = 'rule1'}"),
            "{[1]=0,[2]={[\"result\"]=\"b2\"},[3]=0,[\"n\"]=3}");
  EXPECT_EQ(Invoke("getlastsuccessfulruntime", "{key = 'rule1'}"),
            "{[1]=0,[2]={[\"result\"]=\"" + firstTime + "\"},[3]=0,[\"n\"]=3}");
  // Taken after the clock step. setlastsuccessfulruntime stamps the current time, so it must equal
  // this value.
  const std::string laterTime = vp::WideToUtf8(TelemetryCommonUtils::GetCurrentTimeMsString());
  EXPECT_EQ(Invoke("setlastsuccessfulruntime", "{key = 'rule1'}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Invoke("getlastsuccessfulruntime", "{key = 'rule1'}"),
            "{[1]=0,[2]={[\"result\"]=\"" + laterTime + "\"},[3]=0,[\"n\"]=3}");
  // A rule without a row gets one from setlastsuccessfulruntime.
  EXPECT_EQ(Invoke("setlastsuccessfulruntime", "{key = 'rule2'}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  // rule2 gets the same stamp as rule1 because the clock has not moved since laterTime.
  EXPECT_EQ(Invoke("getlastsuccessfulruntime", "{key = 'rule2'}"),
            "{[1]=0,[2]={[\"result\"]=\"" + laterTime + "\"},[3]=0,[\"n\"]=3}");
}

TEST_F(TelemetryUtilsTest, ConfigValues) {
  // getconfigvalue reads the working Config.xml, not the installed one in the program folder, so
  // the installed file is copied there; the copy replaces any file already present.
  fs::create_directories(WorkingConfig().parent_path());
  fs::copy_file(program_ / "Config.xml", WorkingConfig(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(Invoke("getconfigvalue", "{sectionPath = '/settings/purge', key = 'daysAfter'}"),
            "{[1]=0,[2]={[\"result\"]=\"7\"},[3]=0,[\"n\"]=3}");
  // The XML reader reads a missing setting as the empty text.
  EXPECT_EQ(Invoke("getconfigvalue", "{sectionPath = '/settings/nosuch', key = 'daysAfter'}"),
            "{[1]=0,[2]={[\"result\"]=\"\"},[3]=0,[\"n\"]=3}");
  // An empty sectionPath is refused like a missing one, with -2.
  EXPECT_EQ(Invoke("getconfigvalue", "{sectionPath = '', key = 'daysAfter'}"),
            "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Invoke("getconfigvalue", "{key = 'daysAfter'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  // With no working Config.xml the call fails with -28 rather than answering an empty text.
  fs::remove(WorkingConfig());
  EXPECT_EQ(Invoke("getconfigvalue", "{sectionPath = '/settings/purge', key = 'daysAfter'}"),
            "{[1]=-28,[2]=-28,[\"n\"]=2}");
}

// Each missing text argument is named in its own error line, and the call
// stops there.
TEST_F(TelemetryUtilsTest, MissingArgumentsAreNamed) {
  // Each case gives a method, an argument table lacking one text argument, and the exact Error
  // line naming that argument.
  struct Case {
    const char* method;
    const char* argument;
    const char* message;
  } cases[] = {
      {"setbookmarkdata", "{value = 'x'}", "Invalid arguments : 'key' not found"},
      {"setbookmarkdata", "{key = 'rule1'}", "Invalid arguments : 'value' not found"},
      {"getbookmarkdata", "{}", "Invalid arguments : 'key' not found"},
      {"getlastsuccessfulruntime", "{}", "Invalid arguments : 'key' not found"},
      {"setlastsuccessfulruntime", "{}", "Invalid arguments : 'key' not found"},
      {"getconfigvalue", "{key = 'daysAfter'}", "Invalid arguments : 'sectionPath' not found"},
      {"getconfigvalue", "{sectionPath = '/settings/purge'}",
       "Invalid arguments : 'key' not found"},
      {"invokelibraryapi", "{methodName = 'f0', argCount = 0}",
       "Invalid arguments : 'libPath' not found"},
      {"invokelibraryapi", "{libpath = 'x', argCount = 0}",
       "Invalid arguments : 'methodName' not found"},
  };
  for (const Case& c : cases) {
    // The count is taken before each call because several cases log the same "'key' not found"
    // line. Comparing with before + 1 proves that each call adds exactly one line.
    const int before = Count("Error", c.message);
    EXPECT_EQ(Invoke(c.method, c.argument), "{[1]=-2,[2]=-2,[\"n\"]=2}")
        << c.method << " " << c.argument;
    EXPECT_EQ(Count("Error", c.message), before + 1) << c.method << " " << c.argument;
  }
}

TEST_F(TelemetryUtilsTest, LogSizes) {
  // Directory names are resolved under root_/Temp. inner.log (500 bytes) in a subfolder never
  // appears in the results, so the listing does not descend into subfolders.
  const fs::path logs = root_ / "Temp" / "productlogs";
  fs::create_directories(logs / "sub");
  WriteAll(logs / "big.log", std::string(100, 'x'));
  WriteAll(logs / "exact.log", std::string(10, 'x'));
  WriteAll(logs / "empty.log", "");
  WriteAll(logs / "sub" / "inner.log", std::string(500, 'x'));
  // Only sizes strictly above the limit are listed. With size 10, big.log (100) is listed and
  // exact.log (10) is not. With size 0, both appear but empty.log (0) does not.
  EXPECT_EQ(Invoke("corvanelogssize", "{directory = 'productlogs', size = 10}"),
            "{[1]=0,[2]={[\"" + (logs / "big.log").string() + "\"]=100},[3]=0,[\"n\"]=3}");
  EXPECT_EQ(Invoke("corvanelogssize", "{directory = 'productlogs', size = 0}"),
            "{[1]=0,[2]={[\"" + (logs / "big.log").string() + "\"]=100,[\"" +
                (logs / "exact.log").string() + "\"]=10},[3]=0,[\"n\"]=3}");
  // A directory that does not exist is a success with no output, so no table.
  EXPECT_EQ(Invoke("corvanelogssize", "{directory = 'nosuch', size = 0}"),
            "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Invoke("corvanelogssize", "{size = 0}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Invoke("corvanelogssize", "{directory = 'productlogs'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  // Errors of the values or of the listing leave the method.
  for (const char* argument : {"{directory = 'productlogs', size = '10'}",
                               "{directory = 'productlogs/big.log', size = 0}"}) {
    // A text size fails the value conversion, and a file given as the directory fails the listing.
    // Both escape invoke as Lua errors, so pcall returns false.
    const std::string result =
        Run(std::string(kUtils) + "local ok = pcall(u.invoke, u, 'corvanelogssize', " + argument +
            ")\nout = tostring(ok)");
    EXPECT_EQ(result, "false") << argument;
  }
}

TEST_F(TelemetryUtilsTest, RegistryValuesItWrites) {
  // Current time in milliseconds, the unit of szLastCollectionTaskRunTime. The written value is
  // accepted within 5000 ms of it.
  const std::int64_t now = vp::UnixTime() * 1000;
  // Clearing the counters means the Sync count below covers only collectionProlog.
  vp::ClearSysCallFaults();  // counts syncs from here
  EXPECT_EQ(Invoke("collectionProlog", "{}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  // The run time is written atomically, its new record synced and not the
  // key's folder: a crash may only leave the previous run's time.
  EXPECT_EQ(vp::SysCallCount(vp::SysCall::Sync), 1u);
  vp::Dword type = 0;
  // The run time is stored as REG_SZ text of decimal milliseconds, which for current Unix times
  // has 13 digits.
  const std::string written = ProductValue(L"szLastCollectionTaskRunTime", &type);
  EXPECT_EQ(type, static_cast<vp::Dword>(vp::kRegSz));
  ASSERT_EQ(written.size(), 13u) << written;
  EXPECT_LE(std::llabs(std::stoll(written) - now), 5000);

  // bActivated is stored as a DWORD. A text value or no value is refused with -2 and leaves the
  // stored 1 in place. -1 is stored as 4294967295.
  EXPECT_EQ(Invoke("setactivationstate", "{value = 1}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(ProductValue(L"bActivated", &type), "1");
  EXPECT_EQ(type, static_cast<vp::Dword>(vp::kRegDword));
  EXPECT_EQ(Invoke("setactivationstate", "{value = 'yes'}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(Invoke("setactivationstate", "{}"), "{[1]=-2,[2]=-2,[\"n\"]=2}");
  EXPECT_EQ(ProductValue(L"bActivated"), "1");
  EXPECT_EQ(Invoke("setactivationstate", "{value = -1}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(ProductValue(L"bActivated"), "4294967295");

  // vexareg, another process, reads what was written.
  EXPECT_EQ(Invoke("setactivationstate", "{value = 1}"), "{[1]=0,[2]=0,[\"n\"]=2}");
  // The vexareg tool sits in the build folder next to the public key. Its query output is searched
  // with the exact column spacing it prints.
  const std::string vexareg =
      (fs::path(VEXA_TELEMETRY_PUBLIC_KEY).parent_path() / "vexareg").string();
  int status = -1;
  const std::string shown =
      vexa::testkit::RunCommand(Q(vexareg) + " query 'HKLM\\SOFTWARE\\Corvane\\Telemetry'", status);
  ASSERT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("bActivated    REG_DWORD    0x1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("szLastCollectionTaskRunTime    REG_SZ    " + written), std::string::npos)
      << shown;

  // A write that fails is reported with the registry's code.
  vp::SetRegistryReadOnlyForTesting(true);
  // With the registry read-only, both writers return the registry's error code (5 here) as both
  // results, and bActivated keeps its earlier 1.
  EXPECT_EQ(Invoke("collectionProlog", "{}"), "{[1]=5,[2]=5,[\"n\"]=2}");
  EXPECT_EQ(Invoke("setactivationstate", "{value = 0}"), "{[1]=5,[2]=5,[\"n\"]=2}");
  vp::SetRegistryReadOnlyForTesting(false);
  EXPECT_EQ(ProductValue(L"bActivated"), "1");
  DeleteKeyTree(L"SOFTWARE\\Corvane\\Telemetry");
  // With the product key deleted, the writes answer 2, and the key is not recreated.
  EXPECT_EQ(Invoke("collectionProlog", "{}"), "{[1]=2,[2]=2,[\"n\"]=2}");
  EXPECT_EQ(Invoke("setactivationstate", "{value = 1}"), "{[1]=2,[2]=2,[\"n\"]=2}");
  EXPECT_EQ(ProductValue(L"bActivated"), "<no key>") << "the key is never created here";
}

// Returns field 22 of /proc/self/stat, the process start time in clock ticks since boot. Parsing
// starts after the last ')' because the command name may hold spaces or parentheses. The loop
// reads fields 3 to 22, leaving field 22 in `field`.
unsigned long long OwnStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  return std::stoull(field);
}

// With no status record the service counts as not stopping. Each record names this process by pid
// and start time. Of the three states written, only 3 makes invoke answer 1.
TEST_F(TelemetryUtilsTest, ServiceStopping) {
  EXPECT_EQ(Invoke("isservicestopping", "{}"), "{[1]=0,[2]=0,[\"n\"]=2}") << "not installed";
  const std::string identity =
      "pid=" + std::to_string(::getpid()) + "\nstarttime=" + std::to_string(OwnStartTime()) + "\n";
  struct Case {
    int state;
    const char* expected;
  } cases[] = {{4, "{[1]=0,[2]=0,[\"n\"]=2}"},
               {3, "{[1]=1,[2]=1,[\"n\"]=2}"},
               {1, "{[1]=0,[2]=0,[\"n\"]=2}"}};
  for (const Case& c : cases) {
    ASSERT_EQ(vp::WriteFileAtomically(vp::ServiceStatusRecordPath(Telemetry::kVexalisServiceName),
                                      "state=" + std::to_string(c.state) + "\n" + identity, true),
              0);
    EXPECT_EQ(Invoke("isservicestopping", "{}"), c.expected) << "state " << c.state;
  }
}

// Adds a libs folder holding a signed copy of invoketarget.so, with its .sig file beside it. Call
// sends invokelibraryapi with the library spliced into libpath.
class InvokerTest : public TelemetryUtilsTest {
 protected:
  void SetUp() override {
    TelemetryUtilsTest::SetUp();
    libs_ = root_ / "libs";
    fs::create_directories(libs_);
    ::chmod(libs_.c_str(), 0755);
    signed_ = libs_ / "invoketarget.so";
    fs::copy_file(TestPlugin("invoketarget.so"), signed_);
    SignFile(signed_);
  }
  static void SignFile(const fs::path& file) {
    ASSERT_EQ(RunTool(std::string(VEXASIGN_PATH) + " sign-file " + Q(VEXA_TELEMETRY_PRIVATE_KEY) +
                      " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(file)),
              0);
  }
  std::string Call(const std::string& library, const std::string& rest) {
    return Invoke("invokelibraryapi", "{libpath = '" + library + "', " + rest + "}");
  }
  std::string Lib() const { return signed_.string(); }

  fs::path libs_, signed_;
};

TEST_F(InvokerTest, CallsWithTheGivenArguments) {
  struct Case {
    std::string arguments;
    const char* code;
    std::vector<std::string> recorded;
  } cases[] = {
      {"methodName = 'f0', argCount = 0", "0", {"f0"}},
      {"methodName = 'f_s', argCount = 1, arg1 = 'h\xC3\xA9llo'", "0", {"f_s|h\xC3\xA9llo"}},
      // A script number arrives as unsigned long: no signature takes it.
      {"methodName = 'f_i', argCount = 1, arg1 = 5", "0", {}},
      // A function arrives as int 0.
      {"methodName = 'f_i', argCount = 1, arg1 = print", "0", {"f_i|0"}},
      {"methodName = 'f_is', argCount = 2, arg1 = print, arg2 = 'x'", "0", {"f_is|0|x"}},
      {"methodName = 'f_si', argCount = 2, arg1 = 'x', arg2 = print", "0", {"f_si|x|0"}},
      {"methodName = 'f_ss', argCount = 2, arg1 = 'a', arg2 = 'b'", "0", {"f_ss|a|b"}},
      {"methodName = 'f_ii', argCount = 2, arg1 = print, arg2 = print", "0", {"f_ii|0|0"}},
      {"methodName = 'f_ss', argCount = 2, arg1 = 'a', arg3 = 'c'", "-76", {}},
      {"methodName = 'f_ss', argCount = 3, arg1 = 'a', arg2 = 'b', arg3 = 'c'", "-16", {}},
      {"methodName = 'f0', argCount = '2'", "0", {"f0"}},
      {"methodName = 'f_ss', argCount = -1, arg1 = 'a', arg2 = 'b'", "-76", {}},
      {"methodName = 'f_ss', argCount = 2000000000, arg1 = 'a', arg2 = 'b'", "-76", {}},
      {"methodName = 'nosuch', argCount = 0", "-75", {}},
      {"methodName = '', argCount = 0", "-2", {}},
      {"argCount = 0", "-2", {}},
      {"methodName = 'f0'", "-2", {}},
      {"methodName = 5, argCount = 0", "-2", {}},
  };
  // Records are the lines invoketarget logs for each call, "name|args". Checking Mapped after each
  // case shows that the invoker lets go of the library after each call, whatever the outcome.
  for (const Case& c : cases) {
    ClearRecords();
    EXPECT_EQ(Call(Lib(), c.arguments),
              std::string("{[1]=") + c.code + ",[2]=" + c.code + ",[\"n\"]=2}")
        << c.arguments;
    EXPECT_EQ(Records(), c.recorded) << c.arguments;
    EXPECT_FALSE(Mapped(signed_)) << "unmapped after " << c.arguments;
  }
}

TEST_F(InvokerTest, OnlySignedOrSystemLibrariesAreCalled) {
  // A bare name is found in the program folder.
  fs::copy_file(signed_, program_ / "invoketarget.so");
  // The library and its .sig are copied into the program folder, so the bare name "invoketarget",
  // without ".so", is found there and passes the check.
  fs::copy_file(fs::path(signed_.string() + ".sig"), program_ / "invoketarget.so.sig");
  EXPECT_EQ(Call("invoketarget", "methodName = 'f0', argCount = 0"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Records(), (std::vector<std::string>{"f0"}));

  const fs::path unsigned_ = libs_ / "unsigned.so";
  fs::copy_file(signed_, unsigned_);
  const fs::path altered = libs_ / "altered.so";
  std::string bytes = ReadAll(signed_);
  // Flipping one bit near the end keeps the file's size and layout, but the copied .sig no longer
  // matches it.
  bytes[bytes.size() - 8] ^= 0x01;
  WriteAll(altered, bytes);
  fs::copy_file(fs::path(signed_.string() + ".sig"), fs::path(altered.string() + ".sig"));
  ClearRecords();
  // An unsigned copy, an altered copy and a missing file all answer -74. None is left mapped, and
  // none of them runs f0.
  for (const fs::path& refused : {unsigned_, altered, libs_ / "missing.so"}) {
    EXPECT_EQ(Call(refused.string(), "methodName = 'f0', argCount = 0"),
              "{[1]=-74,[2]=-74,[\"n\"]=2}")
        << refused;
    EXPECT_FALSE(Mapped(refused));
  }
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Count("Error", "Code signature check failed for " + unsigned_.string()), 1)
      << AllLines();

  // A library the signature names, reached through a link, is checked as the
  // file it is.
  fs::create_symlink(unsigned_, libs_ / "link.so");
  // A link to the unsigned copy is refused like the copy itself, because the check is made on the
  // file the link leads to.
  EXPECT_EQ(Call((libs_ / "link.so").string(), "methodName = 'f0', argCount = 0"),
            "{[1]=-74,[2]=-74,[\"n\"]=2}");

  // The system's own libraries need no signature ...
  EXPECT_EQ(Call("libc.so.6", "methodName = 'getpid', argCount = 0"), "{[1]=0,[2]=0,[\"n\"]=2}");
  // A library loaded after one that stays loaded is itself, not the other.
  ClearRecords();
  // libc stays loaded after the getpid call. This load of the signed library still runs
  // invoketarget's own f0.
  EXPECT_EQ(Call(Lib(), "methodName = 'f0', argCount = 0"), "{[1]=0,[2]=0,[\"n\"]=2}");
  EXPECT_EQ(Records(), (std::vector<std::string>{"f0"}));
  ClearRecords();
  // ... but a folder only counts as the system's when no one else may write it.
  vp::SetSystemLibraryFoldersForTesting({vp::Utf8ToWide(libs_.string())});
  vp::ModuleFile file;
  ASSERT_EQ(vp::ModuleFile::Open(vp::Utf8ToWide(unsigned_.string()), file), 0);
  EXPECT_EQ(file.IsSystemLibrary(), false) << "a folder above it is writable by others";
  EXPECT_EQ(Call("unsigned.so", "methodName = 'f0', argCount = 0"), "{[1]=-74,[2]=-74,[\"n\"]=2}");
  EXPECT_TRUE(Records().empty());
}

// The file opened for the check is the file loaded, whatever its path names
// by the time of the load.
TEST_F(InvokerTest, TheCheckedFileIsTheLoadedFile) {
  // The check's descriptor is opened first, then another file is renamed over the path. Loading
  // from the descriptor still yields the opened file: f0 is found and GetPlugin is not.
  vp::ModuleFile file;
  ASSERT_EQ(vp::ModuleFile::Open(vp::Utf8ToWide(signed_.string()), file), 0);
  const fs::path other = libs_ / "other.so";
  fs::copy_file(TestPlugin("testechoextn.so"), other);
  fs::rename(other, signed_);
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::LoadFromDescriptor(file, module), 0) << vp::LastLoadError();
  EXPECT_NE(module->GetExport("f0"), nullptr);
  EXPECT_EQ(module->GetExport("GetPlugin"), nullptr);
  module.reset();
  vp::ModuleFile closed;
  // A ModuleFile that was never opened cannot be loaded and gives kErrorInvalidHandle.
  EXPECT_EQ(vp::Module::LoadFromDescriptor(closed, module), vp::kErrorInvalidHandle);
}

// A library loaded again while a load checked before is held is that loaded
// image (the loader knows the file by device and inode), so its check stands;
// a file that is not that image is checked as any other.
TEST_F(InvokerTest, ACheckStandsOnlyForTheImageItLoaded) {
  const std::wstring path = vp::Utf8ToWide(signed_.string());
  vp::ModuleHandle first;
  ASSERT_TRUE(Telemetry::LoadSignedLibrary(path, first));
  {
    // Appending keeps the file's device and inode, so the loader hands back the image it already
    // holds.
    std::ofstream out(signed_, std::ios::binary | std::ios::app);  // same inode
    out << "appended after the check";
  }
  vp::ModuleHandle again;
  ASSERT_TRUE(Telemetry::LoadSignedLibrary(path, again));
  // Both handles resolve f0 to one address, and no check fails, so the second load reused the
  // first checked image.
  EXPECT_EQ(again->GetExport("f0"), first->GetExport("f0"));
  EXPECT_EQ(Count("Error", "Code signature check failed"), 0) << AllLines();
  // Once no handle holds it, the file is mapped afresh and checked again.
  first.reset();
  again.reset();
  ASSERT_FALSE(Mapped(signed_));
  vp::ModuleHandle altered;
  // With no handle left the file is mapped afresh. Its appended bytes no longer match the
  // signature, so the load fails and leaves the handle null.
  EXPECT_FALSE(Telemetry::LoadSignedLibrary(path, altered));
  EXPECT_EQ(altered, nullptr);

  // Another file put in the path of a held, checked library is checked.
  const fs::path held = libs_ / "held.so";
  fs::copy_file(TestPlugin("invoketarget.so"), held);
  SignFile(held);
  vp::ModuleHandle heldModule;
  ASSERT_TRUE(Telemetry::LoadSignedLibrary(vp::Utf8ToWide(held.string()), heldModule));
  const fs::path replacement = libs_ / "replacement.so";
  fs::copy_file(TestPlugin("testechoextn.so"), replacement);
  // The rename gives the path a new inode. The held image does not cover it, so the replacement is
  // checked, fails, and logs one line.
  fs::rename(replacement, held);
  vp::ModuleHandle replaced;
  EXPECT_FALSE(Telemetry::LoadSignedLibrary(vp::Utf8ToWide(held.string()), replaced));
  EXPECT_EQ(Count("Error", "Code signature check failed for " + held.string()), 1) << AllLines();
}

// SeedAgedRows moves the local clock back 8 and then 6 days to store one row at each age, then
// restores it. Keys lists the row keys now in the store.
class PurgeTest : public PluginsTest {
 protected:
  // Two rows, stored 8 and 6 days before now.
  void SeedAgedRows() {
    const vp::SystemTime now = vp::LocalTime();
    const std::int64_t unixNow = vp::UnixTime();
    std::string error;
    SetLocalTime(vp::LocalTimeFromUnix(unixNow - 8 * 86400));
    ASSERT_TRUE(
        vexa::testkit::SeedClientRows(vp::Utf8ToWide(program_.string()), {{"eight", 20}}, error))
        << error;
    SetLocalTime(vp::LocalTimeFromUnix(unixNow - 6 * 86400));
    ASSERT_TRUE(
        vexa::testkit::SeedClientRows(vp::Utf8ToWide(program_.string()), {{"six", 20}}, error))
        << error;
    SetLocalTime(now);
  }
  std::vector<std::string> Keys() {
    vexa::testkit::StoreSnapshot snapshot;
    std::string error;
    EXPECT_TRUE(vexa::testkit::ReadStore(vp::Utf8ToWide(program_.string()), snapshot, error))
        << error;
    std::vector<std::string> keys;
    for (const auto& row : snapshot.rows) keys.push_back(row.key);
    return keys;
  }
};

// Only a daysAfter value that parses to a usable age shorter than the rows' ages removes them. 7
// removes the 8-day row, and 1 removes both. The values 0, 45, -3, text, an overflowing number and
// a missing element keep both rows. "7abc" acts as 7 on its leading digits.
TEST_F(PurgeTest, TheConfiguredAgeShortensThePurgeAgeOnly) {
  struct Case {
    const char* setting;  // null: no purge element
    std::vector<std::string> left;
  } cases[] = {
      {"7", {"six"}},
      {"1", {}},
      {"0", {"eight", "six"}},
      {"45", {"eight", "six"}},
      {"-3", {"eight", "six"}},
      {"abc", {"eight", "six"}},
      {"4294967303", {"eight", "six"}},
      {nullptr, {"eight", "six"}},
      {"7abc", {"six"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(absent)");
    std::string error;
    // The store is deleted so each case starts from the two freshly seeded rows only.
    fs::remove(root_ / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db");
    SeedAgedRows();
    fs::create_directories(WorkingConfig().parent_path());
    WriteAll(WorkingConfig(),
             std::string("<?xml version=\"1.0\"?>\n<settings>") +
                 (c.setting != nullptr ? std::string("<purge daysAfter=\"") + c.setting + "\"/>"
                                       : std::string()) +
                 "</settings>\n");
    // As a run does: start-up (which opens the store for the run), purge,
    // tear-down; the next case deletes the file only once it is closed.
    ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
    // The purge runs between start-up and tear-down. Tear-down closes the store before the next
    // case deletes it.
    EXPECT_EQ(Telemetry::cleanOldClientData(), 0) << AllLines();
    Telemetry::uninitCryptoAPI();
    std::vector<std::string> left;
    for (const std::string& key : Keys()) left.push_back(key);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace rules_test
