// Line formats.
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/system.h"

namespace vexa::testkit {
namespace {

// Renders one event through a real LogFormatter with a chosen format string, so each case checks
// only the formatter's output against an expected line.
class FormatterTest : public JournalTest {
 protected:
  // Formats an event logged with `message` at the given time.
  std::string Format(const wchar_t* format, const platform::SystemTime& time,
                     const wchar_t* topic = nullptr, const char* message = "Started",
                     const std::int32_t* status = nullptr) {
    // The clock is set before the event below is built, so the event's time fields come from
    // `time`; the reset then clears library state left by the previous call.
    SetLocalTime(time);
    LogUtils::ResetJournalForTesting();
    Capture capture(format);
    LogUtils::LogEvent event("src/service/Worker.cpp", 88, LogUtils::Warning, "TelemetryService",
                             &capture, LogUtils::Synchronous);
    // A status is attached before the message, so %m gets the "Error=" text that StatusText
    // checks; with no status that text is absent.
    if (status) event(*status);
    // Invoking the event with a topic and message hands it to Capture::log, which writes the
    // formatted text into `line`.
    event(topic, "%s", message);
    return capture.line;
  }

  // Log manager with no sinks: each event it receives is formatted into `line` with the format
  // given at construction, always as UTF-8.
  class Capture : public LogUtils::ILogManager {
   public:
    explicit Capture(const wchar_t* format) : format_(format) {}
    void log(const LogUtils::LogEvent& event) override {
      LogUtils::StringOStream out(line);
      formatter_.format(out, format_, event, LogUtils::EncodingUtf8);
    }
    const LogUtils::IFilterEvaluator& getFilterEvaluator() const override { return filter_; }
    const LogUtils::ILogFormatter& getFormatter() const override { return formatter_; }
    void forEachConfiguration(LogUtils::ILogConfigurationAction&) const override {}
    std::string line;

   private:
    // Not owned; the caller's string must outlive the Capture, which holds in Format because the
    // Capture is a local there.
    const wchar_t* format_;
    LogUtils::LogFormatter formatter_;
    LogUtils::FilterEvaluator filter_;
  };

