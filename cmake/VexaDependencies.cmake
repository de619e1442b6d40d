# Third-party libraries, all from the machine's packages (scripts/bootstrap),
# except luabind, which bootstrap builds against Lua 5.1 into third_party/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(GCAB REQUIRED IMPORTED_TARGET libgcab-1.0)
pkg_check_modules(PYTHON3_EMBED REQUIRED IMPORTED_TARGET python3-embed)
# The search scripts' interpreter, named by version (never a python3-config on PATH).
pkg_check_modules(PYTHON311_EMBED REQUIRED IMPORTED_TARGET python-3.11-embed)

find_package(Boost 1.74 REQUIRED COMPONENTS filesystem serialization thread)
find_package(GTest REQUIRED)

# Sanitizer builds use a luabind built with the same instrumentation
# (scripts/bootstrap --sanitize).
if(VEXA_SANITIZE)
  set(_vexa_luabind_default "${CMAKE_SOURCE_DIR}/third_party/luabind-sanitize")
  set(_vexa_bootstrap_hint "scripts/bootstrap --sanitize")
else()
  set(_vexa_luabind_default "${CMAKE_SOURCE_DIR}/third_party/luabind")
  set(_vexa_bootstrap_hint "scripts/bootstrap")
endif()
set(VEXA_LUABIND_DIR "${_vexa_luabind_default}" CACHE PATH
    "Where scripts/bootstrap installed luabind built against Lua 5.1")
set(LUABIND_LIBRARY "${VEXA_LUABIND_DIR}/lib/libluabind.a")
set(_vexa_luabind_lua_file "${VEXA_LUABIND_DIR}/lua-pkg-config-module")
foreach(_f "${LUABIND_LIBRARY}" "${VEXA_LUABIND_DIR}/include/luabind/luabind.hpp"
        "${VEXA_LUABIND_DIR}/include/luabind/build_information.hpp" "${_vexa_luabind_lua_file}")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "luabind for Lua 5.1 is missing in ${VEXA_LUABIND_DIR} "
                        "(no ${_f}); run ${_vexa_bootstrap_hint}")
  endif()
endforeach()

# luabind must use the very Lua library the product links: two Lua runtimes in
# one process, or a Lua built as C++ behind luabind's extern "C" headers, break
# at the first call that crosses them.
file(STRINGS "${_vexa_luabind_lua_file}" _vexa_luabind_lua LIMIT_COUNT 1)
if(NOT _vexa_luabind_lua STREQUAL "lua5.1")
  message(FATAL_ERROR "luabind in ${VEXA_LUABIND_DIR} was built against the pkg-config module "
                      "'${_vexa_luabind_lua}', not 'lua5.1'; run ${_vexa_bootstrap_hint}")
endif()
file(STRINGS "${VEXA_LUABIND_DIR}/include/luabind/build_information.hpp" _vexa_luabind_cxx_lua
     REGEX "^#[ \t]*define[ \t]+LUABIND_CPLUSPLUS_LUA")
if(_vexa_luabind_cxx_lua)
  message(FATAL_ERROR "luabind in ${VEXA_LUABIND_DIR} expects Lua built as C++; "
                      "run ${_vexa_bootstrap_hint}")
endif()

add_library(luabind STATIC IMPORTED GLOBAL)
set_target_properties(luabind PROPERTIES
  IMPORTED_LOCATION "${LUABIND_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VEXA_LUABIND_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "LUABIND_USE_CXX11;BOOST_BIND_GLOBAL_PLACEHOLDERS"
  INTERFACE_LINK_LIBRARIES "PkgConfig::LUA51;Boost::boost")
if(VEXA_SANITIZE)
  # luabind keeps its 16-byte aligned object_rep in Lua userdata, which Lua 5.1
  # aligns to 8 bytes; its header code would trip the alignment check on every
  # bound object. The rest of the undefined-behaviour checks stay on.
  set_property(TARGET luabind APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -fno-sanitize=alignment)
endif()

if(VEXA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  find_package(spdlog REQUIRED)
endif()
