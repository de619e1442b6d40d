// A registry text import with the Nth open, write, sync, rename or map of the
// process failing, for every N until the import passes untouched (test build:
// the counting fault mode). After every N the registry is readable and holds
// the values as they were before some key line of the import and after all
// lines above it (the values under a key line replace the key's record in one
// write), a failed import names its line and code, and the same import without
// a fault gives the untouched end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "testing/fault_loop.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class RegistryFaultLoopTest : public MachineRootTest {
 protected:
  static std::wstring Lines(const std::vector<std::wstring>& lines, std::size_t count) {
    std::wstring text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) text += lines[i] + L"\n";
    return text;
  }
  // The product's tree as text; "" when it cannot be read.
  static std::wstring Export() {
    std::wstring text;
    if (vp::ExportRegistryText(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane", text) !=
        vp::kErrorSuccess) {
      return L"";
    }
    return text;
  }
  static void Reset(const std::wstring& base) {
    vp::RegistryKey root;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, L"", vp::RegistryAccess::ReadWrite,
                                    vp::RegistryView::Default, root),
              vp::kErrorSuccess);
    const vp::Result deleted = root.DeleteTree(L"SOFTWARE\\Corvane");
    ASSERT_TRUE(deleted == vp::kErrorSuccess || deleted == vp::kErrorFileNotFound) << deleted;
    std::wstring error;
    ASSERT_EQ(vp::ImportRegistryText(base, &error), vp::kErrorSuccess) << vp::WideToUtf8(error);
  }
};

TEST_F(RegistryFaultLoopTest, ImportLeavesAReadableRegistryAtAnyFailingCall) {
  const std::wstring base =
      L"[HKLM\\SOFTWARE\\Corvane\\Telemetry]\n"
      L"\"optIn\"=dword:00000001\n"
      L"\"gone\"=\"old\"\n"
      L"[HKLM\\SOFTWARE\\Corvane\\Telemetry\\Old]\n"
      L"\"x\"=dword:00000001\n"
      L"[HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log]\n";
  const std::vector<std::wstring> change = {
      L"[HKLM\\SOFTWARE\\Corvane\\Telemetry]",
      L"\"optIn\"=dword:00000000",
      L"\"gone\"=-",
      L"\"name\"=\"new \u00e9\"",
      L"[-HKLM\\SOFTWARE\\Corvane\\Telemetry\\Old]",
      L"[HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log\\Topic]",
      L"\"maxsize\"=dword:00001000",
      L"\"data\"=hex:00,01,02,ff",
  };
  const std::wstring text = Lines(change, change.size());

  // The tree after each number of lines of the import that a failure may
  // leave, without a fault: up to a key line, or up to and including it (the
  // key created); the value lines under a key line are written together, so
  // never only some of them.
  std::vector<std::wstring> steps;
  for (std::size_t count = 0; count <= change.size(); ++count) {
    const bool beforeKeyLine = count == change.size() || change[count].front() == L'[';
    const bool afterKeyLine = count > 0 && change[count - 1].front() == L'[';
    if (!beforeKeyLine && !afterKeyLine) continue;
    Reset(base);
    std::wstring error;
    ASSERT_EQ(vp::ImportRegistryText(Lines(change, count), &error), vp::kErrorSuccess)
        << vp::WideToUtf8(error);
    steps.push_back(Export());
    ASSERT_FALSE(steps.back().empty());
  }
  const std::wstring untouched = steps.back();

  vp::Result result = vp::kErrorSuccess;
  std::wstring error;
  FaultScenario import;
  import.prepare = [&] { Reset(base); };
  import.act = [&] { result = vp::ImportRegistryText(text, &error); };
  import.check = [&](const FaultPass& pass, std::uint64_t, bool fired) {
    const std::wstring now = Export();
    ASSERT_FALSE(now.empty()) << "the registry cannot be read";
    if (!fired || pass.error == EINTR) {
      EXPECT_EQ(result, vp::kErrorSuccess) << vp::WideToUtf8(error);
      EXPECT_EQ(now, untouched);
      return;
    }
    if (result == vp::kErrorSuccess) {
      EXPECT_EQ(now, untouched);
    } else {
      // A clear error: the line and the code of the change that failed.
      const std::string message = vp::WideToUtf8(error);
      EXPECT_EQ(message.rfind("line ", 0), 0u) << message;
      EXPECT_NE(message.find("(error " + std::to_string(result) + ")"), std::string::npos)
          << message;
      EXPECT_NE(std::find(steps.begin(), steps.end(), now), steps.end())
          << "a state no step of the import gives:\n"
          << vp::WideToUtf8(now);
    }
    // The same import again, without a fault, ends where an untouched one does.
    std::wstring again;
    EXPECT_EQ(vp::ImportRegistryText(text, &again), vp::kErrorSuccess) << vp::WideToUtf8(again);
    EXPECT_EQ(Export(), untouched);
  };
  RunFaultLoops(import);
}

}  // namespace
}  // namespace vexa::testkit
