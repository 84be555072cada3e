# Runs COMMAND (a ;-list) and passes only if it exits with a non-zero code,
# not by a signal, and its output matches EXPECT.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "expected a failure, got exit code 0")
elseif(NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the program did not exit cleanly: ${rc}")
elseif(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "output does not match '${EXPECT}'")
endif()
