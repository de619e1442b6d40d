// The file sink: byte-order marks, encodings, rolling into cabinets, pruning,
// the default log folder, and writers of several threads and processes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogFileSink.h"
#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

using LogUtils::WriteRequest;

class FileSinkTest : public JournalTest {
 protected:
  WriteRequest Request(const std::wstring& name, const std::string& text, int encoding,
                       std::uint32_t maxFile = 2097152, std::uint32_t maxTotal = 20971520) {
    WriteRequest request;
    request.path = LogPath(name);
    request.text = text;
    request.encoding = encoding;
    request.maxFileSize = maxFile;
    request.maxTotalSize = maxTotal;
    return request;
  }
  void Write(const WriteRequest& request) {
    EXPECT_TRUE(LogUtils::writeLogFile(request)) << Narrow(request.path);
  }
  // A write that is expected to lose its line.
  static bool Written(const WriteRequest& request) { return LogUtils::writeLogFile(request); }
  static int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }
  // Starts `count` helper programs at once, with the arguments `argsOf` gives
  // each, and expects every one to end well within a generous bound.
  static void RunHelpers(int count, const std::function<std::vector<std::wstring>(int)>& argsOf) {
    std::vector<platform::ProcessHandle> helpers;
    for (int p = 0; p < count; ++p)
      helpers.push_back(StartProgram(L"vexajournal_helper", argsOf(p)));
    for (auto& helper : helpers) {
      ASSERT_TRUE(helper);
      if (platform::WaitForSingle(helper, 120000) != platform::kWaitObject0) {
        ADD_FAILURE() << "a helper did not end";
        (void)helper->Terminate(1);                   // it may have ended meanwhile
        (void)platform::WaitForSingle(helper, 5000);  // reaps it; the test failed already
        continue;
      }
      EXPECT_EQ(helper->ExitCode(), 0u);
    }
  }
  // The line numbers each writer ("<tag> t<thread>") got into `text`, from
  // lines "<tag> t<thread> <n> ..." as the helper's roll-threads command
  // writes them.
  static std::map<std::string, std::vector<int>> NumbersByWriter(const std::string& text) {
    std::map<std::string, std::vector<int>> numbers;
    for (const std::string& line : SplitLines(text)) {
      if (line.empty()) continue;
      std::istringstream fields(line);
      std::string tag, thread;
      int number = -1;
      fields >> tag >> thread >> number;
      numbers[tag + " " + thread].push_back(number);
    }
    for (auto& [writer, list] : numbers) std::sort(list.begin(), list.end());
    return numbers;
  }
  // Bytes of the archives of the log `stem` ("name."): cabinets and rolled
  // text files, not the current file.
  std::uint64_t ArchiveBytes(const std::wstring& stem) {
    std::uint64_t total = 0;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.rfind(stem, 0) == 0 && name != stem + L"txt") total += ReadLog(name).size();
    }
    return total;
  }
  std::vector<std::wstring> Cabinets() {
    std::vector<std::wstring> cabs;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.size() > 4 && name.substr(name.size() - 4) == L".cab") cabs.push_back(name);
    }
    return cabs;
  }
  // Every line of the log at `name`: its current file, leftover rolled files
  // and the members of its cabinets, all of them UTF-8.
  std::string AllText(const std::wstring& stem) {
    std::string all;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.rfind(stem, 0) != 0) continue;
      if (name.size() > 4 && name.substr(name.size() - 4) == L".cab") {
        const std::string member = Narrow(name.substr(0, name.size() - 4) + L".txt");
        all += ExtractCabinetMember(LogPath(name), member);
      } else {
        all += ReadLog(name);
      }
    }
    return all;
  }
};

