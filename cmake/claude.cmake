# The Claude Code connector's scripted stand-in for `claude`, and the connector conformance
# suite that runs every connector with its peer through the same cases.

if(MOBREL_TESTS)
  add_executable(mobrel_fake_claude testing/fake_claude/main.cpp)

  file(GLOB _conformance_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/conformance/*.cpp)
  add_executable(mobrel_conformance_tests ${_conformance_tests})
  target_link_libraries(mobrel_conformance_tests PRIVATE mobrel_claude mobrel_codex mobrel_pi_hermes mobrel_acp mobrel_testing
                        GTest::gmock GTest::gtest_main)
  mobrel_test_build(mobrel_conformance_tests)
  add_dependencies(mobrel_conformance_tests mobrel_fake_claude)
  target_compile_definitions(mobrel_conformance_tests PRIVATE MOBREL_FAKE_CLAUDE="$<TARGET_FILE:mobrel_fake_claude>"
                             MOBREL_FAKE_HERMES="${PROJECT_SOURCE_DIR}/testing/fake_hermes/hermes")
  # OpenClaw's cases start the real gateway each.
  mobrel_heavy_tests(mobrel_conformance_tests "*/OpenClaw" 300)
endif()

if(MOBREL_TESTS AND TARGET mobrel_claude_tests)
  add_dependencies(mobrel_claude_tests mobrel_fake_claude)
  target_compile_definitions(mobrel_claude_tests PRIVATE MOBREL_FAKE_CLAUDE="$<TARGET_FILE:mobrel_fake_claude>")
endif()

if(MOBREL_BENCH AND TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_claude)
endif()
