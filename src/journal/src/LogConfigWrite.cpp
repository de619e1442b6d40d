// Writing the per-topic logging configuration and the global logging mode.
// Part of vexajournal.so only.
#include <string>

#include "Journal.h"
#include "LogFileSink.h"
#include "LogManager.h"
#include "LogUtils/LogConfig.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
constexpr std::size_t kMaxExpandedPath = 260;

bool badTopic(const wchar_t* topic) { return topic == nullptr || *topic == L'\0'; }

std::wstring topicPath(const wchar_t* topic) {
  std::wstring path = kLogKeyPath;
  path += L'\\';
  path += topic;
  return path;
}

[[nodiscard]] vp::Result createTopic(const wchar_t* topic, vp::RegistryKey& key) {
  return vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, topicPath(topic),
                                 vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key);
}

[[nodiscard]] bool writeText(const wchar_t* topic, const wchar_t* name, const std::wstring& value) {
  vp::RegistryKey key;
  return createTopic(topic, key) == vp::kErrorSuccess &&
         key.SetString(name, value) == vp::kErrorSuccess;
}

[[nodiscard]] bool writeNumber(const wchar_t* topic, const wchar_t* name, std::uint32_t value) {
  vp::RegistryKey key;
  return createTopic(topic, key) == vp::kErrorSuccess &&
         key.SetDword(name, value) == vp::kErrorSuccess;
}

std::uint32_t storedNumber(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                           std::uint32_t fallback) {
  std::uint32_t value = 0;
  return GetLogConfigForTopic(topic, option, value) == vp::kErrorSuccess ? value : fallback;
}

[[nodiscard]] bool storedText(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                              std::wstring& out) {
  std::uint32_t size = 0;
  if (GetLogConfigForTopic(topic, option, nullptr, size) != vp::kErrorSuccess && size == 0) {
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring buffer(size + 1, L'\0');
    std::uint32_t capacity = static_cast<std::uint32_t>(buffer.size());
    const std::int32_t result = GetLogConfigForTopic(topic, option, buffer.data(), capacity);
    if (result == vp::kErrorSuccess) {
      out.assign(buffer.c_str());
      return true;
    }
    if (result != vp::kErrorMoreData) return false;
    size = capacity;
  }
  return false;
}

// The file a topic's stored file name names, resolved as the file sink
// resolves it; empty when the topic has no file name.
std::wstring topicFile(const wchar_t* topic) {
  std::wstring stored;
  if (!storedText(topic, ConfigOptions::FILENAME, stored) || stored.empty()) return L"";
  return resolveLogFileName(stored, currentNameProperties());
}

// Makes the folder of the log file `path` (the log folder) when it is
// missing, walking to it as the writer does, through no link but root's.
[[nodiscard]] bool makeFolderOf(const std::wstring& path) {
  vp::HeldFolder folder;
  return vp::HeldFolder::OpenMaking(vp::ParentFolder(path), folder) == vp::kErrorSuccess;
}

bool acceptableFileName(const std::wstring& path) {
  if (!vp::IsAbsolutePath(path)) return false;
  if (vp::FileNamePart(path).empty()) return false;  // a root or a trailing separator
  return !vp::DirectoryExists(path);
}
}  // namespace

bool SetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                          const wchar_t* text) {
  if (badTopic(topic)) return false;
  try {
    switch (option) {
      case ConfigOptions::TYPE:
        return text == nullptr || writeText(topic, L"type", text);
      case ConfigOptions::FILTER:
        return text == nullptr || writeText(topic, L"filter", text);
      case ConfigOptions::FORMAT:
        return text == nullptr || writeText(topic, L"format", text);
      case ConfigOptions::FILENAME: {
        if (text == nullptr) return false;
        std::wstring path = text;
        replaceAll(path, L"%DEFLOGDIR%", library().defaultLogFolder);
        if (path.find(L'%') != std::wstring::npos) {
          const std::wstring expanded = vp::ExpandEnvironmentStrings(path);
          if (expanded.size() <= kMaxExpandedPath) path = expanded;
        }
        if (!acceptableFileName(path)) return false;
        // A name the log manager would not use is refused here already.
        bool outside = false;
        (void)confineToLogFolder(path, outside);
        if (outside) return false;
        if (!makeFolderOf(path)) {
          std::wstring stored;
          if (storedText(topic, ConfigOptions::FILENAME, stored) && !stored.empty()) {
            path = stored;
          } else {
            const std::wstring name = vp::FileNamePart(path);
            path = vp::JoinPath(library().defaultLogFolder, name.empty() ? L"telemetry.txt" : name);
          }
        }
        return writeText(topic, L"filename", path);
      }
      default:
        return true;
    }
  } catch (...) {
    return false;
  }
}

