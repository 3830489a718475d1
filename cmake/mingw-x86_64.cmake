# Cross-builds for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64), for the win64 test tree: the same sources on the
# Windows API, with the client run under wine64 on any 64-bit machine.
#
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#         -DKIPPO_WIN64_TEST_TREE=ON
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KIPPO_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

# wine64 runs 64-bit programs without the 32-bit loader that `wine` starts
# first. Debian keeps it in /usr/lib/wine, off the path.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KIPPO_WINE64 NAMES wine64 PATHS /usr/lib/wine)
  if(KIPPO_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KIPPO_WINE64})
  endif()
endif()
