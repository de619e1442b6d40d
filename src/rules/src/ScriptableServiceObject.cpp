/*
 * Converts values on a Lua stack into the boost::any value tree (AnyMap or AnyList) and back, and
 * binds a script class that forwards property and method calls to a service object created by
 * class name through the plug-in manager's dispatcher. Each script method converts its luabind
 * arguments with InputConversion and forwards them to the wrapped object. It then uses
 * PushResultCode and OutputConversion to push the code and any results onto the calling state.
 * Input conversion caps table nesting at kMaxInputDepth; output conversion skips types it cannot
 * express and stops as a whole when the stack cannot grow.
 */
#include "ScriptableServiceObject.h"

#include <luabind/luabind.hpp>

#include <typeinfo>

#include "ContentProcessor.h"
#include "EngineCodes.h"
#include "PluginMgr.h"
#include "RulesLog.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// Code that every forwarded call answers when no service object was created; it is logged like any
// other non-zero code.
constexpr std::int32_t kEmptyWrapper = -16;

// One input conversion: the depth limit warns once.
struct InputConversion {
  // The state whose stack is read; every index given to Read and Value refers to it.
  lua_State* L;
  // Set by the first refusal in TooDeep, so later refusals in the same conversion stay silent; a
  // new InputConversion warns again.
  bool warned = false;

  // Refuses a table whose level is above kMaxInputDepth, or any table when the stack cannot grow
  // by three slots. The argument is level 1, so with a limit of 64 a table at level 65 converts as
  // int 0 while levels up to 64 convert.
  bool TooDeep(int depth) {
    if (depth <= kMaxInputDepth && lua_checkstack(L, 3)) return false;
    if (!warned) {
      VEXA_LOG(Warning, nullptr,
               L"A script table is nested deeper than %d levels; the deeper part is passed as 0",
               kMaxInputDepth);
      warned = true;
    }
    return true;
  }

  std::string Text(int index) { return std::string(lua_tostring(L, index)); }  // up to a NUL

  // The Value template decides which overload nested tables use, so one conversion yields a tree
  // of only maps or only lists.
  void Read(int index, AnyMap& out, int depth);
  void Read(int index, AnyList& out, int depth);

  // The value at `index`; a table becomes a `Table` (AnyMap or AnyList).
  template <typename Table>
  boost::any Value(int index, int depth) {
    // Numbers go through ScriptNumberToULong, so 2.9 becomes 2 and -1 becomes 4294967295 as
    // unsigned long; every type without a case here becomes int 0.
    switch (lua_type(L, index)) {
      case LUA_TBOOLEAN:
        return bool{lua_toboolean(L, index) != 0};
      case LUA_TNUMBER:
        return ScriptNumberToULong(lua_tonumber(L, index));
      case LUA_TSTRING:
        return Text(index);
      case LUA_TTABLE: {
        // A refused table is replaced by int 0 as a whole, but its entry is still stored in the
        // parent.
        if (TooDeep(depth)) return int{0};
        Table nested;
        Read(index, nested, depth);
        return nested;
      }
      default:
        return int{0};
    }
  }
};

// The table at `index` (level `depth`) into `out`.
void InputConversion::Read(int index, AnyMap& out, int depth) {
  // A relative index is made absolute first because lua_pushnil and lua_next push above it and
  // would shift what a negative index refers to.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  // Counts every entry visited, whatever its key type, so a boolean key met as the third entry is
  // stored as "3".
  int counter = 1;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key;
    switch (lua_type(L, -2)) {
      case LUA_TNUMBER:
        // A number key becomes the decimal text of its ScriptNumberToULong value, so key 2.7 gives
        // "2". Keys that give the same text, such as 1 and 1.5, overwrite each other, and the one
        // lua_next visits last wins.
        key =
            vp::FormatString("%u", static_cast<unsigned>(ScriptNumberToULong(lua_tonumber(L, -2))));
        break;
      case LUA_TSTRING:
        key = Text(-2);  // a string key is a string: lua_tostring leaves it as it is
        break;
      default:
        key = vp::FormatString("%d", counter);
        break;
    }
    // After lua_next the value is on top, above its key; it is one level deeper than the table
    // holding it.
    out[key] = Value<AnyMap>(lua_gettop(L), depth + 1);
    // Only the value is popped, so the key stays in place for the next lua_next call.
    lua_pop(L, 1);
    ++counter;
  }
}

