# Makes the tests' Wine prefix ROOT/prefix, with ROOT/home as the home that
# Wine links its folders to and ROOT/tmp as its temporary folder, by one
# start of wineboot, or brings an existing one up to the installed Wine. The
# environment (WINEPREFIX and the rest) is the test's.
#
# cmake -DWINE=... -DROOT=... -P wine_prefix.cmake
cmake_policy(VERSION 3.25)
file(MAKE_DIRECTORY ${ROOT}/home ${ROOT}/tmp)
execute_process(COMMAND ${WINE} wineboot --init INPUT_FILE /dev/null TIMEOUT 180 RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot --init ended with ${result}")
endif()
if(NOT EXISTS ${ROOT}/prefix/system.reg)
  message(FATAL_ERROR "wineboot made no prefix in ${ROOT}/prefix")
endif()
message(STATUS "Wine prefix ready in ${ROOT}/prefix")
