// The build's signed sample content, run by the product as installed: a copy
// of the program folder in the test's machine root, the content backup in its
// common application data, and "vexaservice /RunDLL=vexarules.so,CollectTelemetryData".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // The plug-ins and the machine's libraries beside the platform library.
    for (const char* folder : {"extensions", "system"}) {
      if (fs::exists(built / folder))
        fs::copy(built / folder, install_ / folder, fs::copy_options::recursive);
    }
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

// The product-log rule over a log folder, its bookmark kept by telemetryutils
// between runs (times set explicitly): each hit is stored exactly once.
TEST_F(SampleContentTest, ProductLogRuleStoresEachNewHitOnce) {
  const fs::path logs = fs::path(Narrow(Root())) / "productlogs";
  fs::create_directories(logs);
  SetValue(L"SOFTWARE\\VexaDemo\\ProductLogs", L"Folder",
           vexa::platform::Utf8ToWide(logs.string()));
  auto write = [&logs](const std::string& name, const std::string& text, long mtime, bool append) {
    std::ofstream(logs / name, std::ios::binary | (append ? std::ios::app : std::ios::trunc))
        << text;
    const std::string touch =
        "touch -m -d @" + std::to_string(mtime) + " " + vexa::testkit::Q(logs / name);
    ASSERT_EQ(0, std::system(touch.c_str()));
  };
  auto stored = [this]() {
    const std::string db = vexa::testkit::RunCommand(
        "find " + vexa::testkit::Q(fs::path(Narrow(Root())) / "ProgramData") +
        " -name TelemetryClientDB.db -print -quit");
    return vexa::testkit::RunCommand(
        "sqlite3 " + vexa::testkit::Q("file:" + db.substr(0, db.find('\n')) + "?mode=ro") +
        " \"SELECT json_extract(Value, '$.log') FROM ClientData WHERE Key LIKE '%productlogs%' "
        "ORDER BY AutoId;\"");
  };
  // Under the sanitizers: the interpreter's library keeps some allocations
  // for the life of the process (it stays loaded by design).
  const fs::path suppressions = fs::path(Narrow(Root())) / "lsan.supp";
  std::ofstream(suppressions) << "leak:libpython3.11.so\n";
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::string lsanOptions = (lsan != nullptr ? std::string(lsan) + ":" : std::string()) +
                                  "suppressions=" + suppressions.string();
  setenv("LSAN_OPTIONS", lsanOptions.c_str(), 1);
  write("agent_a.log", "x\nERROR a1\n", 1700001000, false);
  write("agent_b.log", "ERROR b1\ny\n", 1700002000, false);
  write("agent_c.log", "ERROR c1\nz\nERROR c2\nend c\n", 1700003000, false);
  ASSERT_EQ(0, Collect());
  EXPECT_EQ("ERROR a1\n\nERROR b1\n\nERROR c1\n\nERROR c2\n\n", stored());

  write("agent_c.log", "p\nERROR c3\nq\nERROR c4\nr\n", 1700003100, true);
  ASSERT_EQ(0, Collect());
  const std::string afterTwo = stored();
  EXPECT_EQ("ERROR a1\n\nERROR b1\n\nERROR c1\n\nERROR c2\n\nERROR c3\n\nERROR c4\n\n", afterTwo);

  ASSERT_EQ(0, Collect());  // nothing changed: -25, nothing stored
  EXPECT_EQ(afterTwo, stored());

  write("agent_c.log", "ERROR c5\n", 1700003200, true);
  fs::rename(logs / "agent_c.log", logs / "agent_c.log.1");
  write("agent_c.log", "ERROR c6\n", 1700003300, false);
  ASSERT_EQ(0, Collect());
  // Files in name order: the new agent_c.log, then the rotated agent_c.log.1.
  EXPECT_EQ(afterTwo + "ERROR c6\n\nERROR c5\n\n", stored());
}

}  // namespace

