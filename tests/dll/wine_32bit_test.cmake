# Runs wine_32bit.cmake with stand-ins for Wine that answer `wine --version`
# as each sort of machine does, and checks which ones skip the command, run
# it or fail. The stand-ins are shell scripts made in FOLDER.
#
# cmake -DFOLDER=... -P wine_32bit_test.cmake
cmake_policy(VERSION 3.25)
set(skip_line "this machine runs no 32-bit programs")
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
set(marker ${FOLDER}/ran)
set(failures)

# case(NAME VERSION_EXIT VERSION_TEXT COMMAND_EXIT EXPECTED RUNS): a stand-in
# whose `--version` prints VERSION_TEXT on standard error and exits with
# VERSION_EXIT, and whose other calls exit with COMMAND_EXIT; the test is
# EXPECTED (skipped, passed or failed), and the program is run or not (RUNS).
function(case name version_exit version_text command_exit expected runs)
  set(wine ${FOLDER}/${name}/wine)
  file(CONFIGURE OUTPUT ${wine} @ONLY CONTENT [[#!/bin/sh
if [ "$1" = --version ]; then
  echo "@version_text@" >&2
  exit @version_exit@
fi
touch "@marker@"
exit @command_exit@
]])
  file(CHMOD ${wine} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(REMOVE ${marker})
  execute_process(COMMAND ${CMAKE_COMMAND} -DWINE=${wine} -P ${CMAKE_CURRENT_LIST_DIR}/wine_32bit.cmake
                          -- ${wine} kippolink_client.exe
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  set(seen passed)
  if(NOT result EQUAL 0)
    set(seen failed)
  elseif(output MATCHES "${skip_line}")
    set(seen skipped)
  endif()
  set(ran NO)
  if(EXISTS ${marker})
    set(ran YES)
  endif()
  message(STATUS "${name}: ${seen}, the program run: ${ran}")
  if(NOT seen STREQUAL expected OR NOT ran STREQUAL runs)
    string(REPLACE "\n" "\n  " output "${output}")
    list(APPEND failures
      "${name}: ${seen} and the program run: ${ran}, where ${expected} and ${runs} were expected; the output:\n  ${output}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(exec_error "/usr/bin/wine: 40: exec: /usr/lib/wine/wine: Exec format error")
#    name                  --version exit and text                 program exit, expected, run
case(no_32bit              126 "${exec_error}"                     0 skipped NO)
case(runs_32bit            0   "wine-8.0 (Debian 8.0~repack-4)"    0 passed  YES)
case(program_fails         0   "wine-8.0 (Debian 8.0~repack-4)"    1 failed  YES)
case(loader_not_executable 126 "/usr/lib/wine/wine: Permission denied" 0 failed NO)
case(no_loader             1   "error: unable to find wine executable.  this shouldn't happen." 0 failed NO)

if(failures)
  list(JOIN failures "\n" shown)
  message(FATAL_ERROR "${shown}")
endif()
