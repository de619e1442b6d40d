// Configuration kinds: sections in memory, the built-in table, the per-topic
// registry keys and the ini file.
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "Journal.h"
#include "LogUtils/LogConfig.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

void PropertySection::set(const std::wstring& key, const std::wstring& value) {
  for (auto& pair : pairs_) {
    if (vp::EqualsNoCase(pair.first, key)) {
      pair.second = value;
      return;
    }
  }
  pairs_.emplace_back(key, value);
}

const wchar_t* PropertySection::lookup(const wchar_t* key) const {
  if (!key) return nullptr;
  for (const auto& pair : pairs_) {
    if (vp::EqualsNoCase(std::wstring_view(pair.first), std::wstring_view(key))) {
      return pair.second.c_str();
    }
  }
  return nullptr;
}

bool PropertyLogConfiguration::firstThat(ILogConfigurationSectionAction& action) const {
  for (const auto& entry : sections_) {
    if (action(entry.second)) return true;
  }
  return false;
}

namespace {
const wchar_t kBuiltInFormat[] = L"%+D %T %P:%+p (%f.%F) %m";
const wchar_t kRegistryFormat[] = L"%D %T %P:%+p (%f.%F) %m";

void setFileSection(PropertySection& section, const wchar_t* filter, const wchar_t* filename,
                    const wchar_t* format, const wchar_t* maxfilesize, const wchar_t* maxsize,
                    const wchar_t* encoding) {
  section.set(L"type", L"file");
  section.set(L"filter", filter);
  section.set(L"filename", filename);
  section.set(L"format", format);
  section.set(L"maxfilesize", maxfilesize);
  section.set(L"maxsize", maxsize);
  section.set(L"encoding", encoding);
  section.set(L"limitsize", L"1");
}

// A text option of a topic; false when it cannot be read.
[[nodiscard]] bool readTopicText(const std::wstring& topic, ConfigOptions::CONFIG_OPTION option,
                                 std::wstring& out) {
  std::vector<wchar_t> buffer(260);
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  std::int32_t result = GetLogConfigForTopic(topic.c_str(), option, buffer.data(), size);
  if (result == vp::kErrorMoreData && option == ConfigOptions::FILENAME && size > buffer.size()) {
    buffer.resize(size);
    result = GetLogConfigForTopic(topic.c_str(), option, buffer.data(), size);
  }
  if (result != vp::kErrorSuccess) return false;
  out.assign(buffer.data());
  return true;
}

std::wstring readTopicNumber(const std::wstring& topic, ConfigOptions::CONFIG_OPTION option,
                             std::uint32_t fallback) {
  std::uint32_t value = 0;
  if (GetLogConfigForTopic(topic.c_str(), option, value) != vp::kErrorSuccess) value = fallback;
  return std::to_wstring(value);
}
}  // namespace

DefaultLogConfiguration::DefaultLogConfiguration() {
  setFileSection(section(0), L"*.*.Info", L"telemetry.txt", kBuiltInFormat, L"2097152", L"20971520",
                 L"UTF-8");
  setFileSection(section(1), L"*.*.Notice", L"notices.txt", kBuiltInFormat, L"2097152", L"20971520",
                 L"UTF-8");
  setFileSection(section(2), L"TelemetryPPData.*.Info", L"telemetryppdata.txt", kBuiltInFormat,
                 L"5242880", L"20971520", L"UTF-8");
  setFileSection(section(3), L"TelemetryUpdater.*.*", L"telemetryupdater.txt", kBuiltInFormat,
                 L"5242880", L"20971520", L"UTF-8");
}

namespace {
// Far more topics than any configuration needs.
constexpr std::size_t kMostTopics = 64;
}  // namespace

RegistryLogConfiguration::RegistryLogConfiguration() {
  setGlobalModeAsynchronous(IsGlobalLoggingModeAsynchronous());

  vp::RegistryKey logKey;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKeyPath, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, logKey) != vp::kErrorSuccess) {
    return;
  }
  // Listed once: asking for each name by its index lists them all again, so
  // a registry holding many topics would take time growing with their square.
  std::vector<std::wstring> names;
  if (logKey.SubKeyNames(names) != vp::kErrorSuccess) names.clear();
  int count = 0;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index == kMostTopics) {
      // Every topic costs each event a file and keeps a descriptor open in
      // every process that logs; whoever writes the registry must not make a
      // program spend its descriptors or its time on them.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        std::fprintf(stderr,
                     "the logging configuration has %zu topics; only the first %zu are used\n",
                     names.size(), kMostTopics);
      }
      break;
    }
    const std::wstring& name = names[index];
    ++count;
    if (name.empty() || name.size() > 255) continue;

    PropertySection& s = section(static_cast<int>(index));
    std::wstring text;
    s.set(L"type", readTopicText(name, ConfigOptions::TYPE, text) ? text : L"file");
    s.set(L"filter", readTopicText(name, ConfigOptions::FILTER, text) ? text : L"*.*.Info");
    s.set(L"filename",
          readTopicText(name, ConfigOptions::FILENAME, text) ? text : L"telemetry.txt");
    // An empty stored format would give blank lines: treat it as missing.
    s.set(L"format", readTopicText(name, ConfigOptions::FORMAT, text) && !text.empty()
                         ? text
                         : kRegistryFormat);
    s.set(L"maxsize", readTopicNumber(name, ConfigOptions::MAXSIZE, 1048576));
    s.set(L"limitsize", readTopicNumber(name, ConfigOptions::LIMITSIZE, 1));
    s.set(L"maxfilesize", readTopicNumber(name, ConfigOptions::MAXFILESIZE, 2097152));
    std::uint32_t encoding = 0;
    if (GetLogConfigForTopic(name.c_str(), ConfigOptions::ENCODING, encoding) !=
        vp::kErrorSuccess) {
      s.set(L"encoding", L"UTF-8");
    } else {
      s.set(L"encoding", encoding == 2 ? L"UNICODE" : encoding == 1 ? L"UTF-8" : L"ANSI");
    }
  }
  if (count > 0) {
    setFileSection(section(count), L"*.*.Notice", L"notices.txt", kRegistryFormat, L"2097152",
                   L"20971520", L"ANSI");
    setFileSection(section(count + 1), L"*.*.Info", L"telemetry.txt", kRegistryFormat, L"2097152",
                   L"20971520", L"ANSI");
  }
}

IniFileConfiguration::IniFileConfiguration(const std::wstring& path) {
  std::vector<vp::IniSection> sections;
  if (vp::ReadIniFile(path, sections) != vp::kErrorSuccess) return;
  // Section names share a list of 512 characters, each name with its
  // terminator and one more for the list's end; a section's lines share at
  // most 32767 characters the same way.
  std::size_t namesUsed = 1;
  int number = 0;
  for (const auto& iniSection : sections) {
    namesUsed += iniSection.name.size() + 1;
    if (namesUsed > 512) break;
    PropertySection& s = section(number++);
    std::size_t linesUsed = 1;
    for (const auto& line : iniSection.lines) {
      linesUsed += line.size() + 1;
      if (linesUsed > 32767) break;
      const std::size_t equals = line.find(L'=');
      if (equals == std::wstring::npos) {
        s.set(line, L"");
      } else {
        s.set(line.substr(0, equals), line.substr(equals + 1));
      }
    }
  }
}

bool replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
  bool found = false;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::wstring::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
    found = true;
  }
  return found;
}

std::uint32_t parseDecimal(const wchar_t* text) {
  if (!text) return 0;
  while (*text == L' ' || *text == L'\t') ++text;
  std::uint64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + static_cast<std::uint64_t>(*text - L'0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace LogUtils
