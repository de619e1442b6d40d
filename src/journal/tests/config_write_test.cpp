// The write side of the configuration interface: setters, delete and the
// global logging mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace LogUtils::ConfigOptions;

// Reads back through the public getters what the setters under test wrote.
class ConfigWriteTest : public JournalTest {
 protected:
  static std::wstring Text(const wchar_t* topic, CONFIG_OPTION option) {
    std::vector<wchar_t> buffer(1024);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    if (LogUtils::GetLogConfigForTopic(topic, option, buffer.data(), size) != 0) return L"<none>";
    return buffer.data();
  }
  // The getter's result is ignored; a read that fails or does not apply leaves the seed 0xDEAD,
  // which no expected value in these tests equals.
  static std::uint32_t Number(const wchar_t* topic, CONFIG_OPTION option) {
    std::uint32_t value = 0xDEADu;
    (void)LogUtils::GetLogConfigForTopic(topic, option, value);
    return value;
  }
  // Lists the names in the log folder that end in ".cab" and are longer than the suffix alone;
  // these are the rolled files the encoding tests count.
  std::vector<std::wstring> Cabinets() const {
    std::vector<std::wstring> cabinets;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, L".cab") == 0) {
        cabinets.push_back(name);
      }
    }
    return cabinets;
  }
};

// The complete setter takes topic, file name, format, filter, encoding, type number, maxsize,
// maxfilesize and limitsize. With every text null it fills defaults: type 1 gives "file", the file
// is telemetry.txt in the log folder, the filter names the quoted topic at Info, the format is
// empty, and the missing log folder is made.
TEST_F(ConfigWriteTest, CompleteTopicWithNoTextsGetsTheDefaults) {
  DeleteKeyTree(L"SOFTWARE\\Corvane\\Telemetry\\Log\\T");
  ASSERT_TRUE(vp::DeleteFile(LogFolder()) == vp::kErrorSuccess || !Exists(LogFolder()));
  LogUtils::SetLogConfigForTopic(L"T", nullptr, nullptr, nullptr, 1, 1, 5000, 600, true);
  EXPECT_EQ(Text(L"T", TYPE), L"file");
  EXPECT_EQ(Text(L"T", FILENAME), LogFolder() + L"\\telemetry.txt");
  EXPECT_EQ(Text(L"T", FILTER), L"*.\"T\".Info");
  EXPECT_EQ(Text(L"T", FORMAT), L"");
  EXPECT_EQ(Number(L"T", ENCODING), 1u);
  EXPECT_EQ(Number(L"T", MAXSIZE), 5000u);
  EXPECT_EQ(Number(L"T", MAXFILESIZE), 600u);
  EXPECT_EQ(Number(L"T", LIMITSIZE), 1u);
  EXPECT_TRUE(vp::DirectoryExists(LogFolder()));

  // Type numbers map 1 to "file", 3 to "syslog", and both 2 and 4 to "OutputDebugString".
  const std::pair<int, const wchar_t*> types[] = {
      {1, L"file"}, {3, L"syslog"}, {2, L"OutputDebugString"}, {4, L"OutputDebugString"}};
  for (const auto& [type, text] : types) {
    // The name points outside the log folder; only its base name is kept, placed in the log
    // folder, and the outside folder is never created.
    LogUtils::SetLogConfigForTopic(L"T", (Root() + L"/elsewhere/y.txt").c_str(), L"%m",
                                   L"*.*.Debug", 0, type, 1, 2, false);
    EXPECT_EQ(Text(L"T", TYPE), text);
  }
  // A file name elsewhere is kept to the log folder; the format as given.
  EXPECT_EQ(Text(L"T", FILENAME), LogFolder() + L"/y.txt");
  EXPECT_FALSE(vp::PathExists(Root() + L"/elsewhere"));
  EXPECT_EQ(Text(L"T", FORMAT), L"%m");
  EXPECT_EQ(Number(L"T", LIMITSIZE), 0u);
}

