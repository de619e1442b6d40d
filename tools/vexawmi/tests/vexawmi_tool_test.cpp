// tools/vexawmi from outside: queries, method calls, usage and failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Result of one tool run; status stays -1 when popen fails or the child does not exit normally,
// and out holds stdout and stderr together.
struct Output {
  int status = -1;
  std::string out;
};

// Runs vexawmi through the shell with VEXA_WMI_FIXTURE set to the fixture path; arguments are
// pasted in unquoted, so callers must supply their own shell quoting, and 2>&1 puts error messages
// into out.
Output Tool(const std::string& arguments) {
  Output r;
  const std::string command = std::string("VEXA_WMI_FIXTURE='") + VEXA_WMI_FIXTURE_PATH + "' '" +
                              VEXAWMI_PATH + "' " + arguments + " 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(p);
    // Only a normal exit yields an exit code; a signal-killed child reports -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

TEST(VexawmiToolTest, QueriesPrintInstancesWithTheirTypes) {
  // The C++ escape leaves a single backslash, and the single quotes stop the shell from consuming
  // it.
  Output r = Tool("--namespace 'root\\vexatest' \"SELECT Name, ULong, Texts FROM Vexa_Values\"");
  EXPECT_EQ(r.status, 0);
  // 4294967295 shows a full-range unsigned VT_UI4, and the second instance shows NULL properties
  // printed as VT_NULL.
  EXPECT_EQ(r.out,
            "instance 0\n  Name (VT_BSTR) = first\n  ULong (VT_UI4) = 4294967295\n"
            "  Texts (VT_ARRAY|VT_BSTR) = [a, b]\ninstance 1\n  Name (VT_BSTR) = second\n"
            "  ULong (VT_NULL) = NULL\n  Texts (VT_NULL) = NULL\n");
  const std::string pid = std::to_string(::getpid());
  // Queries this test process by its own pid, so the expected Name is the test binary's name.
  r = Tool("\"SELECT ProcessId, Name FROM Win32_Process WHERE ProcessId = " + pid + "\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "instance 0\n  ProcessId (VT_I4) = " + pid +
                       "\n  Name (VT_BSTR) = vexawmi_tool_test\n");
}

TEST(VexawmiToolTest, MethodCalls) {
  // Each input parameter is written as Name=value:CIM_TYPE.
  Output r = Tool("call 'root\\vexatest' Vexa_Test Echo Text=hi:CIM_STRING Count=3:CIM_UINT32");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "output parameters\n  ReturnValue (VT_I4) = 3\n  Text (VT_BSTR) = hi\n"
            "  Seen (VT_BSTR) = Text,Count\n");
  r = Tool("call 'root\\vexatest' Vexa_Test NoOutput");
  EXPECT_EQ(r.out, "no output parameters\n");
  r = Tool("call 'root\\vexatest' Vexa_Test Fail");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "vexawmi: ExecMethod failed: 0x80041001\n");
  // "x" cannot become a CIM_UINT32, so the Put fails and the tool exits 1.
  r = Tool("call 'root\\vexatest' Vexa_Test Echo Count=x:CIM_UINT32");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "vexawmi: Put of Count failed: 0x80041005\n");
}

// Status 2 marks argument and usage errors; status 1 marks failing WMI calls.
TEST(VexawmiToolTest, UsageAndFailures) {
  struct Case {
    const char* arguments;
    int status;
    const char* start;
  } cases[] = {
      {"", 2, "usage: vexawmi"},
      {"call a b", 2, "vexawmi: call needs"},
      {"--bogus", 2, "vexawmi: unknown option --bogus"},
      {"call 'root\\vexatest' Vexa_Test Echo Text", 2, "vexawmi: argument Text is not"},
      {"call 'root\\vexatest' Vexa_Test Echo Text=a:CIM_NOPE", 2, "vexawmi: unknown CIM type"},
      {"\"SELECT * FROM\"", 1, "vexawmi: ExecQuery failed: 0x80041017"},
      {"\"SELECT * FROM Nope\"", 1, "vexawmi: Next failed: 0x80041010"},
      {"--namespace 'root\\none' \"SELECT * FROM x\"", 1,
       "vexawmi: ConnectServer failed: 0x8004100E"},
  };
  for (const Case& c : cases) {
    Output r = Tool(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    // rfind at position 0 is a prefix test: it returns 0 only when out starts with c.start.
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << c.arguments << ": " << r.out;
  }
}

}  // namespace
