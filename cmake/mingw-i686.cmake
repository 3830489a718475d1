# Cross-builds for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686).
#
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KIPPO_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

# Where Wine is installed, the tests run the DLL's programs through it
# (tests/dll gives them a Wine prefix of their own in the build tree).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KIPPO_WINE NAMES wine)
  if(KIPPO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KIPPO_WINE})
  endif()
endif()
