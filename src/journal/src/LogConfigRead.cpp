// Reading the per-topic logging configuration and the logging switches.
#include <cstring>
#include <string>

#include "Journal.h"
#include "LogUtils/LogConfig.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
// Topics that are null or empty are refused before the registry is touched.
bool badTopic(const wchar_t* topic) { return topic == nullptr || *topic == L'\0'; }

// Each topic is a subkey of the log key, opened read-only under the local machine root.
[[nodiscard]] vp::Result openTopic(const wchar_t* topic, vp::RegistryKey& key) {
  std::wstring path = kLogKeyPath;
  path += L'\\';
  path += topic;
  return vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, path, vp::RegistryAccess::Read,
                               vp::RegistryView::Default, key);
}

// Options without a text value give nullptr, and the text getter then succeeds without writing the
// buffer or the size.
const wchar_t* textValueName(ConfigOptions::CONFIG_OPTION option) {
  switch (option) {
    case ConfigOptions::TYPE:
      return L"type";
    case ConfigOptions::FILENAME:
      return L"filename";
    case ConfigOptions::FILTER:
      return L"filter";
    case ConfigOptions::FORMAT:
      return L"format";
    default:
      return nullptr;
  }
}

// The number getter maps options the same way. Any unlisted option succeeds and leaves `value`
// unchanged.
const wchar_t* numberValueName(ConfigOptions::CONFIG_OPTION option) {
  switch (option) {
    case ConfigOptions::ENCODING:
      return L"encoding";
    case ConfigOptions::MAXFILESIZE:
      return L"maxfilesize";
    case ConfigOptions::MAXSIZE:
      return L"maxsize";
    case ConfigOptions::DISABLED:
      return L"disabled";
    case ConfigOptions::LIMITSIZE:
      return L"limitsize";
    default:
      return nullptr;
  }
}

// A stored text: REG_SZ or REG_EXPAND_SZ, an even number of bytes, and ending
// with a terminator unless empty.
[[nodiscard]] vp::Result readText(const vp::RegistryKey& key, const wchar_t* name,
                                  std::wstring& out) {
  vp::RegistryValue value;
  const vp::Result result = key.QueryValue(name, value);
  if (result != vp::kErrorSuccess) return result;
  if (value.type != vp::kRegSz && value.type != vp::kRegExpandSz) return vp::kErrorInvalidData;
  const std::string& data = value.data;
  // The data is UTF-16LE, so an odd byte count is invalid, and the last two bytes must be its
  // terminator.
  if (data.size() % 2 != 0) return vp::kErrorInvalidData;
  if (!data.empty() && (data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0')) {
    return vp::kErrorInvalidData;
  }
  std::string_view bytes(data);
  // The terminator is dropped before conversion so that it does not become part of `out`.
  if (!bytes.empty()) bytes.remove_suffix(2);
  out = vp::Utf16LeBytesToWide(bytes);
  // Text after an embedded terminator is not part of the value.
  const std::size_t nul = out.find(L'\0');
  if (nul != std::wstring::npos) out.resize(nul);
  return vp::kErrorSuccess;
}

// Copies `text` and its terminator into the caller's buffer, or reports the
// size needed.
[[nodiscard]] vp::Result copyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t& size) {
  // The needed count includes the terminator: "abc" needs 4.
  const std::uint32_t needed = static_cast<std::uint32_t>(text.size() + 1);
  // A null buffer is a size query: it succeeds and only reports the size.
  if (buffer == nullptr) {
    size = needed;
    return vp::kErrorSuccess;
  }
  if (size < needed) {
    size = needed;
    return vp::kErrorMoreData;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(wchar_t));
  size = needed;
  return vp::kErrorSuccess;
}

[[nodiscard]] vp::Result readLogKeyDword(const wchar_t* name, vp::Dword& type, vp::Dword& value,
                                         vp::Dword& size) {
  vp::RegistryKey key;
  vp::Result result =
      vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kLogKeyPath, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, key);
  if (result != vp::kErrorSuccess) return result;
  // The value starts at 0 and the size at four bytes, so the read takes at most one DWORD.
  value = 0;
  size = sizeof value;
  return key.QueryValue(name, &type, &value, &size);
}
}  // namespace

