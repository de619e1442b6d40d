// The script class "scriptableserviceobject": what scripts receive from
// getpropval, setpropval and invoke, and the conversions both ways, through
// testechoextn ("echo" copies its input back, "types" names each input
// value's type) and testthrowextn.
#include "plugins_fixture.h"

namespace rules_test {
namespace {

class ServiceObjectTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    InstallPlugin("testechoextn.so");
    InstallPlugin("testthrowextn.so");
    WriteInstalledConfig({"<plugin attrib=\"0\" path=\"testechoextn.so\"/>",
                          "<plugin attrib=\"0\" path=\"testthrowextn.so\"/>"});
    StartScripts(false);
  }
};

TEST_F(ServiceObjectTest, AnEmptyWrapperAnswersMinusSixteen) {
  EXPECT_EQ(Run("local o = scriptableserviceobject('nosuch')\n"
                "out = dump(pack(o:getpropval({}))) .. dump(pack(o:invoke('echo', {}))) .. "
                "dump(pack(o:setpropval({}, {})))"),
            "{[1]=-16,[2]=-16,[\"n\"]=2}{[1]=-16,[2]=-16,[\"n\"]=2}{[1]=-16,[\"n\"]=1}");
  EXPECT_EQ(
      Count("Error", "getProperty failed for the scriptable object of class  with an error -16"), 1)
      << AllLines();
  EXPECT_EQ(
      Count("Error", "invokeMethod failed for the scriptable object of class  with an error -16"),
      1);
}

TEST_F(ServiceObjectTest, WhatScriptsReceive) {
  struct Case {
    const char* call;
    const char* expected;
  } cases[] = {
      // getpropval always gives a table on success.
      {"o:getpropval({})", "{[1]=0,[2]={},[3]=0,[\"n\"]=3}"},
      // invoke gives a table only when the output holds an entry.
      {"o:invoke('echo', {})", "{[1]=0,[2]=0,[\"n\"]=2}"},
      {"o:invoke('echo', {a = 'x'})", "{[1]=0,[2]={[\"a\"]=\"x\"},[3]=0,[\"n\"]=3}"},
      // A failure gives the code twice, even after the object wrote output.
      {"o:invoke('failwrite', {})", "{[1]=-16,[2]=-16,[\"n\"]=2}"},
      {"o:setpropval({}, {})", "{[1]=-16,[\"n\"]=1}"},
      // A nil method name never reaches the object.
      {"o:invoke(nil, {})", "{[1]=-2,[2]=-2,[\"n\"]=2}"},
      {"o:invoke('nosuchmethod', {})", "{[1]=-16,[2]=-16,[\"n\"]=2}"},
  };
  for (const Case& c : cases) {
    ClearRecords();
    EXPECT_EQ(Run(std::string("local o = scriptableserviceobject('echo')\nout = dump(pack(") +
                  c.call + "))"),
              c.expected)
        << c.call;
  }
  ClearRecords();
  Run("local o = scriptableserviceobject('echo')\no:invoke(nil, {})");
  for (const std::string& line : Records()) {
    EXPECT_EQ(line.find("invoke|"), std::string::npos) << line;
  }
}

TEST_F(ServiceObjectTest, InputValuesAndTheirTypes) {
  struct Case {
    const char* argument;
    const char* method;
    const char* expected;
  } cases[] = {
      {"'systemtime'", "types", "{[\"name\"]=\"std::string\"}"},
      {"'systemtime'", "echo", "{[\"name\"]=\"systemtime\"}"},
      {"nil", "types", "{[\"name\"]=\"int\"}"},
      {"true", "types", "{[\"name\"]=\"bool\"}"},
      {"{5, 7}", "echo", "{[\"1\"]=5,[\"2\"]=7}"},
      {"{5, 7}", "types", "{[\"1\"]=\"unsigned long\",[\"2\"]=\"unsigned long\"}"},
      {"-1", "echo", "{[\"name\"]=4294967295}"},
      {"2.5", "echo", "{[\"name\"]=2}"},
      {"3.9", "echo", "{[\"name\"]=3}"},
      {"-3.7", "echo", "{[\"name\"]=4294967293}"},
      {"4294967296", "echo", "{[\"name\"]=0}"},
      {"0/0", "echo", "{[\"name\"]=0}"},
      {"math.huge", "echo", "{[\"name\"]=0}"},
      {"-math.huge", "echo", "{[\"name\"]=0}"},
      {"2^63", "echo", "{[\"name\"]=0}"},
      {"{[true] = 'first'}", "echo", "{[\"1\"]=\"first\"}"},
      {"{n = {m = 'deep'}}", "types", "{[\"n\"]=\"map\"}"},
      {"{n = {m = 'deep'}}", "echo", "{[\"n\"]={[\"m\"]=\"deep\"}}"},
      {"{f = print}", "types", "{[\"f\"]=\"int\"}"},
      {"'a\\0b'", "echo", "{[\"name\"]=\"a\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("local o = scriptableserviceobject('echo')\n"
                              "local code, t = o:invoke('") +
                  c.method + "', " + c.argument + ")\nout = dump(t)"),
              c.expected)
        << c.argument << " via " << c.method;
  }
  // A function as the argument passes an empty map: no output, no table.
  EXPECT_EQ(Run("local o = scriptableserviceobject('echo')\nout = dump(pack(o:invoke('echo', "
                "print)))"),
            "{[1]=0,[2]=0,[\"n\"]=2}");
  // The number key 1 and the string key "1" give one entry, the later visited.
  const std::string one =
      Run("local o = scriptableserviceobject('echo')\nlocal code, t = o:invoke('echo', {[1] = 'n', "
          "['1'] = 's'})\nlocal n = 0 for _ in pairs(t) do n = n + 1 end\nout = tostring(n) .. "
          "type(next(t))");
  EXPECT_EQ(one, "1string");
}

