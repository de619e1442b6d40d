// The answers to the agent updater's questions about product files, and the
// module version stamp they read.
#include <filesystem>
#include <string>

#include "common/module_version.h"
#include "common/product_info.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using TelemetryCommonUtils::ModuleVersion;
using TelemetryCommonUtils::ParseModuleVersion;

const wchar_t kAgentKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";
constexpr char kComponent[] = "TelemetryService";

std::string ContentHeader(std::uint32_t major, std::uint32_t minor) {
  std::string bytes = "CVNTCONT";
  for (std::uint32_t word : {major, minor, 0x100u, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// A module of the build, as the build stamped it.
std::string ProgramFile(const wchar_t* name) {
  std::string bytes;
  EXPECT_EQ(vp::ReadFileBytes(vp::JoinPath(BinFolder(), name), bytes), vp::kErrorSuccess);
  return bytes;
}

class ProductInfoTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    SetValue(kAgentKey, L"Install Path", InstallFolder());
  }
  std::wstring Ask(const std::wstring& updateType, const std::wstring& infoType,
                   const std::wstring& initial = L"unchanged") {
    std::wstring value = initial;
    Telemetry::GetProductInfo(updateType, infoType, value, kComponent);
    return value;
  }
  static bool EndsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
};

TEST_F(ProductInfoTest, AnswersVersionsAndLocations) {
  WriteBytes(vp::JoinPath(InstallFolder(), L"Content/rules.lua"), ContentHeader(1, 7));
  const std::string module = ProgramFile(L"vexajournal.so");
  ASSERT_FALSE(module.empty());
  WriteBytes(vp::JoinPath(InstallFolder(), L"extensions/abcextn.so"), module);
  WriteBytes(vp::JoinPath(InstallFolder(), L"extensions/truncextn.so"), module.substr(0, 200));

  EXPECT_EQ(Ask(L"Content:rules.lua", L"version"), L"1.7");
  EXPECT_EQ(Ask(L"Content:rules.lua", L"VERSION"), L"1.7");
  EXPECT_EQ(Ask(L"Content:gone.LUA", L"version"), L"0.0");  // a content file by any case
  EXPECT_EQ(Ask(L"Content:missing.lua", L"version"), L"0.0");
  // A file that is no content file answers 0.0, whatever its bytes at the
  // version's place would read as: any offered content then replaces it.
  std::string otherMagic = ContentHeader(0xFFFFFFFF, 0xFFFFFFFF);
  otherMagic.replace(0, 8, "CVNTCONX");
  const struct {
    const wchar_t* name;
    std::string bytes;
  } notContent[] = {
      {L"othermagic.lua", otherMagic},
      {L"text.lua", "not content"},                             // reads as 7630437.0
      {L"chunk.lua", std::string("\x1BLuaQ\0\x01\x04\x08\x04\x08\0\xFF\xFF\xFF\xFF", 16)},
      {L"short.lua", "CVNT"},
  };
  for (const auto& file : notContent) {
    SCOPED_TRACE(vp::WideToUtf8(file.name));
    WriteBytes(vp::JoinPath(InstallFolder(), std::wstring(L"Content/") + file.name), file.bytes);
    EXPECT_EQ(Ask(std::wstring(L"Content:") + file.name, L"version"), L"0.0");
  }
  EXPECT_EQ(Ask(L"Plugin:abcextn.so", L"version"), L"1.5.1.604");
  EXPECT_EQ(Ask(L"Plugin:noneextn.so", L"version"), L"0.0.0.0");
  EXPECT_EQ(Ask(L"Plugin:truncextn.so", L"version"), L"0.0.0.0");
  EXPECT_EQ(Ask(L"Plugin:rules", L"version"), L"0.0.0.0");  // no dot: not content

  EXPECT_TRUE(EndsWith(Ask(L"Content:winutils.lua", L"location"), L"/Content/package/windows"));
  EXPECT_TRUE(EndsWith(Ask(L"Content:rules.lua", L"Location"), L"/Content"));
  EXPECT_TRUE(EndsWith(Ask(L"Plugin:abcextn.so", L"location"), L"/extensions"));
  EXPECT_EQ(Ask(L"Plugin:other.so", L"location"), vp::NativePath(InstallFolder()));

  EXPECT_EQ(Ask(L"Content:rules.lua", L"size"), L"unchanged");
  EXPECT_EQ(Ask(L"rules.lua", L"location"), L"unchanged");  // no kind: no file name
}

TEST_F(ProductInfoTest, AFileNameWithAFolderIsAPath) {
  const std::wstring path = vp::JoinPath(Root(), L"elsewhere/module.so");
  WriteBytes(path, ProgramFile(L"vexaservice"));
  std::uint32_t major = 9, minor = 9, build = 9, revision = 9;
  ASSERT_TRUE(Telemetry::getFileVersion(path, major, minor, build, revision, kComponent));
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 5u);
  EXPECT_EQ(build, 1u);
  EXPECT_EQ(revision, 604u);
  EXPECT_FALSE(Telemetry::getFileVersion(L"", major, minor, build, revision, kComponent));
  EXPECT_EQ(major, 1u);  // untouched for an empty name
}

TEST(ModuleVersionTest, EveryPrefixOfAModuleIsRefusedCleanly) {
  const std::string module = ProgramFile(L"vexajournal.so");
  ModuleVersion version;
  ASSERT_TRUE(ParseModuleVersion(module, version));
  EXPECT_EQ(version.mostSignificant, 0x00010005u);
  EXPECT_EQ(version.leastSignificant, 0x0001025Cu);
  // The section table is at the end: cut anywhere, the parse fails without
  // reading past the bytes it has (ASan watches the exact-size copies).
  for (std::size_t size = 0; size < module.size(); size += 1 + size / 7) {
    const std::string cut(module.data(), size);
    ModuleVersion ignored;
    EXPECT_FALSE(ParseModuleVersion(cut, ignored)) << size;
  }
  EXPECT_FALSE(ParseModuleVersion("", version));
  EXPECT_FALSE(ParseModuleVersion(std::string(64, '\x7F'), version));
  EXPECT_FALSE(ParseModuleVersion("#!/bin/sh\nexit 0\n", version));
}

}  // namespace
}  // namespace vexa::testkit
