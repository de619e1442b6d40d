// Fixture for the logging library's tests: a fresh machine root and fresh
// library state per test, and helpers to log and to build expected lines.
#pragma once

#include <string>

#include "Journal.h"
#include "LogUtils/LogUtils.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "testing/fresh_journal.h"

namespace vexa::testkit {

class JournalTest : public FreshJournalTest {
 protected:
  static void Log(const char* component, LogUtils::Severity severity, const std::wstring& text,
                  const wchar_t* topic = nullptr) {
    LogUtils::LogEvent(__FILE__, __LINE__, severity, component, getLogManager(),
                       LogUtils::GlobalMode)(topic, L"%s", text.c_str());
  }

  // A line as the built-in sections write it at the fixed time.
  static std::string BuiltInLine(const std::string& component, const std::string& message,
                                 const std::string& topic = "") {
    return "12/09/2026 02:05:09 PM vexaservice:" + Hex(platform::CurrentProcessId()) + " (" +
           component + "." + topic + ") " + message + "\r\n";
  }
  // A line as the sections built from the registry write it by default.
  static std::string RegistryLine(const std::string& component, const std::string& message) {
    return "12/09 02:05:09 PM vexaservice:" + Hex(platform::CurrentProcessId()) + " (" + component +
           ".) " + message + "\r\n";
  }
  static std::string Hex(unsigned value) { return platform::FormatString("%x", value); }
  static constexpr const char* kBom = "\xEF\xBB\xBF";
};

}  // namespace vexa::testkit
