# Run after a QtTest suite is built: asks it for its test functions and
# writes a CTest test for each (see qt_test_functions.cmake). SUITE names the
# file that holds the suite's name, executable, command and properties;
# OUTPUT the file to write.
include(${SUITE})
# Listing needs no window system, and leaks at the exit of a listing are
# not the suite's.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND ${executable} -functions
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${executable} -functions failed (${result}):\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(tests "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(function ${CMAKE_MATCH_1})
    string(APPEND tests
      "add_test([==[${suite}.${function}]==] ${command} [==[${function}]==])\n"
      "set_tests_properties([==[${suite}.${function}]==] PROPERTIES${properties})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${executable} -functions listed no test function")
endif()
file(WRITE ${OUTPUT} "${tests}")
