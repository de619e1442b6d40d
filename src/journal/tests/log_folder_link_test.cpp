// A log folder reached through a symbolic link: a program run by root must
// not write its logs wherever the service's user points a link, while a link
// that root placed (logs on another disk) is still followed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "testing/commands.h"

namespace vexa::testkit {
namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

class LogFolderLinkTest : public JournalTest {
 protected:
  static std::string Helper() { return Narrow(vp::ProgramFolder()) + "/vexajournal_helper"; }
  static int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }
  static std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LogFolderLinkTest, ALinkOnTheLogFolderPathIsFollowedOnlyWhenRootOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const fs::path logs = Narrow(LogFolder());
  const fs::path telemetry = logs.parent_path();  // ProgramData/Corvane/Telemetry
  struct Case {
    const char* name;
    fs::path link;  // the part of the log folder's path made a link
    uid_t owner;
    bool followed;
  };
  const Case cases[] = {
      {"Logs linked by another user", logs, 4242, false},
      {"a folder above linked by another user", telemetry, 4243, false},
      {"Logs linked by root", logs, 0, true},
      {"a folder above linked by root", telemetry, 0, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the link leads: a folder the log must (or must not) reach.
    const fs::path elsewhere = fs::path(Narrow(Root())) / ("elsewhere" + std::to_string(round++));
    fs::remove_all(telemetry);
    fs::create_directories(telemetry.parent_path());
    fs::create_directories(elsewhere);
    if (c.link == telemetry) {
      fs::create_directories(elsewhere / "Logs");
    } else {
      fs::create_directories(telemetry);
    }
    fs::create_directory_symlink(elsewhere, c.link);
    ASSERT_EQ(::lchown(c.link.c_str(), c.owner, c.owner), 0);

    int status = -1;
    const std::string output = RunCommand(Q(Helper()) + " log tag 3 2>&1", status);
    EXPECT_EQ(status, 0) << output;
    const fs::path reached =
        (c.link == telemetry ? elsewhere / "Logs" : elsewhere) / "telemetry.txt";
    if (c.followed) {
      EXPECT_EQ(Count(FileText(reached), "tag-line"), 3);
      EXPECT_EQ(output, "");
    } else {
      EXPECT_FALSE(fs::exists(reached)) << FileText(reached);
      EXPECT_TRUE(fs::is_empty(c.link == telemetry ? elsewhere / "Logs" : elsewhere));
      // Said once, naming the link and its owner, though three lines were lost.
      EXPECT_EQ(Count(output, "is a symbolic link owned by user " +
                                  std::to_string(c.owner) + ", not by root"),
                1)
          << output;
      EXPECT_NE(output.find(c.link.string()), std::string::npos) << output;
    }
    fs::remove(c.link);
  }
}

// The log file itself is never followed, whoever owns the link.
TEST_F(LogFolderLinkTest, ALogFileThatIsALinkIsNotFollowed) {
  const fs::path logs = Narrow(LogFolder());
  fs::create_directories(logs);
  const fs::path victim = fs::path(Narrow(Root())) / "victim.txt";
  { std::ofstream(victim) << "untouched\n"; }
  fs::create_symlink(victim, logs / "telemetry.txt");
  int status = -1;
  const std::string output = RunCommand(Q(Helper()) + " log tag 2 2>&1", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(FileText(victim), "untouched\n");
  EXPECT_TRUE(fs::is_symlink(logs / "telemetry.txt"));
}

}  // namespace
}  // namespace vexa::testkit