TEST_F(ConfigWriteTest, FileNameMustBeAnAbsolutePathOfAFile) {
  // A valid name is stored first, so each refused name below can be shown to leave it in place.
  ASSERT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, (LogFolder() + L"/kept.txt").c_str()));
  const std::wstring kept = Text(L"t", FILENAME);
  WriteBytes(Root() + L"/plainfile", "x");
  // Every log file lies in the log folder: no other folder, no way out of it.
  const std::wstring refused[] = {L"relative/a.txt",
                                  L"a.txt",
                                  L"/",
                                  LogFolder(),
                                  LogFolder() + L"/",
                                  Root() + L"\\Temp\\",
                                  L"",
                                  Root() + L"/new/deep/f.txt",
                                  L"/etc/vexa-log-test.txt",
                                  L"%DEFLOGDIR%\\..\\..\\up.txt",
                                  L"%DEFLOGDIR%\\sub\\f.txt",
                                  L"%DEFLOGDIR%\\..",
                                  L"%DEFLOGDIR%\\" + std::wstring(256, L'n')};
  // Each refused name returns false and keeps the earlier one: relative names, bare folders, paths
  // outside the log folder, "%DEFLOGDIR%" paths that climb out or enter a subfolder, and a
  // 256-character name.
  for (const std::wstring& name : refused) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, name.c_str()));
    EXPECT_EQ(Text(L"t", FILENAME), kept);
  }
  // A null file name is refused as well.
  EXPECT_FALSE(
      LogUtils::SetLogConfigForTopic(L"t", FILENAME, static_cast<const wchar_t*>(nullptr)));

  // The refused deep path did not create its folders as a side effect.
  EXPECT_FALSE(vp::PathExists(Root() + L"/new"));

  // A missing log folder is made; "%DEFLOGDIR%" and environment variables
  // expand.
  std::filesystem::remove_all(Narrow(LogFolder()));
  // The folder removed just above is made again, and "%DEFLOGDIR%" expands to it.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, L"%DEFLOGDIR%\\d.txt"));
  EXPECT_EQ(Text(L"t", FILENAME), LogFolder() + L"\\d.txt");
  EXPECT_TRUE(vp::DirectoryExists(LogFolder()));
  ::setenv("VEXA_TEST_LOGS", Narrow(LogFolder()).c_str(), 1);
  // Variables in %NAME% form expand from the environment too, here to the log folder itself.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, L"%VEXA_TEST_LOGS%/e.txt"));
  EXPECT_EQ(Text(L"t", FILENAME), LogFolder() + L"/e.txt");
  ::unsetenv("VEXA_TEST_LOGS");

  // A log folder that cannot be made: the stored name stays, or without one
  // the file name goes to the log folder.
  std::filesystem::remove_all(Narrow(LogFolder()));
  // A plain file now sits where the log folder belongs, so the folder cannot be made.
  WriteBytes(LogFolder(), "a file where the folder belongs");
  // The call still returns true, but topic t keeps its earlier name e.txt rather than g.txt.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, (LogFolder() + L"/g.txt").c_str()));
  EXPECT_EQ(Text(L"t", FILENAME), LogFolder() + L"/e.txt");
  // Topic u has no stored name, so the given name is stored in the log folder with a forward
  // slash, though it was given with a backslash.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"u", FILENAME, (LogFolder() + L"\\g.txt").c_str()));
  EXPECT_EQ(Text(L"u", FILENAME), LogFolder() + L"/g.txt");
}

// With the registry made read-only through the test hook, each write-side call must return false.
TEST_F(ConfigWriteTest, SettersReportWritesThatFail) {
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FILTER, L"*.*.Info"));
  vp::SetRegistryReadOnlyForTesting(true);
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", FILTER, L"*.*.Debug"));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", TYPE, L"file"));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", FILENAME, (LogFolder() + L"/a.txt").c_str()));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", MAXSIZE, std::uint32_t{5}));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"t", ENCODING, std::uint32_t{2}));
  EXPECT_FALSE(LogUtils::SetGlobalLoggingMode(LogUtils::Asynchronous));
  // Options that write nothing stay true; a bad topic stays false.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", static_cast<CONFIG_OPTION>(10), L"x"));
  // An option number the setters do not handle, and a null format, write nothing and so return
  // true even now; an empty or null topic fails before any write.
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", static_cast<CONFIG_OPTION>(10), 1u));
  EXPECT_TRUE(LogUtils::SetLogConfigForTopic(L"t", FORMAT, static_cast<const wchar_t*>(nullptr)));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(L"", FILTER, L"x"));
  EXPECT_FALSE(LogUtils::SetLogConfigForTopic(nullptr, MAXSIZE, 1u));
  vp::SetRegistryReadOnlyForTesting(false);
  // The refused filter write left the first value in place.
  EXPECT_EQ(Text(L"t", FILTER), L"*.*.Info");
}

