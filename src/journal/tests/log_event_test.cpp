// The log event: status operators, severity names, logging modes, message
// limits and the caller's last-error value.
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/types.h"

namespace vexa::testkit {
namespace {

using LogUtils::LogEvent;

// A manager that records what reaches it.
class RecordingManager : public LogUtils::ILogManager {
 public:
  // Counts calls and copies whichever message form the event carries, along with whether its topic
  // was null. It then overwrites the last error with 1234 and may throw, so tests can see whether
  // LogEvent restores the caller's value afterwards.
  void log(const LogEvent& event) override {
    ++calls;
    // Each field is copied only when that form is non-null; otherwise it keeps its value from an
    // earlier call.
    if (event.wideMessage()) wide = event.wideMessage();
    if (event.narrowMessage()) narrow = event.narrowMessage();
    topicWasNull = event.topic() == nullptr;
    platform::SetLastError(1234);
    if (throwInLog) throw std::runtime_error("sink failed");
  }
  const LogUtils::IFilterEvaluator& getFilterEvaluator() const override { return filter; }
  const LogUtils::ILogFormatter& getFormatter() const override { return formatter; }
  void forEachConfiguration(LogUtils::ILogConfigurationAction&) const override {}

  int calls = 0;
  std::wstring wide;
  std::string narrow;
  bool topicWasNull = false;
  bool throwInLog = false;
  LogUtils::FilterEvaluator filter;
  LogUtils::LogFormatter formatter;
};

class LogEventTest : public JournalTest {};

// The cases trace the conversions. 0 stays 0, and it is the only status whose bool form is true. A
// negative status is kept as is (-2 is 0xFFFFFFFE unsigned). A positive status has its low 16 bits
// placed under 0x80070000 in the signed form (5 gives 0x80070005, 0x12345 gives 0x80072345), while
// the unsigned form returns it unchanged. So the signed form is negative for every non-zero
// status.
TEST_F(LogEventTest, StatusOperators) {
  struct Case {
    std::int32_t status;
    std::int32_t asLong;
    std::uint32_t asUnsigned;
    bool asBool;
  };
  const std::vector<Case> cases = {
      {5, static_cast<std::int32_t>(0x80070005u), 5u, false},
      {0, 0, 0u, true},
      {-2, -2, 0xFFFFFFFEu, false},
      {static_cast<std::int32_t>(0x80004005u), static_cast<std::int32_t>(0x80004005u), 0x80004005u,
       false},
      {0x12345, static_cast<std::int32_t>(0x80072345u), 0x12345u, false},
  };
  for (const auto& c : cases) {
    // A null manager is enough here, because the event only receives a status and never a message.
    LogEvent event(__FILE__, __LINE__, LogUtils::Error, "TelemetryService", nullptr,
                   LogUtils::Synchronous);
    event(c.status);
    EXPECT_TRUE(event.statusSet());
    EXPECT_EQ(static_cast<std::int32_t>(event), c.asLong) << c.status;
    EXPECT_EQ(static_cast<std::int32_t>(event) < 0, c.status != 0) << c.status;
    EXPECT_EQ(static_cast<std::uint32_t>(event), c.asUnsigned) << c.status;
    EXPECT_EQ(static_cast<bool>(event), c.asBool) << c.status;
  }
  // Without a status call, statusSet is false and status reads 0. The uint32 overload then stores
  // 5 and converts just as the int32 value 5 does above.
  LogEvent unset(__FILE__, __LINE__, LogUtils::Error, "TelemetryService", nullptr,
                 LogUtils::Synchronous);
  EXPECT_FALSE(unset.statusSet());
  EXPECT_EQ(unset.status(), 0);
  // The unsigned form stores the same status.
  unset(std::uint32_t{5});
  EXPECT_EQ(static_cast<std::int32_t>(unset), static_cast<std::int32_t>(0x80070005u));
}

// Matching ignores case and accepts a prefix of a name ("In", "Er", "warn", "crit"). "*" gives
// Debug, while the empty string and the ambiguous "e" both give Emergency. A name that is not a
// prefix of any known name, such as "Information" or "nonsense", gives Debug.
TEST_F(LogEventTest, SeverityFromName) {
  const std::vector<std::pair<const char*, LogUtils::Severity>> cases = {
      {"warn", LogUtils::Warning},
      {"INFO", LogUtils::Info},
      {"info", LogUtils::Info},
      {"In", LogUtils::Info},
      {"*", LogUtils::Debug},
      {"", LogUtils::Emergency},
      {"e", LogUtils::Emergency},
      {"Er", LogUtils::Error},
      {"crit", LogUtils::CriticalError},
      {"Notice", LogUtils::Notice},
      {"Information", LogUtils::Debug},
      {"nonsense", LogUtils::Debug},
      {"alert", LogUtils::Alert},
      {"DEBUG", LogUtils::Debug},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(LogUtils::severityFromName(name), expected) << '"' << name << '"';
  }
  EXPECT_STREQ(LogUtils::severityName(LogUtils::CriticalError), "CriticalError");
}

// Mode 0 is synchronous and mode 1 asynchronous whatever the flag says, while mode 2 follows
// dwIsGlobalAsync. Mode 7 is checked only with the flag on (asynchronous) and mode -1 only with it
// off (synchronous).
TEST_F(LogEventTest, LoggingModeChoosesAsynchronousFlag) {
  struct Case {
    bool globalAsync;
    int mode;
    bool expected;
  };
  const std::vector<Case> cases = {
      {false, 1, true}, {true, 0, false}, {false, 2, false},
      {true, 2, true},  {true, 7, true},  {false, -1, false},
  };
  for (const auto& c : cases) {
    // Reset first so that state from the previous case does not carry into how the newly written
    // flag is read.
    LogUtils::ResetJournalForTesting();
    SetLogValue(L"dwIsGlobalAsync", platform::Dword{c.globalAsync ? 1u : 0u});
    LogEvent event(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", nullptr,
                   static_cast<LogUtils::LoggingMode>(c.mode));
    EXPECT_EQ(event.asynchronous(), c.expected) << c.globalAsync << " mode " << c.mode;
  }
}

// A fresh event with no message has the topic "default" rather than null, the given line, the
// current process and thread ids, and the fixture's clock time (hour 14), and both message forms
// are null.
TEST_F(LogEventTest, ConstructionFillsFields) {
  LogEvent event("a/b/file.cpp", 42, LogUtils::Warning, "TelemetryService", nullptr,
                 LogUtils::Synchronous);
  EXPECT_STREQ(event.topic(), L"default");
  EXPECT_EQ(event.line(), 42);
  EXPECT_EQ(event.processId(), platform::CurrentProcessId());
  EXPECT_EQ(event.threadId(), platform::CurrentThreadId());
  EXPECT_EQ(event.time().hour, 14);
  EXPECT_EQ(event.wideMessage(), nullptr);
  EXPECT_EQ(event.narrowMessage(), nullptr);
}

// Messages of 5000 characters are cut to 2047 in both the wide and the narrow form. A null topic
// passed with the message stays null, unlike the "default" that a bare event reports.
TEST_F(LogEventTest, LongMessagesAreCutTo2047Characters) {
  RecordingManager manager;
  const std::wstring longText(5000, L'x');
  LogEvent(__FILE__, __LINE__, LogUtils::Info, "c", &manager, LogUtils::Synchronous)(
      nullptr, L"%s", longText.c_str());
  EXPECT_EQ(manager.wide.size(), 2047u);
  EXPECT_TRUE(manager.topicWasNull);

  const std::string longNarrow(5000, 'y');
  LogEvent(__FILE__, __LINE__, LogUtils::Info, "c", &manager, LogUtils::Synchronous)(
      L"t", "%s", longNarrow.c_str());
  EXPECT_EQ(manager.narrow.size(), 2047u);
}

TEST_F(LogEventTest, NarrowMessageIsCutAtACharacterBoundary) {
  RecordingManager manager;
  // 2046 ASCII bytes, then a three-byte character that does not fit.
  const std::string text = std::string(2046, 'a') + "\xE2\x82\xAC" + "tail";
  // 2046 bytes plus a 3-byte character would be 2049, past the 2047-byte limit, so the whole
  // character is dropped rather than its first byte kept, leaving 2046 bytes.
  LogEvent(__FILE__, __LINE__, LogUtils::Info, "c", &manager, LogUtils::Synchronous)(nullptr, "%s",
                                                                                     text.c_str());
  EXPECT_EQ(manager.narrow, std::string(2046, 'a'));
}

TEST_F(LogEventTest, CutUtf8MessageStillReachesAUnicodeFile) {
  WriteTopic(L"a", {{L"filename", std::wstring(L"wide.txt")},
                    {L"encoding", platform::Dword{2}},
                    {L"format", std::wstring(L"%m")}});
  WriteTopic(L"b", {{L"filename", std::wstring(L"b.txt")}});
  WriteTopic(L"c", {{L"filename", std::wstring(L"c.txt")}});
  // The cut at 2047 bytes falls inside the first two-byte character.
  std::string text = std::string(2046, 'a');
  for (int i = 0; i < 5; ++i) text += "\xC3\xA9";
  // The event goes through the real manager. The UTF-16 file must hold exactly the 2046 'a'
  // characters and the line end, with no trace of the partial character.
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                     LogUtils::GlobalMode)(nullptr, "%s", text.c_str());
  const std::string bytes = ReadLog(L"wide.txt");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(platform::Utf16LeBytesToWide(bytes.substr(2)), std::wstring(2046, L'a') + L"\r\n");
}

// Whether the manager returns or throws, the last error seen after the event is the one set before
// it, even though the manager sets 1234. The throwing round also shows that the exception does not
// leave the event call, since the checks after it still run.
TEST_F(LogEventTest, LastErrorIsKeptWhateverTheManagerDoes) {
  RecordingManager manager;
  for (bool throwing : {false, true}) {
    manager.throwInLog = throwing;
    platform::SetLastError(87);
    LogEvent(__FILE__, __LINE__, LogUtils::Info, "c", &manager, LogUtils::Synchronous)(
        nullptr, L"text %d", 1);
    EXPECT_EQ(platform::GetLastError(), 87u) << throwing;
    platform::SetLastError(5);
    LogEvent(__FILE__, __LINE__, LogUtils::Info, "c", &manager, LogUtils::Synchronous)(nullptr,
                                                                                       "text");
    EXPECT_EQ(platform::GetLastError(), 5u) << throwing;
  }
  // Also through the real manager and its file sinks.
  platform::SetLastError(32);
  // Log uses GlobalMode and the fixture's manager, so the file sinks' writes are covered as well.
  Log("TelemetryService", LogUtils::Warning, L"real");
  EXPECT_EQ(platform::GetLastError(), 32u);
}

// errno is the caller's as much as the last-error value: the first event of a
// process sets the library up (registry, folders), later ones rebuild after a
// change, roll files or are dropped before any sink sees them.
TEST_F(LogEventTest, ErrnoAndLastErrorAreKeptFromTheFirstEventOn) {
  struct Case {
    const char* what;
    std::function<void()> before;
    LogUtils::Severity severity;
  };
  // Each case prepares a state before the event: no log key, an existing folder with the flag off,
  // a changed setting that forces a rebuild, a Debug event that is filtered out, and a notices
  // file one byte over 2 MiB so that the Notice event rolls it.
  const std::vector<Case> cases = {
      {"first event, no log key", [this] { DeleteKeyTree(kLogKey); }, LogUtils::Warning},
      {"first event, log folder exists",
       [this] {
         ASSERT_EQ(platform::CreateDirectories(LogFolder()), 0);
         SetLogValue(L"dwIsGlobalAsync", platform::Dword{0});
       },
       LogUtils::Warning},
      {"rebuild after a change", [this] { SetLogValue(L"bDebugEnable", platform::Dword{0}); },
       LogUtils::Info},
      {"debug event dropped early", [] {}, LogUtils::Debug},
      {"event that rolls a full file",
       [this] { WriteBytes(LogPath(L"notices.txt"), std::string(2097153, 'n')); },
       LogUtils::Notice},
  };
  // Each case runs once with the library reset and once with it already set up, and each time with
  // three errno values, so a path that leaves errno at a fixed value would not go unnoticed.
  for (const bool freshLibrary : {true, false}) {
    for (const auto& c : cases) {
      if (freshLibrary) LogUtils::ResetJournalForTesting();
      c.before();
      for (const int saved : {0, EINTR, ENOENT}) {
        errno = saved;
        platform::SetLastError(87);
        LogUtils::LogEvent(__FILE__, __LINE__, c.severity, "TelemetryService", getLogManager(),
                           LogUtils::GlobalMode)(nullptr, L"%s", L"text");
        EXPECT_EQ(errno, saved) << c.what << (freshLibrary ? " (fresh)" : "");
        EXPECT_EQ(platform::GetLastError(), 87u) << c.what;
      }
    }
  }
}

// With a null manager the event goes nowhere, and no telemetry.txt is created.
TEST_F(LogEventTest, NullManagerLogsNothing) {
  LogEvent(__FILE__, __LINE__, LogUtils::Error, "TelemetryService", nullptr, LogUtils::Synchronous)(
      nullptr, L"nowhere");
  EXPECT_FALSE(Exists(LogPath(L"telemetry.txt")));
}

// The status call returns the event, so the message call can follow in the same expression; -2
// then appears as 0xfffffffe after "Error=" in the written line.
TEST_F(LogEventTest, StatusThenMessageInOneExpression) {
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Error, "TelemetryService", getLogManager(),
                     LogUtils::GlobalMode)(std::int32_t{-2})(nullptr, L"Open %s failed", L"x");
  const std::string content = ReadLog(L"telemetry.txt");
  EXPECT_NE(content.find("Open x failed Error=0xfffffffe: "), std::string::npos) << content;
}

