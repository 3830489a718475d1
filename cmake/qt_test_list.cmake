# Run after a QtTest suite is built (see qt_test_functions.cmake): asks
# EXECUTABLE for its test functions and writes their names to OUTPUT as the
# list `functions`.
# Listing needs no window system, and leaks at the exit of a listing are
# not the suite's.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND ${EXECUTABLE} -functions
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} -functions failed (${result}):\n${errors}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" calls "${listing}")
string(REPLACE "()" "" functions "${calls}")
if(NOT functions)
  message(FATAL_ERROR "${EXECUTABLE} -functions listed no test function")
endif()
file(WRITE ${OUTPUT} "set(functions ${functions})\n")
