# Helpers shared by every directory's CMakeLists.txt.
#
# kovex_component(<target>
#     [DEPS <libs...>]         public link dependencies of the library
#     [TEST_DEPS <libs...>]    extra libraries for the directory's unit tests
#     [THREADED]               the unit tests exercise threads: they also carry the `tsan` label
#     [TEST_PROPERTIES <k v>]  extra ctest properties
#
# The library is built from every *.cpp of the directory that is not a *_test.cpp;
# every *_test.cpp goes into one test executable <target>_tests, labelled `unit`.
# Includes are written from the top of the tree: #include "server/base/logger.h".
function(kovex_component target)
  cmake_parse_arguments(KC "THREADED" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${KC_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${KC_DEPS} Threads::Threads)
  endif()
  if(_tests)
    set(_labels unit)
    if(KC_THREADED)
      list(APPEND _labels tsan)
    endif()
    kovex_unit_tests(${target}_tests SOURCES ${_tests} DEPS ${target} ${KC_TEST_DEPS}
      LABELS ${_labels} TEST_PROPERTIES ${KC_TEST_PROPERTIES})
  endif()
endfunction()

# Tests that listen on the fixed port 50056 (kovex_server debug). Where a network
# namespace can be made, each runs in one of its own (KOVEX_PRIVATE_NET is the
# command prefix), so they collide with no other server of the host and run side
# by side; elsewhere they take turns through RESOURCE_LOCK port50056.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/private-net.sh --check
  RESULT_VARIABLE _kovex_private_net OUTPUT_QUIET ERROR_QUIET)
if(_kovex_private_net EQUAL 0)
  set(KOVEX_PRIVATE_NET ${PROJECT_SOURCE_DIR}/scripts/private-net.sh)
  set(KOVEX_FIXED_PORT_PROPERTIES "")
else()
  set(KOVEX_PRIVATE_NET "")
  set(KOVEX_FIXED_PORT_PROPERTIES RESOURCE_LOCK port50056)
  message(STATUS "no network namespace can be made here: tests on port 50056 take turns")
endif()

# What every test of ours starts from. `make test` exports a KOVEX_ROOT of its
# own and a developer's shell may name a machine file: a test that wants a
# root or a machine sets up its own, and one that relies on the defaults gets
# them, rather than state shared with the caller or with other tests.
# Under ThreadSanitizer every test, and every process it starts, reads the
# suppressions of the uninstrumented libraries (cmake/tsan.supp); options of
# the caller's TSAN_OPTIONS come after it and still apply.
set(KOVEX_TEST_ENVIRONMENT "KOVEX_ROOT=unset:;KOVEX_MACHINE=unset:")
if(KOVEX_SANITIZE STREQUAL "thread")
  list(APPEND KOVEX_TEST_ENVIRONMENT
    "TSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp ")
endif()

# kovex_unit_tests(<exe> SOURCES ... DEPS ... [LABELS ...] [FIXED_PORT] [TEST_PROPERTIES ...])
# A GoogleTest executable whose tests ctest discovers when it runs them.
# FIXED_PORT: its tests listen on port 50056 (see KOVEX_PRIVATE_NET).
function(kovex_unit_tests exe)
  cmake_parse_arguments(KT "FIXED_PORT" "" "SOURCES;DEPS;LABELS;TEST_PROPERTIES" ${ARGN})
  if(NOT KT_LABELS)
    set(KT_LABELS unit)
  endif()
  add_executable(${exe} ${KT_SOURCES})
  target_link_libraries(${exe} PRIVATE ${KT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KT_FIXED_PORT)
    # gtest_discover_tests runs the tests (and their listing) through the emulator.
    if(KOVEX_PRIVATE_NET)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${KOVEX_PRIVATE_NET})
    endif()
    list(APPEND KT_TEST_PROPERTIES ${KOVEX_FIXED_PORT_PROPERTIES})
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${KT_TEST_PROPERTIES})
  # The labels go on after discovery: a list of them passed through
  # gtest_discover_tests' PROPERTIES would arrive split into separate words.
  # So does the environment every test starts from (see KOVEX_TEST_ENVIRONMENT).
  set(_label_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${_label_file}
    "foreach(_test IN LISTS ${exe}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${KT_LABELS}\"\n"
    "    ENVIRONMENT_MODIFICATION \"${KOVEX_TEST_ENVIRONMENT}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_label_file})
endfunction()

# kovex_bench(<exe> SOURCES ... DEPS ... [ARGS ...]): a Google Benchmark executable
# run by `make bench` (ctest label `bench`); its JSON lands in bench-results/.
function(kovex_bench exe)
  cmake_parse_arguments(KB "" "" "SOURCES;DEPS;ARGS" ${ARGN})
  add_executable(${exe} ${KB_SOURCES})
  target_link_libraries(${exe} PRIVATE ${KB_DEPS} benchmark::benchmark)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bench-results)
  add_test(NAME ${exe} COMMAND ${exe}
    --benchmark_out=${PROJECT_BINARY_DIR}/bench-results/${exe}.json
    --benchmark_out_format=json ${KB_ARGS})
  set_tests_properties(${exe} PROPERTIES LABELS bench TIMEOUT 1800 RUN_SERIAL ON)
endfunction()
