// The interpreter's load hook and the hook-aware file loader.
//
// luaL_setCallback installs one process-wide hook that is asked before any
// Lua file is loaded. InstallLoaders replaces, on one state, the Lua-file
// searcher of package.loaders and the globals loadfile and dofile by versions
// that load through LoadFile: only regular files are found, the hook checks
// the file and hands back the bytes it checked, and the chunk is loaded from
// exactly those bytes, so the file cannot change between check and load.
#pragma once

#include <cstdint>
#include <string>

#include <lua.hpp>

// The bytes of a file as the hook read and checked them. A hook that accepts a
// file fills `bytes`; the loader then loads the chunk from `bytes` at the
// offset the hook gave. A hook that leaves `bytes` empty lets the loader read
// the file itself.
struct LuaHookFile {
  std::string bytes;
};

// The hook: file name, the file's bytes (out), the offset of the chunk in the
// file (out). 0 accepts the file; anything else refuses it.
typedef int (*lua_LoadHook)(const char* fileName, LuaHookFile* file, std::int32_t* chunkOffset);

// Installs `hook` for every state of the process (null removes it); 0.
extern "C" int luaL_setCallback(lua_LoadHook hook);

namespace vexa::luahook {

// Files larger than this are never loaded.
constexpr std::uint64_t kMaxLoadBytes = 64ull * 1024 * 1024;

// Installs the hook-aware package searcher, loadfile and dofile on a state
// whose libraries are open (after luaL_openlibs), and the state's
// content-load-failure flag. Call it on the main thread of a fresh state.
void InstallLoaders(lua_State* L);

// luaL_loadfile through the hook: 0 with the chunk pushed, or LUA_ERRFILE,
// LUA_ERRSYNTAX or LUA_ERRMEM with the message pushed. A missing file, a
// file that is not a regular file and a file the hook refuses all give
// LUA_ERRFILE with "cannot open <file>" and set the state's
// content-load-failure flag. A null name (standard input) is refused.
int LoadFile(lua_State* L, const char* fileName);

// The flag that LoadFile sets when it refuses or cannot open a file. Only
// states prepared by InstallLoaders have one.
void ClearContentLoadFailure(lua_State* L);
bool ContentLoadFailed(lua_State* L);

}  // namespace vexa::luahook
