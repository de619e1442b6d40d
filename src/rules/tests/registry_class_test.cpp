// The script class "Registry": values by type, subkeys, the filtered subkey
// walk, both views, and enumerations that fail.
#include "Registry.h"
#include "platform/registry.h"
#include "plugins_fixture.h"

namespace rules_test {
namespace {

namespace vp = vexa::platform;

// SetUp writes an empty plug-in list and starts the scripts without initCryptoAPI. TearDown
// restores the 64-bit view and clears any injected open failure before the base teardown.
class RegistryClassTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    WriteInstalledConfig({});
    StartScripts(false);
  }
  void TearDown() override {
    vp::SetRegistry32BitProcess(false);
    vp::SetRegistryOpenFailureForTesting(vp::RegistryRoot::LocalMachine, L"");
    PluginsTest::TearDown();
  }
  // Creates the key, or opens it if it exists, read-write in the given view and root. Callers use
  // the key to write values, or call Key only so that the key exists.
  static vp::RegistryKey Key(const std::wstring& path,
                             vp::RegistryView view = vp::RegistryView::View64,
                             vp::RegistryRoot root = vp::RegistryRoot::LocalMachine) {
    vp::RegistryKey key;
    EXPECT_EQ(vp::RegistryKey::Create(root, path, vp::RegistryAccess::ReadWrite, view, key), 0);
    return key;
  }
  // Writes raw bytes under any type number, so tests can store data of the wrong size or with
  // missing terminators.
  static void Raw(const std::wstring& path, const std::wstring& name, vp::Dword type,
                  const std::string& data) {
    EXPECT_EQ(Key(path).SetValue(name, type, data.data(), static_cast<vp::Dword>(data.size())), 0);
  }
  static std::string Utf16(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    return bytes;
  }
};

constexpr wchar_t kValues[] = L"SOFTWARE\\VexaTest\\Values";

