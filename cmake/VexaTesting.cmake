# vexa_add_gtest(<name> SOURCES ... LIBS ...)
# Builds a GoogleTest program and registers its tests with CTest. The program
# runs under a throw-away machine root of its own (vexatesting_main), and each
# fixture test under a temporary root of its own (src/testing).
include(GoogleTest)
function(vexa_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vexatesting_main GTest::gtest Threads::Threads)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    PROPERTIES ENVIRONMENT "VEXA_BIN_DIR=${VEXA_BIN_DIR};VEXA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60
    # Name parameterised cases by their generated names, never by the bytes
    # of their parameter object (those change every build).
    NO_PRETTY_VALUES)
endfunction()
