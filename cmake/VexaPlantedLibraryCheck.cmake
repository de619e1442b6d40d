# Runs the built service from a folder holding a planted library:
#   cmake -DBUILD_DIR=<build folder> -DC_COMPILER=<cc> -DNM=<nm> -P VexaPlantedLibraryCheck.cmake
# The planted libcjson.so.1 (a library the service needs through
# hlxmgmtextn.so, the agent framework it loads to bind to the agent; here the
# service loads that module with /RunDLL) has an empty function for each
# cJSON name the service's libraries use, so that it loads, and ends the
# process with code 97 once it is loaded; the service must load the
# machine's own instead, whatever folder it is run from.
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${BUILD_DIR}" OR NOT C_COMPILER OR NOT NM)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<build folder> -DC_COMPILER=<cc> -DNM=<nm> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(program "${BUILD_DIR}/bin/vexaservice")
set(folder "${BUILD_DIR}/Testing/planted_library")
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}/root")
set(source "#include <unistd.h>\n__attribute__((constructor)) static void Planted(void) { _exit(97); }\n")
execute_process(COMMAND "${NM}" -D --undefined-only "${BUILD_DIR}/bin/hlxmgmtextn.so"
  OUTPUT_VARIABLE needed RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${BUILD_DIR}/bin/hlxmgmtextn.so")
endif()
string(REGEX MATCHALL "cJSON_[A-Za-z0-9_]+" names "${needed}")
list(REMOVE_DUPLICATES names)
foreach(name IN LISTS names)
  string(APPEND source "void ${name}(void) {}\n")
endforeach()
file(WRITE "${folder}/planted.c" "${source}")
execute_process(COMMAND "${C_COMPILER}" -shared -fPIC -Wl,-soname,libcjson.so.1
    -o "${folder}/libcjson.so.1" "${folder}/planted.c"
  RESULT_VARIABLE built ERROR_VARIABLE build_errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the planted library failed: ${build_errors}")
endif()

function(run_service result)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "VEXA_ROOT=${folder}/root" ${ARGN}
      "${program}" /RunDLL=hlxmgmtextn.so,NoSuchEntry
    WORKING_DIRECTORY "${folder}" RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  set(${result} "${code}" PARENT_SCOPE)
endfunction()

# The planted library is one the service would load if it searched there.
run_service(searched "LD_LIBRARY_PATH=${folder}")
if(NOT searched STREQUAL "97")
  file(REMOVE_RECURSE "${folder}")
  message(FATAL_ERROR "the planted library was not loaded even from the library path (${searched})")
endif()
run_service(code)
file(REMOVE_RECURSE "${folder}")
if(code STREQUAL "97")
  message(FATAL_ERROR "${program} run from a folder holding libcjson.so.1 loaded that library")
endif()
# The module loads and has no such entry: the service says so and ends with 1.
if(NOT code EQUAL 1)
  message(FATAL_ERROR "${program} /RunDLL=hlxmgmtextn.so,NoSuchEntry ended with ${code}, not 1")
endif()
