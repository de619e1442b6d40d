# Tests of the scriptable data collector. They link the engine's core with an
# in-memory stand-in for the store (through the collector's entry override)
# and the real serialiser, and one test loads the built vexashared.so.
# Included from the rule engine's tests folder.
set(_vexa_rules_dir ${CMAKE_CURRENT_LIST_DIR}/..)
vexa_add_gtest(vexarules_datacollector_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/datacollector_test.cpp
  LIBS vexarules_core vexashared_json vexashared_internal vexajournal_core vexajournal_testing
       vexacommon vexatesting vexaplatform luabind PkgConfig::LUA51 vexashared_headers)
target_include_directories(vexarules_datacollector_tests PRIVATE
  ${_vexa_rules_dir}/src
  ${CMAKE_SOURCE_DIR}/src/shared/store/include)
target_compile_definitions(vexarules_datacollector_tests PRIVATE
  PROGRAM_FOLDER="${VEXA_BIN_DIR}")
# The signature of vexashared.so is checked with the facade of cvncryptc.so.
add_dependencies(vexarules_datacollector_tests vexashared cjson cvncryptc vexashared_signature)
# vexashared.so looks for cjson.so beside the running program.
add_custom_command(TARGET vexarules_datacollector_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:cjson> ${CMAKE_BINARY_DIR}/tests/cjson.so)