TEST_F(FileSinkTest, ByteOrderMarkOnlyInANewFile) {
  struct Case {
    int encoding;
    std::string first;
    std::string second;
  };
  const std::string a = "caf\xC3\xA9\r\n";
  const std::string b = "b\r\n";
  const std::vector<Case> cases = {
      {LogUtils::EncodingAnsi, a, b},
      {LogUtils::EncodingUtf8, "\xEF\xBB\xBF" + a, b},
      {LogUtils::EncodingUnicode,
       std::string("\xFF\xFE") + std::string("c\0a\0f\0\xE9\0\r\0\n\0", 12),
       std::string("b\0\r\0\n\0", 6)},
  };
  for (const auto& c : cases) {
    const std::wstring name = L"enc" + std::to_wstring(c.encoding) + L".txt";
    Write(Request(name, a, c.encoding));
    EXPECT_EQ(ReadLog(name), c.first) << c.encoding;
    Write(Request(name, b, c.encoding));
    EXPECT_EQ(ReadLog(name), c.first + c.second) << c.encoding;
  }
}

TEST_F(FileSinkTest, SectionResolution) {
  struct Case {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    bool made;
    std::wstring path;
    std::uint32_t maxTotal;
    std::uint32_t maxFile;
    int encoding;
  };
  const std::wstring logdir = LogFolder();
  const std::vector<Case> cases = {
      {{{L"filename", L"a.txt"}}, true, logdir + L"/a.txt", 0xFFFFFFFFu, 2097152, 0},
      {{{L"filename", L"a.txt"}, {L"maxsize", L"5000"}, {L"limitsize", L"1"}},
       true,
       logdir + L"/a.txt",
       5000,
       2097152,
       0},
      {{{L"filename", L"a.txt"}, {L"maxsize", L"5000"}, {L"limitsize", L"0"}},
       true,
       logdir + L"/a.txt",
       0xFFFFFFFFu,
       2097152,
       0},
      {{{L"filename", L"a.txt"}, {L"limitsize", L"1"}},
       true,
       logdir + L"/a.txt",
       1048576,
       2097152,
       0},
      {{{L"filename", L"a.txt"}, {L"maxfilesize", L"lots"}},
       true,
       logdir + L"/a.txt",
       0xFFFFFFFFu,
       0,
       0},
      {{{L"filename", L"a.txt"}, {L"maxfilesize", L"1000"}, {L"encoding", L"unicode"}},
       true,
       logdir + L"/a.txt",
       0xFFFFFFFFu,
       1000,
       2},
      {{{L"filename", L"%DEFLOGDIR%\\b.txt"}, {L"encoding", L"utf-8"}},
       true,
       logdir + L"\\b.txt",
       0xFFFFFFFFu,
       2097152,
       1},
      // Elsewhere: the file of that name in the log folder.
      {{{L"filename", L"C:\\x\\c.txt"}}, true, logdir + L"/c.txt", 0xFFFFFFFFu, 2097152, 0},
      {{{L"maxsize", L"1"}}, false, L"", 0, 0, 0},
  };
  LogUtils::PropertyMap properties;
  properties.set(L"logdir", logdir);
  properties.set(L"dt", L"20261209000000");
  properties.set(L"activity", L"telemetry");
  for (const auto& c : cases) {
    LogUtils::PropertySection section;
    for (const auto& [k, v] : c.pairs) section.set(k, v);
    auto sink = LogUtils::LogFileSink::fromSection(section, properties);
    ASSERT_EQ(sink != nullptr, c.made);
    if (!sink) continue;
    EXPECT_EQ(platform::NativePath(sink->path()), platform::NativePath(c.path)) << Narrow(c.path);
    EXPECT_EQ(sink->maxTotalSize(), c.maxTotal) << Narrow(c.pairs[0].second);
    EXPECT_EQ(sink->maxFileSize(), c.maxFile);
    EXPECT_EQ(sink->encoding(), c.encoding);
  }
}

