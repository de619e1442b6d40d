// The log manager: built-in table, registry topics, ini sections, rebuilds on
// registry changes, and concurrency of the first configuration.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

using Files = std::set<std::wstring>;
const std::vector<std::wstring> kBuiltInFiles = {L"telemetry.txt", L"notices.txt",
                                                 L"telemetryppdata.txt", L"telemetryupdater.txt"};

// Adds to JournalTest the helpers below: finding which files hold a text, logging synchronously,
// waiting for another process's change to show, and writing numbered topics.
class LogManagerTest : public JournalTest {
 protected:
  // The built-in files that contain `text`.
  Files FilesWith(const std::string& text, const std::vector<std::wstring>& names = kBuiltInFiles) {
    // A file counts when `text` appears anywhere in it, so each caller gives every event a text of
    // its own; lines left by earlier events then never match.
    Files found;
    for (const auto& name : names) {
      if (ReadLog(name).find(text) != std::string::npos) found.insert(name);
    }
    return found;
  }
  // Logs synchronously whatever the global mode: the tests below delete the key
  // that holds it.
  static void LogNow(const std::wstring& text) {
    // The text goes in as the argument of "%s" rather than as the format, so a percent sign in it
    // is written as it stands.
    LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                       LogUtils::Synchronous)(nullptr, L"%s", text.c_str());
  }

  // Logs `text` until the file at `logPath` has it: another process's write
  // reaches this process's notification a moment later. False when it never does.
  static bool LogUntilWritten(const std::wstring& text, const std::wstring& logPath) {
    // At most 200 attempts 10 ms apart, so about two seconds plus the writes. Each attempt logs
    // again, so the file may end up with several copies of `text`; callers only check that it is
    // there.
    for (int attempt = 0; attempt < 200; ++attempt) {
      LogNow(text);
      // The file is searched as bytes, so the wide text is converted to UTF-8 first; a file in
      // another encoding would never match.
      if (ReadBytes(logPath).find(platform::WideToUtf8(text)) != std::string::npos) {
        return true;
      }
      platform::SleepMs(10);
    }
    return false;
  }
  // Writes topic0 to topic<count-1>, each to its own file in the log folder. Calling it again with
  // a larger count rewrites the same first topics and adds the new ones.
  void WriteTopics(int count) {
    for (int i = 0; i < count; ++i) {
      const std::wstring name = L"topic" + std::to_wstring(i);
      WriteTopic(name, {{L"filename", L"%DEFLOGDIR%\\" + name + L".txt"}});
    }
  }
};

// With no topics, the built-in table decides the files. For example, a Notice from
// TelemetryService goes to telemetry.txt and notices.txt. A Debug from TelemetryService reaches no
// file even with debug on, while a Debug from TelemetryUpdater reaches telemetryupdater.txt only
// when debug is on.
TEST_F(LogManagerTest, EmptyRegistryWritesBuiltInSections) {
  struct Case {
    const char* component;
    LogUtils::Severity severity;
    bool debug;
    Files expected;
  };
  const std::vector<Case> cases = {
      {"TelemetryService", LogUtils::Info, false, {L"telemetry.txt"}},
      {"TelemetryService", LogUtils::Notice, false, {L"telemetry.txt", L"notices.txt"}},
      {"TelemetryService", LogUtils::Warning, false, {L"telemetry.txt", L"notices.txt"}},
      {"TelemetryService", LogUtils::Debug, false, {}},
      {"TelemetryService", LogUtils::Debug, true, {}},
      {"TelemetryUpdater", LogUtils::Info, false, {L"telemetry.txt", L"telemetryupdater.txt"}},
      {"TelemetryUpdater", LogUtils::Debug, false, {}},
      {"TelemetryUpdater", LogUtils::Debug, true, {L"telemetryupdater.txt"}},
      {"TelemetryPPData", LogUtils::Info, false, {L"telemetry.txt", L"telemetryppdata.txt"}},
      {"TelemetryPPData", LogUtils::Debug, true, {}},
  };
  // Numbers each case's text, such as "case-3-end", so FilesWith finds only the line of the
  // current case.
  int n = 0;
  for (const auto& c : cases) {
    // Set before every case because cases with debug on and off are interleaved and the switch is
    // read at each event.
    SetLogValue(L"bDebugEnable", platform::Dword{c.debug ? 1u : 0u});
    const std::string text = "case-" + std::to_string(n++) + "-end";
    Log(c.component, c.severity, platform::Utf8ToWide(text));
    EXPECT_EQ(FilesWith(text), c.expected) << c.component << " " << c.severity << " " << c.debug;
  }
}

