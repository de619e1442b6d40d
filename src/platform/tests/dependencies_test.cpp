// The cabinet and XML libraries stay out of processes that do not use them:
// the platform links neither, the cabinet writer is a module loaded on the
// first write, and the registry tool links no XML.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cabinet.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::testkit {
namespace {

std::string OwnMappings() {
  std::ifstream maps("/proc/self/maps");
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str();
}

bool Maps(const std::string& mappings, const std::string& library) {
  return mappings.find("/" + library) != std::string::npos;
}

TEST(PlatformDependenciesTest, CabinetLibrariesAreMappedOnlyOnceACabinetIsWritten) {
  // This process uses the platform (files, text) but has written no cabinet.
  TemporaryFolder folder;
  ASSERT_TRUE(folder.Create("vexa-deps"));
  const std::wstring member = platform::Utf8ToWide(folder.path() + "/member.txt");
  ASSERT_EQ(platform::WriteFileAtomically(member, "some log text\r\n"), platform::kErrorSuccess);
  const std::string before = OwnMappings();
  EXPECT_TRUE(Maps(before, "vexaplatform.so"));
  // The cabinet module stays loaded once written: a repeat of this case in the
  // same process (--gtest_repeat) can check only what comes after.
  static bool cabinetWritten = false;
  if (!cabinetWritten) {
    for (const char* library : {"libglib-2.0", "libgio-2.0", "libgcab-1.0", "libxml2"}) {
      EXPECT_FALSE(Maps(before, library)) << library << " mapped before any cabinet";
    }
  }

  const std::wstring cabinet = platform::Utf8ToWide(folder.path() + "/member.cab");
  ASSERT_EQ(platform::WriteSingleFileCabinet(cabinet, member, L"member.txt"),
            platform::kErrorSuccess);
  cabinetWritten = true;
  const std::string after = OwnMappings();
  EXPECT_TRUE(Maps(after, "vexacabinet.so"));
  EXPECT_TRUE(Maps(after, "libgcab-1.0"));
  EXPECT_FALSE(Maps(after, "libxml2"));
  EXPECT_TRUE(folder.Remove());
}

TEST(PlatformDependenciesTest, ProgramsAndLibrariesLinkOnlyWhatTheyUse) {
  struct Case {
    const char* path;
    bool xml;  // parses XML itself
  };
  const Case cases[] = {
      {VEXAPLATFORM_SO, false},
      {VEXAREG_PATH, false},
      {VEXAJOURNAL_SO, false},
      {VEXAXML_SO, true},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string libraries = RunCommand("ldd " + ShellQuote(c.path), status);
    ASSERT_EQ(status, 0) << c.path;
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << c.path << ":\n" << libraries;
    for (const char* cabinetLibrary : {"libgcab", "libglib", "libgio", "libgobject"}) {
      EXPECT_EQ(libraries.find(cabinetLibrary), std::string::npos)
          << c.path << " links " << cabinetLibrary;
    }
    EXPECT_EQ(libraries.find("libxml2") != std::string::npos, c.xml) << c.path << ":\n"
                                                                     << libraries;
  }
}

// Modules linking the XML library are loaded and unloaded at run time; libxml2
// keeps per-thread state whose clean-up must stay mapped, so the XML library
// (and with it libxml2) is never unloaded.
TEST(PlatformDependenciesTest, XmlLibraryIsNeverUnloaded) {
  int status = -1;
  const std::string dynamic = RunCommand("readelf -d " + ShellQuote(VEXAXML_SO), status);
  ASSERT_EQ(status, 0) << dynamic;
  EXPECT_NE(dynamic.find("NODELETE"), std::string::npos) << dynamic;
}

// The modules a copy of a program needs beside it: those of its folder that
// it links, and the platform's on-demand cabinet module; never the system's.
TEST(PlatformDependenciesTest, ProgramFolderModulesNamesWhatACopyNeeds) {
  TemporaryFolder folder;
  ASSERT_TRUE(folder.Create("vexa-modules"));
  const std::string dir = folder.path();
  auto copy = [&](const std::string& from, const std::string& name) {
    WriteAll(dir + "/" + name, ReadAll(from));
  };
  auto modules = [&](const std::string& program, std::vector<std::wstring>& names) {
    return platform::ProgramFolderModules(platform::Utf8ToWide(dir + "/" + program), names);
  };
  using Names = std::vector<std::wstring>;
  Names names;
  copy(VEXAREG_PATH, "vexareg");
  ASSERT_EQ(modules("vexareg", names), platform::kErrorSuccess);
  EXPECT_EQ(names, Names{});  // the platform is not in the folder
  copy(VEXAPLATFORM_SO, "vexaplatform.so");
  ASSERT_EQ(modules("vexareg", names), platform::kErrorSuccess);
  EXPECT_EQ(names, Names{L"vexaplatform.so"});
  copy(VEXACABINET_SO, "vexacabinet.so");
  copy(VEXAXML_SO, "vexaxml.so");  // in the folder, but not linked
  ASSERT_EQ(modules("vexareg", names), platform::kErrorSuccess);
  EXPECT_EQ(names, (Names{L"vexaplatform.so", L"vexacabinet.so"}));
  // A library as the program; the same answer for the XML library.
  ASSERT_EQ(modules("vexaxml.so", names), platform::kErrorSuccess);
  EXPECT_EQ(names, (Names{L"vexaplatform.so", L"vexacabinet.so"}));

  // What is no program of this machine is refused, and names nothing.
  const std::string program = ReadAll(VEXAREG_PATH);
  ASSERT_GT(program.size(), 64u);
  std::string farTable = program;
  for (int i = 0; i < 8; ++i) farTable[0x28 + i] = '\x7f';  // e_shoff
  const struct {
    const char* what;
    std::string bytes;
  } hostile[] = {
      {"text", "#!/bin/sh\necho not a program\n"},
      {"empty", ""},
      {"only the header", program.substr(0, 64)},
      {"half the file", program.substr(0, program.size() / 2)},
      {"section table past the end", farTable},
  };
  for (const auto& h : hostile) {
    WriteAll(dir + "/hostile", h.bytes);
    names = {L"left"};
    EXPECT_EQ(modules("hostile", names), platform::kErrorBadExeFormat) << h.what;
    EXPECT_TRUE(names.empty()) << h.what;
  }
  // A library of the folder that the program links and that is no library.
  WriteAll(dir + "/vexaplatform.so", "not a library");
  EXPECT_EQ(modules("vexareg", names), platform::kErrorBadExeFormat);
  EXPECT_TRUE(names.empty());
  // A FIFO under the library's name is refused at once, never waited on.
  ASSERT_EQ(::unlink((dir + "/vexaplatform.so").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/vexaplatform.so").c_str(), 0600), 0);
  EXPECT_EQ(modules("vexareg", names), platform::kErrorBadExeFormat);
  EXPECT_EQ(modules("missing", names), platform::kErrorFileNotFound);
  EXPECT_TRUE(folder.Remove());
}

}  // namespace
}  // namespace vexa::testkit