TEST_F(FileSinkTest, TopicWithSmallMaxFileSizeRollsIntoACabinet) {
  // A file of its own, so that only this topic writes it.
  const std::wstring folder = LogFolder();
  WriteTopic(L"small", {{L"filename", folder + L"\\small.txt"},
                        {L"maxfilesize", platform::Dword{1000}},
                        {L"maxsize", platform::Dword{100000}},
                        {L"format", std::wstring(L"%m")}});
  WriteTopic(L"b", {{L"filename", std::wstring(L"b.txt")}});
  WriteTopic(L"c", {{L"filename", std::wstring(L"c.txt")}});
  const std::wstring cab = folder + L"/small.20261209140509.cab";
  std::string expected = kBom;
  int i = 0;
  // Lines of 99 bytes: the write that finds more than 1000 bytes still
  // appends, then rolls.
  while (!Exists(cab) && i < 100) {
    const std::string text = platform::FormatString("line %03d ", i++) + std::string(88, 'x');
    Log("TelemetryService", LogUtils::Info, platform::Utf8ToWide(text));
    expected += text + "\r\n";
  }
  ASSERT_EQ(i, 12);
  EXPECT_EQ(ListCabinet(cab), std::vector<std::string>{"small.20261209140509.txt"});
  EXPECT_EQ(ExtractCabinetMember(cab, "small.20261209140509.txt"), expected);
  EXPECT_FALSE(Exists(folder + L"/small.20261209140509.txt"));
  EXPECT_FALSE(Exists(folder + L"/small.txt"));
  // The next line starts a new file with a mark.
  Log("TelemetryService", LogUtils::Info, L"next");
  EXPECT_EQ(ReadBytes(folder + L"/small.txt"), std::string(kBom) + "next\r\n");
}

TEST_F(FileSinkTest, RollChecksAgainstTheSizeBeforeTheWrite) {
  struct Case {
    std::uint32_t maxFile;
    std::uint32_t maxTotal;
    std::size_t existing;
    bool rolls;
  };
  const std::vector<Case> cases = {
      {1000, 0xFFFFFFFFu, 1000, false},  // not greater than the limit
      {1000, 0xFFFFFFFFu, 1001, true},
      {2097152, 1000, 1001, true},  // total limit below file limit
      {2097152, 1000, 999, false},
      {0, 0xFFFFFFFFu, 1, true},  // a non-numeric maxfilesize reads as 0
      {0, 0xFFFFFFFFu, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    platform::SystemTime t = FixedLocalTime();
    t.minute = static_cast<std::uint16_t>(10 + n);
    SetLocalTime(t);
    const std::wstring name = L"r" + std::to_wstring(n++) + L".txt";
    if (c.existing) WriteBytes(LogPath(name), std::string(c.existing, 'e'));
    Write(Request(name, "new\r\n", LogUtils::EncodingAnsi, c.maxFile, c.maxTotal));
    EXPECT_EQ(!Exists(LogPath(name)), c.rolls);
  }
}

// Rolled files kept because their cabinet could not be made count toward the
// total like cabinets, in the same oldest-first order.
TEST_F(FileSinkTest, PruneKeepsTheNewestArchivesWithinTheTotal) {
  struct Case {
    std::uint32_t maxTotal;
    std::vector<std::wstring> kept;
  };
  const std::vector<std::wstring> all = {L"app.20260101000000.cab", L"app.20260201000000.txt",
                                         L"app.20260301000000.cab"};
  const std::vector<Case> cases = {
      {0xFFFFFFFFu, all},      {300, all},      {299, {all[1], all[2]}},
      {200, {all[1], all[2]}}, {150, {all[2]}}, {0, {}},
  };
  for (const auto& c : cases) {
    for (const auto& name : all) WriteBytes(LogPath(name), std::string(100, 'c'));
    WriteBytes(LogPath(L"app.txt"), std::string(5000, 'l'));    // not counted
    WriteBytes(LogPath(L"other.20250101000000.cab"), "other");  // another log
    LogUtils::pruneLogArchives(LogPath(L"app.txt"), c.maxTotal);
    std::vector<std::wstring> kept;
    for (const auto& name : all) {
      if (Exists(LogPath(name))) kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept) << c.maxTotal;
    EXPECT_TRUE(Exists(LogPath(L"app.txt")));
    EXPECT_TRUE(Exists(LogPath(L"other.20250101000000.cab")));
  }
}

// A roll whose text file its packer still holds: neither that file nor its
// cabinet, which may still be growing, is counted or deleted, and nothing
// newer goes before it.
TEST_F(FileSinkTest, PruneLeavesARollBeingPackedAlone) {
  struct Case {
    std::uint32_t maxTotal;
    std::vector<std::wstring> kept;  // while the roll of March is being packed
    std::vector<std::wstring> keptAfter;  // once its packer let go
  };
  const std::vector<std::wstring> all = {L"app.20260101000000.cab", L"app.20260201000000.cab",
                                         L"app.20260301000000.cab", L"app.20260301000000.txt",
                                         L"app.20260401000000.cab"};
  const std::vector<Case> cases = {
      {0xFFFFFFFFu, all, all},
      {300, all, {all[4]}},  // the packed roll is large, and goes whole
      {150, {all[2], all[3], all[4]}, {all[4]}},
      {50, {all[2], all[3], all[4]}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxTotal);
    for (const auto& name : all) WriteBytes(LogPath(name), std::string(100, 'c'));
    WriteBytes(LogPath(all[2]), std::string(50, 'c'));    // the cabinet half written
    WriteBytes(LogPath(all[3]), std::string(5000, 't'));  // the text being packed
    platform::AppendFile packer;
    ASSERT_EQ(platform::AppendFile::Open(LogPath(all[3]), packer), 0);
    LogUtils::pruneLogArchives(LogPath(L"app.txt"), c.maxTotal);
    const auto kept = [&] {
      std::vector<std::wstring> names;
      for (const auto& name : all) {
        if (Exists(LogPath(name))) names.push_back(name);
      }
      return names;
    };
    EXPECT_EQ(kept(), c.kept);
    packer.Close();
    LogUtils::pruneLogArchives(LogPath(L"app.txt"), c.maxTotal);
    EXPECT_EQ(kept(), c.keptAfter);
  }
}

TEST_F(FileSinkTest, RollPrunesOldCabinetsUnlessUnlimited) {
  WriteBytes(LogPath(L"app.20250101000000.cab"), std::string(600, 'c'));
  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'l'));
  Write(Request(L"app.txt", "x\r\n", LogUtils::EncodingAnsi, 1000, 0xFFFFFFFFu));
  EXPECT_TRUE(Exists(LogPath(L"app.20250101000000.cab")));
  EXPECT_TRUE(Exists(LogPath(L"app.20261209140509.cab")));

  SetLocalTime([] {
    platform::SystemTime t = FixedLocalTime();
    t.hour = 15;
    return t;
  }());
  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'l'));
  // The new archive is small (the text compresses well); the old one no longer fits.
  Write(Request(L"app.txt", "x\r\n", LogUtils::EncodingAnsi, 1000, 400));
  EXPECT_FALSE(Exists(LogPath(L"app.20250101000000.cab")));
  EXPECT_TRUE(Exists(LogPath(L"app.20261209150509.cab")));
}

