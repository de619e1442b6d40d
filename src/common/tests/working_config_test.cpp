// The working Config.xml refresh with an installed copy too large for the XML
// loader: it is refused before anything is copied, logged as a failed copy,
// and an older working copy stays in use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/working_config.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;
using TelemetryCommonUtils::RefreshWorkingConfig;
using TelemetryCommonUtils::WorkingConfigRefresh;

const TelemetryCommonUtils::WorkingConfigTexts kTexts = {
    L"Config file doesn't exist, trying topy over the config.xml",
    L"Copying the latest config file from the installation directory",
    L"Failed to copy over the Config file", true};

const char kSmallConfig[] = "<?xml version=\"1.0\"?>\n<settings/>\n";

class WorkingConfigTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    SetLogValue(L"bDebugEnable", vp::Dword{1});
    WriteOnlyTopic(L"config", {{L"filter", std::wstring(L"TelemetryService.*.*")},
                               {L"filename", std::wstring(L"config.txt")},
                               {L"format", std::wstring(L"%m")}});
    installed_ = vp::JoinPath(Root(), L"Program Files/Corvane/Telemetry/Config.xml");
    ASSERT_EQ(vp::CreateDirectories(vp::ParentFolder(installed_)), vp::kErrorSuccess);
    working_ = vp::JoinPath(Root(), L"ProgramData/Corvane/Telemetry/Config.xml");
  }

  // A sparse installed Config.xml of `size` bytes, stamped `age` before now.
  void PlantInstalled(std::uint64_t size, std::chrono::seconds age) {
    WriteBytes(installed_, kSmallConfig);
    fs::resize_file(Narrow(installed_), size);
    fs::last_write_time(Narrow(installed_), fs::file_time_type::clock::now() - age);
  }

  std::vector<std::string> Messages() const { return SplitLines(ReadLog(L"config.txt")); }
  // True when one of the messages from the `from`-th on holds `text`.
  bool Logged(const std::string& text, std::size_t from = 0) const {
    const std::vector<std::string> all = Messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::wstring installed_, working_;
};

TEST_F(WorkingConfigTest, AnInstalledCopyOverTheLoadersLimitIsNotCopied) {
  const std::uint64_t limit = vp::XmlDocument::kMaxDocumentBytes;
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(2);
  struct Case {
    const char* label;
    bool workingExists;  // an older working copy
    std::uint64_t installedSize;
    WorkingConfigRefresh expected;
  };
  const Case cases[] = {
      {"first copy, over the limit", false, limit + 1, WorkingConfigRefresh::kMissing},
      {"first copy, 2 GiB", false, 2ull << 30, WorkingConfigRefresh::kMissing},
      {"newer copy, over the limit", true, limit + 1, WorkingConfigRefresh::kNotRefreshed},
      {"first copy, at the limit", false, limit, WorkingConfigRefresh::kRefreshed},
      {"newer copy, at the limit", true, limit, WorkingConfigRefresh::kRefreshed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)vp::DeleteFile(working_);  // missing before the first case
    if (c.workingExists) {
      WriteBytes(working_, kSmallConfig);
      fs::last_write_time(Narrow(working_), older);
    }
    PlantInstalled(c.installedSize, std::chrono::hours(1));
    const std::size_t before = Messages().size();

    EXPECT_EQ(RefreshWorkingConfig("TelemetryService", installed_, kTexts), c.expected);

    const bool failedLogged = Logged("Failed to copy over the Config file", before);
    if (c.installedSize > limit) {
      EXPECT_TRUE(Logged("Failed to copy over the Config file Error=223", before));
      if (c.workingExists) {
        EXPECT_EQ(ReadBytes(working_), kSmallConfig);
        EXPECT_EQ(fs::last_write_time(Narrow(working_)), older);  // the next refresh tries again
      } else {
        EXPECT_FALSE(Exists(working_));
      }
      // Nothing of the refused file was written into the product data folder.
      for (const std::wstring& name : ListFolder(vp::ParentFolder(working_))) {
        EXPECT_TRUE(name == L"Config.xml" || name == L"Logs") << Narrow(name);
      }
    } else {
      EXPECT_FALSE(failedLogged);
      std::uint64_t size = 0;
      EXPECT_EQ(vp::GetFileSize(working_, size), vp::kErrorSuccess);
      EXPECT_EQ(size, c.installedSize);
    }
  }
  EXPECT_TRUE(Logged("Config file doesn't exist, trying topy over the config.xml"));
}

}  // namespace
}  // namespace vexa::testkit
