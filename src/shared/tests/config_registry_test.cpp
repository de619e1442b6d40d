// Configuration access over the registry, and the factory's type handling.
#include <string>
#include <vector>

#include "ConfigAccess.h"
#include "config_access_helpers.h"
#include "platform/registry.h"
#include "shared_fixture.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// The full path as the reader and writer take it, with the root spelled out, while SetValue, Raw
// and KeyExists take paths relative to HKEY_LOCAL_MACHINE.
const wchar_t kKey[] = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry";

// Each test gets a registry reader and writer from one factory; TearDown turns the platform's
// read-only switch off again so the next test starts writable even if one stopped while the switch
// was on.
class RegistryConfigTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    reader_ = MakeReader(factory_, "registry");
    writer_ = MakeWriter(factory_, "registry");
    // An assertion failure in SetUp skips the test body, so the tests below can use reader_ and
    // writer_ without null checks.
    ASSERT_TRUE(reader_ && writer_);
  }
  void TearDown() override {
    vp::SetRegistryReadOnlyForTesting(false);
    SharedLibraryTest::TearDown();
  }
  // Reads straight through the platform layer rather than the reader, so tests can check the
  // stored type and raw bytes; a key that cannot be opened also yields the default value.
  static vp::RegistryValue Raw(const std::wstring& path, const std::wstring& name) {
    vp::RegistryKey key;
    vp::RegistryValue value;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, path, vp::RegistryAccess::Read,
                              vp::RegistryView::Default, key) == vp::kErrorSuccess) {
      // A missing value reads as the empty value the callers compare with.
      (void)key.QueryValue(name, value);
    }
    return value;
  }
  // Opens for reading only, so checking for a key never creates it.
  static bool KeyExists(vp::RegistryRoot root, const std::wstring& path) {
    vp::RegistryKey key;
    return vp::RegistryKey::Open(root, path, vp::RegistryAccess::Read, vp::RegistryView::Default,
                                 key) == vp::kErrorSuccess;
  }

  ConfigAccessFactory factory_;
  ReaderPtr reader_;
  WriterPtr writer_;
};

// Type names match in any case but otherwise exactly: "registry " with a trailing space or "xmlx"
// give -3 like an unknown type, while empty and null give -2; reader and writer creation return
// the same codes.
TEST(ConfigAccessFactoryTest, TypesAndArguments) {
  ConfigAccessFactory factory;
  struct Case {
    const char* type;
    int expected;
  } cases[] = {{"registry", 0}, {"REGISTRY", 0},   {"xml", 0}, {"Xml", 0},   {"json", -3},
               {"xmlx", -3},    {"registry ", -3}, {"", -2},   {nullptr, -2}};
  for (const Case& c : cases) {
    IConfigReader* reader = nullptr;
    IConfigWriter* writer = nullptr;
    EXPECT_EQ(factory.getConfigReader(c.type, &reader), c.expected) << (c.type ? c.type : "null");
    EXPECT_EQ(factory.getConfigWriter(c.type, &writer), c.expected) << (c.type ? c.type : "null");
    // An object comes back exactly when the call returned 0, so on failure the out pointer is left
    // null.
    EXPECT_EQ(reader != nullptr, c.expected == 0);
    EXPECT_EQ(writer != nullptr, c.expected == 0);
    if (reader) reader->destroy();
    if (writer) writer->destroy();
  }
  // A null out pointer is refused with -2 even when the type is valid.
  EXPECT_EQ(factory.getConfigReader("xml", nullptr), -2);
  EXPECT_EQ(factory.getConfigWriter("registry", nullptr), -2);
}

// Only a fully spelled root name, in any case, is accepted; the abbreviation, a path with no root,
// a leading backslash, a root alone, an unsupported root, empty and null are refused by every
// call.
TEST_F(RegistryConfigTest, KeyPathRoots) {
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"Name", std::wstring(L"value"));
  vp::RegistryKey users;
  // A value under HKEY_USERS shows that the second root name resolves to its own root, not to
  // HKEY_LOCAL_MACHINE.
  ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::Users, L".DEFAULT\\Control Panel",
                                    vp::RegistryAccess::Write, vp::RegistryView::Default, users),
            vp::kErrorSuccess);
  ASSERT_EQ(users.SetString(L"Name", L"user value"), vp::kErrorSuccess);
  struct Case {
    const wchar_t* path;
    bool valid;
    const wchar_t* text;
  } cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry", true, L"value"},
      {L"hkey_local_machine\\software\\corvane\\telemetry", true, L"value"},
      {L"HKEY_USERS\\.DEFAULT\\Control Panel", true, L"user value"},
      {L"HKLM\\SOFTWARE\\Corvane\\Telemetry", false, nullptr},
      {L"SOFTWARE\\Corvane\\Telemetry", false, nullptr},
      {L"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry", false, nullptr},
      {L"HKEY_LOCAL_MACHINE", false, nullptr},
      {L"HKEY_PERFORMANCE_DATA\\SOFTWARE", false, nullptr},
      {L"", false, nullptr},
      {nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? Narrow(c.path) : "null");
    EXPECT_EQ(reader_->exists(c.path), c.valid);
    const ReadResult read = ReadString(*reader_, c.path, L"Name");
    if (c.valid) {
      EXPECT_EQ(read.code, 0);
      EXPECT_EQ(read.text, c.text);
    } else {
      EXPECT_EQ(read.code, -2);
      EXPECT_EQ(writer_->setString(c.path, L"Other", L"x"), -2);
      EXPECT_EQ(writer_->setDword(c.path, L"Other", 1), -2);
      EXPECT_EQ(writer_->deleteValue(c.path, L"Name"), -2);
      EXPECT_EQ(writer_->createKey(c.path, L"Sub"), -2);
      EXPECT_EQ(writer_->deleteKey(c.path, L"Sub"), -2);
      // subKeyCount has no error code, so a refused path shows up as a count of 0.
      EXPECT_EQ(reader_->subKeyCount(c.path), 0);
      EXPECT_EQ(EnumName(*reader_, c.path, 0).code, -2);
    }
  }
  // Nothing was created under a root by the refused calls.
  EXPECT_FALSE(KeyExists(vp::RegistryRoot::LocalMachine, L"HKLM"));
}

