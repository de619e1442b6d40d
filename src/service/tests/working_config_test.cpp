// The working Config.xml: made from the installed copy, refreshed only when
// the installed copy is newer, and read through the common utilities library.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/system.h"
#include "service/CommonUtilsContext.h"
#include "service_test_support.h"

namespace vexa::servicetest {
namespace {

namespace fs = std::filesystem;
using Telemetry::CommonUtilsContext;
using testkit::Narrow;

// Builds a small, well-formed config whose purge daysAfter attribute holds the given text; for
// example, "7" gives <purge daysAfter="7"/>. The tests compare whole files against this string, so
// any byte that differs in the working copy shows up.
std::string ConfigWithPurgeDays(const std::string& days) {
  return "<?xml version=\"1.0\"?>\n<settings>\n  <purge daysAfter=\"" + days +
         "\"/>\n  <Upload MaxSize=\"4096\"/>\n</settings>\n";
}

// The program folder is a folder of the machine root holding the installed
// Config.xml and (a link to) the common utilities library.
class WorkingConfigTest : public ServiceTest {
 protected:
  // The program folder must exist before the library link goes into it. The link points at the
  // built shared library in VEXA_BIN_DIR, so the test stops if that variable is unset. Setting the
  // program folder last makes loadCommonUtils look for both Config.xml and the library in this
  // root.
  void SetUp() override {
    ServiceTest::SetUp();
    program_ = vp::JoinPath(Root(), L"Program Files/Corvane/Telemetry");
    ASSERT_EQ(vp::CreateDirectories(program_), vp::kErrorSuccess);
    const char* bin = std::getenv("VEXA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_symlink(fs::path(bin) / "vexashared.so",
                       Narrow(vp::JoinPath(program_, L"vexashared.so")));
    vp::SetProgramFolderForTesting(program_);
  }
  void TearDown() override {
    // Clears the program-folder override before the base teardown, so no later test in the process
    // resolves paths into this test's root.
    vp::SetProgramFolderForTesting(L"");
    ServiceTest::TearDown();
  }

  std::wstring Installed() const { return vp::JoinPath(program_, L"Config.xml"); }
  std::wstring Working() const {
    // The working copy sits under the same machine root; DataDirectoryTest below checks that
    // getDataDirectory names this folder.
    return vp::JoinPath(Root(), L"ProgramData/Corvane/Telemetry/Config.xml");
  }
  static void SetTime(const std::wstring& path, fs::file_time_type time) {
    fs::last_write_time(Narrow(path), time);
  }
  static fs::file_time_type Time(const std::wstring& path) {
    return fs::last_write_time(Narrow(path));
  }

  // The "daysAfter" text through a freshly loaded context; "<no reader>" or
  // "<error n>" when it cannot be read.
  static std::string ReadPurgeDays() {
    // A new context on every call means every read repeats the refresh check and loads the library
    // afresh.
    CommonUtilsContext context;
    Telemetry::loadCommonUtils(context);
    std::string result;
    if (context.m_configReader == nullptr) {
      result = "<no reader>";
    } else {
      wchar_t buffer[260];
      // The length starts at the buffer's capacity of 260 wide characters and must change together
      // with the buffer size.
      std::uint32_t length = 260;
      const int r =
          context.m_configReader->getString(L"/settings/purge", L"daysAfter", buffer, length);
      // Zero means the value was read; any other code becomes "<error n>", so each test compares a
      // single string.
      result = r == 0 ? vp::WideToUtf8(buffer) : "<error " + std::to_string(r) + ">";
      EXPECT_NE(context.m_configWriter, nullptr);
    }
    // Release must clear all four pointers even when no reader was made; the checks below hold for
    // both branches.
    Telemetry::releaseCommonUtils(context);
    EXPECT_EQ(context.m_configReader, nullptr);
    EXPECT_EQ(context.m_configWriter, nullptr);
    EXPECT_EQ(context.m_commonUtils, nullptr);
    EXPECT_EQ(context.m_hLibrary, nullptr);
    return result;
  }