  // Builds a time on the fixed local date with only the clock fields replaced; At(13, 1, 2) gives
  // 13:01:02.000, which %T shows as "01:01:02 PM". Values are narrowed to 16 bits without checks.
  static platform::SystemTime At(int hour, int minute, int second, int ms = 0) {
    platform::SystemTime t = FixedLocalTime();
    t.hour = static_cast<std::uint16_t>(hour);
    t.minute = static_cast<std::uint16_t>(minute);
    t.second = static_cast<std::uint16_t>(second);
    t.milliseconds = static_cast<std::uint16_t>(ms);
    return t;
  }
};

// %p and %t print the current process and thread ids in decimal and %+p and %+t print them in hex,
// so those expectations are built from the running test.
TEST_F(FormatterTest, Fields) {
  const std::string pidHex = Hex(platform::CurrentProcessId());
  const std::string pid = std::to_string(platform::CurrentProcessId());
  const std::string tid = std::to_string(platform::CurrentThreadId());
  const std::string tidHex = Hex(platform::CurrentThreadId());
  struct Case {
    const wchar_t* format;
    std::string expected;
  };
  // Beyond the fields, "%%" gives one "%", an unknown letter after "%" is dropped along with the
  // "%" ("a%qb" gives "ab"), a trailing "%" is dropped, "-" alone gives the same short date as no
  // flag, and the repeated flags in "%+-+D" still give the long date.
  const std::vector<Case> cases = {
      {L"%+D %T %P:%+p (%f.%F) %m",
       "12/09/2026 02:05:09 PM vexaservice:" + pidHex + " (TelemetryService.) Started"},
      {L"%D", "12/09"},
      {L"%-D", "12/09"},
      {L"%d", "12-09"},
      {L"%+d", "2026-12-09"},
      {L"%+T", "02:05:09.000 PM"},
      {L"%p %+p", pid + " " + pidHex},
      {L"%t %+t", tid + " " + tidHex},
      {L"%L", "88"},
      {L"%s|%+s", "Worker.cpp|src/service/Worker.cpp"},
      {L"%l", "Warning"},
      {L"%f", "TelemetryService"},
      {L"100%%", "100%"},
      {L"a%qb", "ab"},
      {L"end%", "end"},
      {L"%+-+D", "12/09/2026"},
      {L"%i", "0"},
      {L"%U", platform::UserName()},
      {L"%w", platform::WindowStationName()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, FixedLocalTime()), c.expected) << Narrow(c.format);
  }
}

// Hour 0 shows as 12 AM and hour 12 as 12 PM; hour 13 becomes 01 PM. %+T adds the milliseconds
// padded to three digits, so 7 ms prints as ".007".
TEST_F(FormatterTest, TwelveHourClock) {
  struct Case {
    int hour, minute, second, ms;
    const wchar_t* format;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, L"%T", "12:00:00 AM"},         {12, 0, 0, 0, L"%T", "12:00:00 PM"},
      {13, 1, 2, 0, L"%T", "01:01:02 PM"},        {23, 59, 59, 999, L"%+T", "11:59:59.999 PM"},
      {11, 59, 59, 7, L"%+T", "11:59:59.007 AM"}, {1, 2, 3, 0, L"%T", "01:02:03 AM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, At(c.hour, c.minute, c.second, c.ms)), c.expected) << c.hour;
  }
}

// A wide topic is written as UTF-8 and a narrow message passes through unchanged; a null topic
// leaves %F empty.
TEST_F(FormatterTest, TopicAndMessageText) {
  EXPECT_EQ(Format(L"(%F) %m", FixedLocalTime(), L"Caf\u00e9", "na\xC3\xAFve"),
            "(Caf\xC3\xA9) na\xC3\xAFve");
  EXPECT_EQ(Format(L"(%F)", FixedLocalTime(), nullptr), "()");
}

// Literal text of a format outside ASCII is written as UTF-8, like the fields;
// a character that is no Unicode scalar value becomes U+FFFD.
TEST_F(FormatterTest, LiteralTextOutsideAsciiIsUtf8) {
  struct Case {
    const wchar_t* format;
    std::string expected;
  };
  // The last case splits its literal because a hex escape would otherwise take the following "b"
  // into the code unit; the lone surrogate is the value that becomes U+FFFD.
  const std::vector<Case> cases = {
      {L"\u00b5s %m", "\xC2\xB5s Started"},
      {L"%m \u2192 %l", "Started \xE2\x86\x92 Warning"},
      {L"\u00ff\u0100", "\xC3\xBF\xC4\x80"},
      {L"[\U0001F600]", "[\xF0\x9F\x98\x80]"},
      {L"%\u00b5%m", "Started"},  // an unknown letter is dropped with its "%"
      {L"a\xD800"
       L"b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, FixedLocalTime()), c.expected) << Narrow(c.format);
  }
}

// The three topics differ only in their encoding value (0, 1 and 2). One Info event reaches all
// three files: 0 writes plain UTF-8, 1 writes UTF-8 after kBom, and 2 writes UTF-16LE after an FF
// FE mark.
TEST_F(FormatterTest, LiteralTextOutsideAsciiInEveryFileEncoding) {
  WriteTopic(L"ansi", {{L"filename", std::wstring(L"ansi.txt")},
                       {L"encoding", platform::Dword{0}},
                       {L"format", std::wstring(L"\u00b5 %m \U0001F600")}});
  WriteTopic(L"utf8", {{L"filename", std::wstring(L"utf8.txt")},
                       {L"encoding", platform::Dword{1}},
                       {L"format", std::wstring(L"\u00b5 %m \U0001F600")}});
  WriteTopic(L"wide", {{L"filename", std::wstring(L"wide.txt")},
                       {L"encoding", platform::Dword{2}},
                       {L"format", std::wstring(L"\u00b5 %m \U0001F600")}});
  Log("TelemetryService", LogUtils::Info, L"x");
  const std::string line = "\xC2\xB5 x \xF0\x9F\x98\x80\r\n";
  EXPECT_EQ(ReadLog(L"ansi.txt"), line);
  EXPECT_EQ(ReadLog(L"utf8.txt"), kBom + line);
  // The length 18 is passed explicitly because the expected bytes contain zero bytes, which would
  // end a C string early.
  EXPECT_EQ(ReadLog(L"wide.txt"), std::string("\xFF\xFE"
                                              "\xB5\x00 \x00x\x00 \x00\x3D\xD8\x00\xDE\r\x00\n\x00",
                                              18));
}

// The system text for code 5 is stripped of trailing control characters such as line breaks, and
// the formatter must do the same; the second check confirms that no newline remains in the line.
TEST_F(FormatterTest, StatusText) {
  const std::int32_t five = 5;
  const std::string system5 = platform::SystemMessage(5);
  std::string trimmed = system5;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) < 0x20) trimmed.pop_back();
  EXPECT_EQ(Format(L"%m", FixedLocalTime(), nullptr, "Open failed", &five),
            "Open failed Error=5: " + trimmed);
  EXPECT_EQ(Format(L"%m", FixedLocalTime(), nullptr, "x", &five).find('\n'), std::string::npos);

  // A negative status prints as "0x" followed by eight lowercase hex digits of its unsigned value
  // (-3 gives 0xfffffffd), while a non-negative status prints in decimal. rfind(..., 0) == 0
  // checks only the prefix, because the system text that follows is not fixed.
  const std::int32_t negative = -2147467259;  // 0x80004005
  const std::string line = Format(L"%m", FixedLocalTime(), nullptr, "Call failed", &negative);
  EXPECT_EQ(line.rfind("Call failed Error=0x80004005: ", 0), 0u) << line;
  const std::int32_t small = -3;
  EXPECT_EQ(Format(L"%m", FixedLocalTime(), nullptr, "x", &small).rfind("x Error=0xfffffffd: ", 0),
            0u);
  // No status attached: no error text.
  EXPECT_EQ(Format(L"%m", FixedLocalTime(), nullptr, "plain"), "plain");
  // A code the system has no text for gives only the prefix.
  const std::int32_t unknown = 987654;
  EXPECT_EQ(Format(L"%m", FixedLocalTime(), nullptr, "x", &unknown),
            "x Error=987654: " + platform::SystemMessage(987654));
}

// %P right-aligns the process name in at least 8 columns and cuts it to 31 characters: "svc" gets
// five leading spaces, an 11-character name passes unchanged, and 40 characters become 31.
TEST_F(FormatterTest, ProcessNameWidth) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"svc", "     svc"},
      {"vexaservice", "vexaservice"},
      {std::string(40, 'n'), std::string(31, 'n')},
  };
  for (const auto& c : cases) {
    platform::SetProcessNameForTesting(c.name);
    EXPECT_EQ(Format(L"%P", FixedLocalTime()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vexa::testkit
