# The local stand-ins for the two outside ends of the road: the test relay as a process of its
# own (mobrel-test-relay) and the phone (the mobrel_phone library and mobrel-test-phone),
# with the phone's tests and the end-to-end tests that drive a real mobrel-agent process.
# testing/phone-js is a second phone, in JavaScript for Node.js, written from docs/protocol.md
# alone; an end-to-end case runs it against the real agent (skipped without node or ws).

add_library(mobrel_phone STATIC testing/phone/phone_client.cpp testing/phone/preview_phone.cpp
  testing/phone/preview_web_view.cpp testing/phone/screen_phone.cpp)
target_include_directories(mobrel_phone PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(mobrel_phone PUBLIC mobrel_core mobrel_stand_ins)
target_precompile_headers(mobrel_phone PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)

add_executable(mobrel-test-phone testing/phone/main.cpp)
target_link_libraries(mobrel-test-phone PRIVATE mobrel_phone)

add_executable(mobrel-test-relay testing/relay_server/main.cpp)
target_link_libraries(mobrel-test-relay PRIVATE mobrel_stand_ins)

add_executable(mobrel-test-model testing/model_server/main.cpp)
target_link_libraries(mobrel-test-model PRIVATE mobrel_stand_ins)

if(MOBREL_TESTS)
  file(GLOB _phone_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/phone/tests/*.cpp)
  if(_phone_tests)
    add_executable(mobrel_phone_tests ${_phone_tests})
    target_link_libraries(mobrel_phone_tests PRIVATE mobrel_phone mobrel_testing GTest::gmock GTest::gtest_main)
    mobrel_test_build(mobrel_phone_tests)
    add_dependencies(mobrel_phone_tests mobrel-test-phone mobrel-test-relay)
    target_compile_definitions(mobrel_phone_tests PRIVATE
      MOBREL_TEST_PHONE_EXECUTABLE="$<TARGET_FILE:mobrel-test-phone>"
      MOBREL_TEST_RELAY_EXECUTABLE="$<TARGET_FILE:mobrel-test-relay>" MOBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    mobrel_offline_tests(mobrel_phone_tests)
    gtest_discover_tests(mobrel_phone_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()

  file(GLOB _e2e_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/e2e/*.cpp)
  if(_e2e_tests)
    add_executable(mobrel_e2e_tests ${_e2e_tests})
    target_link_libraries(mobrel_e2e_tests PRIVATE mobrel_phone mobrel_testing GTest::gmock GTest::gtest_main)
    mobrel_test_build(mobrel_e2e_tests)
    add_dependencies(mobrel_e2e_tests mobrel-agent mobrel-test-phone mobrel-test-relay mobrel-test-model)
    target_compile_definitions(mobrel_e2e_tests PRIVATE
      MOBREL_AGENT_EXECUTABLE="$<TARGET_FILE:mobrel-agent>"
      MOBREL_TEST_PHONE_EXECUTABLE="$<TARGET_FILE:mobrel-test-phone>"
      MOBREL_TEST_RELAY_EXECUTABLE="$<TARGET_FILE:mobrel-test-relay>"
      MOBREL_TEST_MODEL_EXECUTABLE="$<TARGET_FILE:mobrel-test-model>")
    # Each case starts a real agent (and Codex): one at a time (among themselves) keeps them inside their bounds
    # on a two-core runner.
    mobrel_offline_tests(mobrel_e2e_tests)
    # The Node.js phone and the remote-control page's browser driver run from the source tree (with
    # the page the phone was written from); the whole road runs the Hermes stand-in beside the real
    # peers. On the target, not on their files, so that those files can join a batch.
    target_compile_definitions(mobrel_e2e_tests PRIVATE MOBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                               MOBREL_FAKE_HERMES="${PROJECT_SOURCE_DIR}/testing/fake_hermes/hermes")
    gtest_discover_tests(mobrel_e2e_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-WholeRoadTest.*"
                         PROPERTIES TIMEOUT 300 RESOURCE_LOCK mobrel_heavy_tests COST ${MOBREL_TEST_COST_HEAVY})
    # The whole road drives every connector in one run of the agent: it gets a longer bound, and
    # starts first of all.
    gtest_discover_tests(mobrel_e2e_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "WholeRoadTest.*" TEST_LIST mobrel_whole_road_tests
                         PROPERTIES TIMEOUT 900 RESOURCE_LOCK mobrel_heavy_tests COST 1000)
  endif()
endif()

# The phone's round trip through the relay and the agent host; the stop of the real agent.
if(TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_phone)
  add_dependencies(mobrel_bench mobrel-agent)
  set_property(SOURCE bench/stop_bench.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS MOBREL_AGENT_EXECUTABLE="$<TARGET_FILE:mobrel-agent>")
endif()
# The stand-in relay under a steady load, as a process of its own.
if(TARGET mobrel_bench)
  add_dependencies(mobrel_bench mobrel-test-relay)
  set_property(SOURCE bench/relay_steady_load_bench.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS MOBREL_TEST_RELAY_EXECUTABLE="$<TARGET_FILE:mobrel-test-relay>")
endif()
