// The syslog, debugger-output and ETW sinks, configured from logCfg.Ini.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogSinks.h"
#include "journal_fixture.h"
#include "platform/module.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/trace.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

constexpr vp::TraceGuid kControlGuid = {
    0xFBD99D6C, 0x0C6B, 0x4172, {0x9E, 0x4A, 0xD6, 0x13, 0x85, 0x4B, 0xD5, 0xCB}};
constexpr vp::TraceGuid kEventClassGuid = {
    0x614E4712, 0x739A, 0x430F, {0xBE, 0xEB, 0x72, 0x4A, 0x95, 0xA7, 0x77, 0x2C}};
constexpr vp::TraceGuid kManifestGuid = {
    0x8DB5C489, 0x540B, 0x494B, {0xB8, 0x6F, 0xB8, 0x4B, 0xF1, 0x4D, 0xE1, 0x1B}};

// The eight severities in ascending order of their value; LogEverySeverity logs them in this
// order, so records taken afterwards arrive in it, and the classic test uses a record's index as
// its severity.
const LogUtils::Severity kAll[] = {LogUtils::Emergency, LogUtils::Alert,   LogUtils::CriticalError,
                                   LogUtils::Error,     LogUtils::Warning, LogUtils::Notice,
                                   LogUtils::Info,      LogUtils::Debug};

class SinksTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // The syslog header below ends in this computer name, HOST01.
    SetLogValue(L"bDebugEnable", vp::Dword{1});  // logCfg.Ini applies only then
    vp::SetComputerNameForTesting("HOST01");
  }
  void TearDown() override {
    vp::SetComputerNameForTesting("");
    JournalTest::TearDown();
  }
  void WriteIni(const std::string& text) { WriteBytes(InstallFolder() + L"/logCfg.Ini", text); }

  // The next datagram, or "" when none came within `ms`.
  static std::string Next(vp::DatagramReceiver& receiver, vp::Dword ms = 2000) {
    std::string datagram;
    return receiver.Receive(datagram, ms) == vp::kErrorSuccess ? datagram : std::string();
  }
};

TEST_F(SinksTest, SyslogDatagramHasPriorityTimeAndComputerName) {
  vp::DatagramReceiver receiver;
  ASSERT_EQ(receiver.BindUdp(0), vp::kErrorSuccess);
  WriteIni("[collector]\ntype=syslog\nserver=127.0.0.1\nport=" + std::to_string(receiver.Port()) +
           "\nformat=%m\nfilter=*.*.Debug\n");
  Log("TelemetryService", LogUtils::Warning, L"disk low");
  // The priority is the facility times 8 plus the severity; these values fit facility 1, so
  // Warning (4) gives 1*8+4=12, Emergency (0) gives 8 and Debug (7) gives 15.
  EXPECT_EQ(Next(receiver), "<12> Dec  9 14:05:09          HOST01 disk low");
  Log("TelemetryService", LogUtils::Emergency, L"e");
  EXPECT_EQ(Next(receiver).substr(0, 5), "<8> D");
  Log("TelemetryService", LogUtils::Debug, L"d");
  EXPECT_EQ(Next(receiver).substr(0, 6), "<15> D");
  // Header and line together are cut to 1024 bytes.
  Log("TelemetryService", LogUtils::Info, std::wstring(2000, L'x'));
  const std::string cut = Next(receiver);
  // The cut takes the 2000 x's down to 1024 bytes in total, header included, and the last byte is
  // still an x, so no line ending is added after the cut.
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut.back(), 'x');
}

TEST_F(SinksTest, SyslogUnicodeSectionSendsUtf8) {
  vp::DatagramReceiver receiver;
  ASSERT_EQ(receiver.BindUdp(0), vp::kErrorSuccess);
  WriteIni("[collector]\ntype=syslog\nserver=127.0.0.1\nport=" + std::to_string(receiver.Port()) +
           "\nformat=%m\nencoding=UNICODE\nfilter=*.*.Info\n");
  Log("TelemetryService", LogUtils::Info, L"Gr\u00fc\u00dfe");
  // The section's UNICODE encoding sends UTF-8: ü becomes C3 BC and ß becomes C3 9F.
  EXPECT_EQ(Next(receiver),
            "<14> Dec  9 14:05:09          HOST01 Gr\xC3\xBC\xC3\x9F"
            "e");
}