namespace vexa::testkit {
namespace {

// The event-log rule: what HKLM\SOFTWARE\VexaDemo\EventLog names is read
// through the installed plug-in, and each run stores only the events after
// the bookmark it kept.
class EventLogRuleTest : public SampleContentTest {
 protected:
  int Vexaevt(const std::string& args) {
    return RunTool(Q(install_ / "vexaevt") + " " + args + " >/dev/null");
  }
  int RuleLines(const std::string& text) const {
    int n = 0;
    for (const std::string& line : LogLines(L"engine.txt")) n += line == text;
    return n;
  }
};

TEST_F(EventLogRuleTest, EachRunStoresTheEventsAfterItsBookmark) {
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(RuleLines("Info|No HKLM\\SOFTWARE\\VexaDemo\\EventLog key: nothing to read"), 1)
      << ReadLog(L"engine.txt");

  ASSERT_EQ(Vexaevt("add-publisher Vexa-Demo --message '100=Demo event %1'"), 0);
  for (int n = 1; n <= 6; ++n) {
    ASSERT_EQ(Vexaevt("write --channel Application --provider Vexa-Demo --id 100 --data n=" +
                      std::to_string(n)),
              0);
  }
  SetValue(L"SOFTWARE\\VexaDemo\\EventLog", L"Query", std::wstring(L"Application"));
  SetValue(L"SOFTWARE\\VexaDemo\\EventLog", L"MaxOccur", vexa::platform::Dword{4});
  (void)vexa::platform::DeleteFile(LogPath(L"engine.txt"));  // a missing file is no failure
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(RuleLines("Info|Read 4 events of Application (at most 4), stored 4"), 1)
      << ReadLog(L"engine.txt");

  for (int n = 7; n <= 8; ++n) {
    ASSERT_EQ(Vexaevt("write --channel Application --provider Vexa-Demo --id 100 --data n=" +
                      std::to_string(n)),
              0);
  }
  (void)vexa::platform::DeleteFile(LogPath(L"engine.txt"));  // a missing file is no failure
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(RuleLines("Info|Read 2 events of Application (at most 4), stored 2"), 1)
      << ReadLog(L"engine.txt");
  EXPECT_EQ(ReadLog(L"errors.txt"), "");
}

// An event whose rendered text is too large to load is left out, with an
// error, instead of being stored as a record of empty texts; one just under
// the bound is stored whole. Texts XML cannot carry arrive replaced, and every
// stored record is JSON that another reader accepts.
TEST_F(EventLogRuleTest, AnEventTooLargeToLoadIsLeftOutAndTheOthersStoredWhole) {
  // Messages of inserts of 100 KiB: 170 of them about 17 MiB, 9 of them 900 KiB.
  auto publisher = [this](const char* name, int inserts) {
    std::string message = "100=";
    for (int i = 0; i < inserts; ++i) message += "%1";
    ASSERT_EQ(Vexaevt(std::string("add-publisher ") + name + " --message " + Q(message)), 0);
  };
  publisher("Vexa-Big", 170);
  publisher("Vexa-Near", 9);
  ASSERT_EQ(Vexaevt("add-publisher Vexa-Demo --message '100=Demo event %1'"), 0);
  auto write = [this](const char* provider, const std::string& data) {
    ASSERT_EQ(Vexaevt(std::string("write --channel Application --provider ") + provider +
                      " --id 100 --data " + Q("n=" + data)),
              0);
  };
  write("Vexa-Demo", "1");
  write("Vexa-Big", std::string(100 * 1024, 'x'));
  write("Vexa-Near", std::string(100 * 1024, 'y'));
  write("Vexa-Demo", "2 \x01 \xed\xa0\x80");
  SetValue(L"SOFTWARE\\VexaDemo\\EventLog", L"Query", std::wstring(L"Application"));
  SetValue(L"SOFTWARE\\VexaDemo\\EventLog", L"MaxOccur", vexa::platform::Dword{10});
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(RuleLines("Info|Read 3 events of Application (at most 10), stored 3"), 1)
      << ReadLog(L"engine.txt");

  write("Vexa-Demo", "3");
  (void)vexa::platform::DeleteFile(LogPath(L"engine.txt"));  // a missing file is no failure
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(RuleLines("Info|Read 1 events of Application (at most 10), stored 1"), 1)
      << ReadLog(L"engine.txt");

  // Each stored description once, read back by Python's json module.
  const std::string db = RunCommand("find " + Q(fs::path(Narrow(Root())) / "ProgramData") +
                                    " -name TelemetryClientDB.db -print -quit");
  const fs::path rows = fs::path(Narrow(Root())) / "rows.txt";
  ASSERT_EQ(RunTool("sqlite3 " + Q("file:" + db.substr(0, db.find('\n')) + "?mode=ro") +
                    " \"SELECT Value FROM ClientData WHERE Key LIKE '%eventlogsample%' "
                    "ORDER BY AutoId;\" > " + Q(rows)),
            0);
  EXPECT_EQ(RunCommand("python3 -c 'import json,sys\n"
                       "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                       "  d = json.loads(line)[\"description\"]\n"
                       "  print(len(d), ascii(d[:14]))' " +
                       Q(rows)),
            "12 'Demo event 1'\n"
            "921600 'yyyyyyyyyyyyyy'\n"
            "18 'Demo event 2 \\ufffd'\n"
            "12 'Demo event 3'\n");
}

}  // namespace
}  // namespace vexa::testkit