// Changing a topic's encoding moves its current log file into a cabinet, named from the file's
// base name plus a timestamp, and removes the file.
TEST_F(ConfigWriteTest, ChangedEncodingRollsTheFileAsTheSinkNamesIt) {
  // "<dt>" and a bare name resolve as the file sink resolves them.
  WriteTopic(L"t", {{L"filename", std::wstring(L"enc<dt>.txt")},
                    {L"encoding", vp::Dword{1}},
                    {L"maxsize", vp::Dword{1000000}}});
  // The configured name is bare, so the expected file lies in the log folder, with "<dt>" replaced
  // by a timestamp.
  const std::wstring file = LogPath(L"enc20261209000000.txt");
  WriteBytes(file, "old lines\r\n");
  // A file of that bare name in the current folder is not the log.
  const std::wstring unrelated =
      std::filesystem::current_path().wstring() + L"/enc20261209000000.txt";
  // A file of the same name in the current folder must survive, showing the bare name was resolved
  // to the log folder and not the working folder.
  WriteBytes(unrelated, "unrelated");
  ASSERT_TRUE(LogUtils::SetLogConfigForTopic(L"t", ENCODING, std::uint32_t{2}));
  EXPECT_FALSE(Exists(file));
  const auto cabinets = Cabinets();
  ASSERT_EQ(cabinets.size(), 1u);
  // The cabinet name is the file's base name, a second timestamp, then ".cab".
  EXPECT_EQ(cabinets[0], L"enc20261209000000.20261209140509.cab");
  EXPECT_EQ(ReadBytes(unrelated), "unrelated");
  (void)vp::DeleteFile(unrelated);

  // The same encoding again: nothing else happens.
  WriteBytes(file, "new lines\r\n");
  // Setting the encoding the topic already has rolls nothing: the new file stays and the stored
  // encoding is still 2.
  ASSERT_TRUE(LogUtils::SetLogConfigForTopic(L"t", ENCODING, std::uint32_t{2}));
  EXPECT_EQ(ReadBytes(file), "new lines\r\n");
  EXPECT_EQ(Number(L"t", ENCODING), 2u);
}

TEST_F(ConfigWriteTest, CompleteTopicKeepsOldEncodingApartAndNeverReplacesABak) {
  const std::wstring file = LogPath(L"c.txt");
  LogUtils::SetLogConfigForTopic(L"t", file.c_str(), nullptr, nullptr, 0, 1, 1000000, 100000, true);
  WriteBytes(file, "ansi\r\n");
  LogUtils::SetLogConfigForTopic(L"t", file.c_str(), nullptr, nullptr, 2, 1, 1000000, 100000, true);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadBytes(file + L".bak"), "ansi\r\n");

  // ".bak" is taken: the file is rolled instead, and the old ".bak" stays.
  WriteBytes(file, "unicode\r\n");
  // Changing the encoding while that ".bak" exists puts the file into a cabinet instead, and the
  // older ".bak" keeps its content.
  LogUtils::SetLogConfigForTopic(L"t", file.c_str(), nullptr, nullptr, 1, 1, 1000000, 100000, true);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadBytes(file + L".bak"), "ansi\r\n");
  EXPECT_EQ(Cabinets().size(), 1u);
}

// Names that look like path parts are used as single key names below the log key: none exists
// before, and each can be created, read and deleted.
TEST_F(ConfigWriteTest, TopicNamesAreKeyNamesNotPaths) {
  for (const wchar_t* topic : {L"/", L".", L"..", L"a/b", L"default"}) {
    SCOPED_TRACE(Narrow(topic));
    EXPECT_FALSE(LogUtils::DoesExistLogConfigForTopic(topic));
    ASSERT_TRUE(LogUtils::SetLogConfigForTopic(topic, FILTER, L"*.*.Info"));
    EXPECT_TRUE(LogUtils::DoesExistLogConfigForTopic(topic));
    EXPECT_EQ(Text(topic, FILTER), L"*.*.Info");
    LogUtils::DeleteLogConfigForTopic(topic);
    EXPECT_FALSE(LogUtils::DoesExistLogConfigForTopic(topic));
  }
  // The log key and its siblings were not touched by "..".
  EXPECT_TRUE(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKey,
                                    vp::RegistryAccess::Read, vp::RegistryView::Default,
                                    *std::make_unique<vp::RegistryKey>()) == vp::kErrorSuccess);
  // A topic with a subkey is not deleted; an empty topic does nothing.
  WriteTopic(L"parent", {{L"filter", std::wstring(L"x")}});
  // The backslash makes child a subkey of parent.
  WriteTopic(L"parent\\child", {{L"filter", std::wstring(L"y")}});
  // Deleting a topic that has a subkey leaves it in place.
  LogUtils::DeleteLogConfigForTopic(L"parent");
  EXPECT_TRUE(LogUtils::DoesExistLogConfigForTopic(L"parent"));
  // Delete ignores empty and null topics; these calls only need to return without failing.
  LogUtils::DeleteLogConfigForTopic(L"");
  LogUtils::DeleteLogConfigForTopic(nullptr);
}

