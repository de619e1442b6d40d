// The plug-in contract of vexahostinfoextn and its "systemprop" object:
// queries, the firmware type, value conversion, method calls, failures, and
// the WMI objects released on every path.
#include "hostinfo_fixture.h"

namespace hostinfo_test {
namespace {

namespace wmi = vexa::wmi;

// Builds the getProperty input. namespace, classname and property are always set; propertynames
// and filters are added only when non-null, so passing nullptr leaves the key absent rather than
// holding an empty string.
AnyMap Query(const std::string& ns, const std::string& cls, const std::string& property,
             const char* names = nullptr, const char* filters = nullptr) {
  AnyMap in{{"namespace", ns}, {"classname", cls}, {"property", property}};
  if (names != nullptr) in["propertynames"] = std::string(names);
  if (filters != nullptr) in["filters"] = std::string(filters);
  return in;
}

// The firmware answer the plug-in is expected to give on the machine running the tests: "UEFI"
// when /sys/firmware/efi is a directory, otherwise "Legacy". It always reads the real /sys, never
// the redirected sys root.
std::string Firmware() { return fs::is_directory("/sys/firmware/efi") ? "UEFI" : "Legacy"; }

// Checks the table-driven parts of the plug-in: the metadata lists each class followed by ",",
// class lookup ignores case but not spaces, the stock object refuses everything with -16, and an
// injected security failure turns PluginInitialize into -54 with one logged line.
TEST_F(HostInfoTest, ThePluginTableAndItsComSecurity) {
  Load();
  Telemetry::ICREPluginMetaData* meta = nullptr;
  ASSERT_EQ(getMetaData_(&meta), 0);
  std::string classes;
  meta->GetClassList(classes);
  EXPECT_EQ(classes, "systemprop,stocksystemprop,");
  EXPECT_EQ(std::wstring(meta->GetPluginName()), L"systemprop");
  meta->Release();

  Telemetry::ICREPlugin* plugin = nullptr;
  ASSERT_EQ(getPlugin_(&plugin), 0);
  EXPECT_EQ(plugin->PluginInitialize(), 0);
  EXPECT_EQ(plugin->PluginInitialize(), 0);  // security already set: RPC_E_TOO_LATE is fine
  Telemetry::IScriptableServiceObject* object = nullptr;
  // "SYSTEMPROP" still finds the class because names compare with _stricmp; the object reports its
  // name in the table's lower case.
  ASSERT_EQ(plugin->PluginQueryService("SYSTEMPROP", &object), 0);
  EXPECT_STREQ(object->getClassName(), "systemprop");
  object->release();
  ASSERT_EQ(plugin->PluginQueryService("StockSystemProp", &object), 0);
  EXPECT_STREQ(object->getClassName(), "stocksystemprop");
  AnyMap in;
  AnyList values;
  EXPECT_EQ(object->setProperty(in, values), -16);
  // out is filled in advance so that its unchanged size shows an unknown method leaves the output
  // untouched.
  AnyMap out{{"kept", std::string("x")}};
  EXPECT_EQ(object->invokeMethod("nosuch", in, out), -16);
  EXPECT_EQ(out.size(), 1u);
  object->release();
  // The trailing space makes the lookup fail with -15 (kPluginClassNotImplemented): class names
  // are not trimmed.
  EXPECT_EQ(plugin->PluginQueryService("systemprop ", &object), -15);

  wmi::ResetForTesting();
  // After the reset, the third PluginInitialize fails where the first two returned 0; the logged
  // code is the injected value in eight hexadecimal digits.
  wmi::InjectFaultForTesting(wmi::Fault::InitializeSecurity, wmi::kE_ACCESSDENIED);
  EXPECT_EQ(plugin->PluginInitialize(), -54);
  EXPECT_EQ(PluginCount("Error", "Failed to initialize security. Error code = 80070005"), 1)
      << PluginLog();
  // Uninitialize still answers 0 after the failed initialization.
  EXPECT_EQ(plugin->PluginUninitialize(), 0);
  plugin->Release();
}

// Two full load and unload cycles. The RTLD_NOLOAD dlopen returns null only when the library is no
// longer mapped, so anything still holding it after dlclose fails the check.
TEST_F(HostInfoTest, LoadedAndUnloadedTwice) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    Load();
    {
      // Values made by the plug-in are gone before it is unloaded.
      Telemetry::IScriptableServiceObject* o = Object("systemprop");
      AnyList out;
      AnyMap in = Query("root\\CIMV2", "Win32_OperatingSystem", "Caption");
      EXPECT_EQ(o->getProperty(in, out), 0);
    }
    // Objects must be released before dlclose: each one is destroyed by its own release, inside
    // the library that made it.
    ReleaseObjects();
    ASSERT_EQ(::dlclose(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(::dlopen(plugin_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "still mapped after its unload, cycle " << cycle;
  }
}

// Reads each property of the instance named 'first' twice. With the output name "v" the answer is
// one map per instance. Without a name it is the bare value. held is the "type:value" text that
// Held prints, and an empty held means the plug-in produces no value for that property.
TEST_F(HostInfoTest, EachVariantTypeArrivesAsItsHeldType) {
  struct Case {
    const char* property;
    const char* held;  // "" : nothing produced
  } cases[] = {
      {"Nothing", "string:NULL"},
      {"Short", "short:-7"},
      {"Long", "long:-42"},
      {"Float", "float:1.500000"},
      {"Double", "double:2.250000"},
      {"Text", "string:h\xc3\xa9llo"},
      {"Yes", "int:1"},
      {"No", "int:0"},
      {"Char", "char:-3"},
      {"Byte", "unsigned char:200"},
      {"UShort", "unsigned short:60000"},
      {"ULong", "unsigned long:4294967295"},
      {"LongLong", "long long:-9007199254740993"},
      {"ULongLong", "unsigned long long:18446744073709551615"},
      {"Int", "int:-5"},
      {"UInt", "unsigned int:4000000000"},
      {"Hresult", "unsigned long:2147500037"},
      {"Longs", "list:{long:3;long:1;long:2;}"},
      {"Grid", "list:{long:1;long:2;}"},  // the first dimension
      {"Texts", "list:{string:a;string:b;}"},
      {"RefLong", "long:77"},
      {"RefText", "string:pointed"},
      {"Bytes", ""},
      {"RefHresult", ""},
      {"Empty", ""},
      {"Date", ""},
      {"Currency", ""},
      {"Error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // Named: one map per instance, the value under the name or absent.
    Answer named = Get("systemprop",
                       Query("root\\vexatest", "Vexa_Values", c.property, "v", "Name = 'first'"));
    // A named query still succeeds with one entry per instance when the value is missing; the map
    // is simply empty, unlike the unnamed form below.
    ASSERT_EQ(named.code, 0);
    ASSERT_EQ(named.list.size(), 1u);
    const AnyMap& map = boost::any_cast<const AnyMap&>(named.list.front());
    if (*c.held == '\0') {
      EXPECT_TRUE(map.empty());
    } else {
      ASSERT_EQ(map.count("v"), 1u);
      EXPECT_EQ(Held(map.at("v")), c.held);
    }
    // Unnamed: the value itself, or nothing (and so -59).
    Answer plain = Get("systemprop", Query("root\\vexatest", "Vexa_Values", c.property, nullptr,
                                           "Name = 'first'"));
    if (*c.held == '\0') {
      // With no name and no value there is nothing to return, so the call ends with the same -59
      // used when no instance matches.
      EXPECT_EQ(plain.code, -59);
      EXPECT_TRUE(plain.list.empty());
    } else {
      EXPECT_EQ(plain.code, 0);
      // Held puts a newline after each list entry, so a single value reads as held plus "\n".
      EXPECT_EQ(Held(plain.list), std::string(c.held) + "\n");
    }
  }
}

// Covers how property tokens, output names, filters and count mismatches shape the query and the
// result list.
TEST_F(HostInfoTest, TokensNamesAndInstances) {
  // Unnamed values run instance by instance; what one lacks reads NULL.
  Answer a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name, Long"));
  EXPECT_EQ(a.code, 0);
  // Two instances, each contributing Name and then Long, in instance order: first, -42, then
  // second, 7.
  EXPECT_EQ(Held(a.list), "string:first\nlong:-42\nstring:second\nlong:7\n");
  EXPECT_EQ(wmi::LastQueryText(), "SELECT Name, Long FROM Vexa_Values");
  // The property text goes into the query as it stands: empty tokens make it
  // no query at all, though the tokens themselves would be read.
  a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", ",Name,,Long,", "a,b"));
  // The WMI query fails on the malformed select list, and that failure gives -58, the same code as
  // a filter syntax error.
  EXPECT_EQ(a.code, -58);
  EXPECT_EQ(wmi::LastQueryText(), "SELECT ,Name,,Long, FROM Vexa_Values");

  // « Long» is read as «Long»; the name « b» is stored as «b».
  a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name, Long", "a, b\t"));
  EXPECT_EQ(a.code, 0);
  // Names are trimmed of spaces and tabs, so "a, b\t" yields a and b; each instance becomes one
  // map.
  EXPECT_EQ(Held(a.list), "map:{a=string:first;b=long:-42;}\nmap:{a=string:second;b=long:7;}\n");

  // Duplicate output names keep the first value.
  a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name,Long", "a,a", "Long = 7"));
  // The filter leaves only the second instance. Both values go to "a", and the first one, Name =
  // second, wins.
  EXPECT_EQ(Held(a.list), "map:{a=string:second;}\n");
  EXPECT_EQ(wmi::LastQueryText(), "SELECT Name,Long FROM Vexa_Values WHERE Long = 7");

  // The filter goes behind WHERE as it stands.
  a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name", nullptr, "Name = 'x'"));
  // Name = 'x' matches no instance, so the result is -59 with an empty list.
  EXPECT_EQ(a.code, -59);
  EXPECT_EQ(wmi::LastQueryText(), "SELECT Name FROM Vexa_Values WHERE Name = 'x'");

  // Counts that differ: -52, nothing queried, nothing logged.
  const std::uint64_t connections = wmi::ConnectionCount();
  a = Get("systemprop", Query("root\\CIMV2", "Win32_OperatingSystem", "Name,Version", "n"));
  EXPECT_EQ(a.code, -52);
  EXPECT_EQ(wmi::ConnectionCount(), connections);

  // No instance matches: -59 and its line.
  a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name", nullptr, "Long = 1000"));
  EXPECT_EQ(a.code, -59);
  EXPECT_TRUE(a.list.empty());
  // The count is two because the Name = 'x' query above also ended in -59; the message's double
  // space is part of the logged text.
  EXPECT_EQ(PluginCount("Error", "Wrong property or classname  or filter provided as input"), 2);
}

// Type on Win32_BIOS in root\CIMV2 is answered from the firmware directory, so the connection
// count stays unchanged. Unnamed, the answer is the string followed by an empty map.
TEST_F(HostInfoTest, TheFirmwareTypeIsAnsweredWithoutWmi) {
  const std::uint64_t connections = wmi::ConnectionCount();
  Answer a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", "Type", "fw"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(Held(a.list), "map:{fw=string:" + Firmware() + ";}\n");
  a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", "Type"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(Held(a.list), "string:" + Firmware() + "\nmap:{}\n");
  // The untrimmed output name stays as it stands.
  a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", "Type", " fw "));
  // Unlike names in WMI queries, the firmware output name is not trimmed, so " fw " stays the key.
  EXPECT_EQ(Held(a.list), "map:{ fw =string:" + Firmware() + ";}\n");
  EXPECT_EQ(wmi::ConnectionCount(), connections);

  // Only for exactly root\CIMV2 and Win32_BIOS.
  a = Get("systemprop", Query("root\\cimv2", "Win32_BIOS", "Type", "fw"));
  // The namespace comparison is case-sensitive, so "root\\cimv2" goes to WMI, where Type is
  // unknown and the call ends in -59.
  EXPECT_EQ(a.code, -59);

  // With other properties: the firmware entry goes into the first map only.
  for (const char* property : {"Manufacturer,Type", "Manufacturer, Type", "Manufacturer,\tType "}) {
    SCOPED_TRACE(property);
    a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", property, "m,fw"));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(wmi::LastQueryText(), "SELECT Manufacturer FROM Win32_BIOS");
    ASSERT_EQ(a.list.size(), 1u);
    const AnyMap& map = boost::any_cast<const AnyMap&>(a.list.front());
    EXPECT_EQ(boost::any_cast<std::string>(map.at("fw")), Firmware());
    EXPECT_EQ(map.count("m"), 1u);
  }

  // A redirected sys root decides.
  const fs::path sys = root_ / "sys";
  // VEXA_SYS_ROOT redirects the firmware check: with firmware/efi present the answer is UEFI, and
  // after removing it the answer is Legacy, whatever the host has.
  fs::create_directories(sys / "firmware/efi");
  ::setenv("VEXA_SYS_ROOT", sys.c_str(), 1);
  a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", "Type", "fw"));
  EXPECT_EQ(Held(a.list), "map:{fw=string:UEFI;}\n");
  fs::remove_all(sys / "firmware");
  a = Get("systemprop", Query("root\\CIMV2", "Win32_BIOS", "Type", "fw"));
  EXPECT_EQ(Held(a.list), "map:{fw=string:Legacy;}\n");
}

// Each case starts from a fresh WMI state and may inject one fault. It then expects its code, an
// empty list and exactly one more log line with its message. The live WMI object count must return
// to live_, showing that every failing path released what it made.
TEST_F(HostInfoTest, QueryFailures) {
  struct Case {
    const char* label;
    AnyMap input;
    // Null where the input alone causes the failure.
    std::function<void()> inject;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {"no namespace",
       {{"classname", std::string("c")}, {"property", std::string("p")}},
       nullptr,
       -49,
       "No namespace provided as input"},
      {"no classname",
       {{"namespace", std::string("n")}, {"property", std::string("p")}},
       nullptr,
       -50,
       "No classname provided as input"},
      {"no property",
       {{"namespace", std::string("n")}, {"classname", std::string("c")}},
       nullptr,
       -51,
       "No property provided as input"},
      {"locator", Query("root\\CIMV2", "Win32_Process", "Name"),
       [] { wmi::InjectFaultForTesting(wmi::Fault::Locator, wmi::kE_FAIL); }, -55,
       "Failed to create IWbemLocator object. Err code = 80004005"},
      {"namespace", Query("root\\nothere", "Win32_Process", "Name"), nullptr, -56,
       "Could not connect. Err code = 8004100e"},
      {"blanket", Query("root\\CIMV2", "Win32_Process", "Name"),
       [] { wmi::InjectFaultForTesting(wmi::Fault::ProxyBlanket, wmi::kE_ACCESSDENIED); }, -57,
       "Could not set proxy blanket. Error code = 80070005"},
      {"syntax", Query("root\\CIMV2", "Win32_Process", "Name", nullptr, "Name ="), nullptr, -58,
       "Query for the properties Name of the class Win32_Process failed. Error code = 80041017"},
      {"unknown class", Query("root\\CIMV2", "Win32_Nothing", "Name"), nullptr, -59,
       "Wrong property or classname  or filter provided as input"},
      {"unknown property", Query("root\\CIMV2", "Win32_Process", "Name,Nope"), nullptr, -59,
       "Wrong property or classname  or filter provided as input"},
      {"unknown filter property", Query("root\\CIMV2", "Win32_Process", "Name", nullptr, "No = 1"),
       nullptr, -59, "Wrong property or classname  or filter provided as input"},
      {"next fails", Query("root\\CIMV2", "Win32_Process", "Name"),
       [] { wmi::InjectFaultForTesting(wmi::Fault::Next, wmi::kWBEM_E_FAILED, 0); }, -59,
       "Wrong property or classname  or filter provided as input"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    wmi::ResetForTesting();
    if (c.inject) c.inject();
    // Counting before the call keeps the check exact, since several cases share the -59 message.
    const int before = PluginCount("Error", c.message);
    Answer a = Get("systemprop", c.input);
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(a.list.empty());
    EXPECT_EQ(PluginCount("Error", c.message), before + 1) << PluginLog();
    EXPECT_EQ(wmi::LiveObjectCount(), live_);
  }
  // A failing Next after one instance keeps that instance.
  wmi::ResetForTesting();
  // The last argument is the number of Next calls that succeed before the fault. With 0 the case
  // above gets -59; with 1 the first instance is kept and the call returns 0.
  wmi::InjectFaultForTesting(wmi::Fault::Next, wmi::kWBEM_E_FAILED, 1);
  Answer a = Get("systemprop", Query("root\\vexatest", "Vexa_Values", "Name"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(Held(a.list), "string:first\n");
}

// A value of the wrong type ends the call with boost::bad_any_cast instead of a code, as the
// plug-in contract allows for exact-type extraction.
TEST_F(HostInfoTest, AValueOfAnotherTypeThrowsAndReleasesEverything) {
  AnyMap in = Query("root\\CIMV2", "Win32_Process", "Name");
  in["namespace"] = 5ul;
  AnyList out;
  EXPECT_THROW(Object("systemprop")->getProperty(in, out), boost::bad_any_cast);

  // An arglist entry that is not a map throws after the connection was made.
  const std::uint64_t connections = wmi::ConnectionCount();
  AnyMap call{{"namespace", std::string("root\\vexatest")},
              {"classname", std::string("Vexa_Test")},
              {"methodname", std::string("Echo")},
              {"returnval", std::string("ReturnValue")},
              {"arglist", AnyMap{{"1", std::string("not a map")}}}};
  AnyMap result;
  EXPECT_THROW(Object("systemprop")->invokeMethod("invokewmiclassmethod", call, result),
               boost::bad_any_cast);
  // One more connection shows the arglist entry was read after connecting. The live count back at
  // live_ shows the WMI objects were released while the exception unwound.
  EXPECT_EQ(wmi::ConnectionCount(), connections + 1);
  EXPECT_EQ(wmi::LiveObjectCount(), live_);
}

// One arglist entry. A null argument leaves its key out, which is how the missing name, value and
// type errors are produced.
AnyMap Argument(const char* name, const char* value, const char* type) {
  AnyMap a;
  if (name != nullptr) a["name"] = std::string(name);
  if (value != nullptr) a["value"] = std::string(value);
  if (type != nullptr) a["type"] = std::string(type);
  return a;
}

// The invokewmiclassmethod input, always in root\vexatest; returnval defaults to "ReturnValue".
AnyMap Call(const char* cls, const char* method, AnyMap arglist,
            const char* returnval = "ReturnValue") {
  return AnyMap{{"namespace", std::string("root\\vexatest")},
                {"classname", std::string(cls)},
                {"methodname", std::string(method)},
                {"returnval", std::string(returnval)},
                {"arglist", std::move(arglist)}};
}

TEST_F(HostInfoTest, InvokeWmiClassMethod) {
  // The arglist keys order as strings, so "10" falls between "1" and "2". The puts therefore run
  // Text, Extra, Count, as the Seen result and puts[1] show.
  const AnyMap echo = {{"1", Argument("Text", "hello", "CIM_STRING")},
                       {"2", Argument("Count", "7", "CIM_UINT32")},
                       {"10", Argument("Extra", "x", "CIM_STRING")}};
  Invoked r = Invoke("systemprop", "InvokeWmiClassMethod", Call("Vexa_Test", "Echo", echo));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Held(r.out.at("Result")), "list:{long:7;}");
  r = Invoke("systemprop", "invokewmiclassmethod", Call("Vexa_Test", "Echo", echo, "Seen"));
  EXPECT_EQ(Held(r.out.at("Result")), "list:{string:Text,Extra,Count;}");
  // Type texts are case-sensitive; an unknown one gives CIM type 0.
  const std::vector<wmi::RecordedPut> puts = wmi::LastPuts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].name, "Extra");
  // puts[2] is Count, and its CIM_UINT32 type text is recorded as 19.
  EXPECT_EQ(puts[2].type, 19);
  r = Invoke("systemprop", "invokewmiclassmethod",
             Call("Vexa_Test", "Echo", {{"1", Argument("Count", "3", "cim_uint32")}}));
  // The lower-case "cim_uint32" matches no type text and is recorded as 0.
  EXPECT_EQ(wmi::LastPuts().at(0).type, 0);
  // A return value that is not there: an empty Result.
  r = Invoke("systemprop", "invokewmiclassmethod", Call("Vexa_Test", "Echo", echo, "Nope"));
  EXPECT_EQ(r.code, 0);
  // A missing return property still gives code 0, with Result as an empty list.
  EXPECT_EQ(Held(r.out.at("Result")), "list:{}");
  // Put is not checked: a bad value reaches the method as not put.
  r = Invoke("systemprop", "invokewmiclassmethod",
             Call("Vexa_Test", "Echo", {{"1", Argument("Count", "seven", "CIM_UINT32")}}, "Seen"));
  EXPECT_EQ(r.code, 0);
  // "seven" does not convert. The failed Put is ignored, and the method sees Count as an empty
  // string.
  EXPECT_EQ(Held(r.out.at("Result")), "list:{string:;}");
}

TEST_F(HostInfoTest, MethodsWithoutSignaturesAndFailures) {
  const AnyMap one = {{"1", Argument("Text", "t", "CIM_STRING")}};
  // No input signature: the arguments are checked, then left out with a Warning.
  Invoked r = Invoke("systemprop", "invokewmiclassmethod", Call("Vexa_Test", "NoInput", one));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Held(r.out.at("Result")), "list:{long:0;}");
  EXPECT_EQ(
      PluginCount("Warning",
                  "The method NoInput takes no input parameters: the arguments are not passed"),
      1)
      << PluginLog();
  r = Invoke("systemprop", "invokewmiclassmethod",
             Call("Vexa_Test", "NoInput", {{"1", Argument("Text", nullptr, "CIM_STRING")}}));
  // Validation still runs without a signature, so a missing value gives -67.
  EXPECT_EQ(r.code, -67);
  // No output object: an empty Result.
  r = Invoke("systemprop", "invokewmiclassmethod", Call("Vexa_Test", "NoOutput", one));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Held(r.out.at("Result")), "list:{}");

  struct Case {
    const char* label;
    AnyMap input;
    std::function<void()> inject;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {"fail", Call("Vexa_Test", "Fail", one), nullptr, -65,
       "Could not execute the method Error code = 80041001"},
      {"class", Call("Vexa_Nothing", "Echo", one), nullptr, -63,
       "Retrival of WMI Class failed = 80041002"},
      {"method", Call("Vexa_Test", "Nothing", one), nullptr, -62,
       "Retrival of WMI Method failed = 80041002"},
      {"spawn", Call("Vexa_Test", "Echo", one),
       [] { wmi::InjectFaultForTesting(wmi::Fault::SpawnInstance, wmi::kWBEM_E_FAILED); }, -62,
       "SpawnInstance of the input parameters failed = 80041001"},
      {"no name", Call("Vexa_Test", "Echo", {{"1", Argument(nullptr, "v", "CIM_STRING")}}), nullptr,
       -66, "Argument name missing"},
      {"no value", Call("Vexa_Test", "Echo", {{"1", Argument("Text", nullptr, "CIM_STRING")}}),
       nullptr, -67, "Argument value missing"},
      {"no type", Call("Vexa_Test", "Echo", {{"1", Argument("Text", "v", nullptr)}}), nullptr, -68,
       "Argument type missing"},
      {"connect", Call("Vexa_Test", "Echo", one),
       [] { wmi::InjectFaultForTesting(wmi::Fault::Connect, wmi::kWBEM_E_FAILED); }, -56,
       "Could not connect. Err code = 80041001"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    wmi::ResetForTesting();
    if (c.inject) c.inject();
    const int before = PluginCount("Error", c.message);
    r = Invoke("systemprop", "invokewmiclassmethod", c.input);
    EXPECT_EQ(r.code, c.code);
    // On every failure the output map stays empty, with no Result key.
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(PluginCount("Error", c.message), before + 1) << PluginLog();
    EXPECT_EQ(wmi::LiveObjectCount(), live_);
  }

  // Missing keys, in the order they are read.
  struct Missing {
    const char* key;
    std::int32_t code;
    const char* message;
  } missing[] = {{"namespace", -49, "No namespace provided as input"},
                 {"classname", -50, "No classname provided as input"},
                 {"methodname", -59, "No methodname provided as input"},
                 {"arglist", -60, "No arglist provided as input"},
                 {"returnval", -61, "No returnVal provided as input"}};
  // Each pass removes one key from a complete call. The codes -49, -50, -59, -60 and -61 follow
  // the order in which the keys are read; methodname reuses -59.
  for (const Missing& m : missing) {
    AnyMap in = Call("Vexa_Test", "Echo", one);
    in.erase(m.key);
    r = Invoke("systemprop", "invokewmiclassmethod", in);
    EXPECT_EQ(r.code, m.code) << m.key;
    EXPECT_EQ(PluginCount("Error", m.message), 1) << m.key;
  }

  // A refused entry ends the call; the entries before it stay put.
  wmi::ResetForTesting();
  // Entries are put in key order, so Text and Count are put before entry "3", which lacks a value
  // and ends the call with -67.
  r = Invoke("systemprop", "invokewmiclassmethod",
             Call("Vexa_Test", "Echo",
                  {{"1", Argument("Text", "t", "CIM_STRING")},
                   {"2", Argument("Count", "4", "CIM_UINT32")},
                   {"3", Argument("Extra", nullptr, "CIM_STRING")}}));
  EXPECT_EQ(r.code, -67);
  const auto puts = wmi::LastPuts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].name, "Text");
  EXPECT_EQ(puts[1].name, "Count");
}

}  // namespace
}  // namespace hostinfo_test
