// What content scripts receive from vexahostinfoextn: a signed main.lua run
// by a collection stores each value it got with its Lua type, and the stored
// row is compared with what outside tools read on this machine.
#include "ContentRuleEngine/IDataCollector.h"
#include "hostinfo_fixture.h"
#include "platform/registry.h"

// Declared here and resolved at link time, so the test drives the collector directly rather than
// through dlopen.
extern "C" std::int32_t GetDataCollector(Telemetry::IDataCollector** out);

namespace hostinfo_test {
namespace {

using vexa::testkit::Q;
using vexa::testkit::WriteAll;

// keep stores a value as its Lua type, ":" and tostring. A table is stored as "table:" followed by
// its ipairs elements joined by ",", so a Lua table of the numbers 3, 1, 2 becomes
// "table:number:3,number:1,number:2". named asks systemprop for one property under the column name
// v and returns the first row's v, or "code N" when the code is not 0. The two pcall cases store
// "false|" followed by the error text, and badstock keeps only the code of an enumfiles call with
// a number as source.
constexpr const char* kScript = R"lua(
local wmi = scriptableserviceobject("systemprop")
local stock = scriptableserviceobject("stocksystemprop")
local seen = {}
local function keep(name, value)
  if type(value) == "table" then
    local parts = {}
    for i, v in ipairs(value) do parts[i] = type(v) .. ":" .. tostring(v) end
    seen[name] = "table:" .. table.concat(parts, ",")
  else
    seen[name] = type(value) .. ":" .. tostring(value)
  end
end
local function named(ns, class, property, filters)
  local code, list = wmi:getpropval({ namespace = ns, classname = class, property = property,
                                      propertynames = "v", filters = filters })
  if code ~= 0 then return "code " .. tostring(code) end
  return list[1].v
end

local code, count = stock:getpropval({ property = "processorcount", api = "getsysteminfo" })
keep("processorcount", count[1])
keep("logical", named("root\\CIMV2", "Win32_ComputerSystem", "NumberOfLogicalProcessors"))
keep("memory", named("root\\CIMV2", "Win32_ComputerSystem", "TotalPhysicalMemory"))
keep("caption", named("root\\CIMV2", "Win32_OperatingSystem", "Caption"))
keep("firmware", named("root\\CIMV2", "Win32_BIOS", "Type"))
local _, users = stock:getpropval({ property = "localusers", api = "getuserinfo" })
keep("localusers", users)
for _, p in ipairs({ "Yes", "Nothing", "ULong", "LongLong", "RefLong", "Short", "Text", "Longs",
                     "Texts", "Bytes" }) do
  keep("fixture." .. p, named("root\\vexatest", "Vexa_Values", p, "Name = 'first'"))
end
local _, attr = stock:invoke("getfileattr", { source = CONTENT_FOLDER .. "/main.lua" })
keep("getfileattr", attr.result)
local _, method = wmi:invoke("invokewmiclassmethod", { namespace = "root\\vexatest",
    classname = "Vexa_Test", methodname = "Echo", returnval = "ReturnValue",
    arglist = { ["1"] = { name = "Count", value = "7", type = "CIM_UINT32" } } })
keep("echo", method.Result)
local ok, err = pcall(function()
  return wmi:getpropval({ namespace = 5, classname = "Win32_BIOS", property = "Name" })
end)
keep("badcast", tostring(ok) .. "|" .. tostring(err))
ok, err = pcall(function()
  return wmi:invoke("invokewmiclassmethod", { namespace = "root\\vexatest", classname = "Vexa_Test",
      methodname = "Echo", returnval = "ReturnValue", arglist = { ["1"] = "not a table" } })
end)
keep("badentry", tostring(ok) .. "|" .. tostring(err))
keep("badstock", select(1, stock:invoke("enumfiles", { source = 5 })))
scriptabledatacollector():store(seen, { id = "7d1f3b5a-2c4e-4f6a-8b0d-9e1c3a5b7d2f",
                                        teletype = "hostinfotypes" })
)lua";

class ScriptTest : public HostInfoTest {};

TEST_F(ScriptTest, ASignedScriptStoresWhatItReceives) {
  // Registers the plug-in under the file name InstallStaged gave the copy.
  WriteInstalledConfig({"<plugin attrib=\"0\" path=\"vexahostinfoextn.so\"/>"});
  std::string script = kScript;
  // The engine runs from the program folder: its content is there.
  const fs::path content = program_ / "Content";
  // The line is prepended before signing, so the signature covers it and the script's own
  // getfileattr call can name main.lua's full path.
  script = "CONTENT_FOLDER = '" + content.string() + "'\n" + script;
  WriteAll(content / "main.lua", rules_test::SignedContent(script));
  Telemetry::IDataCollector* collector = nullptr;
  ASSERT_EQ(GetDataCollector(&collector), 0);
  // On failure, AllLines is printed to show the log.
  EXPECT_EQ(collector->collect(nullptr), 0) << AllLines();
  collector->release();
  // Checked right after release and before TearDown, so every WMI object the script's calls
  // created must already be freed once the collector is gone.
  EXPECT_EQ(vexa::wmi::LiveObjectCount(), live_);

  // find prints the first database it finds under ProgramData and stops. The output is empty when
  // no database exists, which fails the assertion below.
  const std::string db =
      Shell("find " + Q(root_ / "ProgramData") + " -name TelemetryClientDB.db -print -quit");
  ASSERT_FALSE(db.empty()) << AllLines();
  // The LIKE pattern picks the row whose key holds the teletype given in the script's store call.
  const std::string value = Shell("sqlite3 " + Q(db) +
                                  " \"SELECT Value FROM ClientData WHERE Key LIKE "
                                  "'%hostinfotypes%'\"");
  ASSERT_FALSE(value.empty()) << AllLines();
  // Saved to a file so that python reads the row from a path argument instead of through shell
  // quoting.
  WriteAll(root_ / "value.json", value);
  // One "name=type:value" line per stored entry, read with python3's json.
  const std::string lines = Shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "[print(k + \"=\" + d[k]) for k in sorted(d)]' " +
      Q(root_ / "value.json"));
  // Each line is split at its first "=": the name comes before it and the value is everything
  // after it.
  std::map<std::string, std::string> got;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The online processor count. Both the stock processorcount and WMI's NumberOfLogicalProcessors
  // are expected to equal it.
  const std::string online = Shell("getconf _NPROCESSORS_ONLN");
  // /proc/meminfo gives MemTotal in kB, so multiplying by 1024 gives bytes: 16384 kB becomes
  // 16777216. The result is kept as text because the script receives memory as a Lua string.
  const std::string memory =
      std::to_string(std::stoull(Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) * 1024);
  std::string users;
  // Selects uid 0 and every uid within UID_MIN..UID_MAX from login.defs. The range defaults to
  // 1000 and 60000 when a key is missing or the file cannot be read.
  std::istringstream passwd(
      Shell("min=$(awk '$1==\"UID_MIN\"{print $2}' /etc/login.defs 2>/dev/null); "
            "max=$(awk '$1==\"UID_MAX\"{print $2}' /etc/login.defs 2>/dev/null); "
            "getent passwd | awk -F: -v min=${min:-1000} -v max=${max:-60000} "
            "'$3==0 || ($3>=min && $3<=max) {print $1}'"));
  // Joined the way keep joins a table: "string:" before each name, "," between names and no
  // trailing comma.
  for (std::string name; std::getline(passwd, name);)
    users += (users.empty() ? "" : ",") + ("string:" + name);
  // Integer values reach Lua as numbers whatever their C++ width. Large ones print in tostring's
  // exponent form, as LongLong does here. Bytes arrives as nil. badcast and badentry expect the
  // boost error text caught by pcall, and badstock expects the code -2.
  const std::map<std::string, std::string> expected = {
      {"processorcount", "number:" + online},
      {"logical", "number:" + online},
      {"memory", "string:" + memory},
      {"caption", "string:" + Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\"")},
      {"firmware",
       std::string("string:") + (fs::is_directory("/sys/firmware/efi") ? "UEFI" : "Legacy")},
      {"localusers", "table:" + users},
      {"fixture.Yes", "number:1"},
      {"fixture.Nothing", "string:NULL"},
      {"fixture.ULong", "number:4294967295"},
      {"fixture.LongLong", "number:-9.007199254741e+15"},
      {"fixture.RefLong", "number:77"},
      {"fixture.Short", "number:-7"},
      {"fixture.Text", "string:h\xc3\xa9llo"},
      {"fixture.Longs", "table:number:3,number:1,number:2"},
      {"fixture.Texts", "table:string:a,string:b"},
      {"fixture.Bytes", "nil:nil"},
      {"getfileattr", "number:32"},
      {"echo", "table:number:7"},
      {"badcast", "string:false|boost::bad_any_cast: failed conversion using boost::any_cast"},
      {"badentry", "string:false|boost::bad_any_cast: failed conversion using boost::any_cast"},
      {"badstock", "number:-2"},
  };
  // got[name] inserts an empty string for a missing name, so an entry the script never stored
  // fails with an empty left side.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(got[name], value) << name;
  }
}

}  // namespace
}  // namespace hostinfo_test

