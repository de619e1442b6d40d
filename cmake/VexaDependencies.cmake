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

find_package(Boost 1.74 REQUIRED COMPONENTS filesystem serialization thread)
find_package(GTest REQUIRED)

set(VEXA_LUABIND_DIR "${CMAKE_SOURCE_DIR}/third_party/luabind" CACHE PATH
    "Where scripts/bootstrap installed luabind built against Lua 5.1")
find_library(LUABIND_LIBRARY NAMES luabind PATHS "${VEXA_LUABIND_DIR}/lib" NO_DEFAULT_PATH)
if(NOT LUABIND_LIBRARY OR NOT EXISTS "${VEXA_LUABIND_DIR}/include/luabind/luabind.hpp")
  message(WARNING "luabind for Lua 5.1 not found in ${VEXA_LUABIND_DIR}; run scripts/bootstrap")
else()
add_library(luabind STATIC IMPORTED GLOBAL)
set_target_properties(luabind PROPERTIES
  IMPORTED_LOCATION "${LUABIND_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VEXA_LUABIND_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "LUABIND_USE_CXX11"
  INTERFACE_LINK_LIBRARIES "PkgConfig::LUA51;Boost::boost")
endif()

if(VEXA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  find_package(spdlog REQUIRED)
endif()
