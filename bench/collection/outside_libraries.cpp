// The part of a collection run no product code can save: a C++ program that
// loads the outside libraries a run loads (Lua, libcrypto, libxml2 with ICU,
// SQLite, RE2, cJSON, and libstdc++ by being C++), starts the two that have a
// start-up of their own as the run does (OpenSSL without its configuration
// file and cipher tables, and without fetching from a provider, which a run no
// longer does; SQLite) and exits. collection_bench starts it as the anchor
// "anchor/outside_libraries".
#include <cjson/cJSON.h>
#include <libxml/parser.h>
#include <lua.hpp>
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <sqlite3.h>

int main() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                          nullptr) != 1) {
    return 1;
  }
  if (sqlite3_initialize() != SQLITE_OK) return 1;
  lua_State* lua = luaL_newstate();
  if (lua == nullptr) return 1;
  lua_close(lua);
  xmlInitParser();
  const RE2 pattern("x");
  return pattern.ok() && cJSON_Version() != nullptr ? 0 : 1;
}
