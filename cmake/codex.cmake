# Codex app-server client, desktop bridge and their fake peers.

# A scripted Codex app-server (a real child process on real pipes) for the client's tests
# and benchmark.
if((MOBREL_TESTS AND TARGET mobrel_codex_tests) OR (MOBREL_BENCH AND TARGET mobrel_bench))
  add_executable(mobrel_fake_codex_app_server testing/fake_codex_app_server/main.cpp)
  target_link_libraries(mobrel_fake_codex_app_server PRIVATE Boost::json)
endif()

if(MOBREL_TESTS AND TARGET mobrel_codex_tests)
  add_dependencies(mobrel_codex_tests mobrel_fake_codex_app_server)
  target_compile_definitions(mobrel_codex_tests PRIVATE
    MOBREL_FAKE_CODEX_APP_SERVER="$<TARGET_FILE:mobrel_fake_codex_app_server>")
endif()

if(MOBREL_BENCH AND TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_codex)
  add_dependencies(mobrel_bench mobrel_fake_codex_app_server)
  target_compile_definitions(mobrel_bench PRIVATE
    MOBREL_FAKE_CODEX_APP_SERVER="$<TARGET_FILE:mobrel_fake_codex_app_server>")
endif()

# The fuzz target of the Codex message decoder needs the Codex library.
if(TARGET fuzz_codex_messages)
  target_link_libraries(fuzz_codex_messages PRIVATE mobrel_codex)
endif()

# The desktop bridge: the wrapper executable as the desktop application's child (its parent
# counts as the desktop), for the bridge's process tests and the pass-through benchmark.
if(MOBREL_TESTS AND TARGET mobrel_codex_tests)
  add_executable(mobrel_codex_bridge_under_desktop testing/codex_bridge_under_desktop/main.cpp)
  target_link_libraries(mobrel_codex_bridge_under_desktop PRIVATE mobrel_codex)
  add_dependencies(mobrel_codex_tests mobrel_codex_bridge_under_desktop mobrel-codex-bridge mobrel_fake_codex_app_server)
  target_compile_definitions(mobrel_codex_tests PRIVATE
    MOBREL_CODEX_BRIDGE_UNDER_DESKTOP="$<TARGET_FILE:mobrel_codex_bridge_under_desktop>"
    MOBREL_CODEX_BRIDGE_EXECUTABLE="$<TARGET_FILE:mobrel-codex-bridge>")
endif()
if(MOBREL_BENCH AND TARGET mobrel_bench)
  add_dependencies(mobrel_bench mobrel-codex-bridge)
  target_compile_definitions(mobrel_bench PRIVATE MOBREL_CODEX_BRIDGE_EXECUTABLE="$<TARGET_FILE:mobrel-codex-bridge>")
endif()
# The host's desktop-bridge hand-off tests run the same executable in bridge mode.
if(MOBREL_TESTS AND TARGET mobrel_core_tests AND TARGET mobrel_codex_bridge_under_desktop)
  add_dependencies(mobrel_core_tests mobrel_codex_bridge_under_desktop)
  target_compile_definitions(mobrel_core_tests PRIVATE
    MOBREL_CODEX_BRIDGE_UNDER_DESKTOP="$<TARGET_FILE:mobrel_codex_bridge_under_desktop>")
endif()
# The connector's real-peer tests give Codex's threads the real `mobrel` MCP server.
if(MOBREL_TESTS AND TARGET mobrel_codex_tests)
  add_dependencies(mobrel_codex_tests mobrel)
  target_compile_definitions(mobrel_codex_tests PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>")
endif()
