#include "ContentProcessor.h"

#include <luabind/luabind.hpp>

#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "Engine.h"
#include "EngineCodes.h"
#include "RulesLog.h"
#include "ScriptModules.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

ContentProcessor* g_instance VEXA_GUARDED_BY(ContentProcessor::Lock()) = nullptr;

// An exception thrown by a bound function reaches the script as exactly its
// what() text. Errors the interpreter raised itself already left their
// message on the stack.
void PushExceptionText(lua_State* L, const std::exception& e) {
  if (dynamic_cast<const luabind::error*>(&e) != nullptr) return;
  lua_pushstring(L, e.what());
}

// The handler lives in static storage: luabind keeps it for the life of the
// library and never frees it, and the library is loaded anew for each run.
using ExceptionHandler =
    luabind::detail::exception_handler<std::exception, void (*)(lua_State*, const std::exception&)>;

void RegisterExceptionHandler() {
  static ExceptionHandler handler(&PushExceptionText);
  static std::once_flag once;
  std::call_once(once, [] { luabind::detail::register_exception_handler(&handler); });
}

// package.<field> = value
void SetPackageField(lua_State* L, const char* field, const std::string& value) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, field);
  }
  lua_pop(L, 1);
}

// package.path = package.path .. ";" .. <engine folder>
void appendPackagePath(lua_State* L, const std::string& folder) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "path");
    std::string path;
    if (const char* current = lua_tostring(L, -1)) path = current;
    lua_pop(L, 1);
    path += ";";
    path += folder;
    lua_pushlstring(L, path.data(), path.size());
    lua_setfield(L, -2, "path");
  }
  lua_pop(L, 1);
}

// PathFindExtension: from the last '.' of the last path part, or "".
std::wstring Extension(const std::wstring& path) {
  const std::size_t part = path.find_last_of(L"\\/");
  const std::size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (part != std::wstring::npos && dot < part))
    return std::wstring();
  return path.substr(dot);
}

}  // namespace

vp::CriticalSection& ContentProcessor::Lock() {
  static vp::CriticalSection section;
  return section;
}

ContentProcessor* ContentProcessor::GetInstance() {
  vp::CriticalSectionLock lock(Lock());
  if (g_instance == nullptr) g_instance = new (std::nothrow) ContentProcessor();
  return g_instance;
}

void ContentProcessor::Release() {
  vp::CriticalSectionLock lock(Lock());
  if (g_instance == this) g_instance = nullptr;
  delete this;
}

std::int32_t ContentProcessor::InitScriptEngine() {
  LogUtils::ScopeTimer timer(kRulesComponent, L"ContentProcessor::InitScriptEngine");
  try {
    const std::string engineFolder = vp::NativePathUtf8(EngineFolder());

    VEXA_LOG(Debug, nullptr,
             L"set the function pointer to get a callback to VerifyIntegrity function");
    const int hooked = luaL_setCallback(&ContentProcessor::VerifyIntegrity);
    VEXA_LOG(Debug, nullptr, L"result from callback: %d", hooked);
    if (hooked != 0) return kRulesInitFailed;

    state_ = luaL_newstate();
    if (state_ == nullptr) return kRulesInitFailed;
    luaL_openlibs(state_);
    vexa::luahook::InstallLoaders(state_);
    // The search paths are set on the state itself rather than through the
    // process environment, which other threads of the host read meanwhile.
    SetPackageField(state_, "cpath", engineFolder + "/?.so");
    SetPackageField(state_, "path", engineFolder + "/Content/?.lua");
    appendPackagePath(state_, engineFolder);

    RegisterExceptionHandler();
    luabind::open(state_);
    for (ScriptModuleRegistration registration : ScriptModuleRegistrations()) registration(state_);
    return kRulesOk;
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"ContentProcessor::InitScriptEngine failed: %hs", e.what());
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"ContentProcessor::InitScriptEngine failed");
  }
  return kRulesInitFailed;
}

std::int32_t ContentProcessor::UninitScriptEngine() {
  LogUtils::ScopeTimer timer(kRulesComponent, L"ContentProcessor::UninitScriptEngine");
  if (state_ != nullptr) lua_close(state_);
  state_ = nullptr;
  return kRulesOk;
}

std::int32_t ContentProcessor::Eval(const char* text) {
  if (text == nullptr || *text == '\0') {
    VEXA_LOG(Error, nullptr, L"ContentProcessor::Eval failed due to invalid params");
    return kRulesInvalidParams;
  }
  const std::wstring wide = vp::Utf8ToWide(text);
  const bool isFile =
      wide.find(L".lua") != std::wstring::npos && vp::EqualsNoCase(Extension(wide), L".lua");

  std::string fileUtf8;
  if (isFile) {
    // A bare name or a relative path lies under the content folder.
    const std::wstring path = vp::IsAbsolutePath(wide) ? wide : vp::JoinPath(ContentFolder(), wide);
    if (!vp::PathExists(path)) {
      VEXA_LOG(Error, nullptr,
               L"ContentProcessor::Eval failed as the content %s could not be located",
               path.c_str());
      return kRulesContentMissing;
    }
    fileUtf8 = vp::NativePathUtf8(path);
  }
  if (state_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"ContentProcessor::Eval lua state null pointer");
    return kRulesNoState;
  }

  lua_State* L = state_;
  vexa::luahook::ClearContentLoadFailure(L);
  int status = isFile ? vexa::luahook::LoadFile(L, fileUtf8.c_str()) : luaL_loadstring(L, text);
  if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
  const bool failed = status != 0;

  // Strings left by the run (its results or its error) are logged; other
  // values are dropped.
  while (lua_gettop(L) > 0) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      VEXA_LOG(Error, nullptr, "%s", lua_tostring(L, -1));
    }
    lua_pop(L, 1);
  }
  // A content file that was refused or could not be opened, as the loader
  // recorded it; the text of an error never decides this.
  if (failed && vexa::luahook::ContentLoadFailed(L)) return kRulesContentLoadFailed;
  return kRulesOk;
}

}  // namespace Telemetry
