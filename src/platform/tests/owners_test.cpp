// The classes that hold a descriptor hold it in UniqueFd: destroying one,
// moving it away or moving another over it leaves no descriptor open and
// closes none twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/in_use_lock.h"
#include "platform/log_files.h"
#include "platform/module_file.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

// Descriptors this process has open now.
int OpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;  // the listing's own
}

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
  const int before = OpenDescriptors();
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);

    UniqueFd third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int replaced = third.Get();
    third = std::move(second);  // the descriptor third held is closed
    EXPECT_FALSE(IsOpenDescriptor(replaced));
    EXPECT_EQ(third.Get(), raw);
    EXPECT_EQ(OpenDescriptors(), before + 1);

    third = std::move(third);  // a self-move keeps it
    EXPECT_TRUE(IsOpenDescriptor(raw));
  }
  EXPECT_FALSE(IsOpenDescriptor(raw));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(UniqueFdTest, ReleaseGivesUpAndCloseReportsTheResult) {
  UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = held.Release();
  EXPECT_FALSE(held);
  EXPECT_TRUE(IsOpenDescriptor(raw));  // released, not closed
  EXPECT_EQ(held.Close(), 0);          // nothing held

  held.Reset(raw);
  EXPECT_EQ(held.Close(), 0);
  EXPECT_FALSE(IsOpenDescriptor(raw));

  // A descriptor that is not open: close's error comes back.
  UniqueFd stale(raw);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

// How each owner is opened: `n` names a distinct file or folder, so two open
// at once do not wait for each other's lock.
struct Opener {
  std::string root;
  std::string Path(int n, const char* suffix) const {
    return root + "/item" + std::to_string(n) + suffix;
  }
  std::string File(int n, const char* suffix) const {
    const std::string path = Path(n, suffix);
    testkit::WriteAll(path, "bytes");
    return path;
  }

  Result Open(int n, ExclusiveFolderLock& out) const {
    const std::string folder = Path(n, ".d");
    (void)::mkdir(folder.c_str(), 0700);  // may exist from an earlier open
    return ExclusiveFolderLock::Acquire(Utf8ToWide(folder), out);
  }
  Result Open(int n, ModuleFile& out) const {
    return ModuleFile::Open(Utf8ToWide(File(n, ".so")), out);
  }
  Result Open(int n, ReadOnlyFile& out) const { return ReadOnlyFile::Open(File(n, ".log"), out); }
  Result Open(int n, DatagramReceiver& out) const { return out.BindUnix(Path(n, ".sock")); }
  Result Open(int n, AppendFile& out) const {
    return AppendFile::Open(Utf8ToWide(Path(n, ".log")), out);
  }
  Result Open(int n, KeptAppendFile& out) const {
    std::uint64_t size = 0;
    return out.Lock(Utf8ToWide(Path(n, ".log")), 1000, size);
  }
  Result Open(int n, TempFile& out) const {
    return TempFile::Create(Utf8ToWide(root), L"T" + std::to_wstring(n), out, /*markInUse=*/true);
  }
  Result Open(int n, InUseLock& out) const {
    return InUseLock::TryTake(Utf8ToWide(File(n, ".tmp")), out);
  }
};

template <typename T>
class DescriptorOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-owners"));
    opener_.root = folder_.path();
  }
  testkit::TemporaryFolder folder_;
  Opener opener_;
};

using Owners = ::testing::Types<ExclusiveFolderLock, ModuleFile, ReadOnlyFile, DatagramReceiver,
                                AppendFile, KeptAppendFile, TempFile, InUseLock>;
TYPED_TEST_SUITE(DescriptorOwnerTest, Owners);

TYPED_TEST(DescriptorOwnerTest, ClosesWhatItHoldsOnEveryPath) {
  const int before = OpenDescriptors();
  {
    TypeParam held;
    ASSERT_EQ(this->opener_.Open(1, held), kErrorSuccess);
    EXPECT_GT(OpenDescriptors(), before);
  }
  EXPECT_EQ(OpenDescriptors(), before) << "destroyed";

  if constexpr (std::is_move_constructible_v<TypeParam>) {
    {
      TypeParam first;
      ASSERT_EQ(this->opener_.Open(1, first), kErrorSuccess);
      const int open = OpenDescriptors();
      TypeParam second(std::move(first));
      EXPECT_EQ(OpenDescriptors(), open) << "moved";

      TypeParam third;
      ASSERT_EQ(this->opener_.Open(2, third), kErrorSuccess);
      third = std::move(second);
      EXPECT_EQ(OpenDescriptors(), open) << "moved over an open one";
      // A moved-from owner may be opened again and closes on its own.
      ASSERT_EQ(this->opener_.Open(3, first), kErrorSuccess);
    }
    EXPECT_EQ(OpenDescriptors(), before) << "all destroyed";
  }
}

}  // namespace
}  // namespace vexa::platform
