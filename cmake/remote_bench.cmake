# Remote control's benchmarks: the frame counter that the glass-to-glass latency benchmark
# draws on its X display, and the page driver that bench runs from the source tree.
if(MOBREL_BENCH AND TARGET mobrel_bench)
  add_executable(mobrel_frame_counter testing/frame_counter/main.cpp)
  target_link_libraries(mobrel_frame_counter PRIVATE PkgConfig::MOBREL_X11)
  add_dependencies(mobrel_bench mobrel_frame_counter)
  set_property(SOURCE bench/remote_latency_bench.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               MOBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
               MOBREL_FRAME_COUNTER="$<TARGET_FILE:mobrel_frame_counter>")
endif()
