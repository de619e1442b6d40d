// Facts about the running system and process.
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vp = vexa::platform;

namespace {

// ProcessName defaults to the test binary's name, a non-empty hook value replaces it, and an empty
// hook value brings the default back, so the test leaves no override behind.
TEST(System, NamesAreNonEmpty) {
  EXPECT_EQ(vp::ProcessName(), "platform_system_test");
  vp::SetProcessNameForTesting("vexaservice");
  EXPECT_EQ(vp::ProcessName(), "vexaservice");
  vp::SetProcessNameForTesting("");
  EXPECT_EQ(vp::ProcessName(), "platform_system_test");

  const std::wstring folder = vp::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), L'/');
  // The program folder must be an absolute path with no trailing separator.
  EXPECT_NE(folder.back(), L'/');

  EXPECT_FALSE(vp::UserName().empty());
  const std::string computer = vp::ComputerName();
  EXPECT_FALSE(computer.empty());
  // The computer name is held to at most 15 characters and may contain no lowercase ASCII letters.
  EXPECT_LE(computer.size(), 15u);
  for (char c : computer) EXPECT_FALSE(c >= 'a' && c <= 'z') << computer;
}

// These are checked as exact values, not values read from the host, so the same expectations hold
// on every machine that runs the test.
TEST(System, FixedFacts) {
  const vp::OsVersion& v = vp::GetOsVersion();
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(v.majorVersion, 10u);
  EXPECT_EQ(vp::ProcessSessionId(), 0u);
  EXPECT_EQ(vp::WindowStationName(), "WinSta0");
}

