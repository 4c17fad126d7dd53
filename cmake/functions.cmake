# Warning flags shared by every target of the project.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A library made of every .cpp under the given directories and the given sources (one module
# = one .hpp/.cpp pair). With no sources yet it is an interface library, so dependants still
# build.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;EXCLUDE;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
    qv_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LINK})
  endif()
endfunction()

# One GoogleTest executable of every .cpp in a tests directory.
function(qv_tests name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Fuzz targets: libFuzzer's runtime (from clang's packages) driving code built with g++, whose
# comparison tracing gives the fuzzer its signal (run with -use_value_profile=1). g++ is
# needed because the code uses std::expected, which this clang cannot compile.
file(GLOB QV_LIBFUZZER_RUNTIME "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
set(QV_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                  -fsanitize-coverage=trace-cmp -fno-omit-frame-pointer)
set(QV_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under CTest")

# g++ traces floating-point comparisons too, but clang's libFuzzer runtime has no hooks for
# them; these empty ones let code that compares floats link (libFuzzer takes no signal from
# float comparisons anyway).
set(QV_FUZZ_FLOAT_HOOKS "${CMAKE_BINARY_DIR}/qv_fuzz_float_hooks.c")
file(WRITE "${QV_FUZZ_FLOAT_HOOKS}"
  "void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }\n"
  "void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }\n")

# An instrumented copy of a library made of the given directories and sources.
function(qv_fuzz_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;EXCLUDE;LINK" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_FUZZ_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# One fuzz executable per .cpp in `dir`, each registered as a CTest test that fuzzes for
# QV_FUZZ_SECONDS from the seed corpus in `dir`/corpus/<name>/ when there is one.
function(qv_fuzzers dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT QV_BUILD_TESTS OR NOT QV_LIBFUZZER_RUNTIME)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(target fuzz_${stem})
    add_executable(${target} ${source} ${QV_FUZZ_FLOAT_HOOKS})
    target_compile_options(${target} PRIVATE ${QV_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    target_link_libraries(${target} PRIVATE ${ARG_LINK} ${QV_LIBFUZZER_RUNTIME} Threads::Threads)
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.corpus")
    set(seeds)
    if(EXISTS "${dir}/corpus/${stem}")
      set(seeds "${dir}/corpus/${stem}")
    endif()
    add_test(NAME ${target}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${QV_FUZZ_SECONDS} -use_value_profile=1 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 '${work}' ${seeds}"
              $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS fuzz)
  endforeach()
endfunction()

# A test binary against the sanitized copy of the common library; its tests are named
# "sanitized.*".
function(zelq_sanitized_tests name)
  add_executable(${name} ${ARGN} ${QV_FUZZ_FLOAT_HOOKS})
  target_compile_options(${name} PRIVATE ${QV_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${name} PRIVATE zelq_common_fuzzlib platform_testing GTest::gtest GTest::gtest_main)
  # For the test helpers compiled into it, which find their peers' scripts there.
  target_compile_definitions(${name} PRIVATE QV_ZELQ_TESTING_DIR="${PROJECT_SOURCE_DIR}/libs/zelq_common/testing")
  gtest_discover_tests(${name} TEST_PREFIX "sanitized." DISCOVERY_TIMEOUT 60)
endfunction()
