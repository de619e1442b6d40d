// Fixture of the common utilities library's tests: a fresh machine root and
// fresh logging state per test, and helpers for expected log lines.
#pragma once

#include <string>

#include "LogUtils/LogUtils.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "testing/fresh_journal.h"

namespace vexa::testkit {

class SharedLibraryTest : public FreshJournalTest {
 protected:
  // A line of this library as the built-in log sections write it at the fixed time.
  static std::string LibraryLine(const std::string& message) {
    return "12/09/2026 02:05:09 PM vexaservice:" +
           platform::FormatString("%x", platform::CurrentProcessId()) +
           " (telemetrycommonutils.) " + message + "\r\n";
  }
  bool Logged(const std::string& message) const {
    return ReadLog(L"telemetry.txt").find(LibraryLine(message)) != std::string::npos;
  }
};

}  // namespace vexa::testkit
