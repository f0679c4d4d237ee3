# Test helpers shared by every module.
#
# qor_add_gtest(<name> LABEL <module> SOURCES <files...> [LIBS <targets...>]
#               [REDIS] [TSAN] [NOSAN] [TIMEOUT <seconds>] [SHARDS <n>])
#
# Every test runs in a private network namespace of its own (tests/support/isolate), with
# loopback up, so fixed ports (Redis on 127.0.0.1:6379) and interface names never clash
# between tests running in parallel. REDIS starts a private redis-server there first.
# TSAN adds the test to the ThreadSanitizer run; NOSAN keeps it out of the ASan run, as does the
# label e2e. SHARDS n (n > 1) registers the one program as n tests <name>_shard<i> (i from 1),
# each running its share of the cases (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX)
# in a namespace of its own: a long program stays whole and its cases run in parallel.
#
# Each tree builds only what it runs: the targets tsan_tests (tests labelled tsan), asan_tests
# (tests the ASan run takes), fuzz_tests (the libFuzzer targets) and main_tests (the end-to-end
# and nosan tests, which only the plain tree runs) build exactly those programs and what they
# stand on.

set(QOR_ISOLATE ${CMAKE_SOURCE_DIR}/tests/support/isolate)
set_property(GLOBAL PROPERTY QOR_TSAN_TARGETS "")
set_property(GLOBAL PROPERTY QOR_ASAN_TARGETS "")
set_property(GLOBAL PROPERTY QOR_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY QOR_MAIN_TARGETS "")
set(QOR_FUZZ_SECONDS "" CACHE STRING "When set, every fuzz target runs this many seconds instead of its own bound")

# A test's own code needs neither -O2 nor full debug information, and most of a test source's
# compile time is code generation for the GoogleTest macros: line tables keep failure stacks
# readable, and no optimisation (-O0) cuts a third of that time. ThreadSanitizer keeps -O1 for
# the test code, whose every memory access it would otherwise check one by one. The code under
# test keeps its tree's flags. Test code also carries no libFuzzer coverage: only the libraries
# and the fuzz targets need it (QOR_TEST_CODE leaves it out, see the top CMakeLists.txt).
function(qor_light_test_code target)
  set_property(TARGET ${target} PROPERTY QOR_TEST_CODE ON)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(QOR_SANITIZE STREQUAL "thread")
      target_compile_options(${target} PRIVATE -O1 -g1)
    else()
      target_compile_options(${target} PRIVATE -O0 -g1)
    endif()
  endif()
endfunction()

# With clang, every test program of a tree reuses one precompiled header of what nearly all of
# them parse (GoogleTest, the protobuf runtime, the common standard headers): it takes over a
# third off the compile time of the test sources in the sanitizer tree. GCC's precompiled
# headers are loaded whole (about 100 MB) by every compilation, which cost more than the parsing
# saved there, so GCC trees parse as before. The header is built once per tree, by a program of
# its own compiled with exactly the test programs' flags, since a precompiled header serves only
# compilations with matching flags (a mismatch is an error, not a silent full parse).
# Off with -DQOR_TEST_PCH=OFF.
option(QOR_TEST_PCH "Test programs share one precompiled header (clang)" ON)
set(QOR_TEST_PCH_HEADERS
    <gtest/gtest.h>
    <google/protobuf/message.h>
    <google/protobuf/generated_message_reflection.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)

