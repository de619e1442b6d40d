/*
 * Tests process start, exit codes, termination and command-line handling by running the platform
 * helper program as the child. Most tests start the helper in one mode (exit, session, sleep or
 * args), wait up to 20000 ms on its handle, then check either the exit code or the file the helper
 * wrote under the test root. Two tests cover command lines: one checks SplitCommandLine's quoting
 * and backslash rules, and the other checks that StartCommandLine finds a program in a folder
 * whose name has a blank.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "child_helper.h"
#include "platform/file_ops.h"
#include "platform/text.h"

namespace vexa::platform {
namespace {

using testhelp::HelperGuard;
using testhelp::HelperPath;
using testhelp::StartHelper;

class ProcessTest : public testhelp::RootTest {};

TEST_F(ProcessTest, ExitCodesArrive) {
  // The codes include 0 and 255, the two ends of the 8-bit range that an exit status carries.
  for (Dword code : {0u, 1u, 7u, 255u}) {
    ProcessHandle p = StartHelper({L"exit", std::to_wstring(code)});
    ASSERT_TRUE(p);
    EXPECT_GT(p->Id(), 0u);
    ASSERT_EQ(WaitForSingle(p, 20000), kWaitObject0);
    EXPECT_TRUE(p->Finished());
    EXPECT_EQ(p->ExitCode(), code);
  }
}

// A child started in a session of its own is out of reach of the parent's
// terminal signals; by default it shares the parent's session.
TEST_F(ProcessTest, NewSessionOption) {
  // The helper's session mode writes "leader" only when its session id equals its own pid, which
  // happens only when it starts a new session.
  for (bool newSession : {false, true}) {
    const std::wstring file = JoinPath(Root(), newSession ? L"new.txt" : L"same.txt");
    ProcessHandle p;
    ProcessOptions options;
    options.newSession = newSession;
    ASSERT_EQ(Process::Start(HelperPath(), {L"session", file}, p, options), kErrorSuccess);
    ASSERT_EQ(WaitForSingle(p, 20000), kWaitObject0);
    EXPECT_EQ(p->ExitCode(), 0u);
    std::string text;
    ASSERT_EQ(ReadFileBytes(file, text), kErrorSuccess);
    EXPECT_EQ(text, newSession ? "leader" : "member");
  }
}

TEST_F(ProcessTest, StartFailures) {
  ProcessHandle p;
  // Each of these three failures has its own code: a missing file in an existing folder, a missing
  // folder, and an empty path.
  EXPECT_EQ(Process::Start(JoinPath(Root(), L"missing"), {}, p), kErrorFileNotFound);
  EXPECT_EQ(Process::Start(JoinPath(Root(), L"no/such/dir/prog"), {}, p), kErrorPathNotFound);
  EXPECT_EQ(Process::Start(L"", {}, p), kErrorInvalidParameter);
  // A file that is not a program.
  std::wstring plain = JoinPath(Root(), L"plain.txt");
  ASSERT_EQ(WriteFileAtomically(plain, "text"), 0);
  // Only a nonzero result is required here, but the handle must stay empty after the failed start.
  EXPECT_NE(Process::Start(plain, {}, p), 0);
  EXPECT_FALSE(p);
}

TEST_F(ProcessTest, TerminateSetsExitCodeAndWakesMixedWait) {
  HelperGuard guard(StartHelper({L"sleep"}));
  ProcessHandle p = guard.get();
  ASSERT_TRUE(p);
  auto local = Event::Create(true, false);
  std::vector<WaitableHandle> objects{local, p};
  // While the helper sleeps, neither the event nor the process is signalled, so this short wait
  // times out.
  EXPECT_EQ(WaitForAny(objects, 50), kWaitTimeout);
  EXPECT_EQ(p->ExitCode(), Process::kStillActive);
  ASSERT_EQ(p->Terminate(1067), 0);
  // Index 1 in objects is the process, so kWaitObject0 + 1 shows that the process, not the event,
  // woke the wait.
  EXPECT_EQ(WaitForAny(objects, 20000), kWaitObject0 + 1);
  EXPECT_EQ(p->ExitCode(), 1067u);
  EXPECT_EQ(p->Terminate(5), 0) << "terminating an ended process is harmless";
  EXPECT_EQ(p->ExitCode(), 1067u);
}

TEST_F(ProcessTest, DroppedHandleLeavesProcessRunning) {
  std::wstring out = JoinPath(Root(), L"late.txt");
  {
    ProcessHandle p = StartHelper({L"args", out, L"done"});
    ASSERT_TRUE(p);
  }
  EXPECT_TRUE(testhelp::WaitForFile(out));
}

TEST_F(ProcessTest, SplitCommandLineFollowsWindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"", {}},
      {L"  a  b\tc ", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"/Start /SoftwareId=VEXACONT1000 /updchecktimeout=60000",
       {L"/Start", L"/SoftwareId=VEXACONT1000", L"/updchecktimeout=60000"}},
      {L"a\\\\b c", {L"a\\\\b", L"c"}},  // backslashes not before a quote stay
      {L"\"a\\\"b\"", {L"a\"b"}},        // \" is a literal quote
      {L"\"a\\\\\" b", {L"a\\", L"b"}},  // \\" is a backslash, then the quote acts
      {L"a\"b c\"d", {L"ab cd"}},
      {L"\"a\"\"b\"", {L"a\"b"}},  // "" inside quotes
      {L"\"\"", {L""}},
      {L"/Stop ", {L"/Stop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << WideToUtf8(c.line);
  }
}

// Command lines as the service builds them: a quoted program path, and an
// unquoted one in a folder whose name has a blank.
TEST_F(ProcessTest, CommandLineFindsProgramInFolderWithBlank) {
  std::wstring folder = JoinPath(Root(), L"Program Files/Corvane Telemetry");
  ASSERT_EQ(CreateDirectories(folder), 0);
  std::wstring program = JoinPath(folder, L"vexarefresh");
  // The copy has no .exe suffix, yet the first two cases name program.exe and are still expected
  // to start it.
  ASSERT_EQ(CopyFile(HelperPath(), program, false), 0);
  std::wstring out = JoinPath(Root(), L"args.txt");

  struct Case {
    std::wstring line;
  } cases[] = {
      {L"\"" + program + L".exe\" args " + out + L" /Start \"two words\""},
      {program + L".exe args " + out + L" /Start \"two words\""},
      {program + L" args " + out + L" /Start \"two words\""},
  };
  for (const auto& c : cases) {
    (void)DeleteFile(out);  // absent before the first case
    ProcessHandle p;
    ASSERT_EQ(Process::StartCommandLine(c.line, p), 0) << WideToUtf8(c.line);
    ASSERT_EQ(WaitForSingle(p, 20000), kWaitObject0);
    EXPECT_EQ(p->ExitCode(), 0u);
    std::string text;
    ASSERT_EQ(ReadFileBytes(out, text), 0);
    // The args mode writes each argument after the output file on its own line, so the quoted "two
    // words" must arrive as one argument.
    EXPECT_EQ(text, "/Start\ntwo words\n") << WideToUtf8(c.line);
  }
  ProcessHandle p;
  // This path runs through a folder name with a blank but names no program, and it must end in
  // kErrorFileNotFound.
  EXPECT_EQ(Process::StartCommandLine(JoinPath(Root(), L"Program Files/nothing here /Stop "), p),
            kErrorFileNotFound);
}

}  // namespace
}  // namespace vexa::platform