TEST_F(FileSinkTest, SecondRollInTheSameSecondKeepsTheFirstArchive) {
  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'a'));
  Write(Request(L"app.txt", "first\r\n", LogUtils::EncodingAnsi, 1000));
  const std::wstring cab = LogPath(L"app.20261209140509.cab");
  ASSERT_TRUE(Exists(cab));
  const std::string archive = ReadBytes(cab);

  // Same second: the roll is skipped, nothing is lost or replaced.
  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'b'));
  Write(Request(L"app.txt", "second\r\n", LogUtils::EncodingAnsi, 1000));
  EXPECT_EQ(ReadBytes(cab), archive);
  EXPECT_EQ(ReadLog(L"app.txt"), std::string(2000, 'b') + "second\r\n");

  // A second later the roll goes ahead.
  AdvanceClock(1000);
  Write(Request(L"app.txt", "third\r\n", LogUtils::EncodingAnsi, 1000));
  EXPECT_TRUE(Exists(LogPath(L"app.20261209140510.cab")));
  EXPECT_EQ(ExtractCabinetMember(LogPath(L"app.20261209140510.cab"), "app.20261209140510.txt"),
            std::string(2000, 'b') + "second\r\nthird\r\n");
}

TEST_F(FileSinkTest, RolledFileIsKeptWhenNoCabinetIsMade) {
  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'a'));
  platform::SetFailingOpenForTesting(L".cab", platform::kErrorAccessDenied);
  Write(Request(L"app.txt", "last\r\n", LogUtils::EncodingAnsi, 1000));
  platform::SetFailingOpenForTesting(L"", 0);
  EXPECT_FALSE(Exists(LogPath(L"app.20261209140509.cab")));
  EXPECT_EQ(ReadLog(L"app.20261209140509.txt"), std::string(2000, 'a') + "last\r\n");
}