function(qor_test_pch target)
  if(NOT QOR_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT TARGET qor_test_pch)
    set(source ${CMAKE_BINARY_DIR}/qor_test_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "int main() { return 0; }\n")
    endif()
    add_executable(qor_test_pch EXCLUDE_FROM_ALL ${source})
    qor_light_test_code(qor_test_pch)
    target_link_libraries(qor_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(qor_test_pch PRIVATE ${QOR_TEST_PCH_HEADERS})
    qor_pch_launcher(qor_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM qor_test_pch)
  qor_pch_launcher(${target})
endfunction()

# ccache caches a compilation that uses a precompiled header only when told that the header's
# macros and time stamps may be trusted; without this every such source would be compiled anew.
function(qor_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

function(qor_add_gtest name)
  cmake_parse_arguments(T "REDIS;TSAN;NOSAN" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qor_add_gtest(${name}) needs a LABEL")
  endif()
  add_executable(${name} ${T_SOURCES})
  qor_light_test_code(${name})
  qor_test_pch(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qor_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels ${T_LABEL})
  set(iso_args)
  if(T_REDIS)
    list(APPEND iso_args --redis)
  endif()
  if(T_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY QOR_TSAN_TARGETS ${name})
  endif()
  if(T_NOSAN)
    list(APPEND labels nosan)
    set_property(GLOBAL APPEND PROPERTY QOR_MAIN_TARGETS ${name})
  elseif(T_LABEL STREQUAL "e2e")
    set_property(GLOBAL APPEND PROPERTY QOR_MAIN_TARGETS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY QOR_ASAN_TARGETS ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "QOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};QOR_BINARY_DIR=${CMAKE_BINARY_DIR};QOR_PLUGIN_DIR=${QOR_PLUGIN_DIR}")
  if(NOT T_SHARDS OR T_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${QOR_ISOLATE} ${iso_args} -- $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
    return()
  endif()
  if(NOT T_SHARDS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "qor_add_gtest(${name}): SHARDS must be a number, not ${T_SHARDS}")
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${name}_shard${number} COMMAND ${QOR_ISOLATE} ${iso_args} -- $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_shard${number} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# A plain command as a test (scripts, end-to-end runs), isolated like the rest.
function(qor_add_command_test name)
  cmake_parse_arguments(T "REDIS;NOSAN" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
  set(iso_args)
  if(T_REDIS)
    list(APPEND iso_args --redis)
  endif()
  set(labels ${T_LABEL})
  if(T_NOSAN)
    list(APPEND labels nosan)
  endif()
  add_test(NAME ${name} COMMAND ${QOR_ISOLATE} ${iso_args} -- ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};QOR_BINARY_DIR=${CMAKE_BINARY_DIR};QOR_PLUGIN_DIR=${QOR_PLUGIN_DIR}")
endfunction()

function(qor_finish_tsan_target)
  foreach(kind tsan asan fuzz main)
    string(TOUPPER ${kind} KIND)
    get_property(targets GLOBAL PROPERTY QOR_${KIND}_TARGETS)
    add_custom_target(${kind}_tests)
    if(targets)
      add_dependencies(${kind}_tests ${targets})
    endif()
  endforeach()
endfunction()

# qor_add_gtest_folder(<prefix> LABEL <module> LIBS <targets...> [TSAN_MATCH <regex>] [REDIS_MATCH <regex>]
#                      [SHARDS <stem>=<n>...])
# Every <folder>/*_test.cpp becomes its own test executable <prefix>_<stem>. Files whose name
# matches TSAN_MATCH also run under ThreadSanitizer; REDIS_MATCH ones get a private Redis;
# SHARDS splits the named programs as qor_add_gtest's SHARDS does.
# Any *.cmake file in the folder is included afterwards, for tests that need more than this.
function(qor_add_gtest_folder prefix)
  cmake_parse_arguments(F "" "LABEL;TSAN_MATCH;REDIS_MATCH" "LIBS;SHARDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(stems)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    list(APPEND stems ${stem})
  endforeach()
  foreach(entry ${F_SHARDS})
    if(NOT entry MATCHES "^([A-Za-z0-9_]+)=([0-9]+)$")
      message(FATAL_ERROR "qor_add_gtest_folder(${prefix}): SHARDS entry ${entry} is not <stem>=<n>")
    endif()
    if(NOT CMAKE_MATCH_1 IN_LIST stems)
      message(FATAL_ERROR "qor_add_gtest_folder(${prefix}): SHARDS names ${CMAKE_MATCH_1}, but there is no ${CMAKE_MATCH_1}_test.cpp")
    endif()
    set(shards_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endforeach()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(flags)
    if(F_TSAN_MATCH AND stem MATCHES "${F_TSAN_MATCH}")
      list(APPEND flags TSAN)
    endif()
    if(F_REDIS_MATCH AND stem MATCHES "${F_REDIS_MATCH}")
      list(APPEND flags REDIS)
    endif()
    if(shards_${stem})
      list(APPEND flags SHARDS ${shards_${stem}})
    endif()
    qor_add_gtest(${prefix}_${stem} LABEL ${F_LABEL} SOURCES ${src} LIBS ${F_LIBS} ${flags})
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# qor_add_fuzzer(<name> LABEL <module> SOURCES ... LIBS ... [SECONDS n] [REDIS])
# A libFuzzer target; only in the fuzz build (clang, -DQOR_FUZZ=ON), where it also runs for a
# bounded time as a test labelled "fuzz" and <module>. The folder <name>_corpus, beside the
# CMake file that adds the target or in its fuzz/ folder, seeds it when present.
function(qor_add_fuzzer name)
  cmake_parse_arguments(F "REDIS" "LABEL;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT QOR_FUZZ)
    return()
  endif()
  if(QOR_FUZZ_SECONDS)
    set(F_SECONDS ${QOR_FUZZ_SECONDS})
  elseif(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QOR_FUZZ_TARGETS ${name})
  # libFuzzer writes what it finds into the first corpus folder: keep that in the build tree and
  # pass the committed seeds second, read-only.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  foreach(dir ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    if(EXISTS ${dir}/${name}_corpus)
      list(APPEND corpus ${dir}/${name}_corpus)
      break()
    endif()
  endforeach()
  # REDIS: the target talks to a private redis-server in a network namespace of its own.
  set(run)
  if(F_REDIS)
    set(run ${QOR_ISOLATE} --redis --)
  endif()
  add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}> -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${F_LABEL}" TIMEOUT 600)
endfunction()
