/*
 * Tests ReadIniFile against files written into a new temporary folder for each test, which SetUp
 * creates and TearDown removes. Write stores raw bytes under one fixed file name and returns its
 * wide path. One test checks that three byte encodings parse to the same sections. The other
 * checks that missing, empty, oversized, folder and FIFO inputs each leave the output empty.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-ini-test"));
    dir_ = folder_.path();
  }
  void TearDown() override { ASSERT_TRUE(folder_.Remove()); }
  std::wstring Write(const std::string& bytes) {
    // Every call overwrites this same file, so each loop case replaces the bytes of the one
    // before.
    const std::string path = dir_ + "/logCfg.Ini";
    // Binary mode keeps the CRLF pairs and the UTF-16 bytes unchanged on disk.
    std::ofstream(path, std::ios::binary) << bytes;
    return Utf8ToWide(path);
  }
  testkit::TemporaryFolder folder_;
  std::string dir_;
};

// The same configuration in every accepted encoding.
const char kText[] =
    "; leading comment\r\n"
    "stray=before any section\r\n"
    "[Debug Log]\r\n"
    "type=file\r\n"
    "   filter = *.*.Debug   \r\n"
    "; comment inside\r\n"
    "\r\n"
    "filename=d\xc3\xa9"
    "bug.txt\r\n"
    "[ empty ]\n"
    "[second]\n"
    "enabled=false\n"
    "no equals sign";

// Sections keep file order. The line before any section, comments and blank lines are absent, and
// surrounding spaces are trimmed from names and lines. A line with no equals sign is still kept.
const std::vector<IniSection> kExpected = {
    {L"Debug Log", {L"type=file", L"filter = *.*.Debug", L"filename=d\u00e9bug.txt"}},
    {L"empty", {}},
    {L"second", {L"enabled=false", L"no equals sign"}},
};

void ExpectSections(const std::vector<IniSection>& got) {
  ASSERT_EQ(got.size(), kExpected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, kExpected[i].name);
    EXPECT_EQ(got[i].lines, kExpected[i].lines) << WideToUtf8(got[i].name);
  }
}

TEST_F(IniTest, ReadsEveryAcceptedEncoding) {
  const std::string utf8 = kText;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"UTF-8", utf8},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16LE with byte-order mark", "\xFF\xFE" + Utf8ToUtf16LeBytes(utf8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<IniSection> sections;
    ASSERT_EQ(ReadIniFile(Write(c.bytes), sections), kErrorSuccess);
    ExpectSections(sections);
  }
}

TEST_F(IniTest, MissingEmptyAndOversizedFiles) {
  // A stale entry shows that each outcome replaces the old contents rather than leaving them.
  std::vector<IniSection> sections = {{L"stale", {}}};
  EXPECT_EQ(ReadIniFile(Utf8ToWide(dir_ + "/absent.ini"), sections), kErrorFileNotFound);
  EXPECT_TRUE(sections.empty());

  EXPECT_EQ(ReadIniFile(Write(""), sections), kErrorSuccess);
  EXPECT_TRUE(sections.empty());

  // The file is 4 + 4 + 100 + 1 = 109 bytes, so a limit of 50 refuses it and a limit of 200
  // accepts it.
  const std::wstring path = Write("[s]\nkey=" + std::string(100, 'x') + "\n");
  EXPECT_EQ(ReadIniFile(path, sections, 50), kErrorInvalidData);
  EXPECT_TRUE(sections.empty());
  EXPECT_EQ(ReadIniFile(path, sections, 200), kErrorSuccess);
  ASSERT_EQ(sections.size(), 1u);

  // A folder is not an ini file, nor is a FIFO (refused without waiting for
  // a writer to feed it).
  EXPECT_NE(ReadIniFile(Utf8ToWide(dir_), sections), kErrorSuccess);
  testkit::PlantedFifo fifo(dir_ + "/fifo.ini");
  ASSERT_TRUE(fifo.made());
  Result read = kErrorSuccess;
  EXPECT_TRUE(fifo.ReturnsWithoutAWriter(
      [&] { read = ReadIniFile(Utf8ToWide(dir_ + "/fifo.ini"), sections); }, "[fed]\nk=v\n"));
  EXPECT_EQ(read, kErrorAccessDenied);
  EXPECT_TRUE(sections.empty());
}

}  // namespace
}  // namespace vexa::platform
