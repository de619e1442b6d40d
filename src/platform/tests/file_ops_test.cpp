#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "child_helper.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

class FileOpsTest : public testhelp::RootTest {
 protected:
  std::wstring P(const wchar_t* name) { return JoinPath(Root(), name); }
  void Write(const std::wstring& path, const std::string& bytes) {
    ASSERT_EQ(WriteFileAtomically(path, bytes), 0);
  }
  std::string Read(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(ReadFileBytes(path, bytes), 0);
    return bytes;
  }
  void SetMtime(const std::wstring& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, NativePathUtf8(path).c_str(), times, 0), 0);
  }
  std::vector<std::wstring> Names(const std::wstring& folder) {
    std::vector<FoundFile> found;
    // An empty folder gives kErrorFileNotFound and no names, which is what we want.
    (void)FindFiles(JoinPath(folder, L"*"), found);
    std::vector<std::wstring> names;
    for (const auto& f : found) {
      if (f.name != L"." && f.name != L"..") names.push_back(f.name);
    }
    return names;
  }
};

TEST_F(FileOpsTest, CopyKeepsModificationTimeAndReplaces) {
  std::wstring src = P(L"Config.xml"), dst = P(L"work/Config.xml");
  ASSERT_EQ(CreateDirectories(P(L"work")), 0);
  Write(src, "<settings new='1'/>");
  SetMtime(src, 1700000000);
  Write(dst, "old content that is longer than the new one");
  ASSERT_EQ(CopyFile(src, dst, false), 0);
  EXPECT_EQ(Read(dst), "<settings new='1'/>");
  FileTime t;
  ASSERT_EQ(GetLastWriteTime(dst, t), 0);
  EXPECT_EQ(t.seconds, 1700000000);
  EXPECT_EQ(t.nanoseconds, 123456789);
  EXPECT_EQ(Names(P(L"work")), std::vector<std::wstring>{L"Config.xml"})
      << "no temporary file left";
}

TEST_F(FileOpsTest, CopyReplacesAtomically) {
  std::wstring src = P(L"new.bin"), dst = P(L"target.bin");
  Write(src, std::string(200000, 'n'));
  Write(dst, std::string(100, 'o'));
  // A reader that opened the old file keeps reading the whole old file.
  int reader = ::open(NativePathUtf8(dst).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(CopyFile(src, dst, false), 0);
  char buffer[300];
  ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::string(100, 'o'));
  EXPECT_EQ(Read(dst), std::string(200000, 'n'));
}

TEST_F(FileOpsTest, CopyErrors) {
  Write(P(L"src"), "s");
  Write(P(L"exists"), "e");
  ASSERT_EQ(CreateDirectories(P(L"folder")), 0);
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    bool failIfExists;
    Result expected;
  } cases[] = {
      {L"missing", L"to", false, kErrorFileNotFound},
      {L"no/such/src", L"to", false, kErrorPathNotFound},
      {L"src", L"no/such/to", false, kErrorPathNotFound},
      {L"src", L"exists", true, kErrorFileExists},
      {L"folder", L"to", false, kErrorAccessDenied},
      {L"src", L"folder", false, kErrorAccessDenied},
      {L"src", L"fresh", true, kErrorSuccess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyFile(P(c.from), P(c.to), c.failIfExists), c.expected) << WideToUtf8(c.from);
  }
  EXPECT_EQ(Read(P(L"exists")), "e");
  EXPECT_EQ(Read(P(L"fresh")), "s");

  // A FIFO as the source is refused without waiting for a writer.
  testkit::PlantedFifo fifo(NativePathUtf8(P(L"fifo")));
  ASSERT_TRUE(fifo.made());
  Result copied = kErrorSuccess;
  EXPECT_TRUE(fifo.ReturnsWithoutAWriter([&] { copied = CopyFile(P(L"fifo"), P(L"to"), false); }));
  EXPECT_EQ(copied, kErrorAccessDenied);
  EXPECT_FALSE(PathExists(P(L"to")));
}

// A copy with a bound refuses a source over it, also one whose size said less
// than it holds (as a file growing during the copy does), and leaves the
// target as it was with no temporary file behind.
TEST_F(FileOpsTest, ACopyWithABoundRefusesASourceOverIt) {
  ASSERT_EQ(CreateDirectories(P(L"work")), 0);
  Write(P(L"ten"), "0123456789");
  std::string status;
  ASSERT_EQ(ReadFileBytes(L"/proc/self/status", status), 0);
  ASSERT_GT(status.size(), 100u);
  struct Case {
    std::wstring from;
    std::uint64_t bound;
    Result expected;
  } cases[] = {
      {P(L"ten"), 10, kErrorSuccess},
      {P(L"ten"), 9, kErrorFileTooLarge},
      {P(L"ten"), 0, kErrorFileTooLarge},
      // Its size reads 0; what it holds is over the bound.
      {L"/proc/self/status", 100, kErrorFileTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.from) + " within " + std::to_string(c.bound));
    Write(P(L"work/to"), "old");
    EXPECT_EQ(CopyFile(c.from, P(L"work/to"), false, c.bound), c.expected);
    EXPECT_EQ(Read(P(L"work/to")), c.expected == kErrorSuccess ? "0123456789" : "old");
    EXPECT_EQ(Names(P(L"work")), std::vector<std::wstring>{L"to"}) << "no temporary file left";
  }
}

