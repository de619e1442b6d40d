// A log folder reached through a symbolic link: a program run by root must
// not write its logs wherever the service's user points a link, while a link
// that root placed (logs on another disk) is still followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "testing/child_process.h"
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
  // The folder another user's link leads to.
  fs::path Away() const { return fs::path(Narrow(Root())) / "away"; }
  // Makes the log folder, Away() and beside the log folder a link to Away()
  // owned by another user, then runs `command` while exchanging the folder
  // and the link again and again, each time after a spin of random length up
  // to `longestSpin` (spins rather than sleeps: the window between a check
  // and an open is microseconds wide, shorter than any sleep). Gives the
  // number of swaps; `status` receives the command's wait status.
  int SwapWhileRunning(std::uint32_t seed, int longestSpin, const std::string& command,
                       int& status) const {
    const fs::path logs = Narrow(LogFolder());
    const fs::path link = logs.string() + ".link";
    fs::create_directories(logs);
    fs::create_directories(Away());
    fs::create_directory_symlink(Away(), link);
    if (::lchown(link.c_str(), 4242, 4242) != 0) {
      ADD_FAILURE() << "lchown failed: errno " << errno;
      return 0;
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
      (void)RunCommand(command, status);
      done = true;
    });
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(0, longestSpin);
    int swaps = 0;
    while (!done) {
      // One atomic step: the name is always either the folder or the link.
      if (::renameat2(AT_FDCWD, logs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "exchange failed: errno " << errno;
        break;
      }
      ++swaps;
      for (volatile int spin = pause(random); spin > 0; spin = spin - 1) {
      }
    }
    writer.join();
    return swaps;
  }
  static std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LogFolderLinkTest, ALinkOnTheLogFolderPathIsFollowedOnlyWhenRootOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const fs::path root = Narrow(Root());
  const fs::path logs = Narrow(LogFolder());
  const fs::path telemetry = logs.parent_path();  // ProgramData/Corvane/Telemetry
  struct Link {
    fs::path at;
    std::string target;  // as written into the link (may be relative)
    uid_t owner;
  };
  struct Case {
    const char* name;
    std::vector<Link> links;  // made in this order
    fs::path reached;         // the folder the lines land in when followed
    uid_t refusedOwner;       // the owner named in the refusal; 0 when followed
    fs::path refusedLink;
  };
  const fs::path away = root / "away";
  const Case cases[] = {
      {"Logs linked by another user", {{logs, away.string(), 4242}}, away, 4242, logs},
      {"a folder above linked by another user",
       {{telemetry, away.string(), 4243}},
       away / "Logs",
       4243,
       telemetry},
      {"Logs linked by root", {{logs, away.string(), 0}}, away, 0, {}},
      {"a folder above linked by root, relative", {{telemetry, "../../away", 0}}, away / "Logs", 0,
       {}},
      // Root's link leads through a link of another user.
      {"root's link through another user's",
       {{root / "mid", away.string(), 4244}, {logs, (root / "mid").string(), 0}},
       away,
       4244,
       root / "mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(telemetry);
    fs::remove_all(away);
    fs::remove(root / "mid");
    fs::create_directories(telemetry);
    fs::create_directories(c.reached);
    for (const Link& link : c.links) {
      fs::remove_all(link.at);
      fs::create_directory_symlink(link.target, link.at);
      ASSERT_EQ(::lchown(link.at.c_str(), link.owner, link.owner), 0);
    }

    int status = -1;
    const std::string output = RunCommand(Q(Helper()) + " log tag 3 2>&1", status);
    EXPECT_EQ(status, 0) << output;
    if (c.refusedOwner == 0) {
      EXPECT_EQ(Count(FileText(c.reached / "telemetry.txt"), "tag-line"), 3);
      EXPECT_EQ(output, "");
    } else {
      EXPECT_TRUE(fs::is_empty(c.reached)) << FileText(c.reached / "telemetry.txt");
      // Said once, naming the link and its owner, though three lines were lost.
      EXPECT_EQ(Count(output, c.refusedLink.string() + " is a symbolic link owned by user " +
                                  std::to_string(c.refusedOwner) + ", not by root"),
                1)
          << output;
    }
  }
}

// Another user swaps the log folder and a link of theirs back and forth while
// a root process writes lines: the folder's check and its open may see
// different entries, yet no line ever lands where the link points.
TEST_F(LogFolderLinkTest, ALinkSwappedInWhileLinesAreWrittenIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const std::uint32_t seed = RandomSeed("VEXA_LOG_LINK_SWAP_SEED");
  SCOPED_TRACE("VEXA_LOG_LINK_SWAP_SEED=" + std::to_string(seed));
  std::printf("VEXA_LOG_LINK_SWAP_SEED=%u\n", seed);
  const fs::path away = Away();
  int status = -1;
  const int swaps =
      SwapWhileRunning(seed, 20000, Q(Helper()) + " log swap 20000 2>/dev/null", status);
  EXPECT_EQ(status, 0);
  EXPECT_GT(swaps, 10);
  EXPECT_TRUE(fs::is_empty(away)) << FileText(away / "telemetry.txt").substr(0, 200);
}

// The same swap while the writer rolls its file, packs each rolled file into a
// cabinet and prunes old archives: the folder the link leads to holds archives
// of the same name, older than any the writer makes, and large enough that
// each prune would delete them first. None of them is deleted, and nothing is
// created beside them.
TEST_F(LogFolderLinkTest, ALinkSwappedInWhileTheLogRollsAndPrunesIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const std::uint32_t seed = RandomSeed("VEXA_LOG_PRUNE_SWAP_SEED");
  SCOPED_TRACE("VEXA_LOG_PRUNE_SWAP_SEED=" + std::to_string(seed));
  std::printf("VEXA_LOG_PRUNE_SWAP_SEED=%u\n", seed);
  const fs::path logs = Narrow(LogFolder());
  const fs::path link = logs.string() + ".link";
  const fs::path away = Away();
  fs::create_directories(away);
  const std::string old(20000, 'o');
  const std::vector<std::string> seeded = {
      "telemetry.20200101000000.cab", "telemetry.20200101000001.txt",
      "telemetry.20200101000002.cab", "telemetry.20200101000002.txt"};
  for (const std::string& name : seeded) std::ofstream(away / name, std::ios::binary) << old;

  int status = -1;
  // Lines of 2,000 bytes, a roll every few lines, archives kept to 8,000
  // bytes: nearly every roll prunes.
  const std::string command =
      Q(Helper()) + " roll-threads telemetry.txt swap 2 1500 4000 8000 2>/dev/null";
  const int swaps = SwapWhileRunning(seed, 200000, command, status);
  // 4: lines were lost while the folder was refused; anything else is a crash.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4))
      << status;
  EXPECT_GT(swaps, 10);
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(away)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, seeded);
  for (const std::string& name : seeded) {
    if (fs::exists(away / name)) {
      EXPECT_EQ(FileText(away / name), old) << name;
    }
  }
  // The writer did roll in its own folder meanwhile: a cabinet, or a rolled
  // text file whose packing found the folder swapped away (a busy machine can
  // swap it away at every roll) and waits for the next prune.
  const fs::path real = fs::is_symlink(logs) ? link : logs;
  bool rolled = false;
  for (const auto& entry : fs::directory_iterator(real)) {
    const std::string name = entry.path().filename().string();
    rolled = rolled || entry.path().extension() == ".cab" ||
             (name != "telemetry.txt" && name.rfind("telemetry.", 0) == 0 &&
              entry.path().extension() == ".txt");
  }
  EXPECT_TRUE(rolled);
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
