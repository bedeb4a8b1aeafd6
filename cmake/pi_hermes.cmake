# Pi and Hermes connectors: the scripted stand-in for the `hermes` command line that their
# tests run as a real child process (Hermes itself cannot be installed from a registry).
if(MOBREL_TESTS AND TARGET mobrel_pi_hermes_tests)
  target_compile_definitions(mobrel_pi_hermes_tests PRIVATE
    MOBREL_FAKE_HERMES="${PROJECT_SOURCE_DIR}/testing/fake_hermes/hermes")
endif()
if(MOBREL_BENCH AND TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_pi_hermes)
endif()
