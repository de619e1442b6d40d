// vexashared.so as its callers use it: loaded by full path from the program
// folder, one export looked up by name, configuration read through it.
#include <set>
#include <string>

#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "config_access_helpers.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shared_fixture.h"
#include "testing/exports.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// The set must equal exactly this one name, so any extra defined dynamic symbol, or a missing
// entry function, fails the test.
TEST(SharedExportsTest, OnlyTheEntryFunctionWithCLinkage) {
  const std::set<std::string> exported = ListExports(VEXASHARED_SO).names;
  EXPECT_EQ(exported, std::set<std::string>{"GetTelemetryCommonUtils"});
}

class SharedModuleTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    // The logging library keeps its state for the life of the process; hold it
    // loaded so unloading vexashared.so between tests does not discard it.
    static const vp::ModuleHandle* journal = [] {
      // The handle is made with new and never deleted, so it is never destroyed, not even at
      // process exit.
      auto* handle = new vp::ModuleHandle();
      // A failed load leaves the handle empty, asserted below.
      (void)vp::Module::Load(
          vp::JoinPath(vp::ParentFolder(vp::Utf8ToWide(VEXASHARED_SO)), L"vexajournal.so"),
          *handle);
      return handle;
    }();
    // The static initialiser runs only in the first test. Later tests recheck the same handle, so
    // a failed first load fails every test of the fixture.
    ASSERT_TRUE(journal && *journal) << vp::LastLoadError();
    ASSERT_EQ(vp::Module::Load(vp::Utf8ToWide(VEXASHARED_SO), module_), vp::kErrorSuccess)
        << vp::LastLoadError();
    // get_ stays null if the lookup fails. The ASSERT then ends SetUp, so the test body never
    // calls through a null pointer.
    get_ = module_->GetExportAs<GetTelemetryCommonUtilsFunction>(kGetTelemetryCommonUtilsExport);
    ASSERT_NE(get_, nullptr);
  }
  vp::ModuleHandle module_;
  GetTelemetryCommonUtilsFunction get_ = nullptr;
};

TEST_F(SharedModuleTest, EntryObjectThroughTheExport) {
  // A null out-pointer is refused with -1 instead of being written through.
  EXPECT_EQ(get_(nullptr), -1);
  ITelemetryCommonUtils* first = nullptr;
  ITelemetryCommonUtils* second = nullptr;
  ASSERT_EQ(get_(&first), 0);
  ASSERT_EQ(get_(&second), 0);
  // Both calls hand back the same object. Each successful get_ is still paired with its own
  // release below.
  EXPECT_EQ(first, second);
  TelemetryCommonUtils::crypto::ICryptoAPI* crypto = first->getCryptoAPI();
  ASSERT_NE(crypto, nullptr);
  // Each reference is released once, in reverse order of acquisition.
  crypto->release();
  second->release();
  first->release();
}

TEST_F(SharedModuleTest, ReadsAWorkingConfigurationFile) {
  // The sequence a settings reader follows: factory, xml reader and writer,
  // load, read a key with a fresh 260-character buffer, release everything.
  const std::wstring config = vp::JoinPath(Root(), L"ProgramData/Corvane/Telemetry/Config.xml");
  ASSERT_EQ(vp::CreateDirectories(vp::ParentFolder(config)), vp::kErrorSuccess);
  WriteBytes(
      config,
      "<settings>\n  <collectiontask interval=\"720\" priority=\"Ünïcode\"/>\n</settings>\n");
  ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(get_(&utils), 0);
  IConfigAccessFactory* factory = utils->getConfigAccessFactory();
  ASSERT_NE(factory, nullptr);
  IConfigReader* reader = nullptr;
  IConfigWriter* writer = nullptr;
  // The format is named "xml" here and "XML" for the writer, so the factory must accept both
  // spellings.
  ASSERT_EQ(factory->getConfigReader("xml", &reader), 0);
  ASSERT_EQ(factory->getConfigWriter("XML", &writer), 0);
  // The factory is destroyed before the reader and writer are used, so they must not depend on it.
  factory->destroy();
  ASSERT_EQ(reader->load(config.c_str()), 0);
  ASSERT_EQ(writer->load(config.c_str()), 0);
  wchar_t buffer[260];
  std::uint32_t length = 260;
  ASSERT_EQ(reader->getString(L"/settings/collectiontask", L"interval", buffer, length), 0);
  EXPECT_EQ(std::wstring(buffer), L"720");
  // length is reset because the first getString call may have changed it.
  length = 260;
  ASSERT_EQ(reader->getString(L"/settings/collectiontask", L"priority", buffer, length), 0);
  // The non-ASCII value checks that the file's UTF-8 bytes come back as the same wide characters.
  EXPECT_EQ(std::wstring(buffer), L"Ünïcode");
  reader->destroy();
  writer->destroy();
  utils->release();
}

TEST_F(SharedModuleTest, RegistryReaderThroughTheModule) {
  SetValue(L"SOFTWARE\\Corvane\\Telemetry", L"szMachineID", std::wstring(L"abc"));
  ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(get_(&utils), 0);
  FactoryPtr factory(utils->getConfigAccessFactory());
  ASSERT_TRUE(factory);
  ReaderPtr reader = MakeReader(*factory, "registry");
  ASSERT_TRUE(reader);
  // The read path carries the HKEY_LOCAL_MACHINE prefix, while SetValue is given only the path
  // under it.
  const ReadResult r =
      ReadString(*reader, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry", L"szMachineID");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, L"abc");
  // The explicit resets release the reader and factory before utils is released, rather than at
  // scope end after it.
  reader.reset();
  factory.reset();
  utils->release();
}

TEST_F(SharedModuleTest, EnvelopeThroughTheModule) {
  SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Agent", L"AgentGUID",
           std::wstring(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"));
  // The serialiser inside the module loads cjson.so from the program folder.
  vp::SetProgramFolderForTesting(vp::ParentFolder(vp::Utf8ToWide(VEXASHARED_SO)));
  ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(get_(&utils), 0);
  ITeleDataFormatterFactory* factory = utils->getTeleDataFormatterFactory();
  ASSERT_NE(factory, nullptr);
  ITeleDataFormatter* formatter = nullptr;
  ASSERT_EQ(factory->createFormatter("TelemetryJSON", &formatter), 0);
  factory->destroy();
  std::string text;
  // The input is one value holding the JSON text "[1]", which appears as the only element of the
  // body array: [[1]].
  EXPECT_EQ(formatter->formatToString(ValueList{std::string("[1]")}, text), 0);
  formatter->destroy();
  utils->release();
  // The override is cleared once the formatter is gone, so later tests see the normal program
  // folder.
  vp::SetProgramFolderForTesting(L"");
  // rfind at position 0 matches only at the start, so the text must begin with body and then
  // header.
  EXPECT_EQ(text.rfind(R"({"body":[[1]],"header":{"contentver":)", 0), 0u) << text;
  // The GUID is expected without its braces.
  EXPECT_NE(text.find(R"("machineguid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa::testkit
