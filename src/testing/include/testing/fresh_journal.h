// A machine-root test whose logging library starts and ends with fresh state.
// For tests that link the logging library's core (and its private headers).
#pragma once

#include "Journal.h"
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
