/*
 * Gives Lua scripts a Registry class of static functions that read keys and values in the default
 * or the 64-bit view and return them as Lua values. Each entry point first checks that the content
 * processor singleton has a state, then opens the key read-only through the platform layer. Value
 * data is converted by type: strings from UTF-16LE to UTF-8, numbers from little-endian bytes, and
 * multi-strings to tables. Subkey and value names come from WalkIndexes, which walks indexes over
 * a cached listing and tolerates a limited run of failed reads. RegisterRegistryClass must run on
 * a state before scripts can use the Registry name.
 */
#include "Registry.h"

#include <luabind/luabind.hpp>

#include <algorithm>
#include <functional>
#include <list>

#include "ContentProcessor.h"
#include "RulesLog.h"
#include "ScriptableServiceObject.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// The walk ends once this many indexes in a row fail; any successful read starts the count again.
constexpr int kMaxConsecutiveFailures = 8;
constexpr std::size_t kSmallStringChars = 260;

// Maps the script-visible REGCLASS numbers to the platform's registry roots.
vp::RegistryRoot RootOf(int root) {
  switch (root) {
    case Registry::HKLM:
      return vp::RegistryRoot::LocalMachine;
    case Registry::HKCU:
      return vp::RegistryRoot::CurrentUser;
    case Registry::HKUS:
      return vp::RegistryRoot::Users;
    default:
      return vp::RegistryRoot::ClassesRoot;  // 1 and every other number
  }
}

std::wstring Wide(const char* text) {
  return text != nullptr ? vp::Utf8ToWide(text) : std::wstring();
}

vp::Result OpenKey(int root, const std::wstring& path, vp::RegistryView view,
                   vp::RegistryKey& out) {
  return vp::RegistryKey::Open(RootOf(root), path, vp::RegistryAccess::Read, view, out);
}

// A null or empty path answers false without touching the registry.
bool KeyExists(int root, const char* keyPath, vp::RegistryView view) {
  if (keyPath == nullptr || *keyPath == '\0') return false;
  vp::RegistryKey key;
  return OpenKey(root, Wide(keyPath), view, key) == vp::kErrorSuccess;
}

bool KeyValueExists(int root, const char* keyPath, const char* valueName, vp::RegistryView view) {
  if (keyPath == nullptr || *keyPath == '\0' || valueName == nullptr || *valueName == '\0')
    return false;
  vp::RegistryKey key;
  if (OpenKey(root, Wide(keyPath), view, key) != vp::kErrorSuccess) return false;
  vp::Dword type = 0, size = 0;
  // Asks only for type and size, with no data buffer, so success just means the value is present.
  return key.QueryValue(Wide(valueName), &type, nullptr, &size) == vp::kErrorSuccess;
}

// The content processor's state, or null after logging `message`.
bool HaveState(const wchar_t* message) {
  // Looks at the content processor singleton and its state, not at the lua_State the caller holds.
  ContentProcessor* processor = ContentProcessor::GetInstance();
  if (processor != nullptr && processor->state() != nullptr) return true;
  VEXA_LOG(Error, nullptr, L"%s", message);
  return false;
}

void PushUtf8(lua_State* L, const std::wstring& text) {
  const std::string utf8 = vp::WideToUtf8(text);
  lua_pushlstring(L, utf8.data(), utf8.size());
}