TEST_F(LogManagerTest, BuiltInLineIsExact) {
  // A Warning from TelemetryService goes to both telemetry.txt and notices.txt, each starting with
  // the BOM once. The second line is appended after the first with no second BOM.
  Log("TelemetryService", LogUtils::Warning, L"Started");
  const std::string line = BuiltInLine("TelemetryService", "Started");
  EXPECT_EQ(ReadLog(L"telemetry.txt"), kBom + line);
  EXPECT_EQ(ReadLog(L"notices.txt"), kBom + line);
  Log("TelemetryService", LogUtils::Warning, L"Again");
  EXPECT_EQ(ReadLog(L"notices.txt"), kBom + line + BuiltInLine("TelemetryService", "Again"));
}

// Only "two" is logged while the switch is on, so only "two" may appear; "one" and "three" show
// that the switch is read at each event.
TEST_F(LogManagerTest, DebugSwitchTakesEffectAtTheNextEvent) {
  Log("TelemetryUpdater", LogUtils::Debug, L"one");
  SetLogValue(L"bDebugEnable", platform::Dword{1});
  Log("TelemetryUpdater", LogUtils::Debug, L"two");
  SetLogValue(L"bDebugEnable", platform::Dword{0});
  Log("TelemetryUpdater", LogUtils::Debug, L"three");
  const std::string content = ReadLog(L"telemetryupdater.txt");
  EXPECT_EQ(content.find("one"), std::string::npos);
  EXPECT_NE(content.find("two"), std::string::npos);
  EXPECT_EQ(content.find("three"), std::string::npos);
}

