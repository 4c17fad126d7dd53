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

# Fuzz targets: libFuzzer's runtime (from clang's packages) driving code built with g++ (the
# code uses std::expected, which this clang cannot compile). g++ gives block and comparison
# tracing; cmake/fuzz/coverage.cpp turns the block calls into counters libFuzzer reads, over
# a copy of its runtime whose own block hook is weak (both targets of cmake/fuzz/).
file(GLOB QV_LIBFUZZER_RUNTIME "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
if(QV_LIBFUZZER_RUNTIME)
  # The newest, when several clang versions are installed.
  list(SORT QV_LIBFUZZER_RUNTIME COMPARE NATURAL)
  list(GET QV_LIBFUZZER_RUNTIME -1 QV_LIBFUZZER_RUNTIME)
endif()
set(QV_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)
set(QV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(QV_FUZZ_FLAGS ${QV_SANITIZE_FLAGS} ${QV_FUZZ_COVERAGE_FLAGS})
set(QV_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under CTest")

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
# QV_FUZZ_SECONDS from the seed corpus in `dir`/corpus/<name>/ when there is one, into a
# working corpus beside the executable. scripts/fuzz finds them in fuzz_targets.txt.
function(qv_fuzzers dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT QV_BUILD_TESTS OR NOT QV_LIBFUZZER_RUNTIME)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(target fuzz_${stem})
    add_executable(${target} ${source})
    target_compile_options(${target} PRIVATE ${QV_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    target_link_libraries(${target} PRIVATE ${ARG_LINK} qv_fuzz_coverage qv_fuzz_hooks qv_libfuzzer
                          Threads::Threads)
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
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGET_LINES
                 "${target}\t$<TARGET_FILE:${target}>\t${work}\t${seeds}")
  endforeach()
endfunction()

# fuzz_targets.txt in the build directory: one line per fuzz target, its name, executable,
# working corpus and seed corpus separated by tabs.
function(_qv_write_fuzz_targets)
  get_property(lines GLOBAL PROPERTY QV_FUZZ_TARGET_LINES)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${content}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qv_write_fuzz_targets)

# A test binary against the sanitized copy of the common library (the fuzz targets' copy, so
# it carries their coverage hooks, here no-ops); its tests are named "sanitized.*".
function(zelq_sanitized_tests name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${QV_SANITIZE_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${name} PRIVATE zelq_common_fuzzlib platform_testing qv_fuzz_hooks GTest::gtest
                        GTest::gtest_main)
  # For the test helpers compiled into it, which find their peers' scripts there.
  target_compile_definitions(${name} PRIVATE QV_ZELQ_TESTING_DIR="${PROJECT_SOURCE_DIR}/libs/zelq_common/testing")
  gtest_discover_tests(${name} TEST_PREFIX "sanitized." DISCOVERY_TIMEOUT 60)
endfunction()
