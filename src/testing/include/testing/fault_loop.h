// Fail-Nth loops (test build only): a scenario runs again and again, the Nth
// call of one kind (open, write, sync, rename, map) failing with one error,
// for N = 1, 2, ... until a run in which the fault no longer fires, that is
// until the scenario passes untouched. After every run the scenario checks
// its invariants with the fault cleared.
//
// A pass is bounded by default: an untouched run counts the scenario's calls
// of the kind, and N steps through them evenly in about VEXA_FAULT_LOOP_MAX
// runs (6 when unset), so a plain `ctest` stays quick. VEXA_FAULT_LOOP_MAX=all
// (or 0) lets N take every value until the scenario passes untouched.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fault_injection.h"

namespace vexa::testkit {

// One kind of call failing with one error.
struct FaultPass {
  platform::SysCall call;
  int error;
};

// "write:3:ENOSPC": the pass at N as VEXA_FAIL_NTH spells it, for a program
// run as another process and for messages.
inline std::string FailNthText(const FaultPass& pass, std::uint64_t n) {
  return std::string(platform::SysCallName(pass.call)) + ":" + std::to_string(n) + ":" +
         std::string(platform::ErrnoName(pass.error));
}

// Open, write, sync, rename and map, each with ENOSPC, EIO and EACCES, and
// one pass of EINTR (which the platform retries: it must change nothing).
inline std::vector<FaultPass> StandardFaultPasses() {
  using platform::SysCall;
  std::vector<FaultPass> passes;
  for (SysCall call : {SysCall::Open, SysCall::Write, SysCall::Sync, SysCall::Rename, SysCall::Map}) {
    for (int error : {ENOSPC, EIO, EACCES}) passes.push_back({call, error});
  }
  passes.push_back({SysCall::Write, EINTR});
  return passes;
}

// The bound on the runs of a pass, 0 for none.
inline std::uint64_t FaultLoopMax() {
  constexpr std::uint64_t kDefaultRuns = 6;
  const char* text = std::getenv("VEXA_FAULT_LOOP_MAX");
  if (text == nullptr || *text == '\0') return kDefaultRuns;
  if (std::string(text) == "all") return 0;
  char* end = nullptr;
  const std::uint64_t value = std::strtoull(text, &end, 10);
  return *end == '\0' ? value : kDefaultRuns;
}

// A scenario of a loop: `prepare` sets up a fresh state without a fault,
// `act` runs under the fault, `check` checks the invariants once the fault is
// cleared (`fired`: the fault happened in this run).
struct FaultScenario {
  std::function<void()> prepare;
  std::function<void()> act;
  std::function<void(const FaultPass& pass, std::uint64_t n, bool fired)> check;
};

// Runs one pass of the loop; the number of runs in which the fault fired.
inline std::uint64_t RunFaultLoop(const FaultPass& pass, const FaultScenario& scenario) {
  const std::uint64_t max = FaultLoopMax();
  std::uint64_t step = 1;
  if (max != 0) {
    platform::ClearSysCallFaults();
    scenario.prepare();
    if (::testing::Test::HasFatalFailure()) return 0;
    platform::ClearSysCallFaults();  // counts the act's calls only
    scenario.act();
    const std::uint64_t calls = platform::SysCallCount(pass.call);
    scenario.check(pass, 0, false);
    step = calls > max ? (calls + max - 1) / max : 1;
  }
  std::uint64_t fired = 0;
  for (std::uint64_t n = 1;; n += step) {
    SCOPED_TRACE(FailNthText(pass, n));
    platform::ClearSysCallFaults();
    scenario.prepare();
    if (::testing::Test::HasFatalFailure()) return fired;
    platform::FailNthSysCall(pass.call, n, pass.error);
    scenario.act();
    const bool firedNow = platform::InjectedFaultFired();
    platform::ClearSysCallFaults();
    scenario.check(pass, n, firedNow);
    if (::testing::Test::HasFailure()) return fired;
    if (!firedNow) break;  // the scenario passed untouched
    ++fired;
  }
  return fired;
}

// Every standard pass in turn. Prints how many runs of each pass failed a
// call; a scenario in which no fault ever fired would test nothing.
inline void RunFaultLoops(const FaultScenario& scenario) {
  std::uint64_t total = 0;
  for (const FaultPass& pass : StandardFaultPasses()) {
    const std::uint64_t fired = RunFaultLoop(pass, scenario);
    std::cout << "fault loop " << platform::SysCallName(pass.call) << " "
              << platform::ErrnoName(pass.error) << ": " << fired << " failing runs" << std::endl;
    total += fired;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(total, 0u) << "no call of the scenario went through the fault seam";
}

}  // namespace vexa::testkit
