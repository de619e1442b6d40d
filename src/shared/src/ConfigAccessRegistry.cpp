// Configuration access over the registry. Key paths name their root in full
// ("HKEY_LOCAL_MACHINE\..."); registry errors pass through as Win32 codes.
#include <string>
#include <string_view>

#include "ConfigAccess.h"
#include "Logging.h"
#include "common/product_helpers.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

// A null pointer and an empty string both count as missing.
bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

// Splits "<root>\<sub-key path>". False for a path without a backslash, one
// that starts with a backslash, or one whose root is not one of the four full
// root names (abbreviations such as HKLM are not accepted).
[[nodiscard]] bool SplitKeyPath(const wchar_t* keyPath, vp::RegistryRoot& root,
                                std::wstring& subKey) {
  if (Empty(keyPath)) return false;
  const std::wstring_view path(keyPath);
  const std::size_t slash = path.find(L'\\');
  // Rejects "\Software" and "Software", because a root name must come before the first backslash.
  // "HKEY_CURRENT_USER\Software\X" gives CurrentUser and "Software\X", and "HKEY_USERS\" passes
  // with an empty sub-key.
  if (slash == std::wstring_view::npos || slash == 0) return false;
  const std::wstring_view rootName = path.substr(0, slash);
  static const struct {
    const wchar_t* name;
    vp::RegistryRoot root;
  } kRoots[] = {{L"HKEY_LOCAL_MACHINE", vp::RegistryRoot::LocalMachine},
                {L"HKEY_CURRENT_USER", vp::RegistryRoot::CurrentUser},
                {L"HKEY_CLASSES_ROOT", vp::RegistryRoot::ClassesRoot},
                {L"HKEY_USERS", vp::RegistryRoot::Users}};
  for (const auto& known : kRoots) {
    // Compared without case, so "hkey_local_machine" is accepted; only the text before the first
    // backslash is compared.
    if (vp::EqualsNoCase(rootName, std::wstring_view(known.name))) {
      root = known.root;
      subKey.assign(path.substr(slash + 1));
      return true;
    }
  }
  return false;
}

// A path that does not split becomes kErrorInvalidParameter, so callers see a platform code rather
// than a config code; keys open in the default registry view.
vp::Result OpenKey(const wchar_t* keyPath, vp::RegistryAccess access, vp::RegistryKey& key) {
  vp::RegistryRoot root;
  std::wstring subKey;
  if (!SplitKeyPath(keyPath, root, subKey)) return vp::kErrorInvalidParameter;
  return vp::RegistryKey::Open(root, subKey, access, vp::RegistryView::Default, key);
}

}  // namespace

// The registry has no file to read or write, so load and save answer kConfigWrongType whatever the
// path.
int ConfigAccessRegistry::load(const wchar_t*) { return kConfigWrongType; }

int ConfigAccessRegistry::save(const wchar_t*) { return kConfigWrongType; }

// Returns false both for a path that does not split and for any failure to open, so a key that
// exists but cannot be opened reads as absent.
bool ConfigAccessRegistry::exists(const wchar_t* keyPath) {
  vp::RegistryRoot root;
  std::wstring subKey;
  if (!SplitKeyPath(keyPath, root, subKey)) return false;
  vp::RegistryKey key;
  return OpenKeyForQuery(root, subKey, key) == vp::kErrorSuccess;
}

