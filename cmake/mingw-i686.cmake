# Cross-builds for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686).
#
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The compiler of the win32 thread model is taken where there is one: it
# needs no libwinpthread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KIPPO_MINGW_TARGET i686-w64-mingw32)
find_program(KIPPO_MINGW_CXX NAMES ${KIPPO_MINGW_TARGET}-g++-win32 ${KIPPO_MINGW_TARGET}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${KIPPO_MINGW_CXX})

set(CMAKE_FIND_ROOT_PATH /usr/${KIPPO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Where Wine is installed, the tests run the DLL's programs through it
# (tests/dll gives them a Wine prefix of their own in the build tree).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KIPPO_WINE NAMES wine)
  if(KIPPO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KIPPO_WINE})
  endif()
endif()