void InputConversion::Read(int index, AnyList& out, int depth) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // Keys are dropped and values append in the order lua_next visits them, which Lua does not
    // promise to be index order.
    out.push_back(Value<AnyList>(lua_gettop(L), depth + 1));
    lua_pop(L, 1);
  }
}

// One output conversion: a stack that cannot grow ends the whole of it.
struct OutputConversion {
  lua_State* L;
  // Once Room sets this, FillList and FillMap return before their next entry at every level, so
  // the rest of the tree is left out while tables already built stay on the stack.
  bool stopped = false;

  // Pushes the script form of `value`; false when it has none (skipped).
  bool Push(const boost::any& value) {
    // Matched on the exact stored type: each numeric type becomes a Lua number, std::string
    // becomes a string with any embedded NULs kept, and AnyList or AnyMap becomes a new table
    // filled recursively.
    const std::type_info& t = value.type();
    if (t == typeid(int)) {
      lua_pushnumber(L, boost::any_cast<int>(value));
    } else if (t == typeid(long)) {
      lua_pushnumber(L, static_cast<lua_Number>(boost::any_cast<long>(value)));
    } else if (t == typeid(short)) {
      lua_pushnumber(L, boost::any_cast<short>(value));
    } else if (t == typeid(char)) {
      // Cast through signed char, so a stored char gives a value from -128 to 127 whatever the
      // platform's char signedness.
      lua_pushnumber(L, static_cast<signed char>(boost::any_cast<char>(value)));
    } else if (t == typeid(unsigned char)) {
      lua_pushnumber(L, boost::any_cast<unsigned char>(value));
    } else if (t == typeid(unsigned short)) {
      lua_pushnumber(L, boost::any_cast<unsigned short>(value));
    } else if (t == typeid(unsigned int)) {
      lua_pushnumber(L, boost::any_cast<unsigned int>(value));
    } else if (t == typeid(unsigned long)) {
      lua_pushnumber(L, static_cast<lua_Number>(boost::any_cast<unsigned long>(value)));
    } else if (t == typeid(long long)) {
      lua_pushnumber(L, static_cast<lua_Number>(boost::any_cast<long long>(value)));
    } else if (t == typeid(unsigned long long)) {
      lua_pushnumber(L, static_cast<lua_Number>(boost::any_cast<unsigned long long>(value)));
    } else if (t == typeid(float)) {
      lua_pushnumber(L, boost::any_cast<float>(value));
    } else if (t == typeid(double)) {
      lua_pushnumber(L, boost::any_cast<double>(value));
    } else if (t == typeid(std::string)) {
      const std::string& text = *boost::any_cast<std::string>(&value);
      lua_pushlstring(L, text.data(), text.size());
    } else if (t == typeid(AnyList)) {
      // Checked before the table is created, since the table and the keys FillMap pushes above it
      // each need a slot.
      if (!Room()) return false;
      const AnyList& list = *boost::any_cast<AnyList>(&value);
      lua_createtable(L, static_cast<int>(list.size()), 0);
      FillList(list);
    } else if (t == typeid(AnyMap)) {
      if (!Room()) return false;
      const AnyMap& map = *boost::any_cast<AnyMap>(&value);
      lua_createtable(L, 0, static_cast<int>(map.size()));
      FillMap(map);
    } else {
      return false;  // bool, std::wstring, an empty value and every other type
    }
    return true;
  }

