// A machine-root test whose logging library starts and ends with fresh state.
// For tests that link the logging library's core and its test hooks
// (vexajournal_testing).
#pragma once

#include "LogUtils/testing/JournalTesting.h"
#include "testing/machine_root.h"

namespace vexa::testkit {

class FreshJournalTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    LogUtils::ResetJournalForTesting();
  }
  void TearDown() override {
    LogUtils::ResetJournalForTesting();
    MachineRootTest::TearDown();
  }
};

}  // namespace vexa::testkit
