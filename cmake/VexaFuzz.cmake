# The fuzzing build (VEXA_FUZZ=ON, scripts/fuzz): clang, every library built
# with libFuzzer's coverage hooks and AddressSanitizer/UndefinedBehaviorSanitizer,
# the harnesses under fuzz/ linked with libFuzzer's driver.
#
# The sanitizer runtimes are linked as shared libraries (-shared-libsan): the
# product's modules are linked with --no-undefined, which the static runtimes
# (linked only into programs) cannot satisfy.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VEXA_FUZZ needs clang (configure with CC=clang CXX=clang++; scripts/fuzz does)")
endif()
if(VEXA_SANITIZE)
  message(FATAL_ERROR "VEXA_FUZZ brings its own sanitizers; leave VEXA_SANITIZE off")
endif()

set(VEXA_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${VEXA_FUZZ_SANITIZERS} -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=${VEXA_FUZZ_SANITIZERS} -shared-libsan)

# Where clang keeps its shared sanitizer runtimes; programs find them by rpath.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                OUTPUT_VARIABLE _vexa_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_vexa_asan_runtime}" OR NOT EXISTS "${_vexa_asan_runtime}")
  message(FATAL_ERROR "clang's AddressSanitizer runtime is missing; run scripts/bootstrap")
endif()
get_filename_component(VEXA_SANITIZER_RUNTIME_DIR "${_vexa_asan_runtime}" DIRECTORY)
list(APPEND CMAKE_BUILD_RPATH "${VEXA_SANITIZER_RUNTIME_DIR}")