TEST_F(FileOpsTest, TargetInUseGivesSharingViolation) {
  Write(P(L"src"), "new");
  AppendFile writer;
  ASSERT_EQ(AppendFile::Open(P(L"log.txt"), writer), 0);
  ASSERT_EQ(writer.Append("held"), 0);
  EXPECT_TRUE(FileInUse(P(L"log.txt")));
  EXPECT_EQ(CopyFile(P(L"src"), P(L"log.txt"), false), kErrorSharingViolation);
  EXPECT_EQ(Read(P(L"log.txt")), "held");
  writer.Close();
  EXPECT_FALSE(FileInUse(P(L"log.txt")));
  EXPECT_EQ(CopyFile(P(L"src"), P(L"log.txt"), false), 0);
  EXPECT_FALSE(FileInUse(P(L"missing")));
}

TEST_F(FileOpsTest, PendingOperationsRunInOrderOnce) {
  ASSERT_EQ(CreateDirectories(P(L"tree/sub")), 0);
  Write(P(L"tree/sub/a"), "a");
  Write(P(L"tree/b"), "b");
  Write(P(L"moved"), "replacement");
  Write(P(L"target"), "old");
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"tree/sub/a")), 0);
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"tree/sub")), 0);
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"tree/b")), 0);
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"tree")), 0);
  ASSERT_EQ(ScheduleMoveAtNextStart(P(L"moved"), P(L"target")), 0);
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"never/existed")), 0);
  EXPECT_EQ(ScheduleDeleteAtNextStart(L""), kErrorInvalidParameter);
  // Nothing happens before the next start.
  EXPECT_TRUE(FileExists(P(L"tree/b")));

  int done = -1;
  ASSERT_EQ(ProcessPendingFileOperations(&done), 0);
  EXPECT_EQ(done, 5);
  EXPECT_FALSE(PathExists(P(L"tree")));
  EXPECT_FALSE(PathExists(P(L"moved")));
  EXPECT_EQ(Read(P(L"target")), "replacement");

  ASSERT_EQ(ProcessPendingFileOperations(&done), 0);
  EXPECT_EQ(done, 0) << "the list is emptied";

  struct stat st;
  ASSERT_EQ(::stat(NativePathUtf8(PendingFileOperationsPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileOpsTest, PendingListSurvivesTornRecord) {
  Write(P(L"x"), "x");
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"x")), 0);
  std::string list;
  ASSERT_EQ(ReadFileBytes(PendingFileOperationsPath(), list), 0);
  ASSERT_EQ(WriteFileAtomically(PendingFileOperationsPath(), list + "/partial/rec", true), 0);
  int done = -1;
  ASSERT_EQ(ProcessPendingFileOperations(&done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(FileExists(P(L"x")));
}

// A copy killed midway leaves its temporary beside the target. The next copy
// to that target removes it, but never the temporary of a copy that is still
// running in another process.
TEST_F(FileOpsTest, TemporariesOfKilledCopiesAreRemovedAndLiveOnesKept) {
  ASSERT_EQ(CreateDirectories(P(L"content")), 0);
  const std::wstring big = P(L"big.lua"), target = P(L"content/d.lua");
  {
    // Sparse: the copy writes it out at disk speed, so it is caught midway.
    testkit::WriteAll(NativePathUtf8(big), "x");
    std::error_code ec;
    std::filesystem::resize_file(NativePathUtf8(big), 8ull << 30, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  Write(P(L"small.lua"), "small");
  ProcessHandle copier = testhelp::StartHelper({L"copy-file", big, target});
  ASSERT_TRUE(copier);
  struct Stop {
    ProcessHandle& process;
    ~Stop() {
      if (WaitForSingle(process, 0) == kWaitObject0) return;
      (void)process->Terminate(1000);  // a failure shows in the test's own checks
      (void)WaitForSingle(process, 10000);
    }
  } stop{copier};

  // Caught once it writes: it holds its temporary's mark by then.
  std::wstring temp;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (temp.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::wstring& name : Names(P(L"content"))) {
      struct stat st {};
      const std::wstring path = JoinPath(P(L"content"), name);
      if (name.rfind(L".d.lua.", 0) == 0 && ::stat(NativePathUtf8(path).c_str(), &st) == 0 &&
          st.st_size > 0) {
        temp = name;
      }
    }
    if (temp.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(temp.empty()) << "the other copy never started writing";
  ASSERT_EQ(::kill(static_cast<pid_t>(copier->Id()), SIGSTOP), 0);

  // Alive (if stopped): its temporary stays.
  ASSERT_EQ(CopyFile(P(L"small.lua"), target, false), 0);
  EXPECT_EQ(Read(target), "small");
  EXPECT_TRUE(FileExists(JoinPath(P(L"content"), temp)));

  // Killed: the next copy to the same target removes what it left.
  ASSERT_EQ(::kill(static_cast<pid_t>(copier->Id()), SIGKILL), 0);
  ASSERT_EQ(WaitForSingle(copier, 10000), kWaitObject0);
  EXPECT_TRUE(FileExists(JoinPath(P(L"content"), temp)));
  ASSERT_EQ(CopyFile(P(L"small.lua"), target, false), 0);
  EXPECT_EQ(Names(P(L"content")), std::vector<std::wstring>{L"d.lua"});
}

// A write touches only the abandoned temporaries of its own target: those of
// other targets, live ones, and names that only look alike stay.
TEST_F(FileOpsTest, AWriteRemovesOnlyAbandonedTemporariesOfItsOwnTarget) {
  ASSERT_EQ(CreateDirectories(P(L"dir")), 0);
  const std::vector<std::wstring> kept = {L".other.json.Ab3xYz", L".state.json.Ab3xY",
                                          L".state.json.Ab3xYz1", L".state.json.Ab-xYz",
                                          L"state.json.Ab3xYz"};
  for (const std::wstring& name : kept) Write(JoinPath(P(L"dir"), name), "left");
  Write(JoinPath(P(L"dir"), L".state.json.Qw9Er7"), "abandoned");
  // One some live writer still holds.
  Write(JoinPath(P(L"dir"), L".state.json.Zz0Zz0"), "being written");
  testkit::HeldFlock writer(NativePathUtf8(JoinPath(P(L"dir"), L".state.json.Zz0Zz0")), LOCK_EX);
  ASSERT_TRUE(writer.held());

  ASSERT_EQ(WriteFileAtomically(JoinPath(P(L"dir"), L"state.json"), "new"), 0);
  std::vector<std::wstring> names = Names(P(L"dir"));
  std::sort(names.begin(), names.end());
  std::vector<std::wstring> expected = kept;
  expected.push_back(L".state.json.Zz0Zz0");
  expected.push_back(L"state.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // The owner's sweep of the folder takes the abandoned ones of every target.
  EXPECT_EQ(RemoveAbandonedTemporaries(P(L"dir")), 1);
  EXPECT_FALSE(PathExists(JoinPath(P(L"dir"), L".other.json.Ab3xYz")));
  EXPECT_TRUE(PathExists(JoinPath(P(L"dir"), L".state.json.Zz0Zz0")));
  EXPECT_EQ(Names(P(L"dir")).size(), expected.size() - 1);
}

// Another program keeping the pending list locked fails a schedule and a run
// after a bounded wait instead of holding them for good; nothing recorded
// before is lost, and once it lets go both work.
TEST_F(FileOpsTest, APendingListKeptLockedByAnotherProgramFailsAfterABoundedWait) {
  Write(P(L"x"), "x");
  Write(P(L"y"), "y");
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"x")), 0);  // makes the list
  struct Case {
    const char* what;
    std::function<Result()> call;
  } cases[] = {
      {"a schedule", [&] { return ScheduleDeleteAtNextStart(P(L"y")); }},
      {"a run", [&] { return ProcessPendingFileOperations(); }},
  };
  SetLockWaitForTesting(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = kErrorSuccess;
    {
      testkit::HeldFlock holder(NativePathUtf8(PendingFileOperationsPath()), LOCK_EX);
      ASSERT_TRUE(holder.held());
      EXPECT_TRUE(holder.ReturnsWhileHeld([&] { r = c.call(); }));
    }
    EXPECT_EQ(r, kErrorLockViolation);
  }
  SetLockWaitForTesting(0);
  EXPECT_TRUE(FileExists(P(L"x"))) << "the refused run did nothing";
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"y")), 0);
  int done = -1;
  ASSERT_EQ(ProcessPendingFileOperations(&done), 0);
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(PathExists(P(L"x")));
  EXPECT_FALSE(PathExists(P(L"y")));
}