TEST(System, MessageTable) {
  struct Case {
    vp::Dword code;
    const char* text;
  };
  // A known code maps to its text ending in "\r\n". A code with no message gives an empty string,
  // and an HRESULT that wraps a known code gives that code's text.
  const Case cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {259, "No more data is available.\r\n"},
      {1460, "This operation returned because the timeout period expired.\r\n"},
      {0x80070005u, "Access is denied.\r\n"},  // the same error as an HRESULT
      {0x80004005u, "Unspecified error\r\n"},
      {4242, ""},
      {0x80071234u, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vp::SystemMessage(c.code), c.text) << c.code;

  // Each listed code needs a real message: at least one character before the closing "\r\n", which
  // is why the size must be at least 3.
  const vp::Dword required[] = {0,    1,    2,    3,    5,    6,    8,    13,   14,  18,
                                32,   33,   50,   80,   87,   112,  120,  122,  123, 126, 193,
                                127,  145,  161,  170,  183,  206,  234,  258,  259, 267,
                                1008, 1018, 1056, 1058, 1060, 1062, 1063, 1066, 1460};
  for (vp::Dword code : required) {
    const std::string text = vp::SystemMessage(code);
    ASSERT_GE(text.size(), 3u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
  }
}

// GetEnvironmentVariable reads the live process environment, so setenv and unsetenv take effect at
// once; after removal it returns false.
TEST(System, EnvironmentAndDebugger) {
  ::setenv("VEXA_TEST_VALUE", "on", 1);
  std::string value;
  EXPECT_TRUE(vp::GetEnvironmentVariable("VEXA_TEST_VALUE", value));
  EXPECT_EQ(value, "on");
  ::unsetenv("VEXA_TEST_VALUE");
  EXPECT_FALSE(vp::GetEnvironmentVariable("VEXA_TEST_VALUE", value));
  // Under a plain test run no debugger is attached.
  EXPECT_FALSE(vp::IsDebuggerPresent());
}

// With VEXA_DEBUG_OUTPUT unset, nothing reaches stderr. Once it is set, narrow text is written as
// given and wide text arrives as UTF-8, with no separator added between calls.
TEST(System, DebugOutputGoesToStderrOnlyWhenEnabled) {
  ::unsetenv("VEXA_DEBUG_OUTPUT");
  ::testing::internal::CaptureStderr();
  vp::OutputDebugTextA("hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::setenv("VEXA_DEBUG_OUTPUT", "1", 1);
  ::testing::internal::CaptureStderr();
  vp::OutputDebugTextA("first ");
  vp::OutputDebugTextW(L"gr\u00fc\u00dfe\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "first gr\xC3\xBC\xC3\x9F"
            "e\n");
  ::unsetenv("VEXA_DEBUG_OUTPUT");
}

// The capture hook takes a plain function, so captured messages are kept in this global. Each
// entry pairs the wide flag with the raw bytes.
std::vector<std::pair<bool, std::string>> g_captured;
void Capture(bool wide, std::string_view bytes) { g_captured.emplace_back(wide, bytes); }

TEST(System, DebugOutputReachesCaptureAndSocketAsAOrW) {
  g_captured.clear();
  vp::SetDebugOutputCaptureForTesting(&Capture);
  // The process id keeps this socket path apart from other test processes. The unlink clears a
  // leftover file that would otherwise make bind fail.
  const std::string socketPath = ::testing::TempDir() + "/debug-" + std::to_string(::getpid());
  ::unlink(socketPath.c_str());
  // A datagram socket keeps each debug message separate, so each recv below returns exactly one
  // message.
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The temporary path must fit in sun_path for the copy and the bind to work.
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("VEXA_DEBUG_SOCKET", socketPath.c_str(), 1);

  // The 0xFF byte is not valid UTF-8, yet the narrow message carries it through unchanged.
  vp::OutputDebugTextA(std::string_view("a\xFFz", 3));
  vp::OutputDebugTextW(L"\u00fc");

  const std::string pid = std::to_string(::getpid());
  char buffer[256];
  // MSG_DONTWAIT makes a missing datagram return -1 at once instead of hanging. The n > 0 check
  // turns that into an empty string, so the comparison fails cleanly.
  ssize_t n = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
  // Each datagram is the process id, a space, "A" or "W", a newline, then the payload.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), pid + " A\na\xFFz");
  n = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
  // Wide payloads are sent as UTF-16 little-endian units, so the single character U+00FC becomes
  // the two bytes FC 00. The capture hook receives the same bytes.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), pid + " W\n" + std::string("\xFC\0", 2));
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_FALSE(g_captured[0].first);
  EXPECT_TRUE(g_captured[1].first);
  EXPECT_EQ(g_captured[1].second, std::string("\xFC\0", 2));

  // No listener any more: dropped without blocking or failing.
  ::close(listener);
  ::unlink(socketPath.c_str());
  vp::OutputDebugTextA("nobody hears this");
  ::unsetenv("VEXA_DEBUG_SOCKET");
  vp::SetDebugOutputCaptureForTesting(nullptr);
}

// The hook's value is cut to its first 15 characters, so the 20-character "ABCDEFGHIJKLMNOPQRST"
// comes back as "ABCDEFGHIJKLMNO". An empty value falls back to the host's name, which is still at
// most 15 characters.
TEST(System, ComputerNameTestHookIsCutTo15Characters) {
  vp::SetComputerNameForTesting("HOST01");
  EXPECT_EQ(vp::ComputerName(), "HOST01");
  vp::SetComputerNameForTesting("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(vp::ComputerName(), "ABCDEFGHIJKLMNO");
  vp::SetComputerNameForTesting("");
  EXPECT_LE(vp::ComputerName().size(), 15u);
}

// VEXA_SYS_ROOT sets the root that the firmware query looks under. With no firmware/efi folder
// there, the call returns 0 and sets kErrorInvalidFunction; once that folder exists, the error is
// a different one.
TEST(System, FirmwareTypeFromTheSysRoot) {
  char folder[] = "/tmp/vexa-sys-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::setenv("VEXA_SYS_ROOT", folder, 1);
  EXPECT_EQ(
      vp::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0),
      0u);
  EXPECT_EQ(vp::GetLastError(), vp::kErrorInvalidFunction);
  const std::string efi = std::string(folder) + "/firmware/efi";
  ASSERT_EQ(std::system(("mkdir -p '" + efi + "'").c_str()), 0);
  (void)vp::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr,
                                            0);
  EXPECT_NE(vp::GetLastError(), vp::kErrorInvalidFunction);
  ::unsetenv("VEXA_SYS_ROOT");
  ASSERT_EQ(std::system(("rm -rf '" + std::string(folder) + "'").c_str()), 0);
}

TEST(System, NormalAccountsInPages) {
  char folder[] = "/tmp/vexa-etc-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string etc = folder;
  {
    std::ofstream passwd(etc + "/passwd");
    // The UIDs are 0, 2, 1000, 2000, 70000, 60000 and 1001, plus one line without fields that the
    // enumeration skips.
    passwd << "root:x:0:0::/:/bin/sh\nbin:x:2:2::/:/bin/false\nu1:x:1000:1000::/:/bin/sh\n"
              "u2:x:2000:2000::/:/bin/sh\nbig:x:70000:70000::/:/bin/sh\nu3:x:60000:1::/:/bin/sh\n"
              "malformed line\nu4:x:1001:1::/:/bin/sh\n";
  }
  ::setenv("VEXA_ETC_ROOT", folder, 1);
  // Gathers pages until the status is no longer kErrorMoreData, then returns "status/pages:"
  // followed by the names, so status, page count and order are checked in one string.
  auto all = [] {
    std::vector<std::string> names, page;
    vp::Dword resume = 0, status = 0;
    int pages = 0;
    do {
      status = vp::NetUserEnumNormalAccounts(page, resume);
      ++pages;
      names.insert(names.end(), page.begin(), page.end());
    } while (status == vp::kErrorMoreData);
    std::string out = std::to_string(status) + "/" + std::to_string(pages) + ":";
    for (const std::string& n : names) out += n + ",";
    return out;
  };
  // Default range 1000..60000 without login.defs; database order.
  EXPECT_EQ(all(), "0/1:root,u1,u2,u3,u4,");
  {
    std::ofstream defs(etc + "/login.defs");
    // Only "UID_MIN 1001" and the tab-separated UID_MAX of 2000 take effect: the '#' line is a
    // comment, text after a value is ignored and UID_MAXX is another key. This drops u1 (1000) and
    // u3 (60000), while root stays listed.
    defs << "# comment UID_MIN 1\nUID_MIN 1001\n  UID_MAX\t2000 trailing\nUID_MAXX 1\n";
  }
  EXPECT_EQ(all(), "0/1:root,u2,u4,");
  // This hook setting spreads the same three names over two pages.
  vp::SetNetUserEnumForTesting(2, -1, 0);
  EXPECT_EQ(all(), "0/2:root,u2,u4,");
  // With this setting the second call fails with status 53, so only root from the first page is
  // collected and the loop ends on that status.
  vp::SetNetUserEnumForTesting(1, 1, 53);
  EXPECT_EQ(all(), "53/2:root,");
  vp::SetNetUserEnumForTesting(0, -1, 0);
  ::unsetenv("VEXA_ETC_ROOT");
  ASSERT_EQ(std::system(("rm -rf '" + etc + "'").c_str()), 0);
}

}  // namespace
