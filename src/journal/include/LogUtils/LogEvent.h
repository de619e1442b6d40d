// One log record: built on the caller's stack, completed by a formatting call
// operator that hands it to the process-wide log manager.
//
// Usage in every deliverable (mode 2 follows the global registry setting):
//
//   LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Error, "TelemetryService",
//                      getLogManager(), LogUtils::GlobalMode)(result)(
//       nullptr, L"Opening %s failed", path.c_str());
//
// Text that comes from outside the process (scripts, the agent, other
// products, file contents, interpreter errors) is always passed as an argument
// of "%s", never as the format itself.
//
// Formats follow Windows rules: in a wide format %s is a wide string and %hs a
// narrow one; in a narrow format %s is narrow and %ls wide. Messages longer than
// 2047 characters are cut at a character boundary.
#pragma once

#include <cstdint>

#include "LogUtils/Export.h"
#include "platform/types.h"

namespace LogUtils {

// Syslog order: a smaller number is more severe.
enum Severity : std::int32_t {
  Emergency = 0,
  Alert = 1,
  CriticalError = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

// 0: the logging thread writes itself; 1: file lines go to the writer thread;
// 2 (and any other value): as the global registry setting says.
enum LoggingMode : std::int32_t {
  Synchronous = 0,
  Asynchronous = 1,
  GlobalMode = 2,
};

class LogEvent;
class IFilterEvaluator;
class ILogFormatter;
class ILogConfigurationAction;

// The process-wide log manager returned by getLogManager.
class ILogManager {
 public:
  virtual void log(const LogEvent& event) = 0;
  virtual const IFilterEvaluator& getFilterEvaluator() const = 0;
  virtual const ILogFormatter& getFormatter() const = 0;
  virtual void forEachConfiguration(ILogConfigurationAction& action) const = 0;

 protected:
  ~ILogManager() = default;
};

class LogEvent {
 public:
  VEXAJOURNAL_API LogEvent(const char* sourceFile, int line, Severity severity,
                           const char* component, ILogManager* manager, LoggingMode mode);
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;

  // Formats a message and logs the event. The topic may be null. The caller's
  // last-error value is the same afterwards.
  VEXAJOURNAL_API const LogEvent& operator()(const wchar_t* topic, const wchar_t* format, ...);
  VEXAJOURNAL_API const LogEvent& operator()(const wchar_t* topic, const char* format, ...);

  // Attaches a result code; used before the formatting call in one expression.
  LogEvent& operator()(std::int32_t status) {
    status_ = status;
    statusSet_ = true;
    return *this;
  }
  LogEvent& operator()(std::uint32_t status) { return (*this)(static_cast<std::int32_t>(status)); }

  // The status as stored.
  operator std::uint32_t() const { return static_cast<std::uint32_t>(status_); }
  // The status as an HRESULT: positive Win32 codes map to 0x8007xxxx.
  operator std::int32_t() const {
    return vexa::platform::HresultFromWin32(static_cast<std::uint32_t>(status_));
  }
  // True when the status is 0.
  operator bool() const { return status_ == 0; }

  const char* sourceFile() const { return sourceFile_; }
  int line() const { return line_; }
  std::uint32_t threadId() const { return threadId_; }
  std::uint32_t processId() const { return processId_; }
  ILogManager* manager() const { return manager_; }
  const vexa::platform::SystemTime& time() const { return time_; }
  const wchar_t* wideMessage() const { return wideMessage_; }
  const char* narrowMessage() const { return narrowMessage_; }
  Severity severity() const { return severity_; }
  const char* component() const { return component_; }
  const wchar_t* topic() const { return topic_; }
  std::int32_t status() const { return status_; }
  bool statusSet() const { return statusSet_; }
  bool asynchronous() const { return asynchronous_; }
  LoggingMode mode() const { return mode_; }

  // Largest message in characters; longer ones are cut.
  static constexpr int kMaxMessage = 2047;

 private:
  void dispatch();

  const char* sourceFile_;
  int line_;
  std::uint32_t threadId_;
  std::uint32_t processId_;
  ILogManager* manager_;
  vexa::platform::SystemTime time_;
  const wchar_t* wideMessage_ = nullptr;
  const char* narrowMessage_ = nullptr;
  Severity severity_;
  const char* component_;
  const wchar_t* topic_;
  std::int32_t status_ = 0;
  bool statusSet_ = false;
  bool asynchronous_ = false;
  bool dropped_ = false;  // a Debug event no section will see
  LoggingMode mode_;
};

}  // namespace LogUtils

// The single process-wide log manager; never null.
VEXAJOURNAL_API LogUtils::ILogManager* getLogManager();
