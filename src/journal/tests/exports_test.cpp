// vexajournal.so exports exactly the names of its published interface, and
// works when loaded as a module.
#include <set>
#include <string>

#include "journal_fixture.h"
#include "platform/system.h"
#include "testing/commands.h"
#include "testing/exports.h"

namespace vexa::testkit {
namespace {

// Compares the complete set of demangled dynamic symbols with the published list, so any added or
// removed export fails and shows the difference.
TEST(JournalExportsTest, ExactlyThePublishedNames) {
  // Every defined dynamic symbol: nothing of the platform layer, the standard
  // library's templates or the library's internals may leak out.
  const std::set<std::string> exported = ListExports(VEXAJOURNAL_SO, SymbolNames::Demangled).names;
  // Each entry is a demangled signature, except the four telemetry names at the end, which are
  // plain C names.
  const std::set<std::string> expected = {
      "LogUtils::LogEvent::LogEvent(char const*, int, LogUtils::Severity, char const*, "
      "LogUtils::ILogManager*, LogUtils::LoggingMode)",
      "LogUtils::LogEvent::operator()(wchar_t const*, wchar_t const*, ...)",
      "LogUtils::LogEvent::operator()(wchar_t const*, char const*, ...)",
      "getLogManager()",
      "LogUtils::FilterEvaluator::FilterEvaluator()",
      "LogUtils::FilterEvaluator::FilterEvaluator(LogUtils::FilterEvaluator const&)",
      "LogUtils::FilterEvaluator::operator=(LogUtils::FilterEvaluator const&)",
      "LogUtils::FilterEvaluator::FilterMatches(wchar_t const*, LogUtils::LogEvent const&, "
      "LogUtils::Lookupable<wchar_t const*, wchar_t const*> const&) const",
      "LogUtils::FilterEvaluator::RuleMatches(wchar_t const*, LogUtils::LogEvent const&, "
      "LogUtils::Lookupable<wchar_t const*, wchar_t const*> const&) const",
      "LogUtils::GetLogConfigForTopic(wchar_t const*, LogUtils::ConfigOptions::CONFIG_OPTION, "
      "wchar_t*, unsigned int&)",
      "LogUtils::GetLogConfigForTopic(wchar_t const*, LogUtils::ConfigOptions::CONFIG_OPTION, "
      "unsigned int&)",
      "LogUtils::GetLogConfigDefault(LogUtils::ConfigOptions::CONFIG_OPTION, unsigned int&)",
      "LogUtils::GetLogConfigDefault(LogUtils::ConfigOptions::CONFIG_OPTION, wchar_t*, "
      "unsigned int&)",
      "LogUtils::DoesExistLogConfigForTopic(wchar_t const*)",
      "LogUtils::IsDebugLoggingEnabled()",
      "LogUtils::IsDebugLogEnabledForTopic(wchar_t const*)",
      "LogUtils::IsDebugOutputEnabled()",
      "LogUtils::IsGlobalLoggingModeAsynchronous()",
      // The write side of the configuration interface.
      "LogUtils::SetLogConfigForTopic(wchar_t const*, LogUtils::ConfigOptions::CONFIG_OPTION, "
      "wchar_t const*)",
      "LogUtils::SetLogConfigForTopic(wchar_t const*, LogUtils::ConfigOptions::CONFIG_OPTION, "
      "unsigned int)",
      "LogUtils::SetLogConfigForTopic(wchar_t const*, wchar_t const*, wchar_t const*, wchar_t "
      "const*, int, int, unsigned int, unsigned int, bool)",
      "LogUtils::SetLogConfigDefault(LogUtils::ConfigOptions::CONFIG_OPTION, unsigned int)",
      "LogUtils::SetLogConfigDefault(LogUtils::ConfigOptions::CONFIG_OPTION, wchar_t const*)",
      "LogUtils::DeleteLogConfigForTopic(wchar_t const*)",
      "LogUtils::SetGlobalLoggingMode(LogUtils::LoggingMode)",
      // The test fixture's reset between machine roots.
      "LogUtils::ResetJournalForTesting()",
      // The telemetry record channel, unmangled.
      "getITelemetryData",
      "log_telemetry_data",
      "log_telemetry_dataW",
      "log_telemetry_dataA",
  };
  // Set equality ignores order but catches both missing and extra names.
  EXPECT_EQ(exported, expected);
}

// nm -C lists the helper's symbols demangled; the read side must be present, while none of the
// write-side or telemetry record names may appear.
TEST(JournalExportsTest, CoreLinkedIntoAProgramHasNoWriteSideNorRecordChannel) {
  // The helper links vexajournal_core as the updater does.
  const std::string helper = Narrow(platform::ProgramFolder()) + "/vexajournal_helper";
  int status = 0;
  // The exit status is kept so that a failing nm stops the test with its output.
  const std::string symbols = RunCommand("nm -C " + ShellQuote(helper) + " 2>&1", status);
  ASSERT_EQ(status, 0) << symbols;
  // One read-side name being found shows the listing worked at all, so the absences below mean
  // something.
  EXPECT_NE(symbols.find("LogUtils::GetLogConfigForTopic"), std::string::npos);
  for (const char* name : {"SetLogConfigForTopic", "SetLogConfigDefault", "DeleteLogConfigForTopic",
                           "SetGlobalLoggingMode", "getITelemetryData", "log_telemetry_data"}) {
    EXPECT_EQ(symbols.find(name), std::string::npos) << name;
  }
}

// Reuses the journal fixture so the demo writes into the test's log folder.
class JournalModuleTest : public JournalTest {};

// Runs the demo, which loads the library as a module, then checks both its output and the files it
// wrote.
TEST_F(JournalModuleTest, DemoProgramWritesThroughTheModule) {
  const std::string output = RunCommand(std::string(VEXAJOURNAL_DEMO) + " 2>&1");
  EXPECT_NE(output.find("logged"), std::string::npos) << output;
  const std::string telemetry = ReadLog(L"telemetry.txt");
  // The whole line is matched: topic in parentheses, the message, and the CRLF ending.
  EXPECT_NE(telemetry.find("(TelemetryService.) Service started\r\n"), std::string::npos)
      << telemetry;
  // The failure line must carry Error=5 followed by its message text.
  EXPECT_NE(telemetry.find("Opening TelemetryClientDB.db failed Error=5: "), std::string::npos);
  EXPECT_NE(ReadLog(L"telemetryupdater.txt").find("Update check finished"), std::string::npos);
  // No line about debug logging may appear in telemetry.txt.
  EXPECT_EQ(telemetry.find("debug logging is on"), std::string::npos);
}

}  // namespace
}  // namespace vexa::testkit