TEST_F(FileSinkTest, KeptRolledFilesStayWithinTheTotal) {
  // No cabinet can be made for a while: every roll keeps its text file, and
  // the oldest go once together they pass the total.
  platform::SetFailingOpenForTesting(L".cab", platform::kErrorAccessDenied);
  for (int roll = 0; roll < 10; ++roll) {
    AdvanceClock(1000);
    WriteBytes(LogPath(L"app.txt"), std::string(1500, static_cast<char>('a' + roll)));
    Write(Request(L"app.txt", "x\r\n", LogUtils::EncodingAnsi, 1000, 5000));
  }
  platform::SetFailingOpenForTesting(L"", 0);
  std::vector<std::wstring> kept;
  std::uint64_t total = 0;
  for (const auto& name : ListFolder(LogFolder())) {
    if (name == L"app.txt") continue;
    kept.push_back(name);
    total += ReadLog(name).size();
  }
  EXPECT_LE(total, 5000u);
  // The three newest rolls, 1503 bytes each.
  EXPECT_EQ(kept, (std::vector<std::wstring>{L"app.20261209140517.txt", L"app.20261209140518.txt",
                                             L"app.20261209140519.txt"}));
  EXPECT_EQ(ReadLog(L"app.20261209140519.txt"), std::string(1500, 'j') + "x\r\n");
}

TEST_F(FileSinkTest, FullDiskLosesTheLineButTheFullFileStillRolls) {
  WriteBytes(LogPath(L"app.txt"), std::string(800, 'a'));
  platform::SetDiskFullForTesting(true);
  EXPECT_FALSE(Written(Request(L"app.txt", "lost\r\n", LogUtils::EncodingAnsi, 1000)));
  EXPECT_EQ(ReadLog(L"app.txt"), std::string(800, 'a'));  // not a byte of the line

  WriteBytes(LogPath(L"app.txt"), std::string(2000, 'b'));
  EXPECT_FALSE(Written(Request(L"app.txt", "lost too\r\n", LogUtils::EncodingAnsi, 1000)));
  platform::SetDiskFullForTesting(false);
  // Rolled; the cabinet could not be written on the full disk, so the text stays.
  EXPECT_FALSE(Exists(LogPath(L"app.txt")));
  EXPECT_EQ(ReadLog(L"app.20261209140509.txt"), std::string(2000, 'b'));

  Write(Request(L"app.txt", "back\r\n", LogUtils::EncodingUtf8, 1000));
  EXPECT_EQ(ReadLog(L"app.txt"), std::string(kBom) + "back\r\n");
}

TEST_F(FileSinkTest, DefaultLogFolderIsCreatedWhenMissing) {
  ASSERT_FALSE(Exists(LogFolder()));
  Log("TelemetryService", LogUtils::Warning, L"fresh machine");
  EXPECT_EQ(ReadLog(L"telemetry.txt"), kBom + BuiltInLine("TelemetryService", "fresh machine"));

  // Other missing folders are not made up.
  EXPECT_FALSE(Written(Request(L"missing/deeper.txt", "x\r\n", LogUtils::EncodingAnsi)));
  EXPECT_FALSE(Exists(LogPath(L"missing")));
}

// Log file names change with the registry (a topic's name holding "<dt>"),
// and each file's state lasts as long as the process: however many files a
// process has written, only a few keep their descriptors open between lines.
TEST_F(FileSinkTest, FewFilesKeepTheirDescriptorsOpen) {
  const auto openLogFiles = [this] {
    int count = 0;
    const std::string logs = Narrow(platform::NativePath(LogFolder())) + "/";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
      if (!unreadable && target.rfind(logs + "dt", 0) == 0) ++count;
    }
    return count;
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(Written(
          Request(L"dt" + std::to_wstring(i) + L".txt", "line\r\n", LogUtils::EncodingAnsi)));
    }
    EXPECT_LE(openLogFiles(), 32);
  }
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(ReadLog(L"dt" + std::to_wstring(i) + L".txt"), "line\r\nline\r\n");
}

