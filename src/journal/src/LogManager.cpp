// The process-wide log manager and its configuration rebuild.
#include "LogManager.h"

#include <exception>

#include "LogUtils/LogConfig.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

void (*g_rebuildReadHookForTesting)() = nullptr;

namespace {
const wchar_t kDefaultFileFormat[] = L"%+D %T %P:%+p (%f.%F) %m";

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

}  // namespace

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
  // Until the log key exists, watch the nearest key above it that does, for
  // new subkeys as well as values, so that the log key's creation (by this or
  // another process) makes the next event rebuild. The root always exists.
  std::wstring path = kLogKeyPath;
  while (!path.empty()) {
    const std::size_t split = path.rfind(L'\\');
    path.resize(split == std::wstring::npos ? 0 : split);
    vp::RegistryKey above;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, path, vp::RegistryAccess::Read,
                              vp::RegistryView::Default, above) != vp::kErrorSuccess) {
      continue;
    }
    if (above.NotifyChange(/*subtree=*/true, vp::kRegNotifyName | vp::kRegNotifyLastSet,
                           changeEvent_) == vp::kErrorSuccess) {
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

  std::wstring activity = L"telemetry";
  std::wstring dt;
  if (logKey_.IsOpen()) {
    std::wstring value;
    if (readBoundedString(logKey_, L"szCurrentActivityType", 64, value)) activity = value;
    if (readBoundedString(logKey_, L"szLastVersion", 64, value)) dt = value;
  }
  if (dt.empty()) {
    const vp::SystemTime now = vp::LocalTime();
    dt = vp::FormatString(L"%04u%02u%02u000000", unsigned(now.year), unsigned(now.month),
                          unsigned(now.day));
  }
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

  if (g_rebuildReadHookForTesting) g_rebuildReadHookForTesting();

  vp::CriticalSectionLock guard(lock_);
  properties_ = std::move(properties);
  registry_ = std::move(registry);
  ini_ = std::move(ini);
  debugEnabled_.store(debug);
}

void DefaultLogManager::refresh() {
  // The first configuration is built once while every other thread waits for
  // it; later changes make one thread rebuild while the others keep using the
  // previous configuration.
  std::call_once(firstBuild_, [this] { rebuild(); });
  if (changeEvent_->TryAcquire()) rebuild();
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
    const Snapshot current = snapshot();
    if (!current.properties) return;
    const wchar_t* debug = current.properties->lookup(L"debugEnable");
    if (event.severity() == Debug && (!debug || std::wstring_view(debug) == L"0")) return;
    ConfigurationAction action(*this, event, *current.properties);
    forEachConfiguration(action, current);
  } catch (...) {
    // A failing configuration or sink never reaches the caller.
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

bool LogManagerImpl::ConfigurationAction::operator()(const ILogConfiguration& configuration) {
  ConfigurationSectionAction sectionAction(manager_, event_, properties_);
  configuration.firstThat(sectionAction);
  return false;
}

bool LogManagerImpl::ConfigurationSectionAction::operator()(const ConfigurationSection& section) {
  const wchar_t* type = section.lookup(L"type");
  const wchar_t* enabled = section.lookup(L"enabled");
  if (enabled && (vp::EqualsNoCase(std::wstring_view(enabled), L"0") ||
                  vp::EqualsNoCase(std::wstring_view(enabled), L"false"))) {
    return false;
  }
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
  // A missing or empty format would give blank lines: use the built-in one.
  const wchar_t* format = section.lookup(L"format");
  if (!format || !*format) format = kDefaultFileFormat;
  Streamer streamer(format, manager_.getFormatter(), event_, encoding);

  try {
    std::unique_ptr<ILogSink> sink = createSink(type, section, properties_);
    if (sink) sink->write(streamer);
  } catch (...) {
    // One section's failure does not keep the others from writing.
  }
  return false;
}

}  // namespace LogUtils
