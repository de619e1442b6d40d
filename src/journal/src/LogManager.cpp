// The process-wide log manager and its configuration rebuild.
#include "LogManager.h"

#include "LogFileSink.h"
#include "LogSinks.h"

#include <exception>

#include "LogUtils/LogConfig.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

#if VEXA_TEST_HOOKS
void (*g_rebuildReadHookForTesting)() = nullptr;
#endif

namespace {
const wchar_t kDefaultFileFormat[] = L"%+D %T %P:%+p (%f.%F) %m";

// The type of a section that writes; null for one switched off or without a
// type.
const wchar_t* enabledSectionType(const ConfigurationSection& section) {
  const wchar_t* type = section.lookup(L"type");
  const wchar_t* enabled = section.lookup(L"enabled");
  if (enabled && (vp::EqualsNoCase(std::wstring_view(enabled), L"0") ||
                  vp::EqualsNoCase(std::wstring_view(enabled), L"false"))) {
    return nullptr;
  }
  return type;
}

// A missing or empty format would give blank lines: use the built-in one.
const wchar_t* sectionFormat(const ConfigurationSection& section) {
  const wchar_t* format = section.lookup(L"format");
  return format && *format ? format : kDefaultFileFormat;
}

// A stored text of at most `maxChars` characters; false when missing, of
// another type or too long.
[[nodiscard]] bool readBoundedString(const vp::RegistryKey& key, const wchar_t* name,
                                     std::size_t maxChars, std::wstring& out) {
  std::wstring value;
  if (key.QueryString(name, value) != vp::kErrorSuccess) return false;
  if (value.size() >= maxChars) return false;
  out = value;
  return true;
}

// "activity" and "dt" of log file names, from the open log key or none.
void readNameProperties(const vp::RegistryKey* logKey, std::wstring& activity, std::wstring& dt) {
  activity = L"telemetry";
  dt.clear();
  if (logKey) {
    std::wstring value;
    if (readBoundedString(*logKey, L"szCurrentActivityType", 64, value)) activity = value;
    if (readBoundedString(*logKey, L"szLastVersion", 64, value)) dt = value;
  }
  if (dt.empty()) {
    const vp::SystemTime now = vp::LocalTime();
    dt = vp::FormatString(L"%04u%02u%02u000000", unsigned(now.year), unsigned(now.month),
                          unsigned(now.day));
  }
}
}  // namespace

PropertyMap currentNameProperties() {
  vp::RegistryKey logKey;
  const bool open =
      vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKeyPath, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, logKey) == vp::kErrorSuccess;
  std::wstring activity, dt;
  readNameProperties(open ? &logKey : nullptr, activity, dt);
  PropertyMap properties;
  properties.set(L"activity", activity);
  properties.set(L"dt", dt);
  properties.set(L"logdir", library().defaultLogFolder);
  return properties;
}

int encodingFromText(const wchar_t* text) {
  if (text && vp::EqualsNoCase(std::wstring_view(text), L"UNICODE")) return EncodingUnicode;
  if (text && vp::EqualsNoCase(std::wstring_view(text), L"UTF-8")) return EncodingUtf8;
  return EncodingAnsi;
}

DefaultLogManager::DefaultLogManager()
    : changeEvent_(vp::Event::Create(/*manualReset=*/false, /*initiallySignalled=*/false)) {}

DefaultLogManager::~DefaultLogManager() = default;

const ILogFormatter& DefaultLogManager::getFormatter() const { return library().formatter; }

