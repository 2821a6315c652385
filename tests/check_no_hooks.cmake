# The kernels' test hooks are compiled only into the internal library: no
# shipped kernel object, nor the shared library itself, defines one, and every
# hooked object that has a run's kernel does (so the check sees them where
# they are).
#   cmake -DNM=... -DSHIPPED="a.o|b.o|libkx.so" -DHOOKED="a.o|b.o" -P check_no_hooks.cmake
set(failures "")
foreach(kind SHIPPED HOOKED)
  string(REPLACE "|" ";" objects "${${kind}}")
  foreach(obj IN LISTS objects)
    get_filename_component(name "${obj}" NAME)
    execute_process(COMMAND ${NM} -C --defined-only "${obj}" OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${obj}")
    endif()
    string(REGEX MATCH "[^\n]*::hooks\\([^\n]*" hit "${syms}")
    if(kind STREQUAL "SHIPPED" AND hit)
      list(APPEND failures "shipped ${name}: ${hit}")
    elseif(kind STREQUAL "HOOKED" AND NOT hit AND NOT name MATCHES "^avx_fma\\.")
      list(APPEND failures "hooked ${name}: no hooks() found")
    endif()
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "test hooks in the wrong place:\n  ${text}")
endif()
