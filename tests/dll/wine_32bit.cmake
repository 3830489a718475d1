# Runs a command of the 32-bit Wine tests, the arguments after `--`, where
# this machine runs 32-bit programs. Where it runs none, `wine --version`
# fails to start Wine's 32-bit loader (exit 126, "Exec format error"): then
# the script says so and ends, and the test reports itself skipped. Any other
# answer of Wine, and any failure of the command, fails the test.
#
# cmake -DWINE=... -P wine_32bit.cmake -- COMMAND...
cmake_policy(VERSION 3.25)

set(command)
set(after_separator OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(after_separator)
    list(APPEND command "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(after_separator ON)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no command given after --")
endif()

execute_process(COMMAND ${WINE} --version INPUT_FILE /dev/null TIMEOUT 60
  OUTPUT_VARIABLE answer ERROR_VARIABLE answer RESULT_VARIABLE result)
string(STRIP "${answer}" answer)
if(result EQUAL 126 AND answer MATCHES "Exec format error")
  message("this machine runs no 32-bit programs")
  message("${WINE} --version ended with 126: ${answer}")
  return()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${WINE} --version ended with ${result}: ${answer}")
endif()
message(STATUS "${WINE} --version: ${answer}")

execute_process(COMMAND ${command} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown} ended with ${result}")
endif()
