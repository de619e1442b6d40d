// The system-call seam (platform/fault_injection.h): counting, Nth and every
// faults, retries of an injected EINTR, the path switch, and the environment
// variables that arm a whole program. Test build (VEXA_TEST_HOOKS) only.
#include "platform/fault_injection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "seam_fixture.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"

namespace vexa::platform {
namespace {

// FaultSeamTest adds nothing of its own; every case below runs with SeamFixture's set-up, and the
// W, P and Others calls come from it.
class FaultSeamTest : public testhelp::SeamFixture {};

// Short atomic writes go through open, write, sync and rename on the seam, so each counter is at
// least 1 and no fault has fired yet.
TEST_F(FaultSeamTest, CountsCallsAndFailsOnlyTheNth) {
  ASSERT_EQ(WriteFileAtomically(W("a"), "one"), kErrorSuccess);
  EXPECT_GE(SysCallCount(SysCall::Open), 1u);
  EXPECT_GE(SysCallCount(SysCall::Write), 1u);
  EXPECT_GE(SysCallCount(SysCall::Sync), 1u);
  EXPECT_GE(SysCallCount(SysCall::Rename), 1u);
  EXPECT_FALSE(InjectedFaultFired());

  // The second write from now fails, the first passes.
  const std::uint64_t writes = SysCallCount(SysCall::Write);
  // The count starts from this arming. The write of "two" is call 1 and passes. The write of
  // "three" is call 2 and fails with ENOSPC, which comes back as kErrorDiskFull.
  FailNthSysCall(SysCall::Write, 2, ENOSPC);
  EXPECT_EQ(WriteFileAtomically(W("b"), "two"), kErrorSuccess);
  EXPECT_FALSE(InjectedFaultFired());
  EXPECT_EQ(WriteFileAtomically(W("a"), "three"), kErrorDiskFull);
  EXPECT_TRUE(InjectedFaultFired());
  // Two more writes in all: each short write took one write call, and the failed call is counted
  // too.
  EXPECT_EQ(SysCallCount(SysCall::Write), writes + 2);
  // Fired once: the next write passes; the old content stayed meanwhile.
  std::string bytes;
  ASSERT_EQ(ReadFileBytes(W("a"), bytes), kErrorSuccess);
  EXPECT_EQ(bytes, "one");
  EXPECT_EQ(WriteFileAtomically(W("a"), "four"), kErrorSuccess);

  // Clearing also resets the counters to zero and the fired flag, as the next two checks show.
  ClearSysCallFaults();
  EXPECT_EQ(SysCallCount(SysCall::Write), 0u);
  EXPECT_FALSE(InjectedFaultFired());
}

TEST_F(FaultSeamTest, EveryCallFailsUntilCleared) {
  // An "every" fault stays armed after it fires, so both writes fail. "a" never existed before, so
  // it still does not exist.
  FailEverySysCall(SysCall::Sync, EIO);
  EXPECT_EQ(WriteFileAtomically(W("a"), "x"), kErrorWriteFault);
  EXPECT_EQ(WriteFileAtomically(W("a"), "x"), kErrorWriteFault);
  EXPECT_FALSE(FileExists(W("a")));
  EXPECT_TRUE(Others("a").empty()) << "a temporary file was left behind";
  ClearSysCallFaults();
  EXPECT_EQ(WriteFileAtomically(W("a"), "x"), kErrorSuccess);
}

// A failure injected at each step of a crash-atomic write gives the step's
// code, keeps the old content and leaves no temporary file.
TEST_F(FaultSeamTest, WriteFileAtomicallyMapsTheFailedStep) {
  // Each row gives the step to fail on its first call from arming, the errno injected there, and
  // the Result that WriteFileAtomically should return.
  struct Case {
    SysCall call;
    int err;
    Result expected;
  } const cases[] = {
      {SysCall::Open, EACCES, kErrorAccessDenied},  {SysCall::Open, ENOSPC, kErrorDiskFull},
      {SysCall::Write, ENOSPC, kErrorDiskFull},     {SysCall::Write, EDQUOT, kErrorDiskFull},
      {SysCall::Write, EIO, kErrorWriteFault},      {SysCall::Sync, EIO, kErrorWriteFault},
      {SysCall::Sync, ENOSPC, kErrorDiskFull},      {SysCall::Rename, EACCES, kErrorAccessDenied},
      {SysCall::Rename, EROFS, kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SysCallName(c.call)) + " " + std::string(ErrnoName(c.err)));
    // This set-up write runs before the fault is armed, so it always lands. A failed write can
    // then be checked against "old".
    ASSERT_EQ(WriteFileAtomically(W("f"), "old"), kErrorSuccess);
    FailNthSysCall(c.call, 1, c.err);
    EXPECT_EQ(WriteFileAtomically(W("f"), "new"), c.expected);
    EXPECT_TRUE(InjectedFaultFired());
    std::string bytes;
    ASSERT_EQ(ReadFileBytes(W("f"), bytes), kErrorSuccess);
    EXPECT_EQ(bytes, "old");
    EXPECT_TRUE(Others("f").empty()) << "a temporary file was left behind";
    // Disarm before the next row, so that row's set-up write at the top of the loop is not hit by
    // a fault left over.
    ClearSysCallFaults();
  }
}

// The wrappers that retry an interrupted call retry an injected EINTR: the
// operation succeeds and the seam saw one call more.
TEST_F(FaultSeamTest, InjectedInterruptionsAreRetried) {
  // This file is written before any fault is armed; the read case below needs it.
  ASSERT_EQ(WriteFileAtomically(W("r"), "content"), kErrorSuccess);
  struct Case {
    SysCall call;
    const char* what;
  } const cases[] = {{SysCall::Write, "write"}, {SysCall::Read, "read"}, {SysCall::Lock, "lock"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts with zeroed counters, so the check at the end of the loop counts only that
    // row's calls.
    ClearSysCallFaults();
    FailNthSysCall(c.call, 1, EINTR);
    switch (c.call) {
      case SysCall::Write:
        EXPECT_EQ(WriteFileAtomically(W("w"), "written"), kErrorSuccess);
        break;
      case SysCall::Read: {
        std::string bytes;
        EXPECT_EQ(ReadFileBytes(W("r"), bytes), kErrorSuccess);
        EXPECT_EQ(bytes, "content");
        break;
      }
      // The remaining row is Lock, which AppendFile::Open reaches. The Lock fault further down
      // shows this: it fails the Open itself.
      default: {
        AppendFile f;
        EXPECT_EQ(AppendFile::Open(W("log"), f), kErrorSuccess);
        EXPECT_EQ(f.Append("line\n"), kErrorSuccess);
        break;
      }
    }
    EXPECT_TRUE(InjectedFaultFired());
    // At least two calls: the one that got EINTR and the retry that passed.
    EXPECT_GE(SysCallCount(c.call), 2u);
  }
}

TEST_F(FaultSeamTest, AppendFailuresCutThePartialRecord) {
  AppendFile f;
  ASSERT_EQ(AppendFile::Open(W("log"), f), kErrorSuccess);
  ASSERT_EQ(f.Append("first\n"), kErrorSuccess);
  // The ENOSPC append reports kErrorDiskFull and the EIO one kErrorWriteFault. The read below
  // shows neither left any bytes after "first\n".
  FailNthSysCall(SysCall::Write, 1, ENOSPC);
  EXPECT_EQ(f.Append("second\n"), kErrorDiskFull);
  FailNthSysCall(SysCall::Write, 1, EIO);
  EXPECT_EQ(f.Append("third\n"), kErrorWriteFault);
  f.Close();
  std::string bytes;
  ASSERT_EQ(ReadFileBytes(W("log"), bytes), kErrorSuccess);
  EXPECT_EQ(bytes, "first\n");
  // Another holder's lock is a sharing violation.
  FailNthSysCall(SysCall::Lock, 1, EWOULDBLOCK);
  // f is reused after Close. An EWOULDBLOCK on its lock is reported as kErrorSharingViolation, not
  // as a plain failure.
  EXPECT_EQ(AppendFile::Open(W("log"), f), kErrorSharingViolation);
}

TEST_F(FaultSeamTest, ReadAndMapFailures) {
  ASSERT_EQ(WriteFileAtomically(W("r"), "content"), kErrorSuccess);
  std::string bytes;
  FailNthSysCall(SysCall::Read, 1, EIO);
  EXPECT_EQ(ReadFileBytes(W("r"), bytes), kErrorReadFault);
  FailNthSysCall(SysCall::Open, 1, EACCES);
  EXPECT_EQ(ReadFileBytes(W("r"), bytes), kErrorAccessDenied);
  // A named event lives on a mapped page: a failed map fails the create.
  ClearSysCallFaults();
  // Every map fails, not just the first, so no retry inside Create can succeed.
  FailEverySysCall(SysCall::Map, ENOMEM);
  std::shared_ptr<NamedEvent> event;
  EXPECT_NE(NamedEvent::Create(L"seam-map", true, false, event), kErrorSuccess);
  EXPECT_EQ(event, nullptr);
  EXPECT_TRUE(InjectedFaultFired());
}

// Processes, waits, sockets and service control reach the seam too.
TEST_F(FaultSeamTest, RuntimeCallsReachTheSeam) {
  struct Case {
    const char* what;
    SysCall call;
    std::uint64_t n;
    int err;
    Result expected;
    std::function<Result()> act;
  };
  // Each action builds its own objects inside the lambda, so no row sees state left by another.
  auto start = [] {
    ProcessHandle process;
    return Process::Start(testhelp::HelperPath(), {L"exit", L"7"}, process);
  };
  auto exitCode = [] {
    // An interrupted wait for the child is retried: its code still arrives.
    return static_cast<Result>(testhelp::RunHelper({L"exit", L"7"}));
  };
  auto bindUdp = [] {
    DatagramReceiver receiver;
    return receiver.BindUdp(0);
  };
  auto receive = [] {
    DatagramReceiver receiver;
    // If the bind itself fails, the row returns -1 instead of calling Receive.
    if (receiver.BindUdp(0) != kErrorSuccess) return Result{-1};
    std::string datagram;
    return receiver.Receive(datagram, 20);
  };
  auto query = [] {
    ServiceStatus status;
    return QueryServiceStatus(L"seam-service", status);
  };
  // For sockets, n picks which seam call of a bind fails: EMFILE on the first gives
  // kErrorGenFailure, EADDRINUSE on the second gives kErrorAlreadyExists. An EINTR during a
  // receive wait comes back as kErrorWaitTimeout, while an EINTR in the child's exit wait is
  // retried and 7 still arrives.
  const Case cases[] = {
      {"start", SysCall::Spawn, 1, ENOMEM, kErrorNotEnoughMemory, start},
      {"start", SysCall::Spawn, 1, EACCES, kErrorAccessDenied, start},
      {"wait for exit", SysCall::Wait, 1, EINTR, 7, exitCode},
      {"bind", SysCall::Socket, 1, EMFILE, kErrorGenFailure, bindUdp},
      {"bind", SysCall::Socket, 2, EADDRINUSE, kErrorAlreadyExists, bindUdp},
      {"bind", SysCall::Socket, 2, EACCES, kErrorAccessDenied, bindUdp},
      {"receive", SysCall::Wait, 1, EINTR, kErrorWaitTimeout, receive},
      {"receive", SysCall::Wait, 1, EBADF, kErrorGenFailure, receive},
      {"query service", SysCall::Open, 1, ENOENT, kErrorServiceDoesNotExist, query},
      {"query service", SysCall::Open, 1, EACCES, kErrorAccessDenied, query},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + SysCallName(c.call) + " " +
                 std::string(ErrnoName(c.err)));
    ClearSysCallFaults();
    // Faults were just cleared, so n counts calls made by this row's action only.
    FailNthSysCall(c.call, c.n, c.err);
    EXPECT_EQ(c.act(), c.expected);
    EXPECT_TRUE(InjectedFaultFired());
  }
}

TEST(FaultNames, CallsAndErrnosRoundTrip) {
  // Every SysCall value below Count must map to a name and back to the same value.
  for (int i = 0; i < static_cast<int>(SysCall::Count); ++i) {
    const SysCall call = static_cast<SysCall>(i);
    SysCall back{};
    ASSERT_TRUE(SysCallFromName(SysCallName(call), back)) << SysCallName(call);
    EXPECT_EQ(back, call);
  }
  SysCall alias{};
  // "fsync" is also accepted for Sync, and an unknown name returns false.
  EXPECT_TRUE(SysCallFromName("fsync", alias));
  EXPECT_EQ(alias, SysCall::Sync);
  EXPECT_FALSE(SysCallFromName("bogus", alias));
  EXPECT_EQ(ErrnoFromName("ENOSPC"), ENOSPC);
  // A decimal string is taken as the errno number. An unknown name, or a number too large, gives
  // 0.
  EXPECT_EQ(ErrnoFromName("5"), 5);
  EXPECT_EQ(ErrnoFromName("ENOPE"), 0);
  EXPECT_EQ(ErrnoFromName("99999999999"), 0);
  EXPECT_EQ(ErrnoName(EINTR), "EINTR");
}

// A whole program armed through VEXA_FAIL_NTH fails its Nth call and reports
// it in VEXA_FAULT_REPORT; a malformed value arms nothing.
TEST_F(FaultSeamTest, EnvironmentArmsAWholeProgram) {
  // report is the exact text the armed helper leaves in VEXA_FAULT_REPORT. The EINTR row is
  // retried, so the helper exits successfully yet still reports the fault as fired. A count of 0
  // and an unknown errno arm nothing and leave no report.
  struct Case {
    const char* spec;
    Dword exitCode;
    const char* report;
  } const cases[] = {
      {"write:1:ENOSPC", kErrorDiskFull, "fired write 1 ENOSPC\n"},
      {"sync:1:EIO", kErrorWriteFault, "fired sync 1 EIO\n"},
      {"rename:1:EACCES", kErrorAccessDenied, "fired rename 1 EACCES\n"},
      {"write:1:EINTR", kErrorSuccess, "fired write 1 EINTR\n"},
      {"write:0:ENOSPC", kErrorSuccess, ""},
      {"write:1:ENOPE", kErrorSuccess, ""},
  };
  const std::string report = P("report.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    (void)::unlink(report.c_str());
    // Set before the helper starts, and unset right after it returns, so later helpers run
    // unarmed.
    ASSERT_EQ(::setenv("VEXA_FAIL_NTH", c.spec, 1), 0);
    ASSERT_EQ(::setenv("VEXA_FAULT_REPORT", report.c_str(), 1), 0);
    const Dword code = testhelp::RunHelper({L"write-file", W("out"), L"text"});
    ::unsetenv("VEXA_FAIL_NTH");
    ::unsetenv("VEXA_FAULT_REPORT");
    EXPECT_EQ(code, c.exitCode);
    std::string lines;
    (void)ReadFileBytes(Utf8ToWide(report), lines);  // no report file: no line
    EXPECT_EQ(lines, c.report);
  }
}

}  // namespace
}  // namespace vexa::platform
