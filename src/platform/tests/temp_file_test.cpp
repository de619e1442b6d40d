// Temporary files made exclusively: naming, permissions, checked writes
// (including a write cut short by a full disk) and deletion by the owner.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

using testkit::ReadAll;

// Each test gets its own temporary folder. TearDown resets the disk-full and failing-open hooks so
// that a setting made in one test cannot carry into the next.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-tempfile"));
    folderW_ = Utf8ToWide(folder_.path());
  }
  void TearDown() override {
    SetDiskFullAfterForTesting(UINT64_MAX);
    SetDiskFullForTesting(false);
    SetFailingOpenForTesting(L"", 0);
  }
  // Counts the entries matching "*" in the folder; a failed search counts as 0.
  std::size_t FilesInFolder() const {
    std::vector<FoundFile> found;
    return FindFiles(JoinPath(folderW_, L"*"), found) == kErrorSuccess ? found.size() : 0;
  }
  testkit::TemporaryFolder folder_;
  std::wstring folderW_;
};

TEST_F(TempFileTest, CreatesPrivateFileNamedLikeWindowsAndDeletesItWhenDestroyed) {
  std::wstring path;
  {
    TempFile file;
    ASSERT_EQ(TempFile::Create(folderW_, L"UploadFile", file), kErrorSuccess);
    path = file.path();
    EXPECT_EQ(ParentFolder(path), folderW_);
    // The name is the first three characters of the prefix, then one to four uppercase hex digits
    // that are not all zeros, then ".TMP". For "UploadFile" that gives names such as "Upl1A.TMP".
    EXPECT_TRUE(std::regex_match(WideToUtf8(FileNamePart(path)),
                                 std::regex("Upl(?!0+\\.)[0-9A-F]{1,4}\\.TMP")))
        << WideToUtf8(path);
    struct stat st;
    ASSERT_EQ(::lstat(NativePathUtf8(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Binary bytes go in unchanged, across several writes.
    const std::string bytes("\x07\x00\x00\x00\x0A\x0D\x00\xFF", 8);
    ASSERT_EQ(file.Write(bytes.substr(0, 3)), kErrorSuccess);
    ASSERT_EQ(file.Write(bytes.substr(3)), kErrorSuccess);
    // An empty write succeeds and adds nothing.
    ASSERT_EQ(file.Write(""), kErrorSuccess);
    ASSERT_EQ(file.Close(), kErrorSuccess);
    EXPECT_FALSE(file.IsOpen());
    // After Close, both Write and a second Close report kErrorInvalidHandle, yet the file stays on
    // disk until the object is destroyed.
    EXPECT_EQ(file.Write("x"), kErrorInvalidHandle);
    EXPECT_EQ(file.Close(), kErrorInvalidHandle);
    EXPECT_EQ(ReadAll(NativePathUtf8(path)), bytes);  // still there after Close
  }
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(FilesInFolder(), 0u);
}

// 8 threads making 64 files each must yield 512 distinct paths, all present in the folder.
// Clearing the vectors destroys every TempFile, moved ones included, and each file is deleted.
TEST_F(TempFileTest, ConcurrentCreatorsNeverShareAFile) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 64;
  std::vector<std::vector<TempFile>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TempFile file;
        if (TempFile::Create(folderW_, L"Upl", file) == kErrorSuccess) {
          made[t].push_back(std::move(file));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::wstring> paths;
  for (const auto& list : made) {
    for (const TempFile& f : list) paths.insert(f.path());
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(FilesInFolder(), paths.size());
  made.clear();
  EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(TempFileTest, FullDiskStopsAWritePartWayAndReportsIt) {
  TempFile file;
  ASSERT_EQ(TempFile::Create(folderW_, L"Upl", file), kErrorSuccess);
  // The limit counts bytes across all writes: "abcd" uses 4 of the 6, so only "ef" of "efghi"
  // lands and that write fails. Later writes fail and add nothing.
  SetDiskFullAfterForTesting(6);
  ASSERT_EQ(file.Write("abcd"), kErrorSuccess);
  // Two of these five bytes fit: a short write, then the failure.
  EXPECT_EQ(file.Write("efghi"), kErrorDiskFull);
  EXPECT_EQ(file.Write("j"), kErrorDiskFull);
  EXPECT_EQ(ReadAll(NativePathUtf8(file.path())), "abcdef");

  SetDiskFullAfterForTesting(UINT64_MAX);
  // The flag makes a write fail whatever the byte limit. Once it is cleared the same file takes
  // writes again, so a failed write leaves the file open.
  SetDiskFullForTesting(true);
  EXPECT_EQ(file.Write("k"), kErrorDiskFull);
  SetDiskFullForTesting(false);
  EXPECT_EQ(file.Write("k"), kErrorSuccess);
  EXPECT_EQ(file.Delete(), kErrorSuccess);
  EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(TempFileTest, CreateFailuresLeaveNothingBehind) {
  TempFile file;
  // Each failure returns its own code and leaves the object closed, with an empty path and no file
  // created.
  EXPECT_EQ(TempFile::Create(JoinPath(folderW_, L"missing"), L"Upl", file), kErrorDirectory);
  EXPECT_EQ(TempFile::Create(L"", L"Upl", file), kErrorInvalidParameter);
  SetFailingOpenForTesting(folderW_, kErrorAccessDenied);
  EXPECT_EQ(TempFile::Create(folderW_, L"Upl", file), kErrorAccessDenied);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.path().empty());
  EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(TempFileTest, AFileThatWasMovedIntoAnotherOwnerIsDeletedOnceByIt) {
  TempFile first;
  TempFile second;
  ASSERT_EQ(TempFile::Create(folderW_, L"Upl", first), kErrorSuccess);
  ASSERT_EQ(TempFile::Create(folderW_, L"Upl", second), kErrorSuccess);
  const std::wstring firstPath = first.path();
  const std::wstring secondPath = second.path();
  // Move assignment first deletes the file the target held, then takes over the source's open file
  // and leaves the source with an empty path, so each file is deleted once.
  second = std::move(first);  // the file `second` held goes now
  EXPECT_FALSE(PathExists(secondPath));
  EXPECT_TRUE(PathExists(firstPath));
  EXPECT_TRUE(first.path().empty());
  ASSERT_EQ(second.Write("still open"), kErrorSuccess);
  EXPECT_EQ(second.Delete(), kErrorSuccess);
  EXPECT_FALSE(PathExists(firstPath));
}

}  // namespace
}  // namespace vexa::platform