TEST_F(ServiceObjectTest, OutputValuesByTheirHeldType) {
  // getProperty of testechoextn: int -5, bool, long -6, short -7, char 0xFF,
  // unsigned char 200, unsigned short 60000, unsigned int and unsigned long
  // 4294967295, long long 2^40, unsigned long long 2^64-1, float 1.5, double
  // 2.25, "a\0b", wstring, empty, signed char, long double, a list, a map.
  EXPECT_EQ(Run("local o = scriptableserviceobject('echo')\n"
                "local code, t, again = o:getpropval({name = 'all'})\nout = dump(t)"),
            "{[1]=-5,[2]=-6,[3]=-7,[4]=-1,[5]=200,[6]=60000,[7]=4294967295,[8]=4294967295,"
            "[9]=1099511627776,[10]=1.8446744073709552e+19,[11]=1.5,[12]=2.25,[13]=\"a\\000b\","
            "[14]={[1]=\"x\",[2]=1},[15]={[\"k\"]=\"v\"}}");
  // Map keys stay strings, in byte order.
  EXPECT_EQ(Run("local o = scriptableserviceobject('echo')\n"
                "local code, t = o:invoke('echo', {b = 1, a = 2, [10] = 3})\n"
                "local keys = {} for k in pairs(t) do keys[#keys + 1] = type(k) .. ':' .. k end\n"
                "table.sort(keys) out = table.concat(keys, ',')"),
            "string:10,string:a,string:b");
}

TEST_F(ServiceObjectTest, ATableThatHoldsItselfConverts) {
  EXPECT_EQ(Run("local t = {v = 'x'}\nt.t = t\nlocal o = scriptableserviceobject('echo')\n"
                "local code = o:invoke('types', t)\nout = tostring(code)"),
            "0");
  EXPECT_EQ(Count("Warning", "A script table is nested deeper than 64 levels"), 1) << AllLines();
  // 64 levels arrive whole; the 65th is passed as 0.
  EXPECT_EQ(Run("local top = {} local t = top\nfor i = 2, 64 do t.n = {} t = t.n end\n"
                "t.leaf = 'end'\nlocal o = scriptableserviceobject('echo')\n"
                "local code, r = o:invoke('echo', top)\nfor i = 2, 64 do r = r.n end\n"
                "out = tostring(r.leaf)"),
            "end");
  EXPECT_EQ(Run("local top = {} local t = top\nfor i = 2, 65 do t.n = {} t = t.n end\n"
                "local o = scriptableserviceobject('echo')\n"
                "local code, r = o:invoke('echo', top)\nfor i = 2, 64 do r = r.n end\n"
                "out = tostring(r.n)"),
            "0");
}

TEST_F(ServiceObjectTest, ExceptionsOfAPluginBecomeScriptErrors) {
  EXPECT_EQ(Run("local o = scriptableserviceobject('thrower')\n"
                "local ok, e = pcall(o.invoke, o, 'cast', {value = 5})\n"
                "out = tostring(ok) .. '|' .. tostring(e)"),
            "false|boost::bad_any_cast: failed conversion using boost::any_cast");
  EXPECT_EQ(Run("local o = scriptableserviceobject('thrower')\n"
                "local ok, e = pcall(o.invoke, o, 'runtime', {})\n"
                "out = tostring(ok) .. '|' .. tostring(e)"),
            "false|disk gone");
  EXPECT_EQ(Run("local o = scriptableserviceobject('thrower')\n"
                "out = dump(pack(o:invoke('cast', {value = 'text'})))"),
            "{[1]=0,[2]={[\"value\"]=\"text\"},[3]=0,[\"n\"]=3}");
}

TEST_F(ServiceObjectTest, ACoroutineReceivesItsResults) {
  EXPECT_EQ(Run("local o = scriptableserviceobject('echo')\n"
                "local co = coroutine.create(function()\n"
                "  local code, t, again = o:invoke('echo', {k = 'v'})\n"
                "  coroutine.yield(dump(pack(code, t, again)))\n"
                "end)\nlocal ok, text = coroutine.resume(co)\nout = text"),
            "{[1]=0,[2]={[\"k\"]=\"v\"},[3]=0,[\"n\"]=3}");
}

TEST_F(ServiceObjectTest, ObjectsAreReleasedWhenCollected) {
  ClearRecords();
  Run("do local o = scriptableserviceobject('mirror') end\ncollectgarbage('collect')");
  EXPECT_EQ(CountRecords("testechoextn|object+|mirror"), 1);
  EXPECT_EQ(CountRecords("testechoextn|object-|mirror"), 1);
}

}  // namespace
}  // namespace rules_test
