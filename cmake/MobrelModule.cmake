# Test executables run offline: in a network namespace of their own where only loopback is up
# (scripts/offline), so that neither a test nor a real peer it starts reaches past this
# machine. The launcher wraps the discovery run at build time and every ctest run alike.
# Where this machine cannot make the namespace (neither root nor user namespaces), tests run
# with the machine's network, and configuring says so once.
if(MOBREL_TESTS AND NOT DEFINED MOBREL_OFFLINE_LAUNCHER)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/offline --probe RESULT_VARIABLE _mobrel_offline_probe
                  OUTPUT_QUIET ERROR_QUIET)
  if(_mobrel_offline_probe EQUAL 0)
    set(MOBREL_OFFLINE_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/offline)
  else()
    set(MOBREL_OFFLINE_LAUNCHER "")
    message(STATUS "Tests run with this machine's network: no network namespace can be made here "
                   "(it needs root, or user namespaces, and the ip command)")
  endif()
endif()

# The cases that run a whole agent with real peers (the end-to-end cases, the real OpenClaw
# gateway, whose start alone takes some 15 s of CPU) run one at a time among themselves: two at
# once on a two-core runner push each other past their bounds. On a clean checkout ctest has no
# timings of its own yet and starts tests in the order they were added, which left that chain
# (a third of all test time on two cores) to run last, alone; a cost starts it first, so that
# the rest fills the other cores beside it. Once ctest has timed a run, its own measurements
# take over.
#   mobrel_heavy_tests(<executable> <gtest filter> <timeout s>)
# discovers the executable's cases: those the filter names in the chain, the rest as usual.
set(MOBREL_TEST_COST_HEAVY 500)
function(mobrel_heavy_tests executable filter timeout)
  gtest_discover_tests(${executable} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${filter}" PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${executable} DISCOVERY_TIMEOUT 120 TEST_FILTER "${filter}" TEST_LIST ${executable}_heavy
                       PROPERTIES TIMEOUT ${timeout} RESOURCE_LOCK mobrel_heavy_tests COST ${MOBREL_TEST_COST_HEAVY})
endfunction()

# Test executables build in batches of files (unity builds): a batch compiles the headers and
# the inline code its files share once. Each test file keeps its own helpers and cases in
# `namespace MOBREL_UNITY_ID { ... }`, a namespace of the file's own in a batch and an
# anonymous one in a file compiled alone, so that two files of one executable may use the
# same names (scripts/check-test-files holds them to it). A file whose own code outside that
# namespace uses its helpers (member definitions of a fixture declared in a header) makes it
# `inline namespace MOBREL_UNITY_ID`.
# Six files a batch keeps the heaviest batch (2.3 GiB) within the 2.5 GiB a job that scripts/jobs
# plans for in the sanitizer build; ten would not. Optimised builds compile the files one at a
# time: at -O3 a batch would take minutes of one core, where every unit stays within one.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_mobrel_unity_default OFF)
else()
  set(_mobrel_unity_default ON)
endif()
option(MOBREL_UNITY_TESTS "Build the test executables and benchmarks in batches of files" ${_mobrel_unity_default})
set(MOBREL_UNITY_BATCH 6 CACHE STRING "Files a batch")

# A target whose files keep their own names in `namespace MOBREL_UNITY_ID`, built in batches.
function(mobrel_batched target)
  target_compile_definitions(${target} PRIVATE MOBREL_UNITY_ID=)
  if(MOBREL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MOBREL_UNITY_BATCH}
                                               UNITY_BUILD_UNIQUE_ID MOBREL_UNITY_ID)
  endif()
endfunction()

function(mobrel_test_build target)
  get_target_property(_sources ${target} SOURCES)
  list(LENGTH _sources _count)
  # A precompiled header pays for itself over several files, not for one.
  if(_count GREATER 1)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.hpp)
  endif()
  mobrel_batched(${target})
endfunction()

function(mobrel_offline_tests target)
  if(MOBREL_OFFLINE_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${MOBREL_OFFLINE_LAUNCHER}")
  endif()
endfunction()

# A target of the product's own code: compiled with MOBREL_PRODUCT_OPTIMIZATION (CMakeLists.txt)
# in a debug build only (a folder configured again as another type keeps the cached value).
function(mobrel_product target)
  if(MOBREL_PRODUCT_OPTIMIZATION AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE ${MOBREL_PRODUCT_OPTIMIZATION})
  endif()
endfunction()

# mobrel_module(<target> <dir> [SUBDIRS ...] [EXCLUDE ...] [DEPS ...] [HEAVY_TESTS <gtest filter>]
#               [HEAVY_TIMEOUT <s>])
#
# One static library per module directory: every .cpp in the directory (and in the
# listed subfolders) is a source, but those EXCLUDE names (paths from the source tree's top,
# built in another library). Tests in <dir>/tests (and <dir>/<sub>/tests) become
# one GoogleTest executable, <target>_tests, linked with the shared test support.
# HEAVY_TESTS is a gtest filter of its cases that run a heavy real peer: they run one at a time
# among all such cases (mobrel_heavy_tests) and start first, each within HEAVY_TIMEOUT
# seconds (300 unless given).
function(mobrel_module target dir)
  cmake_parse_arguments(M "" "HEAVY_TESTS;HEAVY_TIMEOUT" "SUBDIRS;EXCLUDE;DEPS" ${ARGN})
  if(NOT M_HEAVY_TIMEOUT)
    set(M_HEAVY_TIMEOUT 300)
  endif()
  set(_globs ${dir}/*.cpp)
  set(_test_globs ${dir}/tests/*.cpp)
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND _globs ${dir}/${sub}/*.cpp)
    list(APPEND _test_globs ${dir}/${sub}/tests/*.cpp)
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${_globs})
  foreach(_excluded IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM _sources ${PROJECT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(NOT _sources)
    set(_empty ${CMAKE_BINARY_DIR}/empty/${target}.cpp)
    file(WRITE ${_empty} "// module without sources yet\n")
    set(_sources ${_empty})
  endif()
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  if(NOT target STREQUAL mobrel_testing)
    mobrel_product(${target})
  endif()

  if(MOBREL_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${_test_globs})
    if(_tests)
      add_executable(${target}_tests ${_tests})
      if(NOT target STREQUAL mobrel_testing)
        set(_support mobrel_testing)
      else()
        set(_support)
      endif()
      target_link_libraries(${target}_tests PRIVATE ${target} ${_support} GTest::gmock GTest::gtest_main)
      mobrel_test_build(${target}_tests)
      mobrel_offline_tests(${target}_tests)
      if(M_HEAVY_TESTS)
        mobrel_heavy_tests(${target}_tests "${M_HEAVY_TESTS}" ${M_HEAVY_TIMEOUT})
      else()
        gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
      endif()
    endif()
  endif()
endfunction()
