// "scriptableserviceobject": the script class through which content reaches
// every service object, of a plug-in or the engine's own, and the
// conversions between script values and the value tree.
//
// Bound methods push their results onto the interpreter state that calls
// them (a coroutine's own stack when a coroutine calls) and then return their
// code, so a script receives the results followed by the code.
#pragma once

#include <cstdint>

#include <lua.hpp>
#include <luabind/object.hpp>

#include "CREPlugin/CREPlugin.h"

namespace Telemetry {

constexpr std::int32_t kScriptStackFull = -70;
constexpr std::int32_t kScriptNoState = -71;
// Input tables nested deeper than this (the argument itself is level 1)
// convert as an unsupported value: a table that holds itself ends there.
constexpr int kMaxInputDepth = 64;

struct ScriptableServiceObject final : public IScriptableServiceObject {
  // Asks the plug-in manager's dispatcher for an object of the class; the
  // wrapper stays empty when none is made.
  explicit ScriptableServiceObject(const char* className);
  ~ScriptableServiceObject();
  ScriptableServiceObject(const ScriptableServiceObject&) = delete;
  ScriptableServiceObject& operator=(const ScriptableServiceObject&) = delete;

  const char* getClassName() override;
  std::int32_t getProperty(AnyMap& input, AnyList& output) override;
  std::int32_t setProperty(AnyMap& input, AnyList& values) override;
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override;
  void release() override;

  // The script methods.
  std::int32_t scriptGetProperty(lua_State* L, const luabind::object& argument);
  std::int32_t scriptSetProperty(lua_State* L, const luabind::object& argument,
                                 const luabind::object& values);
  std::int32_t scriptInvokeMethod(lua_State* L, const char* method,
                                  const luabind::object& argument);

  // Script value to input map, and to value list.
  static void GetObjectMapFromLuaObject(const luabind::object& value, AnyMap& out);
  static void GetObjectListFromLuaObject(const luabind::object& value, AnyList& out);
  // The same, working on the stack of L (the state of the call).
  static void GetObjectMapFromLuaObject(lua_State* L, const luabind::object& value, AnyMap& out);
  static void GetObjectListFromLuaObject(lua_State* L, const luabind::object& value, AnyList& out);
  // A list or a map into the script table on top of L's stack.
  static void GetLuaObjectFromObjectList(lua_State* L, const AnyList& list);
  static void GetLuaObjectFromObjectMap(lua_State* L, const AnyMap& map);

  IScriptableServiceObject* wrapped = nullptr;  // owned; released with the wrapper
};

// A script number as `unsigned long`: truncated toward zero to 64 bits, the
// low 32 bits kept. NaN, infinities and magnitudes of 2^63 and more give 0.
unsigned long ScriptNumberToULong(double number);

// The same conversions on a value at `index` of L's stack (the bound methods
// and the benchmarks use these).
void ConvertStackValueToMap(lua_State* L, int index, AnyMap& out);
void ConvertStackValueToList(lua_State* L, int index, AnyList& out);

// Registers the class on a state on which luabind is already open.
void RegisterServiceObjectClass(lua_State* L);

}  // namespace Telemetry
