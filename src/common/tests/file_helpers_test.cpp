// Copying over a target that may be in use, with a bound on what is copied.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/file_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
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

// A copy removes the temporaries that copies into the same folder left when
// their process was killed: none that a live process still holds, none that a
// schedule for the next start names, and no other names.
TEST_F(FileHelpersTest, ACopyRemovesTheTemporariesOfKilledCopiesOnly) {
  const std::wstring folder = vp::JoinPath(Root(), L"copy");
  ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
  auto in = [&](const wchar_t* name) { return vp::JoinPath(folder, name); };
  WriteBytes(in(L"source.lua"), "new");
  WriteBytes(in(L"target.lua"), "old");
  for (const wchar_t* name : {L"vex1A2B.TMP", L"vexF.TMP", L"vexBEEF.TMP", L"vexC0DE.TMP",
                              L"vex77.TMP", L"vexa.TMP", L"vex12345.TMP", L"vex12.tmp"}) {
    WriteBytes(in(name), "left");
  }
  ASSERT_EQ(vp::ScheduleMoveAtNextStart(in(L"vexBEEF.TMP"), in(L"staged.lua")), vp::kErrorSuccess);
  ASSERT_EQ(vp::ScheduleDeleteAtNextStart(in(L"vexC0DE.TMP")), vp::kErrorSuccess);
  // Another process in the middle of a copy holds its temporary's mark.
  std::shared_ptr<vp::Process> live;
  ASSERT_EQ(vp::Process::Start(L"/bin/sh",
                               {L"-c", L"exec 9<\"$0\" && flock -x 9 && exec sleep 60",
                                in(L"vex77.TMP")},
                               live),
            vp::kErrorSuccess);
  for (int wait = 0; wait < 1000 && !vp::FileInUse(in(L"vex77.TMP")); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(vp::FileInUse(in(L"vex77.TMP")));

  ASSERT_TRUE(Telemetry::CopyFileReplacingLocked(in(L"source.lua").c_str(),
                                                 in(L"target.lua").c_str()));
  EXPECT_EQ(ReadBytes(in(L"target.lua")), "new");
  std::vector<std::wstring> kept = {L"source.lua", L"target.lua", L"vex12.tmp",
                                    L"vex12345.TMP", L"vex77.TMP", L"vexBEEF.TMP",
                                    L"vexC0DE.TMP", L"vexa.TMP"};
  EXPECT_EQ(ListFolder(folder), kept);

  // Killed, it leaves its temporary to the next copy.
  ASSERT_EQ(live->Terminate(9), vp::kErrorSuccess);
  ASSERT_EQ(vp::WaitForSingle(live, 10000), vp::kWaitObject0);
  ASSERT_TRUE(Telemetry::CopyFileReplacingLocked(in(L"source.lua").c_str(),
                                                 in(L"target.lua").c_str()));
  kept.erase(std::find(kept.begin(), kept.end(), L"vex77.TMP"));
  EXPECT_EQ(ListFolder(folder), kept);

  // What was scheduled is still there for the next start.
  ASSERT_EQ(vp::ProcessPendingFileOperations(), vp::kErrorSuccess);
  EXPECT_EQ(ReadBytes(in(L"staged.lua")), "left");
  EXPECT_FALSE(vp::PathExists(in(L"vexC0DE.TMP")));
}

}  // namespace
}  // namespace vexa::testkit