  std::wstring program_;
};

TEST_F(WorkingConfigTest, AFreshMachineGetsACopyOfTheInstalledFile) {
  WriteBytes(Installed(), ConfigWithPurgeDays("7"));
  EXPECT_FALSE(Exists(Working()));
  EXPECT_EQ(ReadPurgeDays(), "7");
  EXPECT_EQ(ReadBytes(Working()), ConfigWithPurgeDays("7"));
  // The copy carries the installed file's time: the next load copies nothing.
  EXPECT_EQ(Time(Working()), Time(Installed()));
}

TEST_F(WorkingConfigTest, RefreshHappensOnlyWhenTheInstalledCopyIsNewer) {
  // An hour in the past, so every time derived from it, including base plus 60 seconds, stays
  // earlier than now.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* label;
    std::chrono::seconds installedAge;  // relative to the working copy
    std::string expected;
  };
  // The installed time is base minus installedAge. With -60 seconds the installed copy is 60
  // seconds newer and "45" is copied; with equal times nothing is copied, so the comparison is
  // strictly newer.
  const std::vector<Case> cases = {
      {"installed newer", std::chrono::seconds(-60), "45"},
      {"same time", std::chrono::seconds(0), "edited"},
      {"working newer", std::chrono::seconds(60), "edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both files and both times are reset in each case, so no case depends on the copy an earlier
    // case made.
    WriteBytes(Installed(), ConfigWithPurgeDays("45"));
    WriteBytes(Working(), ConfigWithPurgeDays("edited"));
    SetTime(Working(), base);
    SetTime(Installed(), base - c.installedAge);
    EXPECT_EQ(ReadPurgeDays(), c.expected);
    EXPECT_EQ(ReadBytes(Working()), ConfigWithPurgeDays(c.expected));
  }
}

TEST_F(WorkingConfigTest, TheWorkingCopyServesWhenTheInstalledOneIsMissing) {
  WriteBytes(Working(), ConfigWithPurgeDays("12"));
  EXPECT_EQ(ReadPurgeDays(), "12");
}

TEST_F(WorkingConfigTest, NoCopiesMeansNoReader) {
  EXPECT_EQ(ReadPurgeDays(), "<no reader>");
  EXPECT_FALSE(Exists(Working()));
}

TEST_F(WorkingConfigTest, AMalformedWorkingCopyGivesNoReader) {
  // The purge element is never closed, so parsing fails; the copy is still attempted, and the
  // result is no reader.
  WriteBytes(Installed(), "<settings><purge daysAfter=\"7\"></settings>");
  EXPECT_EQ(ReadPurgeDays(), "<no reader>");
}

TEST_F(WorkingConfigTest, NoLibraryMeansNoReader) {
  WriteBytes(Installed(), ConfigWithPurgeDays("7"));
  // Without the library link, only the reader is lost: the copy step runs before or apart from the
  // library load.
  ASSERT_EQ(vp::DeleteFile(vp::JoinPath(program_, L"vexashared.so")), vp::kErrorSuccess);
  EXPECT_EQ(ReadPurgeDays(), "<no reader>");
  // The working copy is made all the same.
  EXPECT_TRUE(Exists(Working()));
}

// Readers of the working copy never see a half-written file while the
// installed copy keeps changing under them.
TEST_F(WorkingConfigTest, ConcurrentRefreshesNeverExposeAPartialFile) {
  // A file large enough that a copy made in place would be seen half done.
  std::string padding(256 * 1024, ' ');
  auto content = [&](int n) {
    return "<?xml version=\"1.0\"?>\n<settings>\n  <purge daysAfter=\"" + std::to_string(n) +
           "\"/>\n<!--" + padding + "-->\n</settings>\n";
  };
  WriteBytes(Installed(), content(0));
  // The first load makes the working copy before any reader thread starts.
  ASSERT_EQ(ReadPurgeDays(), "0");

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string days = ReadPurgeDays();
        // Any result that starts with '<' is "<no reader>" or "<error n>", which is what a reader
        // meeting a half-written working copy would get.
        if (days.empty() || days[0] == '<') ++failures;
        ++reads;
      }
    });
  }
  auto stamp = fs::file_time_type::clock::now();
  // Each version is written to a side file, stamped one second later than the one before, and
  // moved over Config.xml in one replace. The installed copy itself is therefore never partial,
  // and each version is strictly newer than the last.
  for (int n = 1; n <= 30; ++n) {
    const std::wstring staged = Installed() + L".new";
    WriteBytes(staged, content(n));
    stamp += std::chrono::seconds(1);
    SetTime(staged, stamp);
    ASSERT_EQ(vp::MoveFileReplace(staged, Installed()), vp::kErrorSuccess);
    vp::SleepMs(5);
  }
  // Makes sure the readers really ran alongside the refreshes before they are stopped.
  WaitUntil([&] { return reads.load() > 40; }, 10000);
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Version 30 has the newest stamp, so a final load must have copied it.
  EXPECT_EQ(ReadPurgeDays(), "30");
}