TEST_F(FileOpsTest, FaultHooksReachCopiesMovesAndPendingOperations) {
  Write(P(L"source"), "new");
  Write(P(L"target"), "old");
  struct Case {
    const char* what;
    const wchar_t* fragment;
    std::function<Result()> operation;
  } cases[] = {
      {"copy", L"target", [&] { return CopyFile(P(L"source"), P(L"target"), false); }},
      {"move", L"target", [&] { return MoveFileReplace(P(L"source"), P(L"target")); }},
      {"move without replacing", L"fresh",
       [&] { return MoveFileNoReplace(P(L"source"), P(L"fresh")); }},
      {"schedule a delete", L"pending-file-operations",
       [&] { return ScheduleDeleteAtNextStart(P(L"target")); }},
      {"schedule a move", L"pending-file-operations",
       [&] { return ScheduleMoveAtNextStart(P(L"source"), P(L"target")); }},
  };
  for (const Case& c : cases) {
    SetFailingOpenForTesting(c.fragment, kErrorAccessDenied);
    EXPECT_EQ(c.operation(), kErrorAccessDenied) << c.what;
    SetFailingOpenForTesting(L"", 0);
    EXPECT_EQ(Read(P(L"target")), "old") << c.what;
    EXPECT_EQ(Read(P(L"source")), "new") << c.what;
    EXPECT_FALSE(PathExists(P(L"fresh"))) << c.what;
  }
  EXPECT_FALSE(PathExists(PendingFileOperationsPath())) << "nothing was scheduled";

  // Processing: a failing list is kept for later; a failing target is not done.
  ASSERT_EQ(ScheduleMoveAtNextStart(P(L"source"), P(L"target")), 0);
  ASSERT_EQ(ScheduleDeleteAtNextStart(P(L"source")), 0);
  int done = -1;
  // The switch fails the open with EIO, which an open reports as a general failure.
  SetFailingOpenForTesting(L"pending-file-operations", kErrorWriteFault);
  EXPECT_EQ(ProcessPendingFileOperations(&done), kErrorGenFailure);
  EXPECT_EQ(done, 0);
  SetFailingOpenForTesting(L"target", kErrorAccessDenied);
  EXPECT_EQ(ProcessPendingFileOperations(&done), 0);
  SetFailingOpenForTesting(L"", 0);
  EXPECT_EQ(done, 1) << "only the delete ran";
  EXPECT_EQ(Read(P(L"target")), "old");
  EXPECT_FALSE(PathExists(P(L"source")));
}