TEST_F(RegistryClassTest, ValuesByType) {
  Raw(kValues, L"sz", vp::kRegSz, Utf16(u"h\u00e9llo") + std::string(2, '\0'));
  Raw(kValues, L"long", vp::kRegSz, Utf16(std::u16string(300, u'x')) + std::string(2, '\0'));
  Raw(kValues, L"expand", vp::kRegExpandSz, Utf16(u"%SystemRoot%\\x") + std::string(2, '\0'));
  // A string without its two-byte terminator, or of odd length, reads as "".
  Raw(kValues, L"unterminated", vp::kRegSz, Utf16(u"abc"));
  Raw(kValues, L"odd", vp::kRegSz, std::string("ab\0", 3));
  // A DWORD must be exactly 4 bytes; 0xFFFFFFFF reads as 4294967295, and 3 or 5 bytes read as "".
  Raw(kValues, L"dword", vp::kRegDword, std::string(4, '\xFF'));
  Raw(kValues, L"shortdword", vp::kRegDword, std::string(3, '\x01'));
  Raw(kValues, L"longdword", vp::kRegDword, std::string(5, '\x01'));
  // A QWORD comes back as decimal text; 0x01 in byte 4 gives 2^32, which is "4294967296", and 7
  // bytes read as "".
  Raw(kValues, L"qword5", vp::kRegQword, std::string("\x05\0\0\0\0\0\0\0", 8));
  Raw(kValues, L"qword2p32", vp::kRegQword, std::string("\0\0\0\0\x01\0\0\0", 8));
  Raw(kValues, L"shortqword", vp::kRegQword, std::string(7, '\x01'));
  // A multi-string needs a final double terminator: "a b c" comes back as a table indexed from 0,
  // a lone terminator gives an empty table, and a missing final terminator or no data gives "".
  Raw(kValues, L"multi", vp::kRegMultiSz, Utf16(std::u16string(u"a\0b\0c\0\0", 7)));
  Raw(kValues, L"multinofinal", vp::kRegMultiSz, Utf16(std::u16string(u"a\0b\0c\0", 6)));
  Raw(kValues, L"multiempty", vp::kRegMultiSz, Utf16(std::u16string(u"\0", 1)));
  Raw(kValues, L"multinothing", vp::kRegMultiSz, "");
  // A binary value returns nothing at all (n=0), while REG_NONE, type 6 and a missing value each
  // return "".
  Raw(kValues, L"binary", vp::kRegBinary, "\x01\x02");
  Raw(kValues, L"none", vp::kRegNone, "x");
  Raw(kValues, L"link", 6, "x");
  Raw(kValues, L"", vp::kRegSz, Utf16(u"default") + std::string(2, '\0'));

  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"sz", "{[1]=\"h\xC3\xA9llo\",[\"n\"]=1}"},
      {"expand", "{[1]=\"%SystemRoot%\\\\x\",[\"n\"]=1}"},
      {"unterminated", "{[1]=\"\",[\"n\"]=1}"},
      {"odd", "{[1]=\"\",[\"n\"]=1}"},
      {"dword", "{[1]=4294967295,[\"n\"]=1}"},
      {"shortdword", "{[1]=\"\",[\"n\"]=1}"},
      {"longdword", "{[1]=\"\",[\"n\"]=1}"},
      {"qword5", "{[1]=\"5\",[\"n\"]=1}"},
      {"qword2p32", "{[1]=\"4294967296\",[\"n\"]=1}"},
      {"shortqword", "{[1]=\"\",[\"n\"]=1}"},
      {"multi", "{[1]={[0]=\"a\",[1]=\"b\",[2]=\"c\"},[\"n\"]=1}"},
      {"multinofinal", "{[1]=\"\",[\"n\"]=1}"},
      {"multiempty", "{[1]={},[\"n\"]=1}"},
      {"multinothing", "{[1]=\"\",[\"n\"]=1}"},
      {"binary", "{[\"n\"]=0}"},
      {"none", "{[1]=\"\",[\"n\"]=1}"},
      {"link", "{[1]=\"\",[\"n\"]=1}"},
      {"missing", "{[1]=\"\",[\"n\"]=1}"},
      // The default value cannot be read by its empty name.
      {"", "{[1]=\"\",[\"n\"]=1}"},
  };
  // Because pack records n, a call that returns nothing shows as n=0, which is distinct from a
  // returned "".
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("out = dump(pack(Registry.get(Registry.HKLM, "
                              "'SOFTWARE\\\\VexaTest\\\\Values', '") +
                  c.name + "')))"),
              c.expected)
        << c.name;
  }
  // The 300-unit string is read in full and not cut short.
  EXPECT_EQ(Run("out = #Registry.get(Registry.HKLM, 'SOFTWARE\\\\VexaTest\\\\Values', 'long')"),
            "300");
  // Root 0 reads HKEY_LOCAL_MACHINE, where Key created these entries. An empty value name, an
  // empty or nil key path, and missing keys or values all give false.
  EXPECT_EQ(
      Run("out = dump(pack(Registry.keyvalueexists(0, 'SOFTWARE\\\\VexaTest\\\\Values', ''),"
          " Registry.keyvalueexists(0, 'SOFTWARE\\\\VexaTest\\\\Values', 'dword'),"
          " Registry.keyvalueexists(0, 'SOFTWARE\\\\VexaTest\\\\Values', 'missing'),"
          " Registry.keyexists(0, ''), Registry.keyexists(0, nil),"
          " Registry.keyexists(0, 'SOFTWARE\\\\VexaTest'), Registry.keyexists(0, 'NoSuch')))"),
      "{[1]=false,[2]=true,[3]=false,[4]=false,[5]=false,[6]=true,[7]=false,[\"n\"]=7}");
}

