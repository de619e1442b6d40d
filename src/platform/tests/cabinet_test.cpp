#include "platform/cabinet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/text.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

using testkit::ReadAll;
using testkit::RunCommand;
using testkit::WriteAll;

// Log-like text: repetitive, as log lines are, with some varying bytes.
std::string LogLikeBytes(std::size_t lines) {
  std::string text;
  unsigned seed = 12345;
  for (std::size_t i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += "12/09/2026 02:05:09 PM vexaservice: 2748 (TelemetryService.) event " +
            std::to_string(i) + " value " + std::to_string(seed) + "\r\n";
  }
  text.push_back('\0');
  text += "\xef\xbb\xbf\xff\xfe trailing bytes";
  return text;
}

class CabinetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-cab"));
    root_ = folder_.path();
    SetMachineRootForTesting(Utf8ToWide(root_));
  }
  void TearDown() override {
    SetDiskFullForTesting(false);
    SetFailingOpenForTesting(L"", 0);
    SetMachineRootForTesting(L"");
    ASSERT_TRUE(folder_.Remove());
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  std::wstring W(const std::string& rel) const { return Utf8ToWide(P(rel)); }

  // The member line `gcab -l` prints: name, size, local date and time, attributes.
  static std::string ListingLine(const std::string& name, std::size_t size, time_t mtime,
                                 unsigned attributes) {
    struct tm local;
    ::localtime_r(&mtime, &local);
    char line[512];
    std::snprintf(line, sizeof line, "%s %zu %04d-%02d-%02d %02d:%02d:%02d 0x%02x", name.c_str(),
                  size, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec & ~1, attributes);
    return line;
  }

  testkit::TemporaryFolder folder_;
  std::string root_;
};

// Runs with a local time zone three hours east of UTC, so a date written in
// UTC instead of local time shows.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(CabinetTest, CabinetHoldsTheMemberWithItsBytesDateAndName) {
  ScopedTimeZone zone("VXT-3");
  const std::string bytes = LogLikeBytes(20000);  // more than one 32 KiB block
  WriteAll(P("telemetry.20261209140509.txt"), bytes);
  const time_t mtime = 1796825109;  // 2026-12-09 14:05:09 UTC, an odd second
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("telemetry.20261209140509.txt").c_str(), times, 0), 0);

  ASSERT_EQ(
      WriteSingleFileCabinet(W("telemetry.20261209140509.cab"), W("telemetry.20261209140509.txt"),
                             L"telemetry.20261209140509.txt"),
      kErrorSuccess);
  std::uint64_t cabSize = 0;
  ASSERT_EQ(GetFileSize(W("telemetry.20261209140509.cab"), cabSize), kErrorSuccess);
  EXPECT_LT(cabSize, bytes.size() / 2);  // compressed

  int status = 0;
  // The tool shows stored times converted from UTC to local time; listing in
  // UTC shows them as stored.
  std::string listing =
      RunCommand("TZ=UTC0 gcab -l '" + P("telemetry.20261209140509.cab") + "'", status);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_EQ(listing, ListingLine("telemetry.20261209140509.txt", bytes.size(), mtime, 0x20) + "\n");
  // 17:05:09 local time, kept as 17:05:08: DOS times count two-second steps.
  EXPECT_NE(listing.find(" 2026-12-09 17:05:08 "), std::string::npos) << listing;

  ASSERT_EQ(::mkdir(P("out").c_str(), 0755), 0);
  std::string extract = RunCommand(
      "gcab -x -C '" + P("out") + "' '" + P("telemetry.20261209140509.cab") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << extract;
  EXPECT_TRUE(ReadAll(P("out/telemetry.20261209140509.txt")) == bytes);
}