TEST_F(FileSinkTest, ThreadsOfOneProcessLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        Write(Request(L"shared.txt", platform::FormatString("t%d-%d\r\n", t, i),
                      LogUtils::EncodingUtf8));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = ReadLog(L"shared.txt");
  EXPECT_EQ(CountOf(content, "\r\n"), kThreads * kLines);
  EXPECT_EQ(CountOf(content, "\xEF\xBB\xBF"), 1);
}

TEST_F(FileSinkTest, WriterWaitsForAnotherHolderInsteadOfDroppingTheLine) {
  ASSERT_EQ(platform::CreateDirectories(LogFolder()), 0u);
  platform::AppendFile holder;
  ASSERT_EQ(platform::AppendFile::Open(LogPath(L"held.txt"), holder), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Write(Request(L"held.txt", "waited\r\n", LogUtils::EncodingAnsi));
    done = true;
  });
  // Another writer holds the file for longer than a few short retries.
  platform::SleepMs(300);
  EXPECT_FALSE(done.load());
  holder.Close();
  writer.join();
  EXPECT_EQ(ReadLog(L"held.txt"), "waited\r\n");
}

TEST_F(FileSinkTest, WaitForAHeldFileIsBounded) {
  ASSERT_EQ(platform::CreateDirectories(LogFolder()), 0u);
  platform::AppendFile holder;
  ASSERT_EQ(platform::AppendFile::Open(LogPath(L"stuck.txt"), holder), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_FALSE(Written(Request(L"stuck.txt", "dropped\r\n", LogUtils::EncodingAnsi)));
    done = true;
  });
  // Generous bound: the writer gives up long before the holder lets go.
  for (int waited = 0; waited < 10000 && !done.load(); waited += 50) platform::SleepMs(50);
  EXPECT_TRUE(done.load());
  holder.Close();
  writer.join();
  EXPECT_EQ(ReadLog(L"stuck.txt"), "");
}

// A holder that keeps the file: the first line waits its full time, the lines
// after it give up after a few short retries instead of each waiting as long
// (ten full waits took ten seconds of the writer's thread); once a line gets
// through, the next holder is waited for in full again.
TEST_F(FileSinkTest, AHolderThatKeepsTheFileCostsOneFullWaitNotOnePerLine) {
  ASSERT_EQ(platform::CreateDirectories(LogFolder()), 0u);
  platform::AppendFile holder;
  ASSERT_EQ(platform::AppendFile::Open(LogPath(L"kept.txt"), holder), 0);
  EXPECT_FALSE(Written(Request(L"kept.txt", "first\r\n", LogUtils::EncodingAnsi)));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(Written(Request(L"kept.txt", "dropped\r\n", LogUtils::EncodingAnsi)));
  }
  // Generous bound, far below the ten seconds of ten full waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  holder.Close();
  EXPECT_TRUE(Written(Request(L"kept.txt", "through\r\n", LogUtils::EncodingAnsi)));

  ASSERT_EQ(platform::AppendFile::Open(LogPath(L"kept.txt"), holder), 0);
  std::thread writer([&] {
    EXPECT_TRUE(Written(Request(L"kept.txt", "waited\r\n", LogUtils::EncodingAnsi)));
  });
  platform::SleepMs(300);
  holder.Close();
  writer.join();
  EXPECT_EQ(ReadLog(L"kept.txt"), "through\r\nwaited\r\n");
}

TEST_F(FileSinkTest, ThreeProcessesAppendingToOneFileLoseNoLine) {
  constexpr int kProcesses = 3;
  constexpr int kLines = 400;
  Log("TelemetryService", LogUtils::Info, L"parent");
  RunHelpers(kProcesses, [](int p) {
    return std::vector<std::wstring>{L"log", L"proc" + std::to_wstring(p), std::to_wstring(kLines)};
  });
  const std::string content = ReadLog(L"telemetry.txt");
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = platform::FormatString("proc%d-line%d\r\n", p, i);
      ASSERT_EQ(CountOf(content, ") " + text), 1) << text;
    }
  }
}