TEST_F(LogManagerTest, ThreeTopicsReplaceTheBuiltInTable) {
  struct Case {
    int topics;
    bool registryApplies;
  };
  // Fewer than three topics keep the built-in table, and three or more replace it. Since
  // WriteTopics accumulates, the case for 3 has topic0 to topic2 and the case for 4 adds topic3.
  for (const Case c :
       {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    WriteTopics(c.topics);  // adds to the topics of the earlier cases
    const std::string text = "with-" + std::to_string(c.topics) + "-topics";
    Log("TelemetryService", LogUtils::Warning, platform::Utf8ToWide(text));
    std::vector<std::wstring> topicFiles;
    for (int i = 0; i < c.topics; ++i)
      topicFiles.push_back(L"topic" + std::to_wstring(i) + L".txt");
    if (c.registryApplies) {
      // Every topic file must hold the text: the number of files found equals the number of
      // topics.
      EXPECT_EQ(FilesWith(text, topicFiles).size(), topicFiles.size()) << c.topics;
      // The two sections added after the topics are ANSI, in the registry format.
      const std::string line = RegistryLine("TelemetryService", text);
      const std::string telemetry = ReadLog(L"telemetry.txt");
      // Only the tail is compared, so older lines in the built-in format may stay above the newest
      // line in the registry format.
      EXPECT_EQ(telemetry.substr(telemetry.size() - line.size()), line) << c.topics;
      EXPECT_NE(ReadLog(L"notices.txt").find(line), std::string::npos) << c.topics;
    } else {
      // With too few topics, the topic files exist in the registry but receive nothing.
      EXPECT_TRUE(FilesWith(text, topicFiles).empty()) << c.topics;
      const std::string telemetry = ReadLog(L"telemetry.txt");
      const std::string line = BuiltInLine("TelemetryService", text);
      EXPECT_EQ(telemetry.substr(telemetry.size() - line.size()), line) << c.topics;
    }
  }
  // A topic without an encoding value writes UTF-8.
  EXPECT_EQ(ReadLog(L"topic0.txt").substr(0, 3), kBom);
}

TEST_F(LogManagerTest, TopicValuesGiveSectionPairs) {
  // Encoding 0 and the unknown 7 both give plain ANSI with no BOM, a missing value gives UTF-8
  // with a BOM, and 2 gives UTF-16LE after FF FE. A filter that matches no component and the type
  // "syslog" both leave the file uncreated.
  WriteTopic(L"ansi",
             {{L"filename", std::wstring(L"ansi.txt")}, {L"encoding", platform::Dword{0}}});
  WriteTopic(L"utf8", {{L"filename", std::wstring(L"utf8.txt")}});
  WriteTopic(L"wide", {{L"filename", std::wstring(L"wide.txt")},
                       {L"encoding", platform::Dword{2}},
                       {L"disabled", platform::Dword{1}}});
  WriteTopic(L"odd", {{L"filename", std::wstring(L"odd.txt")}, {L"encoding", platform::Dword{7}}});
  WriteTopic(L"quiet",
             {{L"filename", std::wstring(L"quiet.txt")}, {L"filter", std::wstring(L"nobody.*.*")}});
  WriteTopic(L"remote",
             {{L"filename", std::wstring(L"remote.txt")}, {L"type", std::wstring(L"syslog")}});
  WriteTopic(L"blank", {{L"filename", std::wstring(L"blank.txt")}, {L"format", std::wstring(L"")}});
  Log("TelemetryService", LogUtils::Info, L"Hello");
  const std::string line = RegistryLine("TelemetryService", "Hello");
  EXPECT_EQ(ReadLog(L"ansi.txt"), line);
  EXPECT_EQ(ReadLog(L"odd.txt"), line);
  EXPECT_EQ(ReadLog(L"utf8.txt"), kBom + line);
  // "disabled" has no effect.
  EXPECT_EQ(ReadLog(L"wide.txt"), std::string("\xFF\xFE") + platform::Utf8ToUtf16LeBytes(line));
  EXPECT_FALSE(Exists(LogPath(L"quiet.txt")));
  EXPECT_FALSE(Exists(LogPath(L"remote.txt")));
  // An empty stored format is taken as missing.
  EXPECT_EQ(ReadLog(L"blank.txt"), kBom + line);
}

TEST_F(LogManagerTest, FileNameTakesProperties) {
  SetLogValue(L"szLastVersion", std::wstring(L"4.2.1"));
  SetLogValue(L"szCurrentActivityType", std::wstring(L"update"));
  // Here <activity> takes szCurrentActivityType and <dt> takes szLastVersion, giving
  // update-4.2.1.txt.
  WriteTopic(L"a", {{L"filename", std::wstring(L"%DEFLOGDIR%\\<activity>-<dt>.txt")}});
  WriteTopic(L"b", {{L"filename", std::wstring(L"b.txt")}});
  // An absolute name that lies inside the log folder is used as written.
  WriteTopic(L"c", {{L"filename", LogFolder() + L"\\c.txt"}});
  Log("TelemetryService", LogUtils::Info, L"x");
  EXPECT_TRUE(Exists(LogPath(L"update-4.2.1.txt")));
  EXPECT_TRUE(Exists(LogPath(L"c.txt")));
}

TEST_F(LogManagerTest, DefaultPropertiesInFileName) {
  // Without those values, <activity> becomes "telemetry" and <dt> becomes the fixed local time as
  // yyyyMMddHHmmss. WriteTopics(2) brings the count to three topics, so the registry table
  // applies.
  WriteTopic(L"a", {{L"filename", std::wstring(L"<activity>-<dt>.txt")}});
  WriteTopics(2);
  Log("TelemetryService", LogUtils::Info, L"x");
  EXPECT_TRUE(Exists(LogPath(L"telemetry-20261209000000.txt")));
  // "dt" stays as it was at the last rebuild, even when the date moves on.
  platform::SystemTime later = FixedLocalTime();
  // Moves the date from the 9th to the 10th with no registry change, so no rebuild happens and "y"
  // still goes to the file named on the 9th.
  later.day = 10;
  SetLocalTime(later);
  Log("TelemetryService", LogUtils::Info, L"y");
  EXPECT_NE(ReadLog(L"telemetry-20261209000000.txt").find("y"), std::string::npos);
  EXPECT_FALSE(Exists(LogPath(L"telemetry-20261210000000.txt")));
}

TEST_F(LogManagerTest, TopicsWrittenByAnotherProcessApplyAtTheNextEvent) {
  LogNow(L"before");
  // The helper writes topics other0 to other2 from another process. "before" was logged while the
  // old table applied, so other0.txt must not contain it.
  ASSERT_EQ(RunProgram(L"vexajournal_helper", {L"topics", L"other", L"3"}), 0u);
  EXPECT_TRUE(LogUntilWritten(L"after", LogPath(L"other2.txt")));
  EXPECT_NE(ReadLog(L"other0.txt").find("after"), std::string::npos);
  EXPECT_EQ(ReadLog(L"other0.txt").find("before"), std::string::npos);
}

// On a fresh machine the log key, and even its parents, may not exist when the
// first event builds the configuration. Topics written later, by this process
// or another, apply from the next events on without a restart, and later
// changes under the new key are followed too.
TEST_F(LogManagerTest, TopicsWrittenAfterAFirstEventWithoutLogKeyApply) {
  struct Case {
    const wchar_t* missing;
    bool otherProcess;
  };
  // Deletes the log key itself or a key above it, in this process or with the topics then written
  // by the helper.
  const std::vector<Case> cases = {
      {kLogKey, false}, {kProductKey, false}, {L"SOFTWARE", false},
      {kLogKey, true},  {L"SOFTWARE", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::wstring prefix = L"case" + std::to_wstring(n++) + L"-";
    SCOPED_TRACE(Narrow(prefix + c.missing));
    // Resets the journal so that each case's first event builds the configuration again with the
    // key missing.
    LogUtils::ResetJournalForTesting();
    DeleteKeyTree(c.missing);
    LogNow(prefix + L"first");
    // Even with the key missing, the first event still lands in telemetry.txt through the built-in
    // table.
    EXPECT_NE(ReadLog(L"telemetry.txt").find(Narrow(prefix + L"first")), std::string::npos);

    if (c.otherProcess) {
      ASSERT_EQ(RunProgram(L"vexajournal_helper", {L"topics", prefix, L"3"}), 0u);
    } else {
      for (int i = 0; i < 3; ++i) {
        const std::wstring name = prefix + std::to_wstring(i);
        WriteTopic(name, {{L"filename", name + L".txt"}});
      }
    }
    // The third topic file is the one checked, since a topic only applies once three exist.
    const std::wstring third = LogPath(prefix + L"2.txt");
    if (c.otherProcess) {
      EXPECT_TRUE(LogUntilWritten(prefix + L"second", third));
    } else {
      // A write of this process signals before it returns.
      LogNow(prefix + L"second");
    }
    EXPECT_NE(ReadBytes(third).find(Narrow(prefix + L"second")), std::string::npos);
    // "first" must not be in the topic file: the topics take effect only from the event after they
    // were written.
    EXPECT_EQ(ReadBytes(third).find(Narrow(prefix + L"first")), std::string::npos);

    // The watch moved to the log key itself: a fourth topic is followed too.
    WriteTopic(prefix + L"3", {{L"filename", prefix + L"3.txt"}});
    LogNow(prefix + L"third");
    EXPECT_NE(ReadLog(prefix + L"3.txt").find(Narrow(prefix + L"third")), std::string::npos);
  }
}

// Until the log key exists, the product's own values (written several times
// in every run) leave the configuration alone; the log key's creation makes
// the next event rebuild it.
std::atomic<int> g_rebuildReads{0};

TEST_F(LogManagerTest, ValuesAboveAMissingLogKeyDoNotRebuild) {
  // The log key is deleted before the first event, so the configuration is built with no key to
  // watch.
  LogUtils::ResetJournalForTesting();
  DeleteKeyTree(kLogKey);
  LogNow(L"first");
  // Counts rebuild reads through the hook. Writing values above the missing key three times, with
  // an event after each, must give 0 reads; creating the log key through WriteTopic must give
  // exactly 1 read at the next event.
  g_rebuildReads = 0;
  LogUtils::g_rebuildReadHookForTesting = [] { ++g_rebuildReads; };
  for (platform::Dword i = 0; i < 3; ++i) {
    SetValue(kProductKey, L"dwRunCount", i);
    SetValue(L"SOFTWARE\\Corvane", L"dwOther", i);
    LogNow(L"after a value above");
  }
  EXPECT_EQ(g_rebuildReads.load(), 0);
  WriteTopic(L"late", {{L"filename", L"late.txt"}});
  LogNow(L"after the log key");
  // The hook is global, so it is cleared so that later tests do not call into this test's counter.
  LogUtils::g_rebuildReadHookForTesting = nullptr;
  EXPECT_EQ(g_rebuildReads.load(), 1);
}

TEST_F(LogManagerTest, MissingLogKeyFallsBackToBuiltInTable) {
  DeleteKeyTree(kLogKey);
  Log("TelemetryService", LogUtils::Warning, L"no key");
  // Without the log key the global mode is asynchronous: the writer has it.
  LogUtils::FlushJournalWriterForTesting();
  EXPECT_EQ(ReadLog(L"notices.txt"), kBom + BuiltInLine("TelemetryService", "no key"));
}

TEST_F(LogManagerTest, IniSectionsApplyWhileDebugIsOn) {
  WriteBytes(
      InstallFolder() + L"/logCfg.Ini",
      "[extra]\r\ntype=file\r\nfilename=ini.txt\r\nfilter=*.*.*\r\nformat=%l|%m\r\n"
      "encoding=ANSI\r\n"
      "[off]\r\ntype=FILE\r\nfilename=off.txt\r\nenabled=FALSE\r\n"
      "[noformat]\r\ntype=file\r\nfilename=noformat.txt\r\nencoding=ANSI\r\n"
      "[emptyformat]\r\ntype=file\r\nfilename=emptyformat.txt\r\nformat=\r\nencoding=ANSI\r\n"
      "[notype]\r\nfilename=notype.txt\r\n");
  // The ini sections apply only while debug is on, so this event leaves ini.txt uncreated.
  Log("TelemetryService", LogUtils::Debug, L"ignored");
  EXPECT_FALSE(Exists(LogPath(L"ini.txt")));

  SetLogValue(L"bDebugEnable", platform::Dword{1});
  Log("TelemetryService", LogUtils::Debug, L"traced");
  // "%l|%m" gives the level name, a bar and the message, ending in CRLF. The sections with
  // enabled=FALSE or with no type write nothing. A missing or empty format falls back to the
  // built-in line, written as ANSI with no BOM.
  EXPECT_EQ(ReadLog(L"ini.txt"), "Debug|traced\r\n");
  EXPECT_FALSE(Exists(LogPath(L"off.txt")));
  EXPECT_FALSE(Exists(LogPath(L"notype.txt")));
  const std::string line = BuiltInLine("TelemetryService", "traced");
  EXPECT_EQ(ReadLog(L"noformat.txt"), line);
  EXPECT_EQ(ReadLog(L"emptyformat.txt"), line);
  // The built-in table still applies beside the ini file.
  Log("TelemetryService", LogUtils::Info, L"info");
  EXPECT_NE(ReadLog(L"telemetry.txt").find("info"), std::string::npos);
  EXPECT_NE(ReadLog(L"ini.txt").find("Info|info"), std::string::npos);
}

TEST_F(LogManagerTest, InstallFolderFromRegistry) {
  // szInstallDir under the product key moves the folder from which logCfg.Ini is read.
  SetValue(kProductKey, L"szInstallDir", Root() + L"\\elsewhere");
  WriteBytes(Root() + L"/elsewhere/logCfg.Ini",
             "[x]\r\ntype=file\r\nfilename=elsewhere.txt\r\nformat=%m\r\n");
  SetLogValue(L"bDebugEnable", platform::Dword{1});
  Log("TelemetryService", LogUtils::Info, L"found");
  EXPECT_NE(ReadLog(L"elsewhere.txt").find("found"), std::string::npos);
}

TEST_F(LogManagerTest, NoLineIsLostWhileTheFirstConfigurationIsBuilt) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread counts itself in and spins until all eight have started, so the first events
    // race to build the configuration. Every line must then appear, complete with its CRLF.
    threads.emplace_back([i, &ready] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      Log("TelemetryService", LogUtils::Info, L"first-" + std::to_wstring(i));
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = ReadLog(L"telemetry.txt");
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(content.find("first-" + std::to_string(i) + "\r\n"), std::string::npos) << i;
  }
}

TEST_F(LogManagerTest, ChangeWhileARebuildReadsIsSeenAtTheNextEvent) {
  Log("TelemetryService", LogUtils::Info, L"first build");
  // A write lands just after the next rebuild has read the registry.
  LogUtils::g_rebuildReadHookForTesting = [] {
    LogUtils::g_rebuildReadHookForTesting = nullptr;
    platform::RegistryKey key;
    EXPECT_EQ(platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kLogKey,
                                          platform::RegistryAccess::ReadWrite,
                                          platform::RegistryView::Default, key),
              0u);
    EXPECT_EQ(key.SetDword(L"bDebugEnable", 1), 0u);
  };
  SetLogValue(L"szCurrentActivityType", std::wstring(L"collect"));
  Log("TelemetryService", LogUtils::Info, L"rebuilds");
  LogUtils::g_rebuildReadHookForTesting = nullptr;
  Log("TelemetryUpdater", LogUtils::Debug, L"debug seen");
  EXPECT_NE(ReadLog(L"telemetryupdater.txt").find("debug seen"), std::string::npos);
}

TEST_F(LogManagerTest, ChangeDuringARebuildIsNotMissed) {
  // A writer toggles the debug switch while a logger keeps rebuilding; the
  // last value written must be in force at the next event.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::thread logger([&stop] {
      while (!stop.load()) Log("TelemetryService", LogUtils::Info, L"busy");
    });
    // Fifty toggles race with the logger's rebuilds. The final value then alternates by round, 1
    // on even rounds, and the Debug line must appear exactly when that value is 1.
    for (int i = 0; i < 50; ++i) SetLogValue(L"bDebugEnable", platform::Dword(i % 2));
    const bool last = round % 2 == 0;
    SetLogValue(L"bDebugEnable", platform::Dword{last ? 1u : 0u});
    stop = true;
    logger.join();
    const std::string text = "round-" + std::to_string(round);
    Log("TelemetryUpdater", LogUtils::Debug, platform::Utf8ToWide(text));
    EXPECT_EQ(ReadLog(L"telemetryupdater.txt").find(text) != std::string::npos, last) << round;
  }
}

}  // namespace
}  // namespace vexa::testkit
