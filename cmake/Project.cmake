# Helpers shared by every layer: warnings, libraries by folder, tests, fuzz targets, benchmarks.

# Our own code builds with warnings as errors; generated and third-party code does not.
function(xq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # RapidJSON's member iterators declare operator== and operator!= in a form that C++20's
    # reversed-operator rules call ambiguous; every comparison with MemberEnd() would warn.
    target_compile_options(${target} PRIVATE -Wno-ambiguous-reversed-operator)
  endif()
endfunction()

# Compiles |target| in batches of |batch| sources when unity builds are on, so each batch parses
# the headers its files share once. Helpers in a file's anonymous namespace must then not share a
# name with another file's.
function(xq_unity target batch)
  if(XQ_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# One library per layer: every .cpp/.cc/.c below DIRS (a folder or a list of them, except what
# EXCLUDE_REGEX matches) belongs to it. Every layer includes from the project root
# ("foundation/XQError.h", "transport/commons/packet.h").
function(xq_layer_library target dirs)
  cmake_parse_arguments(ARG "" "" "EXCLUDE_REGEX;DEPS" ${ARGN})
  set(sources)
  foreach(dir ${dirs})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(ARG_EXCLUDE_REGEX)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE_REGEX}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  xq_warnings(${target})
  xq_unity(${target} 8)
endfunction()

# The test programs' and fuzz drivers' own sources build without optimisation or debug
# information: they are most of the compile time, and what they exercise (the libraries and the
# loopback servers) keeps the build type's flags. -DXQ_TEST_COMPILE_OPTIONS="-O0;-g" to debug one.
set(XQ_TEST_COMPILE_OPTIONS "-O0;-g0" CACHE STRING "Compile options of the test programs' own sources")

# One GoogleTest executable per test folder: every *_test.cpp below tests/DIR, compiled in batches
# of UNITY_BATCH files when given.
function(xq_test_folder name dir)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} xq_test_main xq_test_support GTest::gmock)
  target_compile_options(${name} PRIVATE ${XQ_TEST_COMPILE_OPTIONS})
  if(ARG_UNITY_BATCH)
    xq_unity(${name} ${ARG_UNITY_BATCH})
  endif()
  xq_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# A fuzz target: a file defining LLVMFuzzerTestOneInput. With FUZZ_ENGINE=libfuzzer it links
# libFuzzer (clang); otherwise a seeded standalone driver runs the corpus and a bounded number of
# mutated inputs, so the same target is a quick test in every build.
function(xq_fuzz_target name source)
  cmake_parse_arguments(ARG "" "RUNS" "DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  xq_warnings(fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(FUZZ_ENGINE STREQUAL "libfuzzer")
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_compile_options(fuzz_${name} PRIVATE ${XQ_TEST_COMPILE_OPTIONS})
    target_link_libraries(fuzz_${name} PRIVATE xq_fuzz_driver)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} -runs=${ARG_RUNS} ${corpus})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# One Google Benchmark executable per *_bench.cpp in bench/.
function(xq_benchmark name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${source})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  xq_warnings(bench_${name})
endfunction()