TEST_F(SinksTest, SyslogDestinationOfASection) {
  struct Case {
    const wchar_t* server;
    const wchar_t* port;
    bool valid;
    std::uint16_t expectedPort;
  };
  // 65536 and 70000 fit a port that wraps modulo 65536: 70000-65536=4464, and 65536 wraps to 0,
  // which like an empty or non-numeric value falls back to 514. Only dotted four-part IPv4
  // literals are valid, so names, three parts, 256 and IPv6 are refused, while the port is still
  // parsed.
  const Case cases[] = {
      {L"127.0.0.1", nullptr, true, 514},   {L"127.0.0.1", L"0", true, 514},
      {L"127.0.0.1", L"65536", true, 514},  {L"127.0.0.1", L"70000", true, 4464},
      {L"127.0.0.1", L"x1", true, 514},     {L"10.1.2.3", L"1514", true, 1514},
      {L"localhost", L"1514", false, 1514}, {L"1.2.3", nullptr, false, 514},
      {L"256.1.1.1", nullptr, false, 514},  {L"", nullptr, false, 514},
      {nullptr, nullptr, false, 514},       {L"::1", nullptr, false, 514},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(std::wstring(c.server ? c.server : L"(none)") + L" " +
                        (c.port ? c.port : L"(none)")));
    LogUtils::PropertySection section;
    section.set(L"type", L"syslog");
    if (c.server) section.set(L"server", c.server);
    if (c.port) section.set(L"port", c.port);
    const auto destination = LogUtils::SyslogSink::destinationOf(section);
    EXPECT_EQ(destination.valid, c.valid);
    EXPECT_EQ(destination.port, c.expectedPort);
  }
}

TEST_F(SinksTest, SyslogWithABadServerSendsNothingAndOtherSectionsWrite) {
  vp::DatagramReceiver receiver;
  ASSERT_EQ(receiver.BindUdp(0), vp::kErrorSuccess);
  WriteIni("[bad]\ntype=syslog\nserver=localhost\nport=" + std::to_string(receiver.Port()) +
           "\nformat=%m\n[file]\ntype=file\nfilename=beside.txt\nformat=%m\nfilter=*.*.Info\n");
  Log("TelemetryService", LogUtils::Warning, L"still written");
  // The 300 ms wait is short because no datagram is expected; the file section must still receive
  // the line.
  EXPECT_EQ(Next(receiver, 300), "");
  EXPECT_EQ(ReadLog(L"beside.txt"), "still written\r\n");
}

std::mutex g_capturedMutex;
std::vector<std::pair<bool, std::string>> g_captured;
// The hook is a plain function pointer, so captured calls go into these globals, and the mutex
// keeps concurrent appends from racing.
void Capture(bool wide, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(g_capturedMutex);
  g_captured.emplace_back(wide, bytes);
}

TEST_F(SinksTest, DebuggerOutputIsWideForUnicodeAndBytesOtherwise) {
  // The type names differ only in case, and both sections are used, in the order they appear in
  // the ini file.
  WriteIni(
      "[wide]\ntype=OutputDebugString\nencoding=UNICODE\nformat=%m\nfilter=*.*.Info\n"
      "[narrow]\ntype=outputdebugstring\nencoding=ANSI\nformat=%m\nfilter=*.*.Info\n");
  g_captured.clear();
  vp::SetDebugOutputCaptureForTesting(&Capture);
  Log("TelemetryService", LogUtils::Info, L"Gr\u00fc\u00dfe");
  // The hook is cleared before any assertion, so a failing check cannot leave it installed for
  // later tests.
  vp::SetDebugOutputCaptureForTesting(nullptr);
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_TRUE(g_captured[0].first);
  // The wide section receives UTF-16LE bytes with "\n" added; the ANSI section receives UTF-8
  // bytes, not a code-page conversion.
  EXPECT_EQ(g_captured[0].second, vp::WideToUtf16LeBytes(L"Gr\u00fc\u00dfe\n"));
  EXPECT_FALSE(g_captured[1].first);
  EXPECT_EQ(g_captured[1].second,
            "Gr\xC3\xBC\xC3\x9F"
            "e\n");
}