TEST_F(FileSinkTest, ThreeProcessesRollingOneFileLoseNoLine) {
  constexpr int kProcesses = 3;
  constexpr int kLines = 300;
  // Each helper moves its own clock on by a second per line, so rolls happen
  // often and their stamps meet those of the other helpers.
  RunHelpers(kProcesses, [](int p) {
    return std::vector<std::wstring>{L"roll", L"busy.txt", L"p" + std::to_wstring(p),
                                     std::to_wstring(kLines), L"2000"};
  });
  EXPECT_FALSE(Cabinets().empty());
  const std::string all = AllText(L"busy.");
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = platform::FormatString("p%d-%d\r\n", p, i);
      ASSERT_EQ(CountOf(all, "\n" + text) + (all.rfind(text, 0) == 0 ? 1 : 0), 1) << text;
    }
  }
}

// Writers of several threads, and of several processes, rolling one log into
// cabinets while others pack it: every line is in the current file or in a
// cabinet's member, read back with gcab. The total holds every cabinet, but a
// single rolled text file is larger than it (the file rolls beyond the total),
// so a prune that counted a file still being packed would delete archives.
TEST_F(FileSinkTest, WritersRollingOneLogLoseNoLineWithinTheTotal) {
  struct Case {
    int processes;
    int threads;
    int lines;  // per thread
  };
  const std::vector<Case> cases = {{1, 1, 300}, {1, 8, 150}, {3, 8, 60}};
  constexpr std::uint32_t kMaxTotal = 49152;
  int n = 0;
  for (const auto& c : cases) {
    const std::wstring stem = L"rolling" + std::to_wstring(n++) + L".";
    SCOPED_TRACE(Narrow(stem));
    RunHelpers(c.processes, [&](int p) {
      return std::vector<std::wstring>{
          L"roll-threads",          stem + L"txt",           L"p" + std::to_wstring(p),
          std::to_wstring(c.threads), std::to_wstring(c.lines), L"1048576",
          std::to_wstring(kMaxTotal)};
    });
    int cabinets = 0;
    for (const auto& name : Cabinets()) cabinets += name.rfind(stem, 0) == 0 ? 1 : 0;
    EXPECT_GT(cabinets, 3);
    EXPECT_LE(ArchiveBytes(stem), kMaxTotal);
    const auto numbers = NumbersByWriter(AllText(stem));
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(c.processes * c.threads));
    std::vector<int> every(c.lines);
    for (int i = 0; i < c.lines; ++i) every[i] = i;
    for (const auto& [writer, list] : numbers) EXPECT_EQ(list, every) << writer;
  }
}

// With a total that holds only a few cabinets, only whole cabinets go, oldest
// first: what is left of each writer's lines is its last ones, without a gap.
TEST_F(FileSinkTest, SmallTotalDeletesOnlyTheOldestWholeCabinets) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr std::uint32_t kMaxTotal = 8192;
  RunHelpers(1, [&](int) {
    return std::vector<std::wstring>{L"roll-threads",
                                     L"small.txt",
                                     L"p0",
                                     std::to_wstring(kThreads),
                                     std::to_wstring(kLines),
                                     L"1048576",
                                     std::to_wstring(kMaxTotal)};
  });
  EXPECT_LE(ArchiveBytes(L"small."), kMaxTotal);
  // A thread that finished early may have nothing left.
  const auto numbers = NumbersByWriter(AllText(L"small."));
  ASSERT_FALSE(numbers.empty());
  bool pruned = numbers.size() < static_cast<std::size_t>(kThreads);
  for (const auto& [writer, list] : numbers) {
    pruned = pruned || list.front() > 0;
    std::vector<int> last(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) last[i] = kLines - int(list.size()) + int(i);
    EXPECT_EQ(list, last) << writer;
  }
  EXPECT_TRUE(pruned);
}

}  // namespace
}  // namespace vexa::testkit
