# Test hooks: the fault and time switches of the product's sources exist only
# where VEXA_TEST_HOOKS is 1 (see platform/test_hooks.h). This option alone
# decides it for every target. Without hooks nothing that tests the product can
# be built, so tests (BUILD_TESTING) and benchmarks are left out.
if(VEXA_TEST_HOOKS)
  add_compile_definitions(VEXA_TEST_HOOKS=1)
else()
  if(BUILD_TESTING OR VEXA_FUZZ)
    message(FATAL_ERROR "BUILD_TESTING and VEXA_FUZZ need VEXA_TEST_HOOKS=ON")
  endif()
  set(BUILD_TESTING OFF)
endif()

# vexa_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# Builds a GoogleTest program and registers its tests with CTest. The program
# runs under a throw-away machine root of its own (vexatesting_main), and each
# fixture test under a temporary root of its own (src/testing). LABELS label
# every test of the program (`ctest -L faultloop`).
include(GoogleTest)
function(vexa_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vexatesting_main GTest::gtest Threads::Threads)
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    PROPERTIES ${labels}
               ENVIRONMENT "VEXA_BIN_DIR=${VEXA_BIN_DIR};VEXA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60
    # Name parameterised cases by their generated names, never by the bytes
    # of their parameter object (those change every build).
    NO_PRETTY_VALUES)
endfunction()