// A copy that fails is logged and reported: the older working copy stays in
// use, keeps its older time, and the next refresh tries again.
TEST_F(WorkingConfigTest, AFailedRefreshKeepsTheOlderCopyAndTriesAgain) {
  using Telemetry::RefreshWorkingConfig;
  using Telemetry::WorkingConfigRefresh;
  struct Fault {
    const char* label;
    std::function<void(bool)> set;
    bool logWritable;  // a full disk takes the log file with it
  };
  // The first fault refuses only the open of the working copy with access denied; the second makes
  // the whole disk full.
  const std::vector<Fault> faults = {
      {"target refused",
       [this](bool on) {
         vp::SetFailingOpenForTesting(on ? Working() : L"", vp::kErrorAccessDenied);
       },
       true},
      {"disk full", [](bool on) { vp::SetDiskFullForTesting(on); }, false},
  };
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    WriteBytes(Installed(), ConfigWithPurgeDays("45"));
    WriteBytes(Working(), ConfigWithPurgeDays("edited"));
    SetTime(Working(), base);
    // The installed copy is 60 seconds newer, so a refresh is due.
    SetTime(Installed(), base + std::chrono::seconds(60));
    // Only the messages that appear after this count belong to this case.
    const std::size_t before = ServiceMessages().size();

    fault.set(true);
    const WorkingConfigRefresh refreshed = RefreshWorkingConfig();
    const std::string days = ReadPurgeDays();
    fault.set(false);
    EXPECT_EQ(refreshed, WorkingConfigRefresh::kNotRefreshed);
    EXPECT_EQ(days, "edited");
    // The working copy keeps its old time, so the next refresh still sees the installed copy as
    // newer and tries again.
    EXPECT_EQ(Time(Working()), base);
    const auto all = ServiceMessages();
    const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    // A full disk also stops the log file from being written, so the message is only looked for
    // when the log is writable.
    if (fault.logWritable) {
      EXPECT_GE(Find(mine, "Failed to copy over the Config file"), 0) << Joined(mine);
    }

    EXPECT_EQ(RefreshWorkingConfig(), WorkingConfigRefresh::kRefreshed);
    EXPECT_EQ(ReadBytes(Working()), ConfigWithPurgeDays("45"));
    // After a successful copy the working copy carries the installed copy's time, so nothing is
    // due.
    EXPECT_EQ(RefreshWorkingConfig(), WorkingConfigRefresh::kCurrent);
  }
}

TEST_F(WorkingConfigTest, AFailedFirstCopyLeavesNoWorkingCopy) {
  WriteBytes(Installed(), ConfigWithPurgeDays("7"));
  vp::SetDiskFullForTesting(true);
  const Telemetry::WorkingConfigRefresh refreshed = Telemetry::RefreshWorkingConfig();
  const std::string days = ReadPurgeDays();
  vp::SetDiskFullForTesting(false);
  // kMissing: the first copy failed and no working copy exists.
  EXPECT_EQ(refreshed, Telemetry::WorkingConfigRefresh::kMissing);
  EXPECT_EQ(days, "<no reader>");
  // No partial or staged file may remain in the data folder after the failed copy.
  for (const std::wstring& name : ListFolder(vp::ParentFolder(Working()))) {
    EXPECT_EQ(name, L"Logs") << "nothing but the log folder";
  }
  EXPECT_EQ(Telemetry::RefreshWorkingConfig(), Telemetry::WorkingConfigRefresh::kRefreshed);
  EXPECT_EQ(ReadPurgeDays(), "7");
}

TEST(DataDirectoryTest, IsTheProductFolderUnderCommonApplicationData) {
  testkit::TemporaryMachineRoot root;
  const std::wstring folder = Telemetry::getDataDirectory();
  EXPECT_EQ(folder, vp::JoinPath(root.path(), L"ProgramData/Corvane/Telemetry"));
  // The call leaves the folder in place, whether it made the folder or found it.
  EXPECT_TRUE(vp::DirectoryExists(folder));
}

}  // namespace
}  // namespace vexa::servicetest
