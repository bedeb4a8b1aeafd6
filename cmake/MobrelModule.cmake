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

function(mobrel_offline_tests target)
  if(MOBREL_OFFLINE_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${MOBREL_OFFLINE_LAUNCHER}")
  endif()
endfunction()

# mobrel_module(<target> <dir> [SUBDIRS ...] [DEPS ...])
#
# One static library per module directory: every .cpp in the directory (and in the
# listed subfolders) is a source. Tests in <dir>/tests (and <dir>/<sub>/tests) become
# one GoogleTest executable, <target>_tests, linked with the shared test support.
function(mobrel_module target dir)
  cmake_parse_arguments(M "" "" "SUBDIRS;DEPS" ${ARGN})
  set(_globs ${dir}/*.cpp)
  set(_test_globs ${dir}/tests/*.cpp)
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND _globs ${dir}/${sub}/*.cpp)
    list(APPEND _test_globs ${dir}/${sub}/tests/*.cpp)
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${_globs})
  if(NOT _sources)
    set(_empty ${CMAKE_BINARY_DIR}/empty/${target}.cpp)
    file(WRITE ${_empty} "// module without sources yet\n")
    set(_sources ${_empty})
  endif()
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)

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
      # A precompiled header pays for itself over several files, not for one.
      list(LENGTH _tests _test_count)
      if(_test_count GREATER 1)
        target_precompile_headers(${target}_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.hpp)
      endif()
      mobrel_offline_tests(${target}_tests)
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