// UTF-16LE characters of registry data.
std::u16string Characters(const std::string& data) {
  std::u16string chars(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < chars.size(); ++i) {
    chars[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                     (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  }
  return chars;
}

void PushString(lua_State* L, const std::string& data) {
  const std::u16string chars = Characters(data);
  // The data must have an even length and end in a NUL character, otherwise the script gets "".
  // For example, 41 00 00 00 gives "A".
  if (data.size() % 2 != 0 || chars.empty() || chars.back() != u'\0') {
    lua_pushstring(L, "");
    return;
  }
  const std::size_t end = chars.find(u'\0');  // the text ends at its first terminator
  const std::string utf8 = vp::Utf16ToUtf8(std::u16string_view(chars.data(), end));
  lua_pushlstring(L, utf8.data(), utf8.size());
}

void PushMultiString(lua_State* L, const std::string& data) {
  const std::u16string chars = Characters(data);
  // The data must end in two NUL characters, or be a single NUL. For example, "a\0b\0\0" yields
  // the table {[0]="a", [1]="b"}, and a lone NUL yields an empty table.
  if (data.empty() || data.size() % 2 != 0 || chars.back() != u'\0' ||
      (chars.size() > 1 && chars[chars.size() - 2] != u'\0')) {
    lua_pushstring(L, "");
    return;
  }
  std::vector<std::u16string_view> strings;
  for (std::size_t at = 0; at < chars.size();) {
    const std::size_t end = chars.find(u'\0', at);
    if (end == at) break;  // the empty string that ends the list
    strings.emplace_back(chars.data() + at, end - at);
    at = end + 1;
  }
  // The count is capped so the cast to int cannot overflow; when the stack cannot grow, nothing at
  // all is pushed.
  if (!lua_checkstack(L, static_cast<int>(std::min<std::size_t>(strings.size(), 1000000)) + 1)) {
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    return;
  }
  lua_createtable(L, static_cast<int>(strings.size()), 0);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string utf8 = vp::Utf16ToUtf8(strings[i]);
    lua_pushlstring(L, utf8.data(), utf8.size());
    lua_rawseti(L, -2, static_cast<int>(i));  // scripts read these from index 0
  }
}

// The index walk shared by both enumerations. `read(i)` gives the result of
// index i; `keep(i)` takes a name that read.
void WalkIndexes(const std::function<vp::Result(vp::Dword)>& read,
                 const std::function<void(bool failed)>& keep) {
  // Counts consecutive failures only; each failed index before the limit still reaches keep(true).
  int failures = 0;
  for (vp::Dword index = 0;; ++index) {
    const vp::Result r = read(index);
    // The normal end of the walk; reaching the failure limit also ends it, with no error passed
    // on.
    if (r == vp::kErrorNoMoreItems) return;
    if (r != vp::kErrorSuccess) {
      if (++failures >= kMaxConsecutiveFailures) return;
      keep(true);
      continue;
    }
    failures = 0;
    keep(false);
  }
}

// Splits the keys of a Lua filter into names; a non-string element raises.
std::vector<std::string> FilterNames(lua_State* L, const luabind::object& filter) {
  AnyList list;
  ScriptableServiceObject::GetObjectListFromLuaObject(L, filter, list);
  std::vector<std::string> names;
  for (const boost::any& element : list) names.push_back(boost::any_cast<std::string>(element));
  return names;
}

}  // namespace

// The listing is fetched once and then served index by index; a failed index clears it, so the
// next index fetches it again.
void EnumerateSubKeyNames(const vp::RegistryKey& key, std::vector<std::wstring>& out) {
  // One listing serves the walk; an index that fails lists again.
  std::vector<std::wstring> listing;
  bool listed = false;
  std::wstring name;
  std::size_t pendingEmpty = 0;
  WalkIndexes(
      [&](vp::Dword index) -> vp::Result {
        if (!listed) {
          const vp::Result r = key.SubKeyNames(listing);
          if (r != vp::kErrorSuccess) return r;
          listed = true;
        }
        if (index >= listing.size()) return vp::kErrorNoMoreItems;
        name = listing[index];
        return vp::kErrorSuccess;
      },
      [&](bool failed) {
        if (failed) {
          listed = false;
          ++pendingEmpty;
          return;
        }
        // Failed indexes become empty names in front of the next good one: "A", a failure, then
        // "C" gives {"A", "", "C"}. Failures with nothing after them add nothing.
        out.insert(out.end(), pendingEmpty, std::wstring());
        pendingEmpty = 0;
        out.push_back(name);
      });
}

// The same walk as for subkeys, except that names of failed indexes are dropped rather than held
// as empty strings.
void EnumerateValueNames(const vp::RegistryKey& key, std::vector<std::wstring>& out) {
  std::vector<vp::RegistryValue> listing;
  bool listed = false;
  std::wstring name;
  WalkIndexes(
      [&](vp::Dword index) -> vp::Result {
        if (!listed) {
          const vp::Result r = key.Values(listing);
          if (r != vp::kErrorSuccess) return r;
          listed = true;
        }
        if (index >= listing.size()) return vp::kErrorNoMoreItems;
        name = listing[index].name;
        return vp::kErrorSuccess;
      },
      [&](bool failed) {
        if (failed) {
          listed = false;
          return;
        }
        out.push_back(name);
      });
}

// The plain functions use the default view, and each *64 twin uses View64.
bool Registry::keyexists(Registry::REGCLASS root, const char* keyPath) {
  return KeyExists(root, keyPath, vp::RegistryView::Default);
}

bool Registry::keyexists64(Registry::REGCLASS root, const char* keyPath) {
  return KeyExists(root, keyPath, vp::RegistryView::View64);
}