int ConfigAccessRegistry::getString(const wchar_t* keyPath, const wchar_t* valueName,
                                    wchar_t* buffer, std::uint32_t& length) {
  vp::RegistryRoot root;
  std::wstring subKey;
  // Arguments are checked before the try block; after it, an error from opening or querying is
  // returned unchanged as a Win32 code.
  if (Empty(valueName) || !SplitKeyPath(keyPath, root, subKey)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    vp::Result result = OpenKeyForQuery(root, subKey, key);
    if (result != vp::kErrorSuccess) return result;
    std::wstring value;
    result = key.QueryString(valueName, value);  // REG_SZ or REG_EXPAND_SZ, else 13
    if (result != vp::kErrorSuccess) return result;
    // Cut at the first embedded terminator, so the text copied and the length reported end where a
    // C caller would see the string end.
    const std::size_t nul = value.find(L'\0');
    if (nul != std::wstring::npos) value.resize(nul);
    return CopyOut(value, buffer, length);
  } catch (...) {
    // Any exception becomes -1 after logging instead of leaving the interface.
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::getString failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::enumSubKey(const wchar_t* keyPath, int index, wchar_t* nameBuffer,
                                     std::uint32_t& length) {
  vp::RegistryRoot root;
  std::wstring subKey;
  if (!SplitKeyPath(keyPath, root, subKey)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    vp::Result result = OpenKeyForQuery(root, subKey, key);
    if (result != vp::kErrorSuccess) return result;
    // The key is opened before the index is checked, so a missing key reports its open error even
    // for a negative index.
    if (index < 0) return kConfigNoMoreSubKeys;
    std::wstring name;
    result = key.EnumSubKey(static_cast<vp::Dword>(index), name);
    // The end of the list is mapped to kConfigNoMoreSubKeys, which lets a caller loop the index
    // from 0 until it sees that code; other errors pass through.
    if (result == vp::kErrorNoMoreItems) return kConfigNoMoreSubKeys;
    if (result != vp::kErrorSuccess) return result;
    return CopyOut(name, nameBuffer, length);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::enumSubKey failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::subKeyCount(const wchar_t* keyPath) {
  try {
    vp::RegistryKey key;
    // Zero stands alike for a bad path, a key that cannot be opened and an exception.
    if (OpenKey(keyPath, vp::RegistryAccess::Read, key) != vp::kErrorSuccess) return 0;
    int count = 0;
    for (vp::Dword index = 0;; ++index) {
      std::wstring name;
      // Counting stops at the first result that is not success, so an error partway through gives
      // the number counted so far.
      if (key.EnumSubKey(index, name) != vp::kErrorSuccess) break;
      ++count;
    }
    return count;
  } catch (...) {
    return 0;
  }
}

int ConfigAccessRegistry::setString(const wchar_t* keyPath, const wchar_t* valueName,
                                    const wchar_t* value) {
  vp::RegistryRoot root;
  std::wstring subKey;
  // An empty value is refused, so this method cannot store an empty string.
  if (Empty(valueName) || Empty(value) || !SplitKeyPath(keyPath, root, subKey)) {
    return kConfigInvalidArgument;
  }
  try {
    vp::RegistryKey key;
    // Unlike deleteValue, deleteKey and createKey, this method reaches the key through Create
    // rather than Open, with Write access.
    const vp::Result result = vp::RegistryKey::Create(root, subKey, vp::RegistryAccess::Write,
                                                      vp::RegistryView::Default, key);
    if (result != vp::kErrorSuccess) return result;
    // Stored with the type kRegSz, and the platform's result is returned as is.
    return key.SetString(valueName, value, vp::kRegSz);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::setString failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::setDword(const wchar_t* keyPath, const wchar_t* valueName,
                                   std::uint32_t value) {
  vp::RegistryRoot root;
  std::wstring subKey;
  // Any 32-bit number is a valid value, so only the names are checked.
  if (Empty(valueName) || !SplitKeyPath(keyPath, root, subKey)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    const vp::Result result = vp::RegistryKey::Create(root, subKey, vp::RegistryAccess::Write,
                                                      vp::RegistryView::Default, key);
    if (result != vp::kErrorSuccess) return result;
    return key.SetDword(valueName, value);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::setDword failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::deleteValue(const wchar_t* keyPath, const wchar_t* valueName) {
  vp::RegistryRoot root;
  std::wstring subKey;
  if (Empty(valueName) || !SplitKeyPath(keyPath, root, subKey)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    // Opened with Write access; a failure to open is returned unchanged.
    const vp::Result result = vp::RegistryKey::Open(root, subKey, vp::RegistryAccess::Write,
                                                    vp::RegistryView::Default, key);
    if (result != vp::kErrorSuccess) return result;
    return key.DeleteValue(valueName);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::deleteValue failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::deleteKey(const wchar_t* keyPath, const wchar_t* subKey) {
  vp::RegistryRoot root;
  std::wstring path;
  if (Empty(subKey) || !SplitKeyPath(keyPath, root, path)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    // Any failure to open, denied access included, is reported as kConfigParentKeyMissing; subKey
    // is named relative to keyPath.
    if (vp::RegistryKey::Open(root, path, vp::RegistryAccess::Write, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess) {
      return kConfigParentKeyMissing;
    }
    // A key that has sub-keys of its own stays (access denied).
    return key.DeleteSubKey(subKey);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::deleteKey failed with an exception");
    return -1;
  }
}

int ConfigAccessRegistry::createKey(const wchar_t* keyPath, const wchar_t* subKey) {
  vp::RegistryRoot root;
  std::wstring path;
  if (Empty(subKey) || !SplitKeyPath(keyPath, root, path)) return kConfigInvalidArgument;
  try {
    vp::RegistryKey key;
    // The parent named by keyPath must open with ReadWrite access; subKey is created relative to
    // it.
    if (vp::RegistryKey::Open(root, path, vp::RegistryAccess::ReadWrite, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess) {
      return kConfigParentKeyMissing;
    }
    // The new key's handle is not used beyond this call; only the result of CreateSubKey is
    // returned.
    vp::RegistryKey created;
    return key.CreateSubKey(subKey, vp::RegistryAccess::ReadWrite, created);
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ConfigAccessRegistry::createKey failed with an exception");
    return -1;
  }
}

}  // namespace TelemetryCommonUtils