// Subkeys come back sorted and indexed from 0 ("a" before "b", though "b" was created first). A
// key without subkeys gives {}, and a missing key gives "".
TEST_F(RegistryClassTest, RootsAndSubKeys) {
  Key(L"SOFTWARE\\VexaTest\\Parent\\b");
  Key(L"SOFTWARE\\VexaTest\\Parent\\a");
  Key(L"SOFTWARE\\VexaTest\\Leaf");
  Key(L"VexaClass\\x", vp::RegistryView::View64, vp::RegistryRoot::ClassesRoot);
  Key(L"VexaUser", vp::RegistryView::View64, vp::RegistryRoot::CurrentUser);
  EXPECT_EQ(Run("out = dump(Registry.getsubkeys(Registry.HKLM, 'SOFTWARE\\\\VexaTest\\\\Parent'))"),
            "{[0]=\"a\",[1]=\"b\"}");
  EXPECT_EQ(Run("out = dump(Registry.getsubkeys(0, 'SOFTWARE\\\\VexaTest\\\\Leaf'))"), "{}");
  EXPECT_EQ(Run("out = dump(Registry.getsubkeys(0, 'SOFTWARE\\\\NoSuch'))"), "\"\"");
  // 7 reads HKEY_CLASSES_ROOT, like 1; numeric text is a number.
  EXPECT_EQ(Run("out = dump(pack(Registry.keyexists(7, 'VexaClass'), Registry.keyexists('1', "
                "'VexaClass'), Registry.keyexists(Registry.HKCU, 'VexaUser')))"),
            "{[1]=true,[2]=true,[3]=true,[\"n\"]=3}");
  // Only the top-level class key is listed; its nested key "x" is not.
  EXPECT_EQ(Run("out = dump(Registry.getsubkeysofclass(Registry.HKCR))"), "{[0]=\"VexaClass\"}");
}