bool Registry::keyvalueexists(Registry::REGCLASS root, const char* keyPath, const char* valueName) {
  return KeyValueExists(root, keyPath, valueName, vp::RegistryView::Default);
}

bool Registry::keyvalueexists64(Registry::REGCLASS root, const char* keyPath,
                                const char* valueName) {
  return KeyValueExists(root, keyPath, valueName, vp::RegistryView::View64);
}

void Registry::Get(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                   const char* valueName) {
  if (!HaveState(L"Registry::Get lua state null pointer")) return;
  // A missing value gives the script "", while a missing state gives it nothing.
  if (!keyvalueexists(root, keyPath, valueName)) {
    lua_pushstring(L, "");
    return;
  }
  GetValue(L, root, keyPath, valueName, vp::RegistryView::Default);
}

void Registry::Get64(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                     const char* valueName) {
  if (!HaveState(L"Registry::Get64 lua state null pointer")) return;
  if (!keyvalueexists64(root, keyPath, valueName)) {
    lua_pushstring(L, "");
    return;
  }
  GetValue(L, root, keyPath, valueName, vp::RegistryView::View64);
}

void Registry::GetValue(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                        const char* valueName, vp::RegistryView view) {
  if (!HaveState(L"Registry::GetValue lua state null pointer")) return;
  vp::RegistryKey key;
  // A key or value that no longer opens at this point pushes nothing.
  if (OpenKey(root, Wide(keyPath), view, key) != vp::kErrorSuccess) return;
  const std::wstring name = Wide(valueName);
  vp::Dword type = 0, size = 0;
  if (key.QueryValue(name, &type, nullptr, &size) != vp::kErrorSuccess) return;
  vp::RegistryValue value;
  // The second read counts only if the value still has the type the first query reported.
  const bool read = key.QueryValue(name, value) == vp::kErrorSuccess && value.type == type;
  // Two slots are asked for, although each case below pushes at most one value.
  if (!lua_checkstack(L, 2)) {
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    return;
  }
  switch (type) {
    case vp::kRegSz:
    case vp::kRegExpandSz:
      if (read) {
        PushString(L, value.data);
      } else {
        lua_pushstring(L, "");
      }
      break;
    case vp::kRegDword:
      // Data of any other size than 4 bytes is no DWORD.
      if (read && value.data.size() == 4) {
        // The four bytes are read little-endian and pushed as a Lua number.
        lua_pushnumber(L, vp::LoadLe32(value.data, 0));
      } else {
        lua_pushstring(L, "");
      }
      break;
    case vp::kRegQword:
      if (read && value.data.size() == 8) {
        // Eight little-endian bytes become a decimal string; for example, 01 00 00 00 02 00 00 00
        // gives "8589934593".
        const std::uint64_t number = static_cast<std::uint64_t>(vp::LoadLe32(value.data, 4)) << 32 |
                                     vp::LoadLe32(value.data, 0);
        lua_pushstring(L, std::to_string(number).c_str());
      } else {
        lua_pushstring(L, "");
      }
      break;
    case vp::kRegMultiSz:
      if (read) {
        PushMultiString(L, value.data);
      } else {
        lua_pushstring(L, "");
      }
      break;
    case vp::kRegBinary:
      break;  // no script form: the script receives no value
    default:
      lua_pushstring(L, "");
      break;
  }
}

void Registry::GetSubKeys(lua_State* L, Registry::REGCLASS root, const char* keyPath) {
  if (!HaveState(L"Registry::GetSubKeys lua state null pointer")) return;
  // A missing key gives "", so scripts must tell that apart from a table.
  if (!keyexists(root, keyPath)) {
    lua_pushstring(L, "");
    return;
  }
  GetSubKeysList(L, root, keyPath, vp::RegistryView::Default);
}

void Registry::GetSubKeys64(lua_State* L, Registry::REGCLASS root, const char* keyPath) {
  if (!HaveState(L"Registry::GetSubKeys64 lua state null pointer")) return;
  if (!keyexists64(root, keyPath)) {
    lua_pushstring(L, "");
    return;
  }
  GetSubKeysList(L, root, keyPath, vp::RegistryView::View64);
}

void Registry::getsubkeysofclass(lua_State* L, Registry::REGCLASS root) {
  // An empty path in the 64-bit view lists the root's own subkeys, with no existence check first.
  GetSubKeysList(L, root, "", vp::RegistryView::View64);
}