std::int32_t GetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                                  wchar_t* buffer, std::uint32_t& size) {
  if (badTopic(topic)) return vp::kErrorInvalidParameter;
  const wchar_t* name = textValueName(option);
  // Every failure of the registry or of reading the text is returned unchanged.
  if (!name) return vp::kErrorSuccess;
  try {
    vp::RegistryKey key;
    vp::Result result = openTopic(topic, key);
    if (result != vp::kErrorSuccess) return result;
    std::wstring stored;
    result = readText(key, name, stored);
    if (result != vp::kErrorSuccess) return result;
    if (option != ConfigOptions::FILENAME) return copyOut(stored, buffer, size);

    const std::uint32_t storedSize = static_cast<std::uint32_t>(stored.size() + 1);
    std::wstring expanded = stored;
    // Calling library() here may set up the whole library on its first use.
    const bool replaced = replaceAll(expanded, L"%DEFLOGDIR%", library().defaultLogFolder);
    const std::uint32_t expandedSize = static_cast<std::uint32_t>(expanded.size() + 1);
    if (buffer == nullptr) {
      // Only the size is asked for; the value is read into 260 characters.
      if (storedSize > 260) {
        size = storedSize;
        return vp::kErrorMoreData;
      }
      // A size query checks the stored size against 260, the buffer readTopicText starts with. The
      // expanded size is reported only when something was replaced and the caller's size is too
      // small; otherwise the stored size is reported, and it can be smaller than what the copy
      // needs.
      if (replaced && size < expandedSize) {
        size = expandedSize;
        return vp::kErrorMoreData;
      }
      size = storedSize;
      return vp::kErrorSuccess;
    }
    // With a buffer, the stored size is checked first and copyOut then checks the expanded one.
    // For example, "%DEFLOGDIR%\a.txt" needs 18, and with a 40-character folder the expanded name
    // needs 47.
    if (size < storedSize) {
      size = storedSize;
      return vp::kErrorMoreData;
    }
    return copyOut(expanded, buffer, size);
  } catch (...) {
    // Any exception, from allocation or from the library's set-up, is reported as lack of memory.
    return vp::kErrorNotEnoughMemory;
  }
}

std::int32_t GetLogConfigForTopic(const wchar_t* topic, ConfigOptions::CONFIG_OPTION option,
                                  std::uint32_t& value) {
  if (badTopic(topic)) return vp::kErrorInvalidParameter;
  const wchar_t* name = numberValueName(option);
  if (!name) return vp::kErrorSuccess;
  try {
    vp::RegistryKey key;
    vp::Result result = openTopic(topic, key);
    if (result != vp::kErrorSuccess) return result;
    vp::Dword type = 0;
    vp::Dword data = 0;
    vp::Dword size = sizeof data;
    result = key.QueryValue(name, &type, &data, &size);
    // A value longer than four bytes counts as invalid data rather than as a request for a larger
    // buffer.
    if (result == vp::kErrorMoreData) return vp::kErrorInvalidData;
    if (result != vp::kErrorSuccess) return result;
    // The value must be a REG_DWORD of exactly four bytes.
    if (type != vp::kRegDword || size != sizeof data) return vp::kErrorInvalidData;
    value = data;
    return vp::kErrorSuccess;
  } catch (...) {
    return vp::kErrorNotEnoughMemory;
  }
}

std::int32_t GetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, std::uint32_t& value) {
  // The defaults are the topic named "default" under the log key.
  return GetLogConfigForTopic(L"default", option, value);
}

std::int32_t GetLogConfigDefault(ConfigOptions::CONFIG_OPTION option, wchar_t* buffer,
                                 std::uint32_t& size) {
  return GetLogConfigForTopic(L"default", option, buffer, size);
}

// A topic exists when its subkey can be opened; any failure, exception included, gives false.
bool DoesExistLogConfigForTopic(const wchar_t* topic) {
  if (badTopic(topic)) return false;
  try {
    vp::RegistryKey key;
    return openTopic(topic, key) == vp::kErrorSuccess;
  } catch (...) {
    return false;
  }
}

bool IsDebugLoggingEnabled() {
  try {
    vp::Dword type = 0, value = 0, size = 0;
    // Any nonzero value enables debug logging; its type and size are not checked.
    if (readLogKeyDword(L"bDebugEnable", type, value, size) != vp::kErrorSuccess) return false;
    return value != 0;
  } catch (...) {
    return false;
  }
}

// The topic is ignored, so the one global switch answers for every topic.
bool IsDebugLogEnabledForTopic(const wchar_t* /*topic*/) { return IsDebugLoggingEnabled(); }

bool IsDebugOutputEnabled() {
  try {
    vp::Dword type = 0, value = 0, size = 0;
    if (readLogKeyDword(L"dwIsDebugOutputEnabled", type, value, size) != vp::kErrorSuccess) {
      return false;
    }
    // This switch is stricter: a DWORD of four bytes whose value is exactly 1.
    return type == vp::kRegDword && size == sizeof value && value == 1;
  } catch (...) {
    return false;
  }
}

// A missing, unreadable or wrongly typed value gives asynchronous mode; any DWORD other than 1
// gives synchronous mode.
bool IsGlobalLoggingModeAsynchronous() {
  try {
    vp::Dword type = 0, value = 0, size = 0;
    if (readLogKeyDword(L"dwIsGlobalAsync", type, value, size) != vp::kErrorSuccess) return true;
    if (type != vp::kRegDword || size != sizeof value) return true;
    return value == 1;
  } catch (...) {
    return true;
  }
}

}  // namespace LogUtils
