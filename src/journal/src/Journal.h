// Process-wide state of the logging library and the internal names the parts
// of the library share. Not installed; not exported.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AsyncLogWriter.h"
#include "LogUtils/Configuration.h"
#include "LogUtils/Formatter.h"
#include "LogUtils/LogEvent.h"
#include "common/product_keys.h"
#include "platform/text.h"
#include "platform/types.h"

namespace LogUtils {

// Keeps the caller's errno and last-error value across a scope: logging never
// changes what the caller sees from either, whatever the library does to set
// itself up, rebuild or write.
class CallerErrorKeeper {
 public:
  CallerErrorKeeper() : errno_(errno), lastError_(vexa::platform::GetLastError()) {}
  ~CallerErrorKeeper() {
    vexa::platform::SetLastError(lastError_);
    errno = errno_;
  }
  CallerErrorKeeper(const CallerErrorKeeper&) = delete;
  CallerErrorKeeper& operator=(const CallerErrorKeeper&) = delete;

 private:
  int errno_;
  vexa::platform::Dword lastError_;
};

// Registry locations.
using TelemetryCommonUtils::kLogKeyPath;
using TelemetryCommonUtils::kProductKeyPath;

// Severity names, indexed by value.
const char* severityName(Severity severity);
// The severity whose name starts with `name` (without regard to case),
// Emergency first; Debug when none does. The empty text gives Emergency.
Severity severityFromName(const char* name);

// A section held in memory: pairs in insertion order, keys without regard to case.
class PropertySection : public ConfigurationSection {
 public:
  void set(const std::wstring& key, const std::wstring& value);
  const wchar_t* lookup(const wchar_t* key) const override;
  std::size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> pairs_;
};

// Properties of the log manager: "activity", "dt", "logdir", "debugEnable".
using PropertyMap = PropertySection;

// Numbered sections held in memory.
class PropertyLogConfiguration : public ILogConfiguration {
 public:
  bool firstThat(ILogConfigurationSectionAction& action) const override;
  PropertySection& section(int number) { return sections_[number]; }
  std::size_t sectionCount() const { return sections_.size(); }

 private:
  std::map<int, PropertySection> sections_;
};

// The built-in table of four file sections.
class DefaultLogConfiguration : public PropertyLogConfiguration {
 public:
  DefaultLogConfiguration();
};

// Sections built from the per-topic registry keys.
class RegistryLogConfiguration : public PropertyLogConfiguration {
 public:
  RegistryLogConfiguration();
};

// Sections of the ini file in the install folder, read once when built.
class IniFileConfiguration : public PropertyLogConfiguration {
 public:
  explicit IniFileConfiguration(const std::wstring& path);
};

// The process-wide formatter.
class LogFormatter : public ILogFormatter {
 public:
  bool format(OStream<char>& stream, const wchar_t* format, const LogEvent& event,
              int encoding) const override;
};

// A growable narrow string as a stream.
class StringOStream : public OStream<char> {
 public:
  explicit StringOStream(std::string& out) : out_(out) {}
  void write(const char* begin, const char* end) override { out_.append(begin, end); }
  void write(const char* text) override {
    if (text) out_.append(text);
  }
  void write(const char* data, std::size_t count) override { out_.append(data, count); }

 private:
  std::string& out_;
};

class DefaultLogManager;

// Everything the library sets up once per process, lazily on first use.
struct Library {
  Library();
  ~Library();
  std::wstring installFolder;
  std::wstring defaultLogFolder;
  std::string processName;  // at most 31 characters
  DefaultLogConfiguration builtIn;
  std::string paddedProcessName;  // right-aligned in 8 characters, as "%P" writes it
  LogFormatter formatter;
  std::unique_ptr<DefaultLogManager> manager;
  AsyncLogWriter writer;  // its thread is made last
};

// The library's state, created on first use.
Library& library();
// The process's asynchronous writer.
inline AsyncLogWriter& logWriter() { return library().writer; }
// The cached global logging mode (true: asynchronous).
bool globalModeAsynchronous();
void setGlobalModeAsynchronous(bool asynchronous);

// Replaces every occurrence of `what` in `text`; returns whether one was found.
bool replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with);
// Decimal digits at the start of `text`; 0 when there are none.
std::uint32_t parseDecimal(const wchar_t* text);

}  // namespace LogUtils