void Registry::GetSubKeysList(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                              vp::RegistryView view) {
  if (!HaveState(L"Registry::GetSubKeysList lua state null pointer")) return;
  vp::RegistryKey key;
  if (OpenKey(root, Wide(keyPath), view, key) != vp::kErrorSuccess) return;
  if (!lua_checkstack(L, 3)) {
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    return;
  }
  std::vector<std::wstring> names;
  EnumerateSubKeyNames(key, names);
  // Indexes start at 0, and failed indexes appear as empty strings.
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    PushUtf8(L, names[i]);
    lua_rawseti(L, -2, static_cast<int>(i));  // from index 0
  }
}

void Registry::enumacctofilter(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                               const luabind::object& required, const luabind::object& excluded) {
  GetSubKeyValueList(L, root, keyPath, required, excluded, vp::RegistryView::Default);
}

void Registry::enumacctofilter64(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                                 const luabind::object& required, const luabind::object& excluded) {
  GetSubKeyValueList(L, root, keyPath, required, excluded, vp::RegistryView::View64);
}

void Registry::GetSubKeyValueList(lua_State* L, Registry::REGCLASS root, const char* keyPath,
                                  const luabind::object& required, const luabind::object& excluded,
                                  vp::RegistryView view) {
  // A filter element that is not a text raises boost::bad_any_cast.
  const std::vector<std::string> requiredNames = FilterNames(L, required);
  const std::vector<std::string> excludedNames = FilterNames(L, excluded);
  if (!HaveState(L"Registry::GetSubKeyValueList lua state null pointer")) return;
  if (!lua_checkstack(L, 3)) {
    VEXA_LOG(Error, nullptr, L"Registry::GetSubKeyValueList lua stack out of memory");
    return;
  }
  // The result table is pushed before the key is opened, so a nil path or a key that fails to open
  // still gives the script an empty table.
  lua_newtable(L);
  // A nil key path names no key: the table stays empty.
  if (keyPath == nullptr) return;
  vp::RegistryKey key;
  if (OpenKey(root, Wide(keyPath), view, key) != vp::kErrorSuccess) return;
  std::vector<std::wstring> subKeys;
  EnumerateSubKeyNames(key, subKeys);
  // Unlike getsubkeys, this table starts at index 1.
  int next = 1;
  for (const std::wstring& subKeyName : subKeys) {
    if (subKeyName.empty()) continue;  // an index that did not read
    vp::RegistryKey subKey;
    if (key.OpenSubKey(subKeyName, vp::RegistryAccess::Read, subKey) != vp::kErrorSuccess) continue;
    std::vector<std::wstring> wideNames;
    EnumerateValueNames(subKey, wideNames);
    std::vector<std::string> names;
    names.reserve(wideNames.size());
    for (const std::wstring& name : wideNames) names.push_back(vp::WideToUtf8(name));
    auto has = [&names](const std::string& wanted) {
      return std::find(names.begin(), names.end(), wanted) != names.end();
    };
    // A subkey is kept only when every required value name is present and no excluded one is.
    // Names compare exactly after UTF-8 conversion. For example, with required {"Name"} and
    // excluded {"Hidden"}, a subkey holding Name and Hidden is skipped.
    if (!std::all_of(requiredNames.begin(), requiredNames.end(), has) ||
        std::any_of(excludedNames.begin(), excludedNames.end(), has)) {
      continue;
    }
    PushUtf8(L, subKeyName);
    lua_rawseti(L, -2, next++);
  }
}

void RegisterRegistryClass(lua_State* L) {
  using luabind::def;
  // Script names are lower case, so Get is reached as Registry.get. Luabind supplies the
  // lua_State* parameter itself, so scripts pass only the remaining arguments.
  luabind::module(
      L)[luabind::class_<Registry>("Registry")
             .enum_("REGCLASS")
                 [luabind::value("HKLM", Registry::HKLM), luabind::value("HKCR", Registry::HKCR),
                  luabind::value("HKCU", Registry::HKCU), luabind::value("HKUS", Registry::HKUS)]
             .scope[def("keyexists", &Registry::keyexists),
                    def("keyexists64", &Registry::keyexists64),
                    def("keyvalueexists", &Registry::keyvalueexists),
                    def("keyvalueexists64", &Registry::keyvalueexists64),
                    def("get", &Registry::Get), def("get64", &Registry::Get64),
                    def("getsubkeys", &Registry::GetSubKeys),
                    def("getsubkeys64", &Registry::GetSubKeys64),
                    def("enumacctofilter", &Registry::enumacctofilter),
                    def("enumacctofilter64", &Registry::enumacctofilter64),
                    def("getsubkeysofclass", &Registry::getsubkeysofclass)]];
}

}  // namespace Telemetry
