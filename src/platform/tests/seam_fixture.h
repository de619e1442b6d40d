// Test support for the system-call seam (platform/fault_injection.h): a fresh
// machine root per test, and no fault or switch left armed after it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform::testhelp {

class SeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-seam"));
    root_ = folder_.path();
    SetMachineRootForTesting(Utf8ToWide(root_));
    ClearSysCallFaults();
  }
  void TearDown() override {
    ClearSysCallFaults();
    SetFailingOpenForTesting(L"", 0);
    SetMachineRootForTesting(L"");
    ASSERT_TRUE(folder_.Remove());
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  std::wstring W(const std::string& rel) const { return Utf8ToWide(P(rel)); }
  // Names in the root besides `keep` (a temporary left behind shows here).
  std::vector<std::string> Others(const std::string& keep) const {
    std::vector<FoundFile> found;
    std::vector<std::string> names;
    if (FindFiles(Utf8ToWide(root_ + "/*"), found) != kErrorSuccess) return names;
    for (const FoundFile& f : found) {
      if (WideToUtf8(f.name) != keep) names.push_back(WideToUtf8(f.name));
    }
    return names;
  }

  testkit::TemporaryFolder folder_;
  std::string root_;
};

}  // namespace vexa::platform::testhelp