class EtwTest : public SinksTest {
 protected:
  void SetUp() override {
    SinksTest::SetUp();
    WriteIni("[trace]\ntype=etw\nformat=%m\nfilter=*.*.Debug\n");
    // Records may come from the logging threads of EightThreadsFirstWritesRegisterOnce, so the
    // consumer appends under the mutex.
    consumer_ = vp::AddTraceConsumer([this](const vp::TraceRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  void TearDown() override {
    vp::RemoveTraceConsumer(consumer_);
    // This undoes the entry points that the Without... tests remove.
    vp::RestoreSystemEntryPointsForTesting();
    SinksTest::TearDown();
  }
  // Returns only the records of the asked kind and keeps the rest, so taking classic records does
  // not throw away manifest ones.
  std::vector<vp::TraceRecord> Take(bool classic) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<vp::TraceRecord> taken, kept;
    for (const auto& record : records_) {
      (record.classic == classic ? taken : kept).push_back(record);
    }
    records_.swap(kept);
    return taken;
  }
  void LogEverySeverity() {
    for (const LogUtils::Severity severity : kAll) {
      Log("TelemetryService", severity, L"s" + std::to_wstring(int(severity)));
    }
  }
  std::mutex mutex_;
  std::vector<vp::TraceRecord> records_;
  int consumer_ = 0;
};

TEST_F(EtwTest, ClassicWritesOnlyWhileASessionEnablesItUpToItsLevel) {
  LogEverySeverity();
  EXPECT_TRUE(Take(true).empty()) << "classic wrote before any session";
  // With no session, the classic provider writes nothing, but the manifest one takes all eight.
  EXPECT_EQ(Take(false).size(), 8u) << "manifest takes every event until a session sets a level";

  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 77, 4), 0u);
  LogEverySeverity();
  const auto classic = Take(true);
  // A session at level 4 passes the five severities with values 0 to 4; each record's level equals
  // its severity.
  ASSERT_EQ(classic.size(), 5u) << "Emergency..Warning";
  for (std::size_t i = 0; i < classic.size(); ++i) {
    const vp::TraceRecord& record = classic[i];
    EXPECT_EQ(record.level, i);
    EXPECT_EQ(record.typeOrId, 10);
    EXPECT_EQ(record.flags, 0x000A0000u);
    EXPECT_TRUE(record.guid == kEventClassGuid);
    const std::string expected =
        vp::WideToUtf16LeBytes(L"s" + std::to_wstring(i) + L"\n") + std::string(2, '\0');
    EXPECT_EQ(record.payload, expected);
    EXPECT_EQ(record.recordSize, 48u + expected.size());
  }

  // A second logger is refused, so is a disable with another handle, and any
  // other request.
  EXPECT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 78, 7), 170u);
  EXPECT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceDisableEvents, 79, 0), 6u);
  EXPECT_EQ(vp::ControlTraceProvider(kControlGuid, 9, 77, 0), 87u);
  // Only a disable carrying the enabling handle, 77, succeeds; after it the classic provider is
  // silent again.
  EXPECT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceDisableEvents, 77, 0), 0u);
  LogEverySeverity();
  EXPECT_TRUE(Take(true).empty());

  // Level 0 means every level.
  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 80, 0), 0u);
  LogEverySeverity();
  EXPECT_EQ(Take(true).size(), 8u);
}

