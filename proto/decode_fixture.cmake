# Runs, from the top of the tree,
#   protoc --decode=kxapi.KovexConfig -I proto proto/kovexapi.proto < FIXTURE
# and compares its output with the file EXPECTED.
execute_process(
  COMMAND ${PROTOC} --decode=kxapi.KovexConfig -I proto proto/kovexapi.proto
  INPUT_FILE ${FIXTURE}
  OUTPUT_VARIABLE _actual
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "protoc --decode failed (${_rc}): ${_err}")
endif()
file(READ ${EXPECTED} _expected)
if(NOT _actual STREQUAL _expected)
  message(FATAL_ERROR "decoded ${FIXTURE} differs from ${EXPECTED}:\n"
    "--- expected\n${_expected}\n--- actual\n${_actual}")
endif()
