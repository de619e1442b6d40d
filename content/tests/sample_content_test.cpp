// The build's signed sample content, run by the product as installed: a copy
// of the program folder in the test's machine root, the content backup in its
// common application data, and "vexaservice /RunDLL=vexarules.so,CollectTelemetryData".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "testing/commands.h"
#include "testing/machine_root.h"

namespace {

namespace fs = std::filesystem;
using vexa::testkit::Narrow;

class SampleContentTest : public vexa::testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    install_ = Narrow(InstallFolder());
    backup_ = Narrow(Root()) + "/ProgramData/Corvane/Telemetry/contentbackup";
    const fs::path built(VEXA_PROGRAM_FOLDER);
    fs::create_directories(install_);
    // The programs, modules and keys, and the signed content.
    for (const fs::directory_entry& entry : fs::directory_iterator(built)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), install_ / entry.path().filename());
    }
    fs::copy(built / "Content", install_ / "Content", fs::copy_options::recursive);
    fs::copy(built / "extensions", install_ / "extensions", fs::copy_options::recursive);
    fs::create_directories(backup_);
    fs::copy(built / "ContentBackup", backup_, fs::copy_options::recursive);

    SetLogValue(L"bDebugEnable", vexa::platform::Dword{1});
    // The content's own lines, everything the engine logs, and its errors
    // (registry topics take effect from three topics on).
    WriteTopic(L"content", {{L"filter", std::wstring(L"telemetrycontentruleengine.content.Debug")},
                            {L"filename", std::wstring(L"content.txt")},
                            {L"format", std::wstring(L"%l|%F|%m")}});
    WriteTopic(L"engine", {{L"filter", std::wstring(L"telemetrycontentruleengine.*.Debug")},
                           {L"filename", std::wstring(L"engine.txt")},
                           {L"format", std::wstring(L"%l|%m")}});
    WriteTopic(L"errors", {{L"filter", std::wstring(L"telemetrycontentruleengine.*.Error")},
                           {L"filename", std::wstring(L"errors.txt")},
                           {L"format", std::wstring(L"%m")}});
  }

  int Collect() {
    return vexa::testkit::RunTool("cd / && " + vexa::testkit::Q(install_ / "vexaservice") +
                                  " /RunDLL=vexarules.so,CollectTelemetryData");
  }

  std::vector<std::string> LogLines(const wchar_t* file) const {
    std::string text = ReadLog(file);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return SplitLines(text);
  }

  // The lines one complete run of the sample content writes.
  std::vector<std::string> ExpectedContentLines() const {
    const std::string folder = install_.string();
    return {
        "Info|content|Collection run started: Vexalis sample content in Lua 5.1",
        "Debug|content|Module search path: " + folder + "/Content/?.lua;" + folder,
        "Notice|content|Loaded the signed module 'contentinfo'; 100% of the modules were verified",
        "Info|content|Stored the content record, result 0",
        "Info|content|Stored the static product record, result 0",
        "Info|content|Collection run finished",
    };
  }

  static std::string Read(const fs::path& p) {
    return ReadBytes(vexa::platform::Utf8ToWide(p.string()));
  }
  static void FlipByte(const fs::path& p, long at) {
    std::string bytes = Read(p);
    ASSERT_GT(bytes.size(), 300u);
    const std::size_t index = at >= 0 ? static_cast<std::size_t>(at) : bytes.size() + at;
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    WriteBytes(vexa::platform::Utf8ToWide(p.string()), bytes);
  }

  bool EngineLogHas(const std::string& text) const {
    return ReadLog(L"engine.txt").find(text) != std::string::npos;
  }

  fs::path install_, backup_;
};

TEST_F(SampleContentTest, RunsMainAndItsSignedModuleAndLogsAtEachSeverity) {
  EXPECT_EQ(Collect(), 0);
  EXPECT_EQ(LogLines(L"content.txt"), ExpectedContentLines());
  // Nothing was refused, so nothing was restored.
  EXPECT_FALSE(EngineLogHas("restor")) << ReadLog(L"engine.txt");
  EXPECT_EQ(ReadLog(L"errors.txt"), "") << "the clean run logged errors";
}

TEST_F(SampleContentTest, ATamperedFileIsRefusedRestoredFromTheBackupAndTheRunRepeatedOnce) {
  struct Case {
    const char* file;
    long at;  // byte flipped; negative counts from the end
    const char* where;
  };
  const Case cases[] = {
      {"main.lua", -5, "chunk of the main script"},
      {"contentinfo.lua", -5, "chunk of the module"},
      {"contentinfo.lua", 288, "first chunk byte of the module"},
      {"contentinfo.lua", 100, "signature of the module"},
      {"main.lua", 3, "magic of the main script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const fs::path target = install_ / "Content" / c.file;
    FlipByte(target, c.at);
    ASSERT_NE(Read(target), Read(backup_ / c.file));
    (void)vexa::platform::DeleteFile(LogPath(L"content.txt"));  // absent in the first case
    (void)vexa::platform::DeleteFile(LogPath(L"engine.txt"));   // absent in the first case
    (void)vexa::platform::DeleteFile(LogPath(L"errors.txt"));   // absent in the first case

    Collect();
    // The content ran once, complete: the refused run logged nothing of it.
    EXPECT_EQ(LogLines(L"content.txt"), ExpectedContentLines());
    EXPECT_TRUE(EngineLogHas("Succeeded in restoring the content from backup"))
        << ReadLog(L"engine.txt");
    // The refusal itself is an error line that names the file.
    EXPECT_NE(ReadLog(L"errors.txt").find(c.file), std::string::npos) << ReadLog(L"errors.txt");
    EXPECT_EQ(Read(target), Read(backup_ / c.file));
  }
}

TEST_F(SampleContentTest, WithoutABackupFolderTheTamperedContentStaysRefused) {
  fs::remove_all(backup_);
  const fs::path target = install_ / "Content" / "contentinfo.lua";
  FlipByte(target, -5);
  const std::string tampered = Read(target);
  Collect();
  EXPECT_TRUE(LogLines(L"content.txt").empty()) << ReadLog(L"content.txt");
  EXPECT_TRUE(EngineLogHas("Failed to restore the content as the content backup folder"))
      << ReadLog(L"engine.txt");
  EXPECT_EQ(Read(target), tampered);
}

}  // namespace
