// The cabinet and XML libraries stay out of processes that do not use them:
// the platform links neither, the cabinet writer is a module loaded on the
// first write, and the registry tool links no XML.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/cabinet.h"
#include "platform/files.h"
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
  for (const char* library : {"libglib-2.0", "libgio-2.0", "libgcab-1.0", "libxml2"}) {
    EXPECT_FALSE(Maps(before, library)) << library << " mapped before any cabinet";
  }

  const std::wstring cabinet = platform::Utf8ToWide(folder.path() + "/member.cab");
  ASSERT_EQ(platform::WriteSingleFileCabinet(cabinet, member, L"member.txt"),
            platform::kErrorSuccess);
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

}  // namespace
}  // namespace vexa::testkit