  // Asks for two free slots; on failure it logs and marks the whole conversion stopped.
  bool Room() {
    if (lua_checkstack(L, 2)) return true;
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    stopped = true;
    return false;
  }

  void FillList(const AnyList& list) {
    // Advances only for pushed values, so skipped ones leave no gaps: a list of 1, true, 3 becomes
    // a table {1, 3}.
    int next = 1;
    for (const boost::any& value : list) {
      if (stopped) return;
      if (Push(value)) lua_rawseti(L, -2, next++);
    }
  }

  void FillMap(const AnyMap& map) {
    for (const auto& entry : map) {
      if (stopped) return;
      // The key is pushed before the value so lua_rawset finds the table at -3; a value with no
      // script form has its key popped again, keeping the stack balanced.
      lua_pushlstring(L, entry.first.data(), entry.first.size());
      if (Push(entry.second)) {
        lua_rawset(L, -3);
      } else {
        lua_pop(L, 1);
      }
    }
  }
};

// Callers only test this for null; conversions and pushes use the L they were given, never this
// state.
lua_State* ProcessorState() {
  ContentProcessor* processor = ContentProcessor::GetInstance();
  return processor != nullptr ? processor->state() : nullptr;
}

// Pushes a call's result code for the script and logs the outcome. Answers 0
// when the call's output may follow, otherwise what the script method returns.
std::int32_t PushResultCode(lua_State* L, std::int32_t code, const wchar_t* noState,
                            const wchar_t* failed, const wchar_t* succeeded) {
  // With no processor state nothing is pushed, and the script method returns kScriptNoState alone.
  if (ProcessorState() == nullptr) {
    VEXA_LOG(Error, nullptr, L"%s", noState);
    return kScriptNoState;
  }
  if (!lua_checkstack(L, 1)) {
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    return kScriptStackFull;
  }
  // The code is pushed even when non-zero; callers push an output table above it only when 0 comes
  // back.
  lua_pushnumber(L, code);
  if (code != 0) {
    VEXA_LOG(Error, nullptr, L"%s", failed);
    return code;
  }
  VEXA_LOG(Debug, nullptr, L"%s", succeeded);
  return 0;
}

}  // namespace

// The bounds of plus and minus 2^63 keep the int64 conversion defined, and the uint32 step keeps
// the low 32 bits: 4294967297.0 gives 1, -1.0 gives 4294967295 and 1e30 gives 0.
unsigned long ScriptNumberToULong(double number) {
  // NaN fails both comparisons.
  if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
}

// Adds to out without clearing it. Nil gives "name" = 0, and a scalar gives "name" = its value. A
// table merges its entries as level 1, and other types add nothing.
void ConvertStackValueToMap(lua_State* L, int index, AnyMap& out) {
  InputConversion conversion{L};
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      out["name"] = int{0};
      break;
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
      out["name"] = conversion.Value<AnyMap>(index, 1);
      break;
    case LUA_TTABLE:
      // When three stack slots cannot be had, the table contributes nothing and no warning is
      // logged.
      if (lua_checkstack(L, 3)) conversion.Read(index, out, 1);
      break;
    default:
      break;  // functions, userdata, threads: no entry
  }
}

// Appends instead of keying: nil or a scalar adds one element, and a table appends its values.
void ConvertStackValueToList(lua_State* L, int index, AnyList& out) {
  InputConversion conversion{L};
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      out.push_back(int{0});
      break;
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
      out.push_back(conversion.Value<AnyList>(index, 1));
      break;
    case LUA_TTABLE:
      if (lua_checkstack(L, 3)) conversion.Read(index, out, 1);
      break;
    default:
      break;
  }
}

// Converts on the state that owns value rather than on a caller's state.
void ScriptableServiceObject::GetObjectMapFromLuaObject(const luabind::object& value, AnyMap& out) {
  GetObjectMapFromLuaObject(value.interpreter(), value, out);
}