void DefaultLogManager::armChangeNotification() {
  rebuildLock_.AssertHeld();
  // A key deleted since it was opened can no longer be watched: open it anew.
  if (logKey_.IsOpen() && logKey_.NotifyChange(/*subtree=*/true, vp::kRegNotifyLastSet,
                                               changeEvent_) == vp::kErrorSuccess) {
    // Closing the stand-in watch signals it once more; that costs one rebuild.
    ancestorKey_.Close();
    return;
  }
  logKey_.Close();
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKeyPath, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, key) == vp::kErrorSuccess &&
      key.NotifyChange(/*subtree=*/true, vp::kRegNotifyLastSet, changeEvent_) ==
          vp::kErrorSuccess) {
    logKey_ = std::move(key);
    ancestorKey_.Close();
    return;
  }
  // Until the log key exists, watch the nearest key above it that does for
  // new keys below it, so that the log key's creation (by this or another
  // process) makes the next event rebuild. Values of the keys above are not
  // part of the configuration: the product's own values, written several
  // times a run, do not make it rebuild. The root always exists.
  std::wstring path = kLogKeyPath;
  while (!path.empty()) {
    const std::size_t split = path.rfind(L'\\');
    path.resize(split == std::wstring::npos ? 0 : split);
    vp::RegistryKey above;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, path, vp::RegistryAccess::Read,
                              vp::RegistryView::Default, above) != vp::kErrorSuccess) {
      continue;
    }
    if (above.NotifyChange(/*subtree=*/true, vp::kRegNotifyName, changeEvent_) ==
        vp::kErrorSuccess) {
      ancestorKey_ = std::move(above);  // kept open: closing would signal at once
      return;
    }
  }
  // Nothing could be watched (a damaged registry): the configuration stays as
  // built until the process ends, as with a log key that cannot be opened.
}

void DefaultLogManager::rebuild() {
  vp::CriticalSectionLock rebuilding(rebuildLock_);
  // Arm the notification before reading, so a change made while we read sets
  // the event again and the next event rebuilds once more.
  armChangeNotification();

  auto properties = std::make_shared<PropertyMap>();
  auto registry = std::make_shared<RegistryLogConfiguration>();

  std::wstring activity;
  std::wstring dt;
  readNameProperties(logKey_.IsOpen() ? &logKey_ : nullptr, activity, dt);
  const bool debug = IsDebugLoggingEnabled();
  properties->set(L"activity", activity);
  properties->set(L"dt", dt);
  properties->set(L"logdir", library().defaultLogFolder);
  properties->set(L"debugEnable", debug ? L"1" : L"0");

  std::shared_ptr<IniFileConfiguration> ini;
  if (debug) {
    const std::wstring iniPath = vp::JoinPath(library().installFolder, L"logCfg.Ini");
    if (vp::FileExists(iniPath)) ini = std::make_shared<IniFileConfiguration>(iniPath);
  }

#if VEXA_TEST_HOOKS
  if (g_rebuildReadHookForTesting) g_rebuildReadHookForTesting();
#endif

  auto compiled = std::make_shared<Compiled>();
  compiled->properties = properties;
  compiled->registry = registry;
  compiled->ini = ini;
  compiled->debug = debug;
  if (ini) compileConfiguration(*ini, *properties, compiled->sections);
  if (registry->sectionCount() > library().builtIn.sectionCount()) {
    compileConfiguration(*registry, *properties, compiled->sections);
  } else {
    compileConfiguration(library().builtIn, *properties, compiled->sections);
  }

  vp::CriticalSectionLock guard(lock_);
  properties_ = std::move(properties);
  registry_ = std::move(registry);
  ini_ = std::move(ini);
  compiled_ = std::move(compiled);
  debugEnabled_.store(debug);
}

void DefaultLogManager::refresh() {
  // The first configuration is built once while every other thread waits for
  // it; later changes make one thread rebuild while the others keep using the
  // previous configuration.
  // Neither changes the caller's errno or last-error value, so that an event
  // can be dropped before anything else is done for it.
  if (!built_.load(std::memory_order_acquire)) {
    CallerErrorKeeper keeper;
    std::call_once(firstBuild_, [this] { rebuild(); });
    built_.store(true, std::memory_order_release);
  }
  if (changeEvent_->TryAcquire()) {
    CallerErrorKeeper keeper;
    rebuild();
  }
}

bool DefaultLogManager::debugEnabled() {
  refresh();
  return debugEnabled_.load();
}

DefaultLogManager::Snapshot DefaultLogManager::snapshot() const {
  vp::CriticalSectionLock guard(lock_);
  return Snapshot{properties_, registry_, ini_};
}

void DefaultLogManager::log(const LogEvent& event) {
  try {
    refresh();
    std::shared_ptr<const Compiled> current;
    {
      vp::CriticalSectionLock guard(lock_);
      current = compiled_;
    }
    if (!current) return;
    if (event.severity() == Debug && !current->debug) return;
    for (const CompiledSection& section : current->sections) {
      try {
        if (!section.takes(event)) continue;
        write(section, event);
      } catch (...) {
        // One section's failure does not keep the others from writing.
      }
    }
  } catch (...) {
    // A failing configuration or sink never reaches the caller.
  }
}