TEST_F(FileOpsTest, TempFileNames) {
  std::wstring a, b;
  ASSERT_EQ(GetTempFileName(Root(), L"vexa", 0, a), 0);
  ASSERT_EQ(GetTempFileName(Root(), L"vexa", 0, b), 0);
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    std::wstring file = FileNamePart(name);
    EXPECT_EQ(file.substr(0, 3), L"vex");
    EXPECT_EQ(file.substr(file.size() - 4), L".TMP");
    EXPECT_TRUE(FileExists(name)) << "a chosen name is created";
  }
  std::wstring fixed;
  ASSERT_EQ(GetTempFileName(Root(), L"ab", 0x1A2B, fixed), 0);
  EXPECT_EQ(fixed, JoinPath(Root(), L"ab1A2B.TMP"));
  EXPECT_FALSE(FileExists(fixed)) << "a given number only forms the name";
  EXPECT_EQ(GetTempFileName(P(L"missing"), L"vexa", 0, fixed), kErrorDirectory);

  std::wstring folder;
  ASSERT_EQ(CreateTempFolder(L"vexaupd", folder), 0);
  EXPECT_TRUE(DirectoryExists(folder));
  EXPECT_EQ(ParentFolder(folder), JoinPath(Root(), L"Temp"));
  struct stat st;
  ASSERT_EQ(::stat(NativePathUtf8(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileOpsTest, AttributesAndFolders) {
  Write(P(L"f"), "f");
  EXPECT_EQ(SetFileAttributes(P(L"f"), kFileAttributeHidden), 0);
  EXPECT_EQ(SetFileAttributes(P(L"f"), kFileAttributeNormal), 0);
  EXPECT_EQ(Read(P(L"f")), "f");
  EXPECT_EQ(SetFileAttributes(P(L"missing"), kFileAttributeHidden), kErrorFileNotFound);

  ASSERT_EQ(CreateDirectories(P(L"d/e")), 0);
  EXPECT_EQ(RemoveDirectory(P(L"d")), kErrorDirNotEmpty);
  EXPECT_EQ(RemoveDirectory(P(L"d/e")), 0);
  EXPECT_EQ(RemoveDirectory(P(L"d")), 0);
  EXPECT_EQ(RemoveDirectory(P(L"d")), kErrorFileNotFound);
  EXPECT_EQ(RemoveDirectory(P(L"f")), kErrorDirectory);
}

}  // namespace
}  // namespace vexa::platform
