// The process-wide log manager: picks the sections that take an event and
// hands it to their sinks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>  // std::once_flag
#include <string>
#include <vector>

#include "Journal.h"
#include "LogUtils/Filter.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace LogUtils {

// Hands a section's formatted line to a sink.
class ILogSinkStreamer {
 public:
  virtual void stream(OStream<char>& out) const = 0;
  virtual int encoding() const = 0;
  virtual const LogEvent& event() const = 0;

 protected:
  ~ILogSinkStreamer() = default;
};

class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual bool write(const ILogSinkStreamer& streamer) = 0;
};

class LogManagerImpl {
 public:
  // Applies the section action to every section of one configuration.
  class ConfigurationAction : public ILogConfigurationAction {
   public:
    ConfigurationAction(const ILogManager& manager, const LogEvent& event,
                        const PropertyMap& properties)
        : manager_(manager), event_(event), properties_(properties) {}
    bool operator()(const ILogConfiguration& configuration) override;

   private:
    const ILogManager& manager_;
    const LogEvent& event_;
    const PropertyMap& properties_;
  };

  // Filters the event against one section and writes it to the section's sink.
  class ConfigurationSectionAction : public ILogConfigurationSectionAction {
   public:
    ConfigurationSectionAction(const ILogManager& manager, const LogEvent& event,
                               const PropertyMap& properties)
        : manager_(manager), event_(event), properties_(properties) {}
    bool operator()(const ConfigurationSection& section) override;

   private:
    const ILogManager& manager_;
    const LogEvent& event_;
    const PropertyMap& properties_;
  };

  class Streamer : public ILogSinkStreamer {
   public:
    Streamer(const wchar_t* format, const ILogFormatter& formatter, const LogEvent& event,
             int encoding)
        : format_(format), formatter_(formatter), event_(event), encoding_(encoding) {}
    void stream(OStream<char>& out) const override {
      formatter_.format(out, format_, event_, encoding_);
    }
    int encoding() const override { return encoding_; }
    const LogEvent& event() const override { return event_; }

   private:
    const wchar_t* format_;
    const ILogFormatter& formatter_;
    const LogEvent& event_;
    int encoding_;
  };
};

struct PathState;

// A section as the manager applies it, worked out once per configuration:
// its sink's kind and settings and its filter's parsed rules.
struct CompiledSection {
  enum class Kind { File, Syslog, DebugOutput, Etw, Other };
  struct Rule {
    bool exclude = false;
    bool valid = false;     // a malformed rule takes nothing
    std::string component;  // UTF-8 prefix; empty takes every component
    bool componentAscii = true;
    std::wstring topic;  // prefix; empty takes every topic
    std::int32_t severity = Debug;
  };
  Kind kind = Kind::Other;
  std::wstring type;
  bool filterTakesAll = false;  // no filter at all
  std::vector<Rule> rules;
  std::wstring format;
  int encoding = EncodingAnsi;
  // File sections.
  PathState* file = nullptr;
  std::uint32_t maxFileSize = 0;
  std::uint32_t maxTotalSize = 0;
  // Syslog sections.
  bool syslogValid = false;
  std::uint32_t syslogAddress = 0;
  std::uint16_t syslogPort = 0;
  // Whether the filter takes the event, as FilterEvaluator::FilterMatches.
  bool takes(const LogEvent& event) const;
};

// Works out every section of `configuration`, in order, into `out`.
void compileConfiguration(const ILogConfiguration& configuration, const PropertyMap& properties,
                          std::vector<CompiledSection>& out);

// The properties log file names are resolved with ("activity", "dt",
// "logdir"), as the next configuration rebuild would read them.
PropertyMap currentNameProperties();

// The encoding a section's "encoding" text names; ANSI when missing or unknown.
int encodingFromText(const wchar_t* text);

// Makes the sink a section of the given type writes to; null for a type that
// writes nothing. File sections are resolved against the properties.
std::unique_ptr<ILogSink> createSink(const std::wstring& type, const ConfigurationSection& section,
                                     const PropertyMap& properties);

class DefaultLogManager : public LogManagerImpl, public ILogManager {
 public:
  DefaultLogManager();
  ~DefaultLogManager();

  void log(const LogEvent& event) override;
  const IFilterEvaluator& getFilterEvaluator() const override { return filterEvaluator_; }
  const ILogFormatter& getFormatter() const override;
  void forEachConfiguration(ILogConfigurationAction& action) const override;

  // Brings the configuration up to date and tells whether Debug events are
  // written; cheap unless the registry changed.
  bool debugEnabled();

 private:
  // Everything one configuration needs, worked out once.
  struct Compiled {
    std::shared_ptr<const PropertyMap> properties;
    std::shared_ptr<const RegistryLogConfiguration> registry;
    std::shared_ptr<const IniFileConfiguration> ini;
    std::vector<CompiledSection> sections;
    bool debug = false;
  };
  struct Snapshot {
    std::shared_ptr<const PropertyMap> properties;
    std::shared_ptr<const RegistryLogConfiguration> registry;
    std::shared_ptr<const IniFileConfiguration> ini;
  };
  void write(const CompiledSection& section, const LogEvent& event) const;
  void refresh();
  void rebuild() VEXA_EXCLUDES(rebuildLock_);
  void armChangeNotification() VEXA_REQUIRES(rebuildLock_);
  Snapshot snapshot() const VEXA_EXCLUDES(lock_);
  void forEachConfiguration(ILogConfigurationAction& action, const Snapshot& snapshot) const;

  FilterEvaluator filterEvaluator_;
  vexa::platform::EventHandle changeEvent_;
  std::once_flag firstBuild_;
  std::atomic<bool> built_{false};  // set once firstBuild_ has run
  // One rebuild at a time, so that an older rebuild never replaces a newer one.
  vexa::platform::CriticalSection rebuildLock_;
  // The log key, open once it exists; while it does not, the nearest existing
  // key above it, watched for the log key's creation.
  vexa::platform::RegistryKey logKey_ VEXA_GUARDED_BY(rebuildLock_);
  vexa::platform::RegistryKey ancestorKey_ VEXA_GUARDED_BY(rebuildLock_);
  // Taken briefly by every event to copy the shared pointers.
  mutable vexa::platform::CriticalSection lock_;
  std::shared_ptr<const PropertyMap> properties_ VEXA_GUARDED_BY(lock_);
  std::shared_ptr<const RegistryLogConfiguration> registry_ VEXA_GUARDED_BY(lock_);
  std::shared_ptr<const IniFileConfiguration> ini_ VEXA_GUARDED_BY(lock_);
  std::shared_ptr<const Compiled> compiled_ VEXA_GUARDED_BY(lock_);
  std::atomic<bool> debugEnabled_{false};
};

}  // namespace LogUtils