void ScriptableServiceObject::GetObjectListFromLuaObject(const luabind::object& value,
                                                         AnyList& out) {
  GetObjectListFromLuaObject(value.interpreter(), value, out);
}

void ScriptableServiceObject::GetObjectMapFromLuaObject(lua_State* L, const luabind::object& value,
                                                        AnyMap& out) {
  // A null state, or a stack that cannot take one more slot, leaves out unchanged.
  if (L == nullptr || !lua_checkstack(L, 1)) return;
  value.push(L);
  ConvertStackValueToMap(L, lua_gettop(L), out);
  // Pops the copy pushed above, so the stack height is the same on return as on entry.
  lua_pop(L, 1);
}

void ScriptableServiceObject::GetObjectListFromLuaObject(lua_State* L, const luabind::object& value,
                                                         AnyList& out) {
  if (L == nullptr || !lua_checkstack(L, 1)) return;
  value.push(L);
  ConvertStackValueToList(L, lua_gettop(L), out);
  lua_pop(L, 1);
}

// Fills the table already on top of L, which callers create, at indexes 1, 2, ... through
// FillList.
void ScriptableServiceObject::GetLuaObjectFromObjectList(lua_State* L, const AnyList& list) {
  if (ProcessorState() == nullptr) {
    VEXA_LOG(Error, nullptr,
             L"ScriptableServiceObject::GetLuaObjectFromObjectList lua state null pointer");
    return;
  }
  OutputConversion conversion{L};
  conversion.FillList(list);
}

void ScriptableServiceObject::GetLuaObjectFromObjectMap(lua_State* L, const AnyMap& map) {
  if (ProcessorState() == nullptr) {
    VEXA_LOG(Error, nullptr,
             L"ScriptableServiceObject::GetLuaObjectFromObjectMap lua state null pointer");
    return;
  }
  OutputConversion conversion{L};
  conversion.FillMap(map);
}

ScriptableServiceObject::ScriptableServiceObject(const char* className) {
  IObjectDispatcher* dispatcher = nullptr;
  // Each step is guarded: a missing manager or a missing dispatcher leaves wrapped null.
  if (PluginMgr* manager = PluginMgr::GetInstance()) (void)manager->QueryDispatcher(&dispatcher);
  // The results are not examined: an empty wrapper answers every call with -16.
  if (dispatcher != nullptr) (void)dispatcher->CreateInstance(className, &wrapped);
}

ScriptableServiceObject::~ScriptableServiceObject() {
  // Releases the single object made in the constructor; copying is deleted, so no second wrapper
  // holds it.
  if (wrapped != nullptr) wrapped->release();
}

const char* ScriptableServiceObject::getClassName() {
  // Gives an empty string rather than null for an empty wrapper, so the %s in the failure logs
  // below always has text.
  return wrapped != nullptr ? wrapped->getClassName() : "";
}

std::int32_t ScriptableServiceObject::getProperty(AnyMap& input, AnyList& output) {
  const std::int32_t code =
      wrapped != nullptr ? wrapped->getProperty(input, output) : kEmptyWrapper;
  // Every non-zero code is logged here with the class name, kEmptyWrapper included.
  if (code != 0) {
    VEXA_LOG(Error, nullptr,
             "getProperty failed for the scriptable object of class %s with an error %ld",
             getClassName(), code);
  }
  return code;
}

std::int32_t ScriptableServiceObject::setProperty(AnyMap& input, AnyList& values) {
  const std::int32_t code =
      wrapped != nullptr ? wrapped->setProperty(input, values) : kEmptyWrapper;
  if (code != 0) {
    VEXA_LOG(Error, nullptr,
             "setProperty failed for the scriptable object of class %s with an error %ld",
             getClassName(), code);
  }
  return code;
}