TEST_F(CabinetTest, MemberNameAndAttributesAreKept) {
  struct Case {
    const char* file;
    const wchar_t* memberName;
    const char* listedName;
    mode_t mode;
    unsigned attributes;
  };
  const Case cases[] = {
      {"plain.txt", L"stored-name.txt", "stored-name.txt", 0644, 0x20},
      {"readonly.txt", L"readonly.txt", "readonly.txt", 0444, 0x21},
      {".hidden.txt", L".hidden.txt", ".hidden.txt", 0644, 0x22},
      {"empty.txt", L"empty.txt", "empty.txt", 0644, 0x20},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = std::string(c.file) == "empty.txt" ? "" : "line\r\n";
    WriteAll(P(c.file), content);
    ASSERT_EQ(::chmod(P(c.file).c_str(), c.mode), 0);
    struct stat st;
    ASSERT_EQ(::stat(P(c.file).c_str(), &st), 0);
    const std::string cab = "c" + std::to_string(index++) + ".cab";
    ASSERT_EQ(WriteSingleFileCabinet(W(cab), W(c.file), c.memberName), kErrorSuccess);
    int status = 0;
    std::string listing = RunCommand("TZ=UTC0 gcab -l '" + P(cab) + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(listing,
              ListingLine(c.listedName, content.size(), st.st_mtim.tv_sec, c.attributes) + "\n");
  }
}

// Times a DOS date cannot hold are clamped to its range instead of wrapping
// into a wrong year.
TEST_F(CabinetTest, DatesOutsideTheDosRangeAreClamped) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    time_t mtime;
    const char* listed;
  };
  const Case cases[] = {
      {0, " 1980-01-01 00:00:00 "},
      {315532799, " 1980-01-01 00:00:00 "},   // the last second of 1979
      {4354819200, " 2107-12-31 23:59:58 "},  // 2108-01-01
      {4354819199, " 2107-12-31 23:59:58 "},  // the last second of 2107
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    const std::string member = "m" + std::to_string(index) + ".txt";
    const std::string cab = "m" + std::to_string(index++) + ".cab";
    WriteAll(P(member), "x");
    struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P(member).c_str(), times, 0), 0);
    ASSERT_EQ(WriteSingleFileCabinet(W(cab), W(member), Utf8ToWide(member)), kErrorSuccess);
    int status = 0;
    std::string listing = RunCommand("TZ=UTC0 gcab -l '" + P(cab) + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(listing.find(c.listed), std::string::npos) << listing;
  }
}

