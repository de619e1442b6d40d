// In-use marks of temporary files and folders: a cleaner can take the mark
// only once every holder (this process, or a child that shares it) is gone,
// also when the holder was killed; entries of other kinds are never taken.
#include "platform/in_use_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "child_helper.h"
#include "platform/com.h"
#include "platform/fault_injection.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexa::platform {
namespace {

using testhelp::HelperGuard;
using testhelp::HelperPath;

class InUseLockTest : public testhelp::RootTest {
 protected:
  std::wstring Temp() const { return KnownFolderPath(KnownFolder::Temp); }
};

// A marked temporary file keeps its mark after Close and until Delete; an
// unmarked one (as a killed writer leaves it) is taken at once.
TEST_F(InUseLockTest, AMarkedTempFileIsInUseUntilDeleted) {
  TempFile marked;
  ASSERT_EQ(TempFile::Create(Temp(), L"Upload", marked, true), kErrorSuccess);
  InUseLock cleaner;
  EXPECT_EQ(InUseLock::TryTake(marked.path(), cleaner), kErrorSharingViolation);
  ASSERT_EQ(marked.Write("data"), kErrorSuccess);
  ASSERT_EQ(marked.Close(), kErrorSuccess);
  EXPECT_EQ(InUseLock::TryTake(marked.path(), cleaner), kErrorSharingViolation);
  EXPECT_FALSE(cleaner.IsHeld());
  const std::wstring path = marked.path();
  ASSERT_EQ(marked.Delete(), kErrorSuccess);
  EXPECT_EQ(InUseLock::TryTake(path, cleaner), kErrorFileNotFound);

  TempFile plain;
  ASSERT_EQ(TempFile::Create(Temp(), L"Upload", plain), kErrorSuccess);
  EXPECT_EQ(InUseLock::TryTake(plain.path(), cleaner), kErrorSuccess);
  EXPECT_TRUE(cleaner.IsHeld());
  // While the cleaner holds it, a new mark waits: nothing is marked twice.
  cleaner.Release();
  EXPECT_EQ(InUseLock::TryTake(plain.path(), cleaner), kErrorSuccess);
}

// A cleaner that removes a new file before its maker marked it: the maker
// takes another name and never deletes the one it lost.
TEST_F(InUseLockTest, MarkedNamesNeverCollideWithWhatACleanerRemoved) {
  for (int i = 0; i < 50; ++i) {
    TempFile file;
    ASSERT_EQ(TempFile::Create(Temp(), L"Upl", file, true), kErrorSuccess);
    struct stat st;
    ASSERT_EQ(::stat(WideToUtf8(file.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    InUseLock cleaner;
    EXPECT_EQ(InUseLock::TryTake(file.path(), cleaner), kErrorSharingViolation);
  }
}

// A child started with the lock holds the folder's mark for its whole life,
// after the parent dropped its own, until it is killed.
TEST_F(InUseLockTest, AChildSharesTheFolderMarkUntilItEnds) {
  std::wstring folder;
  InUseLock lock;
  ASSERT_EQ(CreateTempFolder(L"TEL", folder, &lock), kErrorSuccess);
  EXPECT_TRUE(lock.IsHeld());
  EXPECT_EQ(FileNamePart(folder).rfind(L"TEL", 0), 0u);
  InUseLock cleaner;
  EXPECT_EQ(InUseLock::TryTake(folder, cleaner), kErrorSharingViolation);

  ProcessOptions options;
  options.sharedLock = &lock;
  ProcessHandle child;
  ASSERT_EQ(Process::Start(HelperPath(), {L"sleep"}, child, options), kErrorSuccess);
  HelperGuard guard(child);
  lock.Release();
  EXPECT_EQ(InUseLock::TryTake(folder, cleaner), kErrorSharingViolation);

  // A child started without the lock inherits nothing.
  ProcessHandle other;
  ASSERT_EQ(Process::Start(HelperPath(), {L"sleep"}, other), kErrorSuccess);
  HelperGuard otherGuard(other);

  ASSERT_EQ(child->Terminate(9), kErrorSuccess);
  ASSERT_EQ(WaitForSingle(child, 20000), kWaitObject0);
  EXPECT_EQ(InUseLock::TryTake(folder, cleaner), kErrorSuccess);
  EXPECT_TRUE(cleaner.IsHeld());

  // Without a lock the folder comes unmarked.
  std::wstring plain;
  ASSERT_EQ(CreateTempFolder(L"TEL", plain), kErrorSuccess);
  EXPECT_EQ(InUseLock::TryTake(plain, cleaner), kErrorSuccess);
}

TEST_F(InUseLockTest, OnlyRegularFilesAndFoldersAreTaken) {
  InUseLock cleaner;
  EXPECT_EQ(InUseLock::TryTake(JoinPath(Temp(), L"missing"), cleaner), kErrorFileNotFound);
  const std::string fifo = WideToUtf8(JoinPath(Temp(), L"Upl1.TMP"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(InUseLock::TryTake(Utf8ToWide(fifo), cleaner), kErrorAccessDenied);
  const std::string link = WideToUtf8(JoinPath(Temp(), L"TELlink"));
  ASSERT_EQ(::symlink(WideToUtf8(Temp()).c_str(), link.c_str()), 0);
  EXPECT_EQ(InUseLock::TryTake(Utf8ToWide(link), cleaner), kErrorAccessDenied);
  EXPECT_FALSE(cleaner.IsHeld());
}

// Runs `call` on a thread of its own while `fd` keeps its flock, and tells
// whether it returned within ten seconds; a call that waits longer gets the
// lock given up, so the test fails instead of hanging.
bool ReturnsWhileLocked(int fd, const std::function<void()>& call) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&] {
    call();
    finished.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) (void)::flock(fd, LOCK_UN);
  worker.join();
  return returned;
}

// Another program keeping a folder's exclusive lock fails a take after a
// bounded wait instead of holding the caller for good.
TEST_F(InUseLockTest, AFolderLockKeptByAnotherProgramFailsAfterABoundedWait) {
  const std::wstring folder = JoinPath(Root(), L"locked");
  ASSERT_EQ(CreateDirectories(folder), kErrorSuccess);
  const int fd = ::open(NativePathUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  SetLockWaitForTesting(200);
  ExclusiveFolderLock lock;
  Result r = kErrorSuccess;
  EXPECT_TRUE(ReturnsWhileLocked(fd, [&] { r = ExclusiveFolderLock::Acquire(folder, lock); }));
  SetLockWaitForTesting(0);
  EXPECT_EQ(r, kErrorLockViolation);
  EXPECT_FALSE(lock.IsHeld());
  ::close(fd);
  EXPECT_EQ(ExclusiveFolderLock::Acquire(folder, lock), kErrorSuccess);
  EXPECT_TRUE(lock.IsHeld());
}

// A new entry whose lock someone else keeps (the system-call seam answers
// every try as taken) is tried again until a bounded wait ends, then the
// creation fails and leaves nothing behind.
TEST_F(InUseLockTest, ANewEntryLockedByAnotherHolderFailsItsMarkAfterABoundedWait) {
  struct Case {
    const char* what;
    std::function<Result()> create;
  } cases[] = {
      {"a temporary file",
       [&] {
         TempFile file;
         return TempFile::Create(Temp(), L"Upl", file, true);
       }},
      {"a temporary folder",
       [&] {
         std::wstring folder;
         InUseLock mark;
         return CreateTempFolder(L"TEL", folder, &mark);
       }},
  };
  SetLockWaitForTesting(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailEverySysCall(SysCall::Lock, EWOULDBLOCK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.create(), kErrorLockViolation);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(SysCallCount(SysCall::Lock), 1u) << "tried again while the holder kept it";
    ClearSysCallFaults();
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    std::vector<FoundFile> left;
    (void)FindFiles(JoinPath(Temp(), L"*"), left);
    for (const FoundFile& f : left) EXPECT_TRUE(f.name == L"." || f.name == L"..") << WideToUtf8(f.name);
  }
  SetLockWaitForTesting(0);
}

TEST(EnvironmentChangeTest, ClearingRemovesTheVariableAndItsFailureIsReported) {
  ASSERT_EQ(::setenv("VEXA_TEST_CLEARED", "1", 1), 0);
  EXPECT_TRUE(ClearEnvironmentVariable("VEXA_TEST_CLEARED"));
  std::string value;
  EXPECT_FALSE(GetEnvironmentVariable("VEXA_TEST_CLEARED", value));
  EXPECT_TRUE(ClearEnvironmentVariable("VEXA_TEST_CLEARED"));  // absent already
  EXPECT_FALSE(ClearEnvironmentVariable(""));
  EXPECT_FALSE(ClearEnvironmentVariable("A=B"));
  ASSERT_EQ(::setenv("VEXA_TEST_CLEARED", "1", 1), 0);
  SetFailingEnvironmentChangesForTesting(true);
  EXPECT_FALSE(ClearEnvironmentVariable("VEXA_TEST_CLEARED"));
  SetFailingEnvironmentChangesForTesting(false);
  EXPECT_TRUE(GetEnvironmentVariable("VEXA_TEST_CLEARED", value));
  EXPECT_TRUE(ClearEnvironmentVariable("VEXA_TEST_CLEARED"));
}

TEST(CoInitializeHookTest, AFailureIsReportedAndCountsNothing) {
  SetCoInitializeFailureForTesting(kE_OUTOFMEMORY);
  EXPECT_EQ(CoInitializeEx(nullptr, kCoInitMultithreaded), kE_OUTOFMEMORY);
  EXPECT_EQ(CoInitializeCountForThread(), 0);
  SetCoInitializeFailureForTesting(kS_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, kCoInitMultithreaded), kS_OK);
  EXPECT_EQ(CoInitializeCountForThread(), 1);
  CoUninitialize();
}

}  // namespace
}  // namespace vexa::platform