std::int32_t ScriptableServiceObject::invokeMethod(const char* method, AnyMap& input,
                                                   AnyMap& output) {
  std::int32_t code = kEmptyWrapper;
  if (method == nullptr) {
    code = kRulesInvalidParams;  // a null name never reaches a service object
  } else if (wrapped != nullptr) {
    code = wrapped->invokeMethod(method, input, output);
  }
  if (code != 0) {
    VEXA_LOG(Error, nullptr,
             "invokeMethod failed for the scriptable object of class %s with an error %ld",
             getClassName(), code);
  }
  return code;
}

// The wrapper deletes itself, so it must come from new and must not be touched after this call.
void ScriptableServiceObject::release() { delete this; }

std::int32_t ScriptableServiceObject::scriptGetProperty(lua_State* L,
                                                        const luabind::object& argument) {
  AnyMap input;
  AnyList output;
  // The argument becomes the input map; a non-table argument arrives as the single entry "name".
  GetObjectMapFromLuaObject(L, argument, input);
  const std::int32_t code = getProperty(input, output);
  // A non-zero answer means either the call failed and only its code is on the stack, or nothing
  // was pushed at all (kScriptNoState or kScriptStackFull).
  if (const std::int32_t pushed = PushResultCode(
          L, code, L"ScriptableServiceObject::scriptGetProperty lua state null pointer",
          L"scriptGetProperty failed", L"scriptGetProperty succeeded");
      pushed != 0) {
    return pushed;
  }
  if (!lua_checkstack(L, 3)) {
    VEXA_LOG(Error, nullptr, L"lua stack out of memory");
    return kScriptStackFull;
  }
  // The output list becomes a new table pushed above the code.
  lua_createtable(L, static_cast<int>(output.size()), 0);
  GetLuaObjectFromObjectList(L, output);
  return 0;
}

std::int32_t ScriptableServiceObject::scriptSetProperty(lua_State* L,
                                                        const luabind::object& argument,
                                                        const luabind::object& values) {
  AnyMap input;
  AnyList list;
  GetObjectMapFromLuaObject(L, argument, input);
  // The values become a list; unlike the other script methods, nothing is pushed and the code is
  // only returned.
  GetObjectListFromLuaObject(L, values, list);
  const std::int32_t code = setProperty(input, list);
  if (code == 0) {
    VEXA_LOG(Debug, nullptr, L"scriptSetProperty succeeded");
  } else {
    VEXA_LOG(Error, nullptr, L"scriptSetProperty failed");
  }
  return code;
}

std::int32_t ScriptableServiceObject::scriptInvokeMethod(lua_State* L, const char* method,
                                                         const luabind::object& argument) {
  AnyMap input;
  AnyMap output;
  GetObjectMapFromLuaObject(L, argument, input);
  // A failure is logged twice: once by invokeMethod with the class name and once by
  // PushResultCode.
  const std::int32_t code = invokeMethod(method, input, output);
  if (const std::int32_t pushed =
          PushResultCode(L, code, L"lua state null pointer", L"scriptInvokeMethod failed",
                         L"scriptInvokeMethod succeeded");
      pushed != 0) {
    return pushed;
  }
  // An empty output pushes no table, so only the code is on the stack.
  if (!output.empty()) {
    if (!lua_checkstack(L, 3)) {
      VEXA_LOG(Error, nullptr, L"lua stack out of memory");
      return kScriptStackFull;
    }
    lua_createtable(L, static_cast<int>(output.size()), 0);
    GetLuaObjectFromObjectMap(L, output);
  }
  return 0;
}

void RegisterServiceObjectClass(lua_State* L) {
  // Scripts construct the class with a class name string and call getpropval, setpropval and
  // invoke, which map to the three script methods.
  luabind::module(L)[luabind::class_<ScriptableServiceObject>("scriptableserviceobject")
                         .def(luabind::constructor<const char*>())
                         .def("getpropval", &ScriptableServiceObject::scriptGetProperty)
                         .def("setpropval", &ScriptableServiceObject::scriptSetProperty)
                         .def("invoke", &ScriptableServiceObject::scriptInvokeMethod)];
}

}  // namespace Telemetry
