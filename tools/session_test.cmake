# The test add_session_test() adds: smd-run on the session's modules with the
# test's keys; the test passes when the program's status is the one wanted,
# every expected text stands on the last screen and no rejected one does.
#   cmake -DSMD_RUN=<smd-run> -DCASE=<file written by add_session_test> -P session_test.cmake
include(${CASE})  # sets RUN_PATH, KEYS, EXPECT_STATUS, EXPECT_TEXTS and REJECT_TEXTS
execute_process(COMMAND ${SMD_RUN} --keys "${KEYS}" ${RUN_PATH}
  RESULT_VARIABLE status OUTPUT_VARIABLE screen ERROR_VARIABLE errors)
set(failed "")
if(NOT status STREQUAL EXPECT_STATUS)
  string(APPEND failed "the status is ${status}, not ${EXPECT_STATUS}\n")
endif()
foreach(text IN LISTS EXPECT_TEXTS)
  string(FIND "${screen}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND failed "the last screen does not show \"${text}\"\n")
  endif()
endforeach()
foreach(text IN LISTS REJECT_TEXTS)
  string(FIND "${screen}" "${text}" at)
  if(NOT at EQUAL -1)
    string(APPEND failed "the last screen shows \"${text}\"\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "smd-run --keys '${KEYS}' ${RUN_PATH}:\n${failed}${errors}the last screen:\n${screen}")
endif()