void DefaultLogManager::write(const CompiledSection& section, const LogEvent& event) const {
  Streamer streamer(section.format.c_str(), library().formatter, event, section.encoding);
  switch (section.kind) {
    case CompiledSection::Kind::File: {
      // The logging thread's own buffer: a line allocates nothing.
      thread_local std::string text;
      text.clear();
      StringOStream out(text);
      streamer.stream(out);
      text += "\r\n";
      if (event.asynchronous()) {
        logWriter().push(section.file, section.encoding, section.maxFileSize, section.maxTotalSize,
                         text);
      } else {
        (void)writeLogLines(*section.file, section.encoding, section.maxFileSize,
                            section.maxTotalSize, text);
      }
      if (text.capacity() > 65536) std::string().swap(text);
      return;
    }
    case CompiledSection::Kind::Syslog: {
      SyslogSink::Destination destination;
      destination.valid = section.syslogValid;
      destination.address = section.syslogAddress;
      destination.port = section.syslogPort;
      SyslogSink(destination).write(streamer);
      return;
    }
    case CompiledSection::Kind::DebugOutput:
      DebugStringSink(section.encoding).write(streamer);
      return;
    case CompiledSection::Kind::Etw:
      EtwSink().write(streamer);
      return;
    case CompiledSection::Kind::Other:
      return;
  }
}

void DefaultLogManager::forEachConfiguration(ILogConfigurationAction& action) const {
  forEachConfiguration(action, snapshot());
}

void DefaultLogManager::forEachConfiguration(ILogConfigurationAction& action,
                                             const Snapshot& current) const {
  if (current.ini) action(*current.ini);
  if (current.registry && current.registry->sectionCount() > library().builtIn.sectionCount()) {
    action(*current.registry);
  } else {
    action(library().builtIn);
  }
}

