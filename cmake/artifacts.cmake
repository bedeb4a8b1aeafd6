# Artifacts: images through libvips (linked into the agent core); videos through the ffmpeg and
# ffprobe commands, run as child processes.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
target_link_libraries(mobrel_core PRIVATE PkgConfig::VIPS)
# The artifact tests make their image fixtures with libvips.
if(TARGET mobrel_core_tests)
  target_link_libraries(mobrel_core_tests PRIVATE PkgConfig::VIPS z)
endif()
# The artifacts benchmark calls the transcoder and the relay client.
if(TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_core)
endif()
if(TARGET mobrel_bench AND TARGET mobrel-test-relay)
  add_dependencies(mobrel_bench mobrel-test-relay)
  set_property(SOURCE bench/artifacts_bench.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS MOBREL_TEST_RELAY_EXECUTABLE="$<TARGET_FILE:mobrel-test-relay>")
endif()