bool SetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                          std::uint32_t value) {
  if (badTopic(topic)) return false;
  try {
    switch (option) {
      case ConfigOptions::ENCODING: {
        const std::uint32_t before = storedNumber(topic, ConfigOptions::ENCODING, 0);
        if (!writeNumber(topic, L"encoding", value)) return false;
        if (before == value) return true;
        const std::wstring file = topicFile(topic);
        if (file.empty()) return true;
        // The next line starts a new file in the new encoding (a missing
        // file is left missing).
        rollLogFile(file);
        std::uint32_t maxsize = 0;
        if (GetLogConfigForTopic(topic, ConfigOptions::MAXSIZE, maxsize) == vp::kErrorSuccess) {
          const bool limited = storedNumber(topic, ConfigOptions::LIMITSIZE, 1) != 0;
          pruneLogArchives(file, limited ? maxsize : 0xFFFFFFFFu);
        }
        return true;
      }
      case ConfigOptions::MAXFILESIZE:
        return writeNumber(topic, L"maxfilesize", value);
      case ConfigOptions::MAXSIZE:
        return writeNumber(topic, L"maxsize", value);
      case ConfigOptions::DISABLED:
        return writeNumber(topic, L"disabled", value);
      case ConfigOptions::LIMITSIZE:
        return writeNumber(topic, L"limitsize", value);
      default:
        return true;
    }
  } catch (...) {
    return false;
  }
}

void SetLogConfigForTopic(const wchar_t* topic, const wchar_t* fileName, const wchar_t* format,
                          const wchar_t* filter, int encoding, int type, std::uint32_t maxsize,
                          std::uint32_t maxfilesize, bool limitsize) {
  if (badTopic(topic)) return;
  try {
    const std::uint32_t before = storedNumber(topic, ConfigOptions::ENCODING, 0);
    const auto newEncoding = static_cast<std::uint32_t>(encoding);
    (void)writeNumber(topic, L"encoding", newEncoding);  // no result to report
    if (before != newEncoding) {
      // Lines of the old encoding stay in "<file>.bak"; when that name is
      // taken, or the file cannot be renamed, the file is rolled instead, so
      // the new encoding never joins the old one.
      const std::wstring file = topicFile(topic);
      if (!file.empty() && !renameLogFileNoReplace(file, file + L".bak")) rollLogFile(file);
    }
    (void)writeNumber(topic, L"maxsize", maxsize);
    (void)writeNumber(topic, L"limitsize", limitsize ? 1u : 0u);
    (void)writeNumber(topic, L"maxfilesize", maxfilesize);
    (void)writeText(topic, L"type",
                    type == 1   ? L"file"
                    : type == 3 ? L"syslog"
                                : L"OutputDebugString");

    std::wstring path = fileName ? fileName : L"%DEFLOGDIR%\\telemetry.txt";
    replaceAll(path, L"%DEFLOGDIR%", library().defaultLogFolder);
    // Kept in the log folder, as the log manager keeps it.
    bool outside = false;
    const std::wstring confined = confineToLogFolder(path, outside);
    if (outside) tellRefusedLogFileName(path, confined);
    (void)makeFolderOf(confined);  // a missing folder shows at the first line
    (void)writeText(topic, L"filename", confined);

    std::wstring defaultFilter = L"*.\"<topic>\".Info";
    defaultFilter.replace(defaultFilter.find(L"<topic>"), 7, topic);
    (void)writeText(topic, L"filter", filter ? std::wstring(filter) : defaultFilter);
    (void)writeText(topic, L"format", format ? format : L"");
  } catch (...) {
    // No result to report.
  }
}

void SetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, std::uint32_t value) {
  (void)SetLogConfigForTopic(L"default", option, value);
}

void SetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, const wchar_t* text) {
  (void)SetLogConfigForTopic(L"default", option, text);
}

void DeleteLogConfigForTopic(const wchar_t* topic) {
  if (badTopic(topic)) return;
  try {
    // A key with subkeys stays; errors are not reported.
    (void)vp::DeleteRegistryKey(vp::RegistryRoot::LocalMachine, topicPath(topic),
                                vp::RegistryView::Default);
  } catch (...) {
  }
}

bool SetGlobalLoggingMode(LoggingMode mode) {
  try {
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKeyPath,
                              vp::RegistryAccess::ReadWrite, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess) {
      return false;
    }
    return key.SetDword(L"dwIsGlobalAsync", static_cast<std::uint32_t>(mode)) == vp::kErrorSuccess;
  } catch (...) {
    return false;
  }
}

}  // namespace LogUtils
