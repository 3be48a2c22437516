# Shared build functions for zelm-hub targets.
#
#   zelm_defaults(target)                 warnings, -Werror, sanitizers
#   zelm_library(name SOURCES ... [PUBLIC_LINKS ...] [PRIVATE_LINKS ...])
#       static library zelm_<name> with alias zelm::<name>; include root is the
#       repository, so headers are included as "base/json/json.h".
#   zelm_test(name SOURCES ... [LINKS ...] [ENV ...] [LABELS ...])
#       GoogleTest binary registered with ctest.
#   zelm_fuzz(name SOURCES ... [LINKS ...] CORPUS dir)
#       fuzz entry (LLVMFuzzerTestOneInput); replays its corpus as a ctest, or
#       is a libFuzzer binary when ZELM_FUZZ is on.
#   zelm_bench(name SOURCES ... [LINKS ...])
#       Google Benchmark binary, run by `make bench`.

# g++ 12 at -O2 and above reports -Wrestrict for ordinary std::string
# concatenation and -Wmaybe-uninitialized for engaged checks of
# std::optional (known false positives of that compiler), so neither is an
# error here.
set(ZELM_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZELM_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()
set(ZELM_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
set(ZELM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Coverage-guided fuzzing with g++ (clang 14 cannot compile this code base's
# std::expected against libstdc++ 12). Every target is compiled with g++'s
# basic-block and comparison hooks; fuzz binaries link libFuzzer's engine from
# libclang-rt-14-dev through cmake/fuzz/gcc_sancov_bridge.c, which turns the
# block hooks into edge counters. scripts/build-fuzz explains the choice.
if(ZELM_FUZZ)
  set(ZELM_FUZZ_INSTRUMENT_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)
  set(ZELM_FUZZ_LINK_FLAGS "")
  file(GLOB _zelm_fuzz_engine_candidates
    /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  list(SORT _zelm_fuzz_engine_candidates ORDER DESCENDING)
  list(GET _zelm_fuzz_engine_candidates 0 _zelm_fuzz_engine)
  if(NOT EXISTS "${_zelm_fuzz_engine}")
    message(FATAL_ERROR "ZELM_FUZZ needs libFuzzer's runtime (Debian package libclang-rt-14-dev)")
  endif()
  find_program(ZELM_OBJCOPY NAMES objcopy REQUIRED)
  # libFuzzer's __sanitizer_cov_trace_pc only aborts; a copy with that
  # symbol weak lets the bridge's definition take its place.
  set(_zelm_fuzz_engine_copy "${CMAKE_BINARY_DIR}/fuzz-engine/libfuzzer_engine.a")
  add_custom_command(
    OUTPUT "${_zelm_fuzz_engine_copy}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/fuzz-engine"
    COMMAND ${ZELM_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc
            "${_zelm_fuzz_engine}" "${_zelm_fuzz_engine_copy}"
    DEPENDS "${_zelm_fuzz_engine}"
    COMMENT "Preparing libFuzzer's engine for g++ coverage")
  add_custom_target(zelm_fuzz_engine_copy DEPENDS "${_zelm_fuzz_engine_copy}")
  # An object library, so the bridge is linked into every fuzz binary
  # whatever the archive order. Not instrumented (no zelm_defaults).
  add_library(zelm_fuzz_driver OBJECT "${CMAKE_CURRENT_LIST_DIR}/fuzz/gcc_sancov_bridge.c")
  target_compile_options(zelm_fuzz_driver PRIVATE -O2)
  add_dependencies(zelm_fuzz_driver zelm_fuzz_engine_copy)
  target_link_libraries(zelm_fuzz_driver INTERFACE "${_zelm_fuzz_engine_copy}" Threads::Threads)
  set(ZELM_FUZZ_DRIVER zelm_fuzz_driver)
endif()

function(zelm_defaults target)
  cmake_parse_arguments(ARG "NO_SANITIZE" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${ZELM_WARNINGS})
  if(ZELM_SANITIZE AND NOT ARG_NO_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZELM_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${ZELM_SANITIZER_FLAGS})
  endif()
  if(ZELM_FUZZ AND NOT ARG_NO_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZELM_FUZZ_INSTRUMENT_FLAGS})
  endif()
endfunction()

function(zelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(zelm_${name} STATIC ${ARG_SOURCES})
  add_library(zelm::${name} ALIAS zelm_${name})
  target_include_directories(zelm_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  if(ARG_PUBLIC_LINKS)
    target_link_libraries(zelm_${name} PUBLIC ${ARG_PUBLIC_LINKS})
  endif()
  if(ARG_PRIVATE_LINKS)
    target_link_libraries(zelm_${name} PRIVATE ${ARG_PRIVATE_LINKS})
  endif()
  zelm_defaults(zelm_${name})
endfunction()

if(ZELM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

function(zelm_test name)
  if(NOT ZELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ZELM_TEST_BIN_DIR}")
  zelm_defaults(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}"
    ENVIRONMENT "${ZELM_LSAN_OPTIONS};${ARG_ENV}")
endfunction()

function(zelm_fuzz name)
  # Release builds of the programs leave the fuzz entries out.
  if(NOT ZELM_BUILD_TESTS AND NOT ZELM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LINKS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-bin")
  zelm_defaults(fuzz_${name})
  if(ZELM_FUZZ)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LINKS} ${ZELM_FUZZ_DRIVER})
    target_link_options(fuzz_${name} PRIVATE ${ZELM_FUZZ_LINK_FLAGS})
  else()
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LINKS} zelm::fuzz_replay)
    if(ZELM_BUILD_TESTS)
      add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} "${ARG_CORPUS}")
      set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300 LABELS "fuzz"
        ENVIRONMENT "${ZELM_LSAN_OPTIONS}")
    endif()
  endif()
endfunction()

function(zelm_bench name)
  if(NOT ZELM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-bin")
  zelm_defaults(${name})
endfunction()
