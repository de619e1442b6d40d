// Loading the product's own modules: a module is loaded only when no one but
// root and the service's user can change it or put another file at its path,
// so that the file the check looked at is the file the loader maps.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/module_trust.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

constexpr char kComponent[] = "TelemetryService";
constexpr uid_t kNobody = 65534;  // the user the test hands files to when it plays another
constexpr int kGoodMark = 1;
constexpr int kPlantedMark = 2;

using MarkFunction = int (*)();

class ModuleTrustTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    base_ = fs::path(vp::NativePathUtf8(Root())) / "modules";
    fs::create_directories(base_);
    fs::permissions(base_, fs::perms(0755));
  }

  // Loads `file`: the module's mark, or 0 when it was refused.
  int Load(const fs::path& file) {
    vp::ModuleHandle module;
    if (Telemetry::LoadOwnModule(vp::Utf8ToWide(file.string()), module, std::wstring(),
                                 kComponent) != vp::kErrorSuccess) {
      return 0;
    }
    auto mark = module->GetExportAs<MarkFunction>("TrustTestModuleMark");
    return mark != nullptr ? mark() : -1;
  }

  // Another process that swaps `target` for `good` and for `planted` in turn,
  // in a loop, each time by one rename, until it is killed.
  static vp::ProcessHandle StartSwapper(const fs::path& good, const fs::path& planted,
                                        const fs::path& target) {
    const std::wstring swapper =
        L"import os, sys\n"
        L"good, planted, target = sys.argv[1:4]\n"
        L"spare = target + '.swap'\n"
        L"while True:\n"
        L"    for source in (good, planted):\n"
        L"        try:\n"
        L"            os.unlink(spare)\n"
        L"        except FileNotFoundError:\n"
        L"            pass\n"
        L"        os.link(source, spare)\n"
        L"        os.replace(spare, target)\n";
    vp::ProcessHandle process;
    EXPECT_EQ(vp::Process::Start(L"/usr/bin/python3",
                                 {L"-c", swapper, vp::Utf8ToWide(good.string()),
                                  vp::Utf8ToWide(planted.string()),
                                  vp::Utf8ToWide(target.string())},
                                 process),
              vp::kErrorSuccess);
    return process;
  }

  fs::path base_;
};

