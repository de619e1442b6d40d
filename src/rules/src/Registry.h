// "Registry": the script class that reads the registry. Plain functions read
// the view the engine's process sees (the 32-bit view of HKLM\SOFTWARE in a
// 32-bit process), the "64" functions the 64-bit view. Nothing here writes.
#pragma once

#include <string>
#include <vector>

#include <lua.hpp>
#include <luabind/object.hpp>

#include "platform/registry.h"

namespace Telemetry {

struct Registry {
  enum REGCLASS { HKLM = 0, HKCR = 1, HKCU = 2, HKUS = 3 };

  static bool keyexists(REGCLASS root, const char* keyPath);
  static bool keyexists64(REGCLASS root, const char* keyPath);
  static bool keyvalueexists(REGCLASS root, const char* keyPath, const char* valueName);
  static bool keyvalueexists64(REGCLASS root, const char* keyPath, const char* valueName);
  static void Get(lua_State* L, REGCLASS root, const char* keyPath, const char* valueName);
  static void Get64(lua_State* L, REGCLASS root, const char* keyPath, const char* valueName);
  static void GetSubKeys(lua_State* L, REGCLASS root, const char* keyPath);
  static void GetSubKeys64(lua_State* L, REGCLASS root, const char* keyPath);
  static void enumacctofilter(lua_State* L, REGCLASS root, const char* keyPath,
                              const luabind::object& required, const luabind::object& excluded);
  static void enumacctofilter64(lua_State* L, REGCLASS root, const char* keyPath,
                                const luabind::object& required, const luabind::object& excluded);
  static void getsubkeysofclass(lua_State* L, REGCLASS root);

  static void GetValue(lua_State* L, REGCLASS root, const char* keyPath, const char* valueName,
                       vexa::platform::RegistryView view);
  static void GetSubKeysList(lua_State* L, REGCLASS root, const char* keyPath,
                             vexa::platform::RegistryView view);
  static void GetSubKeyValueList(lua_State* L, REGCLASS root, const char* keyPath,
                                 const luabind::object& required, const luabind::object& excluded,
                                 vexa::platform::RegistryView view);
};

// Enumerations by index that end at the end of the list, or after 8
// consecutive indexes fail otherwise (a key deleted meanwhile fails at every
// index): they keep what they read. A failing index between names that read
// keeps its place as an empty name in the subkey list; value names that
// cannot be read are left out.
void EnumerateSubKeyNames(const vexa::platform::RegistryKey& key, std::vector<std::wstring>& out);
void EnumerateValueNames(const vexa::platform::RegistryKey& key, std::vector<std::wstring>& out);

// Registers the class on a state on which luabind is already open.
void RegisterRegistryClass(lua_State* L);

}  // namespace Telemetry
