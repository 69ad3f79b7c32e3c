# tarn_uses_programs(<target> <program...>)
# Gives a test or benchmark the paths of the real programs it starts, as compile definitions
# (tarn-service: TARN_SERVICE_EXE, tarn-fake-core: TARN_FAKE_CORE, tarn-fake-backend:
# TARN_FAKE_BACKEND), and builds them first. Under Wine a path is prefixed with drive Z:, where
# Wine shows the Linux root.
function(tarn_uses_programs target)
  set(names tarn-service tarn-fake-core tarn-fake-backend)
  set(macros TARN_SERVICE_EXE TARN_FAKE_CORE TARN_FAKE_BACKEND)
  set(drive "")
  if(TARN_WINDOWS)
    set(drive "Z:")
  endif()
  foreach(program ${ARGN})
    list(FIND names ${program} index)
    if(index LESS 0)
      message(FATAL_ERROR "tarn_uses_programs: no macro for ${program}")
    endif()
    list(GET macros ${index} macro)
    target_compile_definitions(${target} PRIVATE ${macro}="${drive}$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()
