// The log event, its formatting call operators and the severity names.
#include "LogUtils/LogEvent.h"

#include <cstdarg>

#include "Journal.h"
#include "LogManager.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/types.h"

namespace LogUtils {

namespace {
const char* const kSeverityNames[] = {"Emergency", "Alert",  "CriticalError", "Error",
                                      "Warning",   "Notice", "Info",          "Debug"};

// True when the event would be dropped before any section sees it, so the
// message need not be formatted (a Debug event while debug logging is off).
bool droppedEarly(const LogEvent& event) {
  if (event.manager() == nullptr) return true;
  if (event.severity() != Debug) return false;
  try {
    DefaultLogManager* manager = library().manager.get();
    if (static_cast<ILogManager*>(manager) != event.manager()) return false;
    return !manager->debugEnabled();
  } catch (...) {
    return false;
  }
}
}  // namespace

const char* severityName(Severity severity) {
  const auto index = static_cast<std::uint32_t>(severity);
  return index < 8 ? kSeverityNames[index] : "";
}

Severity severityFromName(const char* name) {
  const std::string_view given = name ? name : "";
  for (int i = 0; i < 8; ++i) {
    const std::string_view candidate = kSeverityNames[i];
    if (given.size() <= candidate.size() &&
        vexa::platform::EqualsNoCase(candidate.substr(0, given.size()), given)) {
      return static_cast<Severity>(i);
    }
  }
  return Debug;
}

LogEvent::LogEvent(const char* sourceFile, int line, Severity severity, const char* component,
                   ILogManager* manager, LoggingMode mode)
    : sourceFile_(sourceFile),
      line_(line),
      threadId_(0),
      processId_(0),
      manager_(manager),
      time_(),
      severity_(severity),
      component_(component),
      topic_(L"default"),
      mode_(mode) {
  // A Debug event that no section will see needs nothing more; the check
  // keeps errno and the last-error value.
  if (severity == Debug && droppedEarly(*this)) {
    dropped_ = true;
    return;
  }
  // The clock and the first event's set-up of the library may touch errno.
  CallerErrorKeeper keeper;
  threadId_ = vexa::platform::CurrentThreadId();
  processId_ = vexa::platform::CurrentProcessId();
  time_ = vexa::platform::LocalTime();
  if (mode == Synchronous) {
    asynchronous_ = false;
  } else if (mode == Asynchronous) {
    asynchronous_ = true;
  } else {
    asynchronous_ = globalModeAsynchronous();
  }
}

void LogEvent::dispatch() {
  try {
    manager_->log(*this);
  } catch (...) {
    // Logging never fails its caller.
  }
}

const LogEvent& LogEvent::operator()(const wchar_t* topic, const wchar_t* format, ...) {
  topic_ = topic;
  if (dropped_ || droppedEarly(*this)) return *this;
  CallerErrorKeeper keeper;
  wchar_t buffer[kMaxMessage + 1];
  buffer[0] = L'\0';
  if (format) {
    va_list args;
    va_start(args, format);
    vexa::platform::FormatV(buffer, kMaxMessage + 1, format, args);
    va_end(args);
  }
  wideMessage_ = buffer;
  dispatch();
  wideMessage_ = nullptr;
  return *this;
}

const LogEvent& LogEvent::operator()(const wchar_t* topic, const char* format, ...) {
  topic_ = topic;
  if (dropped_ || droppedEarly(*this)) return *this;
  CallerErrorKeeper keeper;
  char buffer[kMaxMessage + 1];
  buffer[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    vexa::platform::FormatV(buffer, kMaxMessage + 1, format, args);
    va_end(args);
  }
  narrowMessage_ = buffer;
  dispatch();
  narrowMessage_ = nullptr;
  return *this;
}

}  // namespace LogUtils

LogUtils::ILogManager* getLogManager() { return LogUtils::library().manager.get(); }