namespace {
bool asciiOnly(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ASCII prefix test without regard to case; a component with other
// characters goes the platform's way.
bool componentStartsWith(const char* component, const CompiledSection::Rule& rule) {
  const std::string_view text = component ? component : "";
  if (rule.componentAscii) {
    bool ascii = true;
    for (std::size_t i = 0; i < rule.component.size(); ++i) {
      // An ASCII text that ends first is shorter than the prefix.
      if (i == text.size()) return false;
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      const unsigned char folded = c >= 'A' && c <= 'Z' ? c + 32 : c;
      if (folded != static_cast<unsigned char>(rule.component[i])) return false;
    }
    if (ascii) return true;
  }
  return vp::StartsWithNoCase(vp::Utf8ToWide(text), vp::Utf8ToWide(rule.component));
}

bool ruleTakes(const CompiledSection::Rule& rule, const LogEvent& event) {
  if (!rule.valid) return false;
  if (!rule.component.empty() && !componentStartsWith(event.component(), rule)) return false;
  if (!rule.topic.empty()) {
    const std::wstring_view topic = event.topic() ? event.topic() : L"";
    if (!vp::StartsWithNoCase(topic, rule.topic)) return false;
  }
  return static_cast<std::int32_t>(event.severity()) <= rule.severity;
}

// Parses a rule as FilterEvaluator::RuleMatches reads it.
CompiledSection::Rule parseRule(std::wstring_view text) {
  CompiledSection::Rule rule;
  const std::size_t firstDot = text.find(L'.');
  if (firstDot == std::wstring_view::npos) return rule;
  const std::wstring_view componentPart = text.substr(0, firstDot);
  const std::size_t topicStart = firstDot + 1;
  if (topicStart >= text.size()) return rule;
  const std::size_t secondDot = text.find(L'.', topicStart);
  if (secondDot == std::wstring_view::npos) return rule;
  std::wstring_view topicPart = text.substr(topicStart, secondDot - topicStart);
  if (!topicPart.empty() && topicPart.front() == L'"') topicPart.remove_prefix(1);
  if (!topicPart.empty() && topicPart.back() == L'"') topicPart.remove_suffix(1);
  if (componentPart != L"*") {
    rule.component = vp::WideToUtf8(componentPart);
    rule.componentAscii = asciiOnly(rule.component);
    if (rule.componentAscii) {
      for (char& c : rule.component) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    }
  }
  if (topicPart != L"*") rule.topic.assign(topicPart);
  const std::string severityPart = vp::WideToUtf8(text.substr(secondDot + 1));
  rule.severity = static_cast<std::int32_t>(severityFromName(severityPart.c_str()));
  rule.valid = true;
  return rule;
}
}  // namespace

bool CompiledSection::takes(const LogEvent& event) const {
  if (filterTakesAll) return true;
  bool matched = false;
  for (const Rule& rule : rules) {
    if (rule.exclude) {
      if (ruleTakes(rule, event)) return false;
    } else if (!matched && ruleTakes(rule, event)) {
      matched = true;
    }
  }
  return matched;
}

void compileConfiguration(const ILogConfiguration& configuration, const PropertyMap& properties,
                          std::vector<CompiledSection>& out) {
  class Compile : public ILogConfigurationSectionAction {
   public:
    Compile(const PropertyMap& properties, std::vector<CompiledSection>& out)
        : properties_(properties), out_(out) {}
    bool operator()(const ConfigurationSection& section) override {
      const wchar_t* type = enabledSectionType(section);
      if (!type) return false;
      CompiledSection compiled;
      compiled.type = type;
      const wchar_t* filter = section.lookup(L"filter");
      compiled.filterTakesAll = filter == nullptr;
      if (filter) {
        const std::wstring_view text(filter);
        std::size_t at = 0;
        while (at < text.size()) {
          if (text[at] == L' ') {
            ++at;
            continue;
          }
          std::size_t end = text.find(L' ', at);
          if (end == std::wstring_view::npos) end = text.size();
          std::wstring_view token = text.substr(at, end - at);
          at = end;
          const bool exclude = token[0] == L'~';
          if (exclude) token.remove_prefix(1);
          CompiledSection::Rule rule = parseRule(token);
          rule.exclude = exclude;
          compiled.rules.push_back(std::move(rule));
        }
      }
      compiled.encoding = encodingFromText(section.lookup(L"encoding"));
      compiled.format = sectionFormat(section);
      if (vp::EqualsNoCase(compiled.type, L"file")) {
        std::unique_ptr<LogFileSink> sink = LogFileSink::fromSection(section, properties_);
        if (!sink) return false;  // names no file: writes nothing
        compiled.kind = CompiledSection::Kind::File;
        compiled.file = &pathState(sink->path());
        compiled.maxFileSize = sink->maxFileSize();
        compiled.maxTotalSize = sink->maxTotalSize();
      } else if (vp::EqualsNoCase(compiled.type, L"syslog")) {
        const SyslogSink::Destination destination = SyslogSink::destinationOf(section);
        compiled.kind = CompiledSection::Kind::Syslog;
        compiled.syslogValid = destination.valid;
        compiled.syslogAddress = destination.address;
        compiled.syslogPort = destination.port;
      } else if (vp::EqualsNoCase(compiled.type, L"outputdebugstring")) {
        compiled.kind = CompiledSection::Kind::DebugOutput;
      } else if (vp::EqualsNoCase(compiled.type, L"etw")) {
        compiled.kind = CompiledSection::Kind::Etw;
      } else {
        return false;  // unknown types write nothing
      }
      out_.push_back(std::move(compiled));
      return false;
    }

   private:
    const PropertyMap& properties_;
    std::vector<CompiledSection>& out_;
  };
  Compile compile(properties, out);
  configuration.firstThat(compile);
}

bool LogManagerImpl::ConfigurationAction::operator()(const ILogConfiguration& configuration) {
  ConfigurationSectionAction sectionAction(manager_, event_, properties_);
  configuration.firstThat(sectionAction);
  return false;
}

bool LogManagerImpl::ConfigurationSectionAction::operator()(const ConfigurationSection& section) {
  const wchar_t* type = enabledSectionType(section);
  if (!type) return false;

  bool matches = true;
  try {
    matches =
        manager_.getFilterEvaluator().FilterMatches(section.lookup(L"filter"), event_, properties_);
  } catch (const std::exception&) {
    matches = true;
  }
  if (!matches) return false;

  const int encoding = encodingFromText(section.lookup(L"encoding"));
  Streamer streamer(sectionFormat(section), manager_.getFormatter(), event_, encoding);

  try {
    std::unique_ptr<ILogSink> sink = createSink(type, section, properties_);
    if (sink) sink->write(streamer);
  } catch (...) {
    // One section's failure does not keep the others from writing.
  }
  return false;
}

}  // namespace LogUtils
