# What the toolchain files of MinGW-w64 share: the compiler of the target
# KIPPO_MINGW_TARGET, and the libraries and headers of that target only.
#
# The compiler of the win32 thread model is taken where there is one: it
# needs no libwinpthread.
set(CMAKE_SYSTEM_NAME Windows)

find_program(KIPPO_MINGW_CXX NAMES ${KIPPO_MINGW_TARGET}-g++-win32 ${KIPPO_MINGW_TARGET}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${KIPPO_MINGW_CXX})

set(CMAKE_FIND_ROOT_PATH /usr/${KIPPO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