// A subkey is kept when it has every required value name and none of the excluded ones, and names
// are matched case-sensitively, so carol's "alpha" does not meet "Alpha". A single string works as
// a one-element list, and results are indexed from 1.
TEST_F(RegistryClassTest, FilteredSubKeys) {
  const std::wstring accounts = L"SOFTWARE\\VexaTest\\Accounts";
  SetValue(accounts + L"\\alice", L"Alpha", std::wstring(L"1"));
  SetValue(accounts + L"\\bob", L"Alpha", std::wstring(L"1"));
  SetValue(accounts + L"\\bob", L"Beta", std::wstring(L"1"));
  SetValue(accounts + L"\\carol", L"alpha", std::wstring(L"1"));
  SetValue(accounts + L"\\dave", L"Alpha", std::wstring(L"1"));
  Key(accounts + L"\\erin");
  // dave has "Alpha", but opening it fails, so it is left out of every result.
  vp::SetRegistryOpenFailureForTesting(vp::RegistryRoot::LocalMachine, accounts + L"\\dave");
  const std::string path = "'SOFTWARE\\\\VexaTest\\\\Accounts'";
  struct Case {
    const char* required;
    const char* excluded;
    const char* expected;
  } cases[] = {
      {"{}", "{}", "{[1]=\"alice\",[2]=\"bob\",[3]=\"carol\",[4]=\"erin\"}"},
      {"{'Alpha'}", "{'Beta'}", "{[1]=\"alice\"}"},
      {"'Alpha'", "{}", "{[1]=\"alice\",[2]=\"bob\"}"},
      {"{}", "'Beta'", "{[1]=\"alice\",[2]=\"carol\",[3]=\"erin\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("out = dump(Registry.enumacctofilter(0, " + path + ", " + c.required + ", " +
                  c.excluded + "))"),
              c.expected)
        << c.required << " / " << c.excluded;
  }
  // A nil path or a missing key gives an empty table and raises no error.
  EXPECT_EQ(Run("out = dump(Registry.enumacctofilter(0, nil, {}, {}))"), "{}");
  EXPECT_EQ(Run("out = dump(Registry.enumacctofilter(0, 'NoSuch', {}, {}))"), "{}");
  // A nil filter, or a number inside a list, raises a script error carrying the boost::any_cast
  // message, which pcall catches.
  for (const char* filters : {"nil, {}", "{}, {5}"}) {
    EXPECT_EQ(
        Run("out = dump(pack(pcall(Registry.enumacctofilter, 0, " + path + ", " + filters + ")))"),
        "{[1]=false,[2]=\"boost::bad_any_cast: failed conversion using "
        "boost::any_cast\",[\"n\"]=2}")
        << filters;
  }
}

// In a 64-bit process both get and get64 read the native view, so the WOW6432Node data is not
// seen. After switching to a 32-bit process, get, keyexists and getsubkeys read the 32-bit view
// while the 64 variants still read the native one.
TEST_F(RegistryClassTest, TheViewsOfA32BitProcess) {
  SetValue(L"SOFTWARE\\VexaView", L"bits", vp::Dword{64});
  SetValue(L"SOFTWARE\\WOW6432Node\\VexaView", L"bits", vp::Dword{32});
  SetValue(L"SOFTWARE\\WOW6432Node\\VexaView\\only32", L"x", vp::Dword{1});
  const char* script =
      "out = dump(pack(Registry.get(0, 'SOFTWARE\\\\VexaView', 'bits'), "
      "Registry.get64(0, 'SOFTWARE\\\\VexaView', 'bits'), "
      "Registry.keyexists(0, 'SOFTWARE\\\\VexaView\\\\only32'), "
      "Registry.keyexists64(0, 'SOFTWARE\\\\VexaView\\\\only32'), "
      "Registry.getsubkeys(0, 'SOFTWARE\\\\VexaView'), "
      "Registry.getsubkeys64(0, 'SOFTWARE\\\\VexaView')))";
  EXPECT_EQ(Run(script), "{[1]=64,[2]=64,[3]=false,[4]=false,[5]={},[6]={},[\"n\"]=6}");
  vp::SetRegistry32BitProcess(true);
  EXPECT_EQ(Run(script),
            "{[1]=32,[2]=64,[3]=true,[4]=false,[5]={[0]=\"only32\"},[6]={},[\"n\"]=6}");
}

TEST_F(RegistryClassTest, AKeyFailingAtEveryIndexEndsTheWalk) {
  Key(L"SOFTWARE\\VexaTest\\Doomed\\a");
  Key(L"SOFTWARE\\VexaTest\\Doomed\\b");
  SetValue(L"SOFTWARE\\VexaTest\\Doomed", L"v", vp::Dword{1});
  // The handle is opened before the tree is deleted, so later enumerations run on a key that no
  // longer exists.
  vp::RegistryKey doomed;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\VexaTest\\Doomed",
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, doomed),
            0);
  std::vector<std::wstring> names;
  Telemetry::EnumerateSubKeyNames(doomed, names);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));
  DeleteKeyTree(L"SOFTWARE\\VexaTest\\Doomed");
  names.clear();
  // Once every index fails, the walk stops with no names instead of going on to further indexes.
  Telemetry::EnumerateSubKeyNames(doomed, names);
  EXPECT_TRUE(names.empty());
  Telemetry::EnumerateValueNames(doomed, names);
  EXPECT_TRUE(names.empty());
}

TEST_F(RegistryClassTest, WithoutAnInterpreterStateNothingIsPushed) {
  // The scripts are stopped first, and a separate interpreter state is passed straight to the two
  // static calls.
  StopScripts();
  lua_State* L = luaL_newstate();
  Telemetry::Registry::Get(L, Telemetry::Registry::HKLM, "SOFTWARE", "x");
  Telemetry::Registry::GetSubKeysList(L, Telemetry::Registry::HKLM, "SOFTWARE",
                                      vp::RegistryView::Default);
  // Neither call pushes anything, and each logs one error naming itself.
  EXPECT_EQ(lua_gettop(L), 0);
  lua_close(L);
  EXPECT_EQ(Count("Error", "Registry::Get lua state null pointer"), 1) << AllLines();
  EXPECT_EQ(Count("Error", "Registry::GetSubKeysList lua state null pointer"), 1);
  // Any processor instance obtained here is released before teardown.
  if (Telemetry::ContentProcessor* processor = Telemetry::ContentProcessor::GetInstance())
    processor->Release();
}

}  // namespace
}  // namespace rules_test
