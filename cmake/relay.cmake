# Relay link and the test relay.
# The loopback stand-in for the relay server lives in testing/relay/: its plain serving in the
# stand-ins' support (mobrel_stand_ins), its TLS serving in the tests' (mobrel_testing).

# The relay link benchmark drives the relay client (agent core) against the test relay.
if(TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_core)
endif()

# The agent for the idle-memory benchmark: mobrel-agent's set-up with a filled task store, run
# as a child process so that its resident size is the agent's alone.
# With "--scripted-agents" it is the connector road's agent, with every kind's scripted agent.
if(TARGET mobrel_bench)
  add_library(mobrel_bench_agents STATIC bench/scripted/instant_agents.cpp)
  target_link_libraries(mobrel_bench_agents PUBLIC mobrel_core)
  target_link_libraries(mobrel_bench PRIVATE mobrel_bench_agents)
  add_executable(mobrel_agent_idle bench/agent_idle/main.cpp)
  target_link_libraries(mobrel_agent_idle PRIVATE mobrel_core mobrel_bench_agents)
  add_dependencies(mobrel_bench mobrel_agent_idle)
  target_compile_definitions(mobrel_bench PRIVATE MOBREL_AGENT_IDLE_EXECUTABLE="$<TARGET_FILE:mobrel_agent_idle>")
endif()