TEST_F(ModuleTrustTest, AModuleIsLoadedOnlyWhenNoOtherUserCanPutAFileAtItsPath) {
  ASSERT_EQ(::geteuid(), 0u) << "the test plays another user through chown";
  const fs::path upper = base_ / "upper";
  const fs::path folder = upper / "lower";
  const fs::path module = folder / "trusted.so";
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool loaded;
  } cases[] = {
      {"as installed", [] {}, true},
      {"the module's folder others may write", [&] { fs::permissions(folder, fs::perms(0777)); },
       false},
      {"the module's folder its group may write", [&] { fs::permissions(folder, fs::perms(0775)); },
       false},
      {"a folder further up others may write", [&] { fs::permissions(upper, fs::perms(0757)); },
       false},
      {"a folder further up that another user owns",
       [&] { ASSERT_EQ(::chown(upper.c_str(), kNobody, kNobody), 0); }, false},
      {"a sticky folder others may write, as the system's temporary folder",
       [&] { fs::permissions(folder, fs::perms(01777)); }, true},
      {"a sticky folder that another user owns",
       [&] {
         fs::permissions(folder, fs::perms(01777));
         ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
       },
       false},
      {"a link to the module from a folder others may write",
       [&] {
         const fs::path open = base_ / "open";
         fs::create_directories(open);
         fs::permissions(open, fs::perms(0777));
         fs::create_symlink(module, open / "link.so");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(upper);
    fs::remove_all(base_ / "open");
    fs::create_directories(folder);
    fs::permissions(upper, fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    fs::copy_file(TRUST_TEST_GOOD, module);
    fs::permissions(module, fs::perms(0644));
    c.arrange();
    const fs::path loadedBy =
        fs::exists(base_ / "open" / "link.so") ? base_ / "open" / "link.so" : module;
    EXPECT_EQ(Load(loadedBy), c.loaded ? kGoodMark : 0);
  }
}

// Another process swaps, in a loop, the checked module for one the check
// refuses (others may change it), in a folder others may write. No load ever
// runs the planted module.
TEST_F(ModuleTrustTest, AModuleSwappedBetweenTheCheckAndTheLoadIsNeverLoaded) {
  const fs::path open = base_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  const fs::path good = base_ / "good.so";
  const fs::path planted = base_ / "planted.so";
  fs::copy_file(TRUST_TEST_GOOD, good);
  fs::permissions(good, fs::perms(0644));
  fs::copy_file(TRUST_TEST_PLANTED, planted);
  fs::permissions(planted, fs::perms(0666));
  const fs::path target = open / "module.so";
  fs::copy_file(good, target);
  fs::permissions(target, fs::perms(0644));

  vp::ProcessHandle process = StartSwapper(good, planted, target);
  ASSERT_TRUE(process);
  int goodLoads = 0, plantedLoads = 0, refusals = 0;
  const std::uint64_t end = vp::TickCount64() + 4000;
  for (int i = 0; i < 4000 && vp::TickCount64() < end && plantedLoads == 0; ++i) {
    const int mark = Load(target);
    if (mark == kGoodMark) ++goodLoads;
    if (mark == kPlantedMark) ++plantedLoads;
    if (mark == 0) ++refusals;
  }
  (void)process->Terminate(9);
  (void)vp::WaitForSingle(process, 5000);
  EXPECT_EQ(plantedLoads, 0) << goodLoads << " loads of the checked module, " << refusals
                             << " refusals";
  EXPECT_GT(refusals, 0);
}

// A file a caller examines and then opens again by its path (a key): it is
// accepted only when no other user can put another file or link at that path.
TEST_F(ModuleTrustTest, AFileIsSafeOnlyWhenNoOtherUserCanPutAnotherAtItsPath) {
  ASSERT_EQ(::geteuid(), 0u) << "the test plays another user through chown";
  const fs::path folder = base_ / "keys";
  const fs::path key = folder / "key.bin";
  const fs::path open = base_ / "open";
  struct Case {
    const char* label;
    std::function<void()> arrange;
    fs::path asked;
    bool safe;
  } cases[] = {
      {"as installed", [] {}, key, true},
      {"its folder others may write", [&] { fs::permissions(folder, fs::perms(0777)); }, key,
       false},
      {"a folder above others may write", [&] { fs::permissions(base_, fs::perms(0757)); }, key,
       false},
      {"its folder sticky", [&] { fs::permissions(folder, fs::perms(01777)); }, key, true},
      {"a link to it in a folder others may write",
       [&] { fs::create_symlink(key, open / "key.bin"); }, open / "key.bin", false},
      {"a link in a safe folder to it", [&] { fs::create_symlink(key, folder / "link.bin"); },
       folder / "link.bin", true},
      {"a link in a safe folder to a file in a folder others may write",
       [&] {
         fs::copy_file(key, open / "real.bin");
         fs::permissions(open / "real.bin", fs::perms(0644));
         fs::create_symlink(open / "real.bin", folder / "link.bin");
       },
       folder / "link.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::permissions(base_, fs::perms(0755));
    fs::remove_all(folder);
    fs::remove_all(open);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    {
      std::ofstream(key) << "key";
    }
    fs::permissions(key, fs::perms(0644));
    c.arrange();
    EXPECT_EQ(Telemetry::PathSafeFromOtherUsers(vp::Utf8ToWide(c.asked.string()), kComponent),
              c.safe);
  }
  fs::permissions(base_, fs::perms(0755));
}

// The check and then the read by path, while another process swaps the file
// for one the check refuses: no read accepted by the check gets that file.
TEST_F(ModuleTrustTest, AFileSwappedBetweenTheCheckAndTheReadIsNeverAccepted) {
  const fs::path open = base_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  const fs::path good = base_ / "good.bin";
  const fs::path planted = base_ / "planted.bin";
  std::ofstream(good) << "good";
  std::ofstream(planted) << "planted";
  fs::permissions(good, fs::perms(0644));
  fs::permissions(planted, fs::perms(0666));
  const fs::path target = open / "key.bin";
  fs::copy_file(good, target);
  fs::permissions(target, fs::perms(0644));
  vp::ProcessHandle process = StartSwapper(good, planted, target);
  ASSERT_TRUE(process);
  int accepted = 0, plantedReads = 0;
  const std::uint64_t end = vp::TickCount64() + 3000;
  for (int i = 0; i < 20000 && vp::TickCount64() < end && plantedReads == 0; ++i) {
    const std::wstring path = vp::Utf8ToWide(target.string());
    if (!Telemetry::PathSafeFromOtherUsers(path, kComponent)) continue;
    ++accepted;
    std::string bytes;
    if (vp::ReadFileBytes(path, bytes) == vp::kErrorSuccess && bytes == "planted") ++plantedReads;
  }
  (void)process->Terminate(9);
  (void)vp::WaitForSingle(process, 5000);
  EXPECT_EQ(plantedReads, 0) << accepted << " reads accepted by the check";
}

}  // namespace
}  // namespace vexa::testkit
