// The scripting interface registered on each interpreter state.
//
// InitScriptEngine opens luabind once on the state and then calls every
// registration function of this list, in order. A registration function only
// registers (it never opens luabind again): modules that come later add their
// function to the list in ScriptModules.cpp at their place.
#pragma once

#include <vector>

#include <lua.hpp>

namespace Telemetry {

using ScriptModuleRegistration = void (*)(lua_State* L);

const std::vector<ScriptModuleRegistration>& ScriptModuleRegistrations();

// The modules of this library.
void RegisterLogger(lua_State* L);

}  // namespace Telemetry