namespace hostinfo_test {
namespace {

// Values another party writes (a WMI text, a registry value, an environment
// variable) holding invalid UTF-8 or UTF-16, control characters, quotes and
// 1 MB texts: the stored row is JSON that Python's json module reads, the
// invalid sequences replaced by U+FFFD and the rest whole.
TEST_F(ScriptTest, OutsideValuesReachTheStoreAsValidJsonWhole) {
  WriteInstalledConfig({"<plugin attrib=\"0\" path=\"vexahostinfoextn.so\"/>"});
  // A one-instance fixture for this test alone. Invalid and Texts carry the invalid byte
  // sequences, Control carries escaped control characters, a quote and a backslash, and Large is 1
  // << 20 = 1048576 bytes.
  const fs::path fixture = root_ / "values.json";
  WriteAll(fixture,
           "{\"classes\":[{\"name\":\"Vexa_Values\",\"instances\":[{"
           "\"Name\":{\"vt\":\"VT_BSTR\",\"value\":\"first\"},"
           "\"Invalid\":{\"vt\":\"VT_BSTR\",\"value\":\"a\xed\xa0\x80"
           "b\xff\"},"
           "\"Control\":{\"vt\":\"VT_BSTR\",\"value\":\"\\u0001\\u001f\\u007f\\\"\\\\\"},"
           "\"Large\":{\"vt\":\"VT_BSTR\",\"value\":\"" +
               std::string(1 << 20, 'w') +
               "\"},"
               "\"Texts\":{\"vt\":\"VT_ARRAY|VT_BSTR\",\"value\":[\"\xed\xb0\x80\",\"x\"]}"
               "}]}]}");
  ::setenv("VEXA_WMI_FIXTURE", fixture.c_str(), 1);
  // Runs after the setenv, so the queries below run against values.json rather than the fixture
  // SetUp chose.
  vexa::wmi::ResetForTesting();
  namespace vp = vexa::platform;
  vp::RegistryKey key;
  // Created under LocalMachine for writing. Registry.get in the script reads the same path.
  ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Outside",
                                    vp::RegistryAccess::Write, vp::RegistryView::Default, key),
            0);
  const std::pair<const wchar_t*, std::u16string> texts[] = {
      {L"Invalid", u"a\xd800" u"b\xdc00"},  // lone surrogates
      {L"Control", u"\x01\x1f\x7f\"\\"},
      {L"Large", std::u16string(500000, u'r')},
  };
  for (const auto& [name, text] : texts) {
    // The terminating NUL is stored with the text, and the size counts two bytes per UTF-16 unit:
    // Control's 5 units plus the NUL give 12 bytes.
    const std::u16string data = text + u'\0';
    ASSERT_EQ(key.SetValue(name, vp::kRegSz, data.data(), static_cast<vp::Dword>(data.size() * 2)),
              0);
  }
  // Each value is stored under a prefix naming its source. A WMI call whose code is not 0 stores
  // "code N" instead, so the key is still present and the comparison shows the code.
  const std::string script = R"lua(
local wmi = scriptableserviceobject("systemprop")
local stock = scriptableserviceobject("stocksystemprop")
local seen = {}
for _, p in ipairs({"Invalid", "Control", "Large", "Texts"}) do
  local code, list = wmi:getpropval({ namespace = "root\\vexatest", classname = "Vexa_Values",
                                      property = p, propertynames = "v", filters = "Name = 'first'" })
  seen["wmi." .. p] = code == 0 and list[1].v or ("code " .. tostring(code))
end
for _, p in ipairs({"Invalid", "Control", "Large"}) do
  seen["reg." .. p] = Registry.get(Registry.HKLM, "SOFTWARE\\Outside", p)
end
for _, v in ipairs({"INVALID", "LARGE"}) do
  local _, e = stock:invoke("expandenvironmentstrings", { source = "%VEXA_OUTSIDE_" .. v .. "%" })
  seen["env." .. v] = e.result
end
scriptabledatacollector():store(seen, { id = "7d1f3b5a-2c4e-4f6a-8b0d-9e1c3a5b7d2f",
                                        teletype = "outsidevalues" })
)lua";
  // Only the script file is signed. The two environment variables are read when the collector
  // runs, after this line.
  WriteAll(program_ / "Content" / "main.lua", rules_test::SignedContent(script));
  // Set after signing: the signing tool is started with this environment,
  // and one variable of 1 MB is more than a program's start accepts.
  ::setenv("VEXA_OUTSIDE_INVALID", "\xed\xa0\x80\x01\xff", 1);
  ::setenv("VEXA_OUTSIDE_LARGE", std::string(1 << 20, 'e').c_str(), 1);
  Telemetry::IDataCollector* collector = nullptr;
  ASSERT_EQ(GetDataCollector(&collector), 0);
  EXPECT_EQ(collector->collect(nullptr), 0) << AllLines();
  // The environment variables are removed right after collect, so the rest of the test and later
  // tests do not inherit the 1 MB value.
  collector->release();
  ::unsetenv("VEXA_OUTSIDE_INVALID");
  ::unsetenv("VEXA_OUTSIDE_LARGE");

  const std::string db =
      Shell("find " + Q(root_ / "ProgramData") + " -name TelemetryClientDB.db -print -quit");
  ASSERT_FALSE(db.empty()) << AllLines();
  // The row is written to row.json for python to read. With 2>&1, a JSON or decoding error becomes
  // part of the compared text. The counts follow from the replacement: the WMI Invalid text
  // becomes a, one U+FFFD for each byte of the three-byte sequence, b, and one more for the last
  // byte, 6 in all. Each lone registry surrogate becomes a single U+FFFD, giving 4.
  Shell("sqlite3 " + Q(db) + " \"SELECT Value FROM ClientData WHERE Key LIKE '%outsidevalues%'\" > " +
        Q(root_ / "row.json"));
  // One "name length text" line per entry; long texts shown by their length
  // and their first characters.
  EXPECT_EQ(Shell("python3 -c 'import json,sys\n"
                  "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                  "for k in sorted(d): print(k, len(d[k]), ascii(d[k][:8]))' " +
                  Q(root_ / "row.json") + " 2>&1"),
            "env.INVALID 5 '\\ufffd\\ufffd\\ufffd\\x01\\ufffd'\n"
            "env.LARGE 1048576 'eeeeeeee'\n"
            "reg.Control 5 '\\x01\\x1f\\x7f\"\\\\'\n"
            "reg.Invalid 4 'a\\ufffdb\\ufffd'\n"
            "reg.Large 500000 'rrrrrrrr'\n"
            "wmi.Control 5 '\\x01\\x1f\\x7f\"\\\\'\n"
            "wmi.Invalid 6 'a\\ufffd\\ufffd\\ufffdb\\ufffd'\n"
            "wmi.Large 1048576 'wwwwwwww'\n"
            "wmi.Texts 2 ['\\ufffd\\ufffd\\ufffd', 'x']");
}

}  // namespace
}  // namespace hostinfo_test
