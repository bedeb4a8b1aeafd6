# Relay link and the test relay.
# The loopback stand-in for the relay server lives in testing/relay/ and is part of the shared
# test support.
file(GLOB _test_relay_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/relay/*.cpp)
if(_test_relay_sources)
  target_sources(mobrel_testing PRIVATE ${_test_relay_sources})
endif()

# The relay link benchmark drives the relay client (agent core) against the test relay.
if(TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_core)
endif()
