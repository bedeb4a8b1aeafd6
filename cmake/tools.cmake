# The agent tools: the mobrel_tools library (tool service client, MCP server, command line) and
# the `mobrel` executable. The executable's entry and the agent-commands entry are not part of
# the library, so the library's tests and other users link none of them.
file(GLOB _tools_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.cpp)
list(FILTER _tools_sources EXCLUDE REGEX "/tools/(main|agent_command_entry)\\.cpp$")
add_library(mobrel_tools STATIC ${_tools_sources})
target_include_directories(mobrel_tools PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(mobrel_tools PUBLIC mobrel_protocol Boost::json Boost::url Threads::Threads)

add_executable(mobrel tools/main.cpp tools/agent_command_entry.cpp)
# `mobrel agent` runs the ACP agent commands, which bring the ACP client and its launcher.
target_link_libraries(mobrel PRIVATE mobrel_tools mobrel_acp mobrel_pty)
target_compile_definitions(mobrel PRIVATE MOBREL_APP_VERSION="${PROJECT_VERSION}")

if(MOBREL_TESTS)
  file(GLOB _tools_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/tests/*.cpp)
  if(_tools_tests)
    add_executable(mobrel_tools_tests ${_tools_tests})
    target_link_libraries(mobrel_tools_tests PRIVATE mobrel_tools mobrel_testing GTest::gmock GTest::gtest_main)
    add_dependencies(mobrel_tools_tests mobrel)
    target_compile_definitions(mobrel_tools_tests PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>")
    mobrel_test_build(mobrel_tools_tests)
    mobrel_offline_tests(mobrel_tools_tests)
    gtest_discover_tests(mobrel_tools_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
  # The tool service's tests drive it with the real client and the real `mobrel` process.
  if(TARGET mobrel_core_tests)
    target_link_libraries(mobrel_core_tests PRIVATE mobrel_tools)
    add_dependencies(mobrel_core_tests mobrel)
    target_compile_definitions(mobrel_core_tests PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>"
      MOBREL_MCP_SDK_DIR="$ENV{HOME}/.cache/mobrel-test-peers/node_modules/@modelcontextprotocol/sdk"
      MOBREL_MCP_PEER_SCRIPT="${PROJECT_SOURCE_DIR}/testing/mcp_peer/client.mjs")
  endif()
  if(TARGET mobrel_e2e_tests)
    add_dependencies(mobrel_e2e_tests mobrel)
    target_compile_definitions(mobrel_e2e_tests PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>")
  endif()
endif()
if(TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_tools)
  add_dependencies(mobrel_bench mobrel)
  target_compile_definitions(mobrel_bench PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>")
endif()
if(TARGET fuzz_mcp_lines)
  target_link_libraries(fuzz_mcp_lines PRIVATE mobrel_tools)
endif()