// Reported lengths count the terminator: "0123456789" has 10 characters, so length is 11, buffers
// of 4 and 10 give -4, and 11 succeeds.
TEST_F(RegistryConfigTest, GetStringBufferSizesTypesAndErrors) {
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"Ten", std::wstring(L"0123456789"));
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"Number", vp::Dword{7});
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry",
                                  vp::RegistryAccess::Write, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  ASSERT_EQ(key.SetString(L"Expand", L"%TEMP%\\x", vp::kRegExpandSz), vp::kErrorSuccess);

  ReadResult r = ReadString(*reader_, kKey, L"Ten", 4);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.length, 11u);
  r = ReadString(*reader_, kKey, L"Ten", 10);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.length, 11u);
  r = ReadString(*reader_, kKey, L"Ten", 11);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.length, 11u);
  EXPECT_EQ(r.text, L"0123456789");
  // The lowercase name still finds "Ten", so value names match in any case; a zero-size buffer
  // only reports the length needed.
  r = ReadString(*reader_, kKey, L"ten", 0);  // no buffer at all
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.length, 11u);

  // An expandable string value comes back as stored, with no environment lookup.
  r = ReadString(*reader_, kKey, L"Expand");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, L"%TEMP%\\x");  // not expanded

  // A DWORD read as a string gives 13, a code distinct from the 2 returned both for a missing
  // value and for a missing key.
  EXPECT_EQ(ReadString(*reader_, kKey, L"Number").code, 13);
  EXPECT_EQ(ReadString(*reader_, kKey, L"Missing").code, 2);
  EXPECT_EQ(ReadString(*reader_, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere", L"Ten").code, 2);
  // An empty or null value name is refused with -2 before the store is read.
  EXPECT_EQ(ReadString(*reader_, kKey, L"").code, -2);
  EXPECT_EQ(ReadString(*reader_, kKey, nullptr).code, -2);
}

// Loading and saving files return -3, the same code the factory gives for an unknown type.
TEST_F(RegistryConfigTest, LoadAndSaveAreNotOffered) {
  EXPECT_EQ(reader_->load(L"/tmp/Config.xml"), -3);
  EXPECT_EQ(writer_->load(L"/tmp/Config.xml"), -3);
  EXPECT_EQ(writer_->save(L"/tmp/Config.xml"), -3);
}

// Sub-keys created as Gamma, alpha, Beta enumerate as alpha, Beta, Gamma, in alphabetical order
// that ignores case.
TEST_F(RegistryConfigTest, EnumerationAndCount) {
  for (const wchar_t* name : {L"Gamma", L"alpha", L"Beta"}) {
    SetValue(std::wstring(L"SOFTWARE\\Corvane\\Telemetry\\Plugins\\") + name, L"x", vp::Dword{1});
  }
  const std::wstring path = std::wstring(kKey) + L"\\Plugins";
  EXPECT_EQ(reader_->subKeyCount(path.c_str()), 3);
  std::vector<std::wstring> names;
  // The loop ends on -5, the code for an index past the end; any other non-zero code stops the
  // test.
  for (int i = 0;; ++i) {
    const ReadResult r = EnumName(*reader_, path.c_str(), i);
    if (r.code == -5) break;
    ASSERT_EQ(r.code, 0);
    names.push_back(r.text);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"alpha", L"Beta", L"Gamma"}));
  // A negative index gives the same -5 as an index past the end.
  EXPECT_EQ(EnumName(*reader_, path.c_str(), -1).code, -5);
  const ReadResult small = EnumName(*reader_, path.c_str(), 0, 3);  // "alpha" needs 6
  EXPECT_EQ(small.code, -4);
  EXPECT_EQ(small.length, 6u);
  // Under a key that does not exist enumeration gives 2 and the count is 0.
  EXPECT_EQ(EnumName(*reader_, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere", 0).code, 2);
  EXPECT_EQ(reader_->subKeyCount(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"), 0);
}

// setString and setDword create the intermediate keys New and Deep, and store string and DWORD
// types; 4294967295 is stored as four 0xFF bytes.
TEST_F(RegistryConfigTest, WritesCreateKeysAndKeepTypes) {
  const wchar_t* path = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\New\\Deep";
  EXPECT_EQ(writer_->setString(path, L"Text", L"Grüße ✓"), 0);
  EXPECT_EQ(writer_->setDword(path, L"Max", 4294967295u), 0);
  const vp::RegistryValue text = Raw(L"SOFTWARE\\Corvane\\Telemetry\\New\\Deep", L"Text");
  EXPECT_EQ(text.type, vp::kRegSz);
  EXPECT_EQ(ReadString(*reader_, path, L"Text").text, L"Grüße ✓");
  const vp::RegistryValue max = Raw(L"SOFTWARE\\Corvane\\Telemetry\\New\\Deep", L"Max");
  EXPECT_EQ(max.type, vp::kRegDword);
  EXPECT_EQ(max.data, std::string("\xFF\xFF\xFF\xFF", 4));

  // Empty values and names are refused without touching the store.
  EXPECT_EQ(writer_->setString(path, L"Empty", L""), -2);
  EXPECT_EQ(writer_->setString(path, L"", L"x"), -2);
  EXPECT_EQ(writer_->setDword(path, nullptr, 1), -2);
  // Raw returns a default value, of type kRegNone, when nothing was written under that name.
  EXPECT_EQ(Raw(L"SOFTWARE\\Corvane\\Telemetry\\New\\Deep", L"Empty").type, vp::kRegNone);

  // With the store read-only both writes return 5 and the earlier text is still read back
  // afterwards.
  vp::SetRegistryReadOnlyForTesting(true);
  EXPECT_EQ(writer_->setString(path, L"Text", L"other"), 5);
  EXPECT_EQ(writer_->setDword(path, L"Max", 1), 5);
  vp::SetRegistryReadOnlyForTesting(false);
  EXPECT_EQ(ReadString(*reader_, path, L"Text").text, L"Grüße ✓");
}

// A second delete of the same value, or a delete under an absent key, returns 2, and the absent
// key is not created.
TEST_F(RegistryConfigTest, DeleteValueNeverCreatesTheKey) {
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"Gone", std::wstring(L"x"));
  EXPECT_EQ(writer_->deleteValue(kKey, L"Gone"), 0);
  EXPECT_EQ(ReadString(*reader_, kKey, L"Gone").code, 2);
  EXPECT_EQ(writer_->deleteValue(kKey, L"Gone"), 2);
  EXPECT_EQ(writer_->deleteValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent", L"Gone"), 2);
  EXPECT_FALSE(KeyExists(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Absent"));
  EXPECT_EQ(writer_->deleteValue(kKey, L""), -2);
}

// createKey returns 0 when the key exists, -13 under a missing parent without creating it;
// deleteKey returns 5 while the child has sub-keys, 2 once it is gone.
TEST_F(RegistryConfigTest, CreateAndDeleteKeys) {
  // Writing a value makes sure kKey exists before sub-keys are created under it.
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"x", vp::Dword{1});
  EXPECT_EQ(writer_->createKey(kKey, L"Child"), 0);
  EXPECT_TRUE(reader_->exists((std::wstring(kKey) + L"\\Child").c_str()));
  EXPECT_EQ(writer_->createKey(kKey, L"Child"), 0);  // already there
  EXPECT_EQ(writer_->createKey(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent", L"Child"), -13);
  EXPECT_FALSE(KeyExists(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Absent"));
  EXPECT_EQ(writer_->createKey(kKey, L""), -2);

  // A key with sub-keys of its own stays.
  EXPECT_EQ(writer_->createKey((std::wstring(kKey) + L"\\Child").c_str(), L"Grandchild"), 0);
  EXPECT_EQ(writer_->deleteKey(kKey, L"Child"), 5);
  EXPECT_TRUE(reader_->exists((std::wstring(kKey) + L"\\Child").c_str()));
  EXPECT_EQ(writer_->deleteKey((std::wstring(kKey) + L"\\Child").c_str(), L"Grandchild"), 0);
  EXPECT_EQ(writer_->deleteKey(kKey, L"Child"), 0);
  EXPECT_FALSE(reader_->exists((std::wstring(kKey) + L"\\Child").c_str()));
  EXPECT_EQ(writer_->deleteKey(kKey, L"Child"), 2);
  EXPECT_EQ(writer_->deleteKey(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent", L"Child"), -13);
  EXPECT_EQ(writer_->deleteKey(kKey, nullptr), -2);
}

}  // namespace
}  // namespace vexa::testkit
