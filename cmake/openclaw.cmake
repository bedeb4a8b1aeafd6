# OpenClaw connector: the real gateway (pinned in scripts/setup) that its tests start once per
# test binary, and the benchmark's link.
if(MOBREL_TESTS AND TARGET mobrel_openclaw_tests)
  target_compile_definitions(mobrel_openclaw_tests PRIVATE MOBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
if(MOBREL_BENCH AND TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_openclaw)
endif()
# OpenClaw's case of the connector conformance suite.
if(MOBREL_TESTS AND TARGET mobrel_conformance_tests)
  target_link_libraries(mobrel_conformance_tests PRIVATE mobrel_openclaw)
endif()
