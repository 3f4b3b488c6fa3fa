# cmake -DCXX=... -DINCLUDE=... -DSOURCE=... -P expect_refused.cmake
# The source compiles with OMEGA_INDEX=4 and is refused at 1, with a message
# that names the variable.
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -DOMEGA_INDEX=4 -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the sound variant does not compile:\n${out}")
endif()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a variable at x[1] compiled")
endif()
foreach(want "variable_at_x0_or_x1<1, 'o', 'm', 'e', 'g', 'a'>" "which belong to the host")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the compiler's message lacks \"${want}\":\n${out}")
  endif()
endforeach()
