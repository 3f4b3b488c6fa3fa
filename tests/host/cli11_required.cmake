# Configuring the tree where CLI11 cannot be found must stop at once with an
# error that names it: zelhost cannot be built without it, and a configure
# that went on would only fail later, compiling the tool.
#   cmake -DSOURCE=<tree> -DSCRATCH=<folder> -DCLI11_DIR=<CLI11's config folder>
#         -DGENERATOR=<generator> -DSOLVER_DIR=<ZEL_SOLVER_DIR> -P cli11_required.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G ${GENERATOR}
                        -DCMAKE_IGNORE_PATH=${CLI11_DIR} -DZEL_SOLVER_DIR=${SOLVER_DIR}
                        -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${SCRATCH})
if(rc EQUAL 0)
  message(FATAL_ERROR "configured without CLI11; expected the configure to fail\n${out}${err}")
endif()
if(NOT err MATCHES "provided by \"CLI11\"")
  message(FATAL_ERROR "the configure failed, but not for want of CLI11:\n${err}")
endif()
