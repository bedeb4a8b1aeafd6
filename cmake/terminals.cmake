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
