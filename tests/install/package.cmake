# The package test's set-up: the Debian packages of this build, made as
# `make package` makes them, into a directory of the test's own.
#   cmake -DBUILD_DIR=... -DOUT=... -DCPACK=... -P package.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${OUT}"
                WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status})\n${out}")
endif()
