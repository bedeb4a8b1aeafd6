# Phone terminals: the pseudo-terminal helper's tests drive the `mobrel` executable in its
# trampoline mode, and the terminal tests spawn real shells through it.
if(MOBREL_TESTS)
  foreach(_t mobrel_pty_tests mobrel_core_tests)
    if(TARGET ${_t})
      add_dependencies(${_t} mobrel)
      target_compile_definitions(${_t} PRIVATE MOBREL_PTY_HELPER="$<TARGET_FILE:mobrel>")
    endif()
  endforeach()
  if(TARGET mobrel_pty_tests)
    target_compile_definitions(mobrel_pty_tests PRIVATE MOBREL_CLI_EXECUTABLE="$<TARGET_FILE:mobrel>")
  endif()
endif()

# What a full-screen program draws through a phone terminal is checked with a terminal
# emulator library (tests only).
if(MOBREL_TESTS AND TARGET mobrel_core_tests)
  pkg_check_modules(VTERM IMPORTED_TARGET vterm)
  if(VTERM_FOUND)
    target_link_libraries(mobrel_core_tests PRIVATE PkgConfig::VTERM)
    target_compile_definitions(mobrel_core_tests PRIVATE MOBREL_HAVE_VTERM=1)
  endif()
endif()

if(TARGET mobrel_bench)
  add_dependencies(mobrel_bench mobrel)
  target_compile_definitions(mobrel_bench PRIVATE MOBREL_PTY_HELPER="$<TARGET_FILE:mobrel>")
endif()
