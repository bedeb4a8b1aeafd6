# Preview sharing: its tests drive tunnels through the test relay with the phone's preview half.
if(MOBREL_TESTS AND TARGET mobrel_core_tests)
  target_link_libraries(mobrel_core_tests PRIVATE mobrel_phone)
  # The thumbnail tests look at the pixels of the pictures they get.
  find_package(ZLIB REQUIRED)
  target_link_libraries(mobrel_core_tests PRIVATE ZLIB::ZLIB)
endif()
# The tunnel benchmark drives the loopback relay with the phone's preview half.
if(MOBREL_BENCH AND TARGET mobrel_bench)
  target_link_libraries(mobrel_bench PRIVATE mobrel_phone)
endif()