// With bDebugEnable set and the filter "*.*.*", ScopeTimer logs a Debug "Entering" line when built
// and a "Leaving ..., spent N ms" line when destroyed. N is measured on the fixture's clock, which
// is moved 250 ms inside the scope. The leading kBom shows that a topic with no encoding value is
// written as UTF-8 with a mark.
TEST_F(LogEventTest, ScopeTimerTracesEntryAndExitWhenDebugIsOn) {
  SetLogValue(L"bDebugEnable", platform::Dword{1});
  WriteTopic(L"trace", {{L"filename", std::wstring(L"trace.txt")},
                        {L"filter", std::wstring(L"*.*.*")},
                        {L"format", std::wstring(L"%f %l %m")}});
  WriteTopic(L"b", {{L"filename", std::wstring(L"b.txt")}});
  WriteTopic(L"c", {{L"filename", std::wstring(L"c.txt")}});
  {
    LogUtils::ScopeTimer timer("SystemEventsPlugin", L"Worker Thread");
    AdvanceClock(250);
  }
  EXPECT_EQ(ReadLog(L"trace.txt"),
            std::string(kBom) +
                "SystemEventsPlugin Debug Entering Worker Thread\r\n"
                "SystemEventsPlugin Debug Leaving Worker Thread, spent 250 ms\r\n");
}

// The registry reports a change record it could not write; the log keeps it.
TEST_F(LogEventTest, LostRegistryChangeRecordsAreLogged) {
  LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Error, "TelemetryService", getLogManager(),
                     LogUtils::GlobalMode)(nullptr, L"first");  // the library is set up
  // Opening "=changes" fails with access denied only until the next call clears it with an empty
  // name, so the change record for "written" cannot be stored.
  platform::SetFailingOpenForTesting(L"=changes", platform::kErrorAccessDenied);
  SetValue(kProductKey, L"written", platform::Dword{1});
  platform::SetFailingOpenForTesting(L"", 0);
  // The lost change record appears in telemetry.txt as a line containing "Registry: ".
  const std::string content = ReadLog(L"telemetry.txt");
  EXPECT_NE(content.find("Registry: "), std::string::npos) << content;
}

}  // namespace
}  // namespace vexa::testkit
