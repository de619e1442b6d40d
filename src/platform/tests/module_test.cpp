#include "platform/module.h"
#include "platform/module_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "child_helper.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

class ModuleTest : public testhelp::RootTest {};

TEST_F(ModuleTest, LoadsFromProgramFolderByBareNameOrPath) {
  const std::wstring inFolder = JoinPath(ProgramFolder(), L"vexa_test_module.so");
  for (const std::wstring& name :
       {std::wstring(L"vexa_test_module.so"), std::wstring(L"vexa_test_module"), inFolder}) {
    ModuleHandle m;
    ASSERT_EQ(Module::Load(name, m), 0) << WideToUtf8(name) << ": " << LastLoadError();
    EXPECT_EQ(m->Path(), inFolder);
    EXPECT_EQ(m->Folder(), ProgramFolder());
    auto answer = m->GetExportAs<int (*)()>("VexaTestModuleAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto folder = m->GetExportAs<void (*)(wchar_t*, int)>("VexaTestModuleFolder");
    ASSERT_NE(folder, nullptr);
    wchar_t buffer[4096];
    folder(buffer, 4096);
    EXPECT_EQ(std::wstring(buffer), ProgramFolder()) << "a module finds its own folder";
  }
}

// A bare name missing from the program folder is looked for where the program
// looks for its own libraries (here its run path's $ORIGIN, the tests'
// folder), whichever library asks, not where the asking library would look
// (vexaplatform.so's run path does not name the tests' folder).
TEST_F(ModuleTest, BareNameOutsideTheProgramFolderIsFoundWhereTheProgramSearches) {
  const std::wstring testsFolder = ProgramFolder();
  SetProgramFolderForTesting(Root());
  ModuleHandle m;
  const Result loaded = Module::Load(L"vexa_test_module.so", m);
  SetProgramFolderForTesting(std::wstring());
  ASSERT_EQ(loaded, 0) << LastLoadError();
  EXPECT_EQ(m->Path(), JoinPath(testsFolder, L"vexa_test_module.so"));
}

TEST_F(ModuleTest, Failures) {
  ModuleHandle m;
  EXPECT_EQ(Module::Load(L"", m), kErrorInvalidParameter);
  EXPECT_EQ(Module::Load(L"vexa_no_such_module.so", m), kErrorModNotFound);
  EXPECT_FALSE(LastLoadError().empty());
  EXPECT_EQ(Module::Load(JoinPath(Root(), L"missing.so"), m), kErrorModNotFound);
  std::wstring notElf = JoinPath(Root(), L"bad.so");
  ASSERT_EQ(WriteFileAtomically(notElf, "not a library"), 0);
  // There but not loadable: another error than a missing file.
  EXPECT_EQ(Module::Load(notElf, m), kErrorBadExeFormat);
  EXPECT_EQ(GetLastError(), static_cast<Dword>(kErrorBadExeFormat));
  // There, but a library it needs is not where the loader looks: not found.
  EXPECT_EQ(Module::Load(L"vexa_test_needs_dep.so", m), kErrorModNotFound);
  EXPECT_NE(LastLoadError().find("vexa_test_dep"), std::string::npos) << LastLoadError();
  EXPECT_EQ(GetLastError(), static_cast<Dword>(kErrorModNotFound));

  ASSERT_EQ(Module::Load(L"vexa_test_module.so", m), 0);
  SetLastError(0);
  EXPECT_EQ(m->GetExport("NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<Dword>(kErrorProcNotFound));
}

namespace {
int AFunctionOfTheTestProgram() { return 0; }
}  // namespace

TEST_F(ModuleTest, ModuleFolderOfMainProgram) {
  EXPECT_EQ(ModuleFolderContaining(reinterpret_cast<const void*>(&AFunctionOfTheTestProgram)),
            ProgramFolder());
  EXPECT_EQ(ModuleFolderContaining(nullptr), L"");
}

TEST_F(ModuleTest, GuidText) {
  const std::wregex shape(L"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::wstring> seen;
  for (int i = 0; i < 64; ++i) {
    std::wstring text = NewGuidText();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, shape)) << WideToUtf8(text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Byte order of the text: the first three fields are little-endian.
  Guid g{};
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(GuidToText(g), L"03020100-0504-0706-0809-0a0b0c0d0e0f");
}

// ReadAll hands back the open file's bytes exactly, at sizes around its
// block and read boundaries, and refuses a file larger than the limit.
TEST_F(ModuleTest, ReadAllReadsTheWholeOpenFile) {
  struct Case {
    std::size_t size;
    std::uint64_t maxBytes;
    Result expected;
  } cases[] = {
      {0, 16, kErrorSuccess},           {1, 1, kErrorSuccess},
      {4095, 1 << 20, kErrorSuccess},   {4096, 4096, kErrorSuccess},
      {65537, 1 << 20, kErrorSuccess},  {(2 << 20) + 3, 4 << 20, kErrorSuccess},
      {4097, 4096, kErrorMoreData},
  };
  const std::string path = WideToUtf8(Root()) + "/lib.so";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    testkit::WriteAll(path, bytes);
    ModuleFile file;
    ASSERT_EQ(ModuleFile::Open(Utf8ToWide(path), file), kErrorSuccess);
    std::string out = "left over";
    EXPECT_EQ(file.ReadAll(out, c.maxBytes), c.expected);
    if (c.expected == kErrorSuccess) {
      EXPECT_TRUE(out == bytes);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // What the handle reads is the file it opened, even once the path names another.
    testkit::WriteAll(path + ".new", "other");
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    if (c.expected == kErrorSuccess) {
      ASSERT_EQ(file.ReadAll(out, c.maxBytes), kErrorSuccess);
      EXPECT_TRUE(out == bytes);
    }
  }
}

// A load by descriptor is the file the descriptor holds at that load: with
// the earlier loads still held, a descriptor number that now holds another
// library loads that library, and one that holds an earlier file again is
// that file's loaded image.
TEST_F(ModuleTest, LoadByDescriptorIsTheFileTheDescriptorHoldsNow) {
  const std::wstring module = JoinPath(ProgramFolder(), L"vexa_test_module.so");
  const std::wstring dependency = JoinPath(ProgramFolder(), L"hidden-dep/vexa_test_dep.so");
  std::vector<ModuleHandle> held;
  int number = -1;
  for (int i = 0; i < 4; ++i) {
    const bool even = i % 2 == 0;
    SCOPED_TRACE(i);
    ModuleFile file;
    ASSERT_EQ(ModuleFile::Open(even ? module : dependency, file), kErrorSuccess);
    if (number < 0) number = file.descriptor();
    ASSERT_EQ(file.descriptor(), number) << "the descriptor number is not reused";
    ModuleHandle loaded;
    ASSERT_EQ(Module::LoadFromDescriptor(file, loaded), kErrorSuccess) << LastLoadError();
    EXPECT_EQ(loaded->Path(), even ? module : dependency);
    EXPECT_EQ(loaded->GetExport("VexaTestModuleAnswer") != nullptr, even);
    EXPECT_EQ(loaded->GetExport("VexaTestDependencyAnswer") != nullptr, !even);
    if (i >= 2) {
      EXPECT_EQ(loaded->GetExport(even ? "VexaTestModuleAnswer" : "VexaTestDependencyAnswer"),
                held[static_cast<std::size_t>(i - 2)]->GetExport(
                    even ? "VexaTestModuleAnswer" : "VexaTestDependencyAnswer"));
    }
    held.push_back(loaded);
  }
  ModuleFile closed;
  ModuleHandle none;
  EXPECT_EQ(Module::LoadFromDescriptor(closed, none), kErrorInvalidHandle);
}

}  // namespace
}  // namespace vexa::platform
