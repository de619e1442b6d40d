// Copying over a target that may be in use, with a bound on what is copied.
#include <filesystem>
#include <string>

#include "common/file_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/text.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

class FileHelpersTest : public MachineRootTest {};

// A source over the bound is not copied, whether the target is free or held
// by a writer: the target keeps its bytes and nothing is left beside it. A
// sparse source costs nothing to refuse, however large it claims to be.
TEST_F(FileHelpersTest, ASourceOverTheBoundLeavesTheTargetAsItWas) {
  constexpr std::uint64_t kBound = 64ull << 20;
  const std::wstring folder = vp::JoinPath(Root(), L"copy");
  ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
  const std::wstring source = vp::JoinPath(folder, L"source.lua");
  const std::wstring target = vp::JoinPath(folder, L"target.lua");
  const struct {
    const char* label;
    std::uint64_t size;
    bool held;
    bool copied;
  } cases[] = {
      {"at the bound", kBound, false, true},
      {"one byte over", kBound + 1, false, false},
      {"far over", 2ull << 30, false, false},
      {"at the bound, target in use", kBound, true, true},
      {"far over, target in use", 2ull << 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(vp::NativePathUtf8(folder));
    fs::remove(vp::NativePathUtf8(vp::PendingFileOperationsPath()));
    ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
    WriteBytes(source, "new");
    fs::resize_file(vp::NativePathUtf8(source), c.size);
    WriteBytes(target, "old");
    vp::AppendFile holder;
    if (c.held) ASSERT_EQ(vp::AppendFile::Open(target, holder), vp::kErrorSuccess);
    EXPECT_EQ(Telemetry::CopyFileReplacingLocked(source.c_str(), target.c_str(), kBound), c.copied);
    holder.Close();
    std::uint64_t size = 0;
    ASSERT_EQ(vp::GetFileSize(target, size), vp::kErrorSuccess);
    EXPECT_EQ(size, c.copied ? c.size : 3u);
    if (!c.copied) {
      EXPECT_EQ(ReadBytes(target), "old");
      EXPECT_EQ(ListFolder(folder), (std::vector<std::wstring>{L"source.lua", L"target.lua"}));
      std::string pending;
      (void)vp::ReadFileBytes(vp::PendingFileOperationsPath(), pending);
      EXPECT_TRUE(pending.empty()) << "nothing is left for the next start";
    }
  }
}

}  // namespace
}  // namespace vexa::testkit