TEST_F(CabinetTest, MemberTooLargeForTheFormatIsRefused) {
  // A sparse file: its size is real, its blocks are not.
  const int fd = ::open(P("huge.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
  ::close(fd);
  EXPECT_EQ(WriteSingleFileCabinet(W("huge.cab"), W("huge.txt"), L"huge.txt"), kErrorNotSupported);
  EXPECT_FALSE(PathExists(W("huge.cab")));
}

TEST_F(CabinetTest, ExistingTargetIsLeftUntouched) {
  WriteAll(P("log.txt"), "line\r\n");
  WriteAll(P("log.cab"), "an earlier archive");
  EXPECT_EQ(WriteSingleFileCabinet(W("log.cab"), W("log.txt"), L"log.txt"), kErrorFileExists);
  EXPECT_EQ(ReadAll(P("log.cab")), "an earlier archive");
  EXPECT_EQ(ReadAll(P("log.txt")), "line\r\n");

  // A link at the target is an existing target too, and is not written through.
  WriteAll(P("victim"), "keep");
  ASSERT_EQ(::symlink(P("victim").c_str(), P("linked.cab").c_str()), 0);
  EXPECT_EQ(WriteSingleFileCabinet(W("linked.cab"), W("log.txt"), L"log.txt"), kErrorFileExists);
  EXPECT_EQ(ReadAll(P("victim")), "keep");
}

TEST_F(CabinetTest, FailuresLeaveNoCabinetBehind) {
  WriteAll(P("log.txt"), "line\r\n");
  ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(P("log.txt").c_str(), P("link").c_str()), 0);
  struct Case {
    const char* what;
    std::string cabinet;
    std::string member;
    Result expected;
  };
  const Case cases[] = {
      {"missing member", "a.cab", "missing.txt", kErrorFileNotFound},
      {"member is a folder", "b.cab", "folder", kErrorAccessDenied},
      {"member is a FIFO", "d.cab", "fifo", kErrorAccessDenied},  // refused without a writer
      {"member is a link", "e.cab", "link", kErrorAccessDenied},
      {"cabinet folder missing", "nowhere/c.cab", "log.txt", kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WriteSingleFileCabinet(W(c.cabinet), W(c.member), L"log.txt"), c.expected);
    EXPECT_FALSE(PathExists(W(c.cabinet)));
  }
  EXPECT_EQ(ReadAll(P("log.txt")), "line\r\n");
}

TEST_F(CabinetTest, FullDiskAndFailingOpenLeaveNoCabinet) {
  WriteAll(P("log.txt"), LogLikeBytes(100));
  SetDiskFullForTesting(true);
  EXPECT_EQ(WriteSingleFileCabinet(W("log.cab"), W("log.txt"), L"log.txt"), kErrorDiskFull);
  EXPECT_FALSE(PathExists(W("log.cab")));
  SetDiskFullForTesting(false);

  SetFailingOpenForTesting(L"log.cab", kErrorAccessDenied);
  EXPECT_EQ(WriteSingleFileCabinet(W("log.cab"), W("log.txt"), L"log.txt"), kErrorAccessDenied);
  EXPECT_FALSE(PathExists(W("log.cab")));
  SetFailingOpenForTesting(L"", 0);

  EXPECT_EQ(WriteSingleFileCabinet(W("log.cab"), W("log.txt"), L"log.txt"), kErrorSuccess);
  EXPECT_TRUE(FileExists(W("log.cab")));
}

// Packing within a held folder reads the member from it and creates the
// cabinet in it, though its path leads to another folder meanwhile; only
// plain names are taken there, and the checks of the path form hold.
TEST_F(CabinetTest, APackWithinAHeldFolderStaysInThatFolder) {
  ASSERT_EQ(::mkdir(P("logs").c_str(), 0755), 0);
  WriteAll(P("logs/log.txt"), LogLikeBytes(100));
  WriteAll(P("logs/old.cab"), "an earlier archive");
  HeldFolder held;
  ASSERT_EQ(HeldFolder::Open(W("logs"), held), kErrorSuccess);
  ASSERT_EQ(::rename(P("logs").c_str(), P("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(P("logs").c_str(), 0755), 0);
  WriteAll(P("logs/log.txt"), "other");

  ASSERT_EQ(WriteSingleFileCabinet(held, L"log.cab", L"log.txt", L"log.txt"), kErrorSuccess);
  EXPECT_FALSE(PathExists(W("logs/log.cab")));
  int status = 0;
  ASSERT_EQ(::mkdir(P("out").c_str(), 0755), 0);
  const std::string extract =
      RunCommand("gcab -x -C '" + P("out") + "' '" + P("moved/log.cab") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << extract;
  EXPECT_TRUE(ReadAll(P("out/log.txt")) == LogLikeBytes(100));

  ASSERT_EQ(::symlink(P("logs/log.txt").c_str(), P("moved/link.txt").c_str()), 0);
  struct Case {
    const wchar_t* cabinet;
    const wchar_t* member;
    Result expected;
  };
  const Case cases[] = {
      {L"../logs/a.cab", L"log.txt", kErrorInvalidName},
      {L"b.cab", L"../logs/log.txt", kErrorInvalidName},
      {L"..", L"log.txt", kErrorInvalidName},
      {L"c.cab", L"", kErrorInvalidName},
      {L"old.cab", L"log.txt", kErrorFileExists},
      {L"d.cab", L"missing.txt", kErrorFileNotFound},
      {L"e.cab", L"link.txt", kErrorAccessDenied},  // a link is not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.cabinet) + " " + WideToUtf8(c.member));
    EXPECT_EQ(WriteSingleFileCabinet(held, c.cabinet, c.member, L"log.txt"), c.expected);
  }
  EXPECT_EQ(ReadAll(P("moved/old.cab")), "an earlier archive");
  for (const char* name : {"a.cab", "b.cab", "d.cab", "e.cab"}) {
    EXPECT_FALSE(PathExists(W(std::string("moved/") + name))) << name;
    EXPECT_FALSE(PathExists(W(std::string("logs/") + name))) << name;
  }
  EXPECT_EQ(WriteSingleFileCabinet(HeldFolder(), L"f.cab", L"log.txt", L"log.txt"),
            kErrorInvalidHandle);
}

// A member name that would leave the extraction folder, name a folder, or
// that readers cannot take is refused; nothing is written.
TEST_F(CabinetTest, MemberNamesThatAreNotOnePlainFileNameAreRefused) {
  WriteAll(P("log.txt"), "line\r\n");
  const std::wstring refused[] = {
      L"../escape.txt", L"..\\escape.txt", L"/tmp/abs.txt", L"\\abs.txt", L"a/b.txt",
      L"a\\b.txt",     L".",                L"..",            L"C:x.txt",     L"tab\there.txt",
      L"line\nbreak",   std::wstring(256, L'n'), std::wstring(65536, L'n'),
      std::wstring(128, L'\u00e9'),  // 256 bytes of UTF-8
  };
  int index = 0;
  for (const std::wstring& name : refused) {
    SCOPED_TRACE(WideToUtf8(name).substr(0, 40));
    const std::string cab = "r" + std::to_string(index++) + ".cab";
    EXPECT_EQ(WriteSingleFileCabinet(W(cab), W("log.txt"), name), kErrorInvalidName);
    EXPECT_FALSE(PathExists(W(cab)));
  }
  // At the edges of what is kept: 255 bytes, dots inside a name, non-ASCII.
  const std::wstring kept[] = {std::wstring(255, L'n'), L"...txt", L"a..b.txt",
                               std::wstring(127, L'\u00e9') + L"x", L"j\u00e4hrlich.txt"};
  for (const std::wstring& name : kept) {
    SCOPED_TRACE(WideToUtf8(name).substr(0, 40));
    const std::string cab = "k" + std::to_string(index++) + ".cab";
    ASSERT_EQ(WriteSingleFileCabinet(W(cab), W("log.txt"), name), kErrorSuccess);
    int status = 0;
    const std::string listing = RunCommand("gcab -t '" + P(cab) + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(listing, WideToUtf8(name) + "\n");
  }
}

// The member is read through the one descriptor its checks were made on: a
// name switched to a link between the check and the read never puts the
// link's target into the cabinet.
TEST_F(CabinetTest, AMemberSwitchedToALinkWhileItIsPackedIsNeverFollowed) {
  WriteAll(P("secret"), "SECRET-BYTES\n");
  WriteAll(P("log.txt"), "line\r\n");
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    // Mostly the regular file, briefly the link, both made before the swap.
    unsigned turn = 0;
    while (!stop.load()) {
      (void)::unlink(P("l.tmp").c_str());
      (void)::symlink(P("secret").c_str(), P("l.tmp").c_str());
      WriteAll(P("r.tmp"), "line\r\n");
      (void)::rename(P("r.tmp").c_str(), P("log.txt").c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(20 + (turn++ * 37) % 200));
      (void)::rename(P("l.tmp").c_str(), P("log.txt").c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });
  // Up to 150 cabinets or 10 s: on a loaded machine the switcher may lag.
  int made = 0, leaked = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; made < 150 && std::chrono::steady_clock::now() < end; ++i) {
    const std::string cab = "s" + std::to_string(i) + ".cab";
    if (WriteSingleFileCabinet(W(cab), W("log.txt"), L"log.txt") != kErrorSuccess) continue;
    ++made;
    const std::string out = P("x" + std::to_string(i));
    int status = 0;
    (void)RunCommand("mkdir '" + out + "' && gcab -x -C '" + out + "' '" + P(cab) + "'", status);
    if (ReadAll(out + "/log.txt").find("SECRET") != std::string::npos) ++leaked;
  }
  stop = true;
  switcher.join();
  EXPECT_GT(made, 0);
  EXPECT_EQ(leaked, 0) << "of " << made << " cabinets";
}

}  // namespace
}  // namespace vexa::platform