// The default setters write to the topic named "default", which the topic getters then read.
TEST_F(ConfigWriteTest, DefaultSettersWriteTheDefaultTopic) {
  LogUtils::SetLogConfigDefault(MAXFILESIZE, std::uint32_t{4096});
  LogUtils::SetLogConfigDefault(FILTER, L"*.*.Notice");
  EXPECT_EQ(Number(L"default", MAXFILESIZE), 4096u);
  EXPECT_EQ(Text(L"default", FILTER), L"*.*.Notice");
}

// With no log key the mode setter fails rather than creating the key, and the mode stays at its
// asynchronous default.
TEST_F(ConfigWriteTest, GlobalModeNeedsAnExistingLogKey) {
  DeleteKeyTree(kLogKey);
  EXPECT_FALSE(LogUtils::SetGlobalLoggingMode(LogUtils::Synchronous));
  EXPECT_TRUE(LogUtils::IsGlobalLoggingModeAsynchronous());
  // Writing any value recreates the log key, after which every mode can be set.
  SetLogValue(L"bDebugEnable", vp::Dword{0});
  // Only Asynchronous reads back as asynchronous; GlobalMode reads back as not asynchronous.
  const std::pair<LogUtils::LoggingMode, bool> modes[] = {{LogUtils::Asynchronous, true},
                                                          {LogUtils::Synchronous, false},
                                                          {LogUtils::GlobalMode, false}};
  for (const auto& [mode, asynchronous] : modes) {
    EXPECT_TRUE(LogUtils::SetGlobalLoggingMode(mode));
    EXPECT_EQ(LogUtils::IsGlobalLoggingModeAsynchronous(), asynchronous);
  }
}

// A process that is already logging must pick up a topic that another process adds later.
TEST_F(ConfigWriteTest, RunningProbeFollowsATopicSetByAnotherProcess) {
  // Two topics that do not take the probe's lines: the built-in table still
  // applies (two topics and the two fixed sections are not more than four).
  WriteTopic(L"one",
             {{L"filename", std::wstring(L"one.txt")}, {L"filter", std::wstring(L"X.*.Info")}});
  WriteTopic(L"two",
             {{L"filename", std::wstring(L"two.txt")}, {L"filter", std::wstring(L"X.*.Info")}});
  // The probe logs 80 "tick" lines, one every 100 ms, so it runs for about eight seconds.
  vp::ProcessHandle probe = StartProgram(L"vexalogctl", {L"log", L"--count", L"80", L"--interval",
                                                         L"100", L"Info", L"Probe", L"tick"});
  ASSERT_TRUE(probe);
  // Half a second lets the probe start logging before the third topic exists.
  vp::SleepMs(500);
  // A separate process adds topic "three", whose filter takes the probe's Info lines into
  // third.txt.
  ASSERT_EQ(RunProgram(L"vexalogctl", {L"topic", L"three", L"1", LogPath(L"third.txt"), L"-",
                                       L"Probe.*.Info", L"0", L"1000000", L"1000000", L"1"}),
            0u);
  std::string third;
  // Polls up to 30 times at 100 ms, about three seconds, stopping at the first "tick" in
  // third.txt.
  for (int i = 0; i < 30 && third.find("tick") == std::string::npos; ++i) {
    vp::SleepMs(100);
    third = ReadLog(L"third.txt");
  }
  // A line from the probe's thread 1 must have reached the new file while the probe was still
  // running.
  EXPECT_NE(third.find("(Probe.) tick 1."), std::string::npos) << third;
  (void)probe->Terminate(0);
}

}  // namespace
}  // namespace vexa::testkit