TEST_F(EtwTest, ManifestLevelFollowsItsSession) {
  Log("TelemetryService", LogUtils::Info, L"first");
  const auto first = Take(false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].typeOrId, 10);
  EXPECT_EQ(first[0].level, 0);
  EXPECT_TRUE(first[0].guid == kManifestGuid);
  EXPECT_EQ(first[0].payload, vp::WideToUtf16LeBytes(L"first\n") + std::string(2, '\0'));

  // After this call only three of the eight severities reach the manifest provider.
  ASSERT_EQ(vp::EnableManifestProvider(kManifestGuid, 1, 2), 0u);
  LogEverySeverity();
  EXPECT_EQ(Take(false).size(), 3u);
  // The comment's "ignored" is borne out: the same three records follow.
  ASSERT_EQ(vp::EnableManifestProvider(kManifestGuid, 7, 0), 0u);  // ignored
  LogEverySeverity();
  EXPECT_EQ(Take(false).size(), 3u);
  // This call brings back all eight.
  ASSERT_EQ(vp::EnableManifestProvider(kManifestGuid, 0, 0), 0u);
  LogEverySeverity();
  EXPECT_EQ(Take(false).size(), 8u);
}

TEST_F(EtwTest, WithoutEventWriteNoManifestRecordIsWritten) {
  vp::RemoveSystemEntryPointForTesting("advapi32", "EventWrite");
  // Providers register lazily, so enabling before any ETW write finds no provider.
  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 77, 7),
            vp::kErrorNotFound)
      << "nothing registers before the first ETW write";
  Log("TelemetryService", LogUtils::Info, L"one");
  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 77, 7), 0u);
  Log("TelemetryService", LogUtils::Info, L"two");
  // Without EventWrite the manifest provider writes nothing, while the classic one still does;
  // only "two" was logged while the session was on.
  EXPECT_TRUE(Take(false).empty());
  EXPECT_EQ(Take(true).size(), 1u);
}

TEST_F(EtwTest, WithoutEventRegisterTheManifestProviderStaysUnregistered) {
  vp::RemoveSystemEntryPointForTesting("ADVAPI32.dll", "EventRegister");
  Log("TelemetryService", LogUtils::Info, L"one");
  // Without EventRegister only the classic control provider registers.
  EXPECT_EQ(vp::RegisteredTraceProviders(kManifestGuid), 0u);
  EXPECT_EQ(vp::RegisteredTraceProviders(kControlGuid), 1u);
  EXPECT_TRUE(Take(false).empty());
}

TEST_F(EtwTest, ClassicRecordOverItsSixteenBitSizeIsNotWritten) {
  // 32 copies of a 2047-character message: far over 65535 bytes as UTF-16.
  std::string format;
  for (int i = 0; i < 32; ++i) format += "%m";
  WriteIni("[trace]\ntype=etw\nformat=" + format + "\nfilter=*.*.Debug\n");
  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 77, 7),
            vp::kErrorNotFound);
  Log("TelemetryService", LogUtils::Info, L"register");
  ASSERT_EQ(vp::ControlTraceProvider(kControlGuid, vp::kTraceEnableEvents, 77, 7), 0u);
  // These two calls drop the records of "register", so only the long line's records are checked
  // below.
  Take(true);
  Take(false);
  Log("TelemetryService", LogUtils::Info, std::wstring(2047, L'y'));
  // 32*2047 characters are 131008 bytes as UTF-16, over the 65535 a 16-bit record size holds, so
  // the classic record is dropped while the manifest record keeps the whole payload.
  EXPECT_TRUE(Take(true).empty());
  const auto manifest = Take(false);
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_GT(manifest[0].payload.size(), 65535u);
}

TEST_F(EtwTest, EightThreadsFirstWritesRegisterOnce) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&go] {
      // Each thread spins until go is set, so all eight make their first write at nearly the same
      // moment.
      while (!go.load()) {
      }
      LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                         LogUtils::GlobalMode)(nullptr, L"%s", L"racing");
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  // Despite the race, each provider is registered exactly once and every one of the eight lines
  // reaches the manifest provider.
  EXPECT_EQ(vp::RegisteredTraceProviders(kControlGuid), 1u);
  EXPECT_EQ(vp::RegisteredTraceProviders(kManifestGuid), 1u);
  EXPECT_EQ(Take(false).size(), 8u);
}

}  // namespace
}  // namespace vexa::testkit
