#include "luahook/luahook.h"

#include <atomic>
#include <new>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

// Lua reports errors by longjmp: functions below that may raise a Lua error
// keep no C++ object with a destructor in their frame. The C++ work (paths,
// buffers, the hook) happens in helpers that return before anything is
// raised.

namespace {

std::atomic<lua_LoadHook> g_hook{nullptr};

// Registry key of the state's content-load-failure flag (a userdata holding
// one int).
char g_flagKey;

enum LoadStep { kChunkLoaded, kLuaLoadFailed, kCannotOpen };

bool IsRegularFile(const char* fileName) noexcept {
  try {
    return vexa::platform::RegularFileExists(vexa::platform::Utf8ToWide(fileName));
  } catch (...) {
    return false;
  }
}

// Reads and checks the file, then loads the chunk from the checked bytes.
// On kChunkLoaded the chunk is pushed; on kLuaLoadFailed the interpreter's
// message is pushed and *luaStatus holds its code; on kCannotOpen nothing is
// pushed. lua_load runs protected, so nothing here raises a Lua error.
LoadStep LoadChecked(lua_State* L, const char* fileName, int* luaStatus) noexcept {
  try {
    const lua_LoadHook hook = g_hook.load();
    if (fileName == nullptr) {
      // Standard input is never a content file; the hook records the refusal.
      if (hook != nullptr) {
        LuaHookFile ignored;
        std::int32_t offset = 0;
        hook(nullptr, &ignored, &offset);
      }
      return kCannotOpen;
    }
    if (!IsRegularFile(fileName)) return kCannotOpen;

    LuaHookFile file;
    std::int32_t offset = 0;
    if (hook != nullptr && hook(fileName, &file, &offset) != 0) return kCannotOpen;
    if (file.bytes.empty()) {
      // No hook, or one that only gave the offset: read the file here.
      if (vexa::platform::ReadRegularFileBytes(vexa::platform::Utf8ToWide(fileName), file.bytes,
                                               vexa::luahook::kMaxLoadBytes) != 0) {
        return kCannotOpen;
      }
    }
    if (offset < 0 || static_cast<std::size_t>(offset) > file.bytes.size()) return kCannotOpen;

    const char* chunk = file.bytes.data() + offset;
    std::size_t size = file.bytes.size() - static_cast<std::size_t>(offset);
    if (hook == nullptr && size > 0 && chunk[0] == '#') {
      // A source file may start with a "#!" line, as the stock loader allows;
      // the line break stays so line numbers keep their meaning.
      while (size > 0 && *chunk != '\n') {
        ++chunk;
        --size;
      }
    }
    const std::string chunkName = std::string("@") + fileName;
    const int status = luaL_loadbuffer(L, chunk, size, chunkName.c_str());
    if (status == 0) return kChunkLoaded;
    *luaStatus = status;
    return kLuaLoadFailed;
  } catch (...) {
    return kCannotOpen;
  }
}

int* FailureFlag(lua_State* L) {
  lua_pushlightuserdata(L, &g_flagKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  int* flag = static_cast<int*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return flag;
}

// loadfile([name]): the chunk, or nil and the message.
int HookedLoadfile(lua_State* L) {
  const char* fileName = luaL_optstring(L, 1, nullptr);
  if (vexa::luahook::LoadFile(L, fileName) == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// dofile([name]): runs the file and returns what it returns.
int HookedDofile(lua_State* L) {
  const char* fileName = luaL_optstring(L, 1, nullptr);
  const int base = lua_gettop(L);
  if (vexa::luahook::LoadFile(L, fileName) != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - base;
}

// One template of a search path: pushes it and returns where the next starts,
// or null at the end (the stock package library's rule).
const char* PushNextTemplate(lua_State* L, const char* path) {
  while (*path == *LUA_PATHSEP) ++path;
  if (*path == '\0') return nullptr;
  const char* end = path;
  while (*end != '\0' && *end != *LUA_PATHSEP) ++end;
  lua_pushlstring(L, path, static_cast<std::size_t>(end - path));
  return end;
}

// Looks for the module's file along package.path. Returns the file name
// (pushed) or null with the list of places tried pushed. Only a regular file
// is found: a folder in the path (opening a folder succeeds on this system)
// must not hide the module's absence.
const char* FindLuaFile(lua_State* L, const char* name) {
  name = luaL_gsub(L, name, ".", LUA_DIRSEP);
  lua_getfield(L, lua_upvalueindex(1), "path");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) luaL_error(L, "'package.path' must be a string");
  lua_pushliteral(L, "");
  while ((path = PushNextTemplate(L, path)) != nullptr) {
    const char* fileName = luaL_gsub(L, lua_tostring(L, -1), LUA_PATH_MARK, name);
    lua_remove(L, -2);
    if (IsRegularFile(fileName)) return fileName;
    lua_pushfstring(L, "\n\tno file '%s'", fileName);
    lua_remove(L, -2);
    lua_concat(L, 2);
  }
  return nullptr;
}

// package.loaders[2]: the Lua-file searcher. Upvalue 1 is the package table.
int SearchLuaFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* fileName = FindLuaFile(L, name);
  if (fileName == nullptr) return 1;  // the places tried, for require's message
  if (vexa::luahook::LoadFile(L, fileName) != 0) {
    luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), fileName,
               lua_tostring(L, -1));
  }
  return 1;
}

}  // namespace

extern "C" int luaL_setCallback(lua_LoadHook hook) {
  g_hook.store(hook);
  return 0;
}

namespace vexa::luahook {

void InstallLoaders(lua_State* L) {
  lua_pushlightuserdata(L, &g_flagKey);
  int* flag = static_cast<int*>(lua_newuserdata(L, sizeof(int)));
  *flag = 0;
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "loaders");
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, -2);
      lua_pushcclosure(L, SearchLuaFile, 1);
      lua_rawseti(L, -2, 2);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  lua_pushcfunction(L, HookedLoadfile);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, HookedDofile);
  lua_setglobal(L, "dofile");
}

int LoadFile(lua_State* L, const char* fileName) {
  int status = LUA_ERRFILE;
  switch (LoadChecked(L, fileName, &status)) {
    case kChunkLoaded:
      return 0;
    case kLuaLoadFailed:
      return status;
    case kCannotOpen:
      break;
  }
  if (fileName != nullptr) {
    if (int* flag = FailureFlag(L)) *flag = 1;
  }
  lua_pushfstring(L, "cannot open %s", fileName != nullptr ? fileName : "stdin");
  return LUA_ERRFILE;
}

void ClearContentLoadFailure(lua_State* L) {
  if (int* flag = FailureFlag(L)) *flag = 0;
}

bool ContentLoadFailed(lua_State* L) {
  const int* flag = FailureFlag(L);
  return flag != nullptr && *flag != 0;
}

}  // namespace vexa::luahook
