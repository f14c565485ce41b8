# cmake -DRUNNER=... -DFILE=... -DNAME=... -P runner_fails.cmake: passes only when the vector
# runner exits non-zero on FILE with a FAIL line naming NAME.
execute_process(COMMAND "${RUNNER}" "${FILE}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
string(FIND "${out}" "FAIL ${NAME}: " at)
if(rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "expected the runner to fail naming ${NAME}; exit ${rc}, output:\n${out}")
endif()
