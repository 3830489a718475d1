// Tobrik's binding to the device link library kippolink.
//
// The program declares the eight library functions it uses itself and binds
// them when it is loaded: on Windows by their decorated names through the
// import library, elsewhere by their plain names with immediate binding, so a
// missing library or a missing function stops the program before any of its
// code runs. Strings cross as NUL-terminated 8-bit strings; device file
// names are passed as the raw bytes the device listed. The layouts and
// constants of the interface come from the protocol's headers, which
// declare no library function.
#ifndef TOBRIK_KIPPOLINK_H
#define TOBRIK_KIPPOLINK_H

#include <cstdint>

#if defined(_WIN32)
#  define KIPPOLINK_IMPORT __declspec(dllimport)
#  if !defined(_WIN64)
#    define KIPPOLINK_CALL __stdcall
#  else
#    define KIPPOLINK_CALL
#  endif
#else
#  define KIPPOLINK_IMPORT
#  define KIPPOLINK_CALL
#endif

extern "C" {
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismInit(void);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismExit(void);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismGetVersion(void* info, int32_t probe);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismKVFSWrite(const char* name, const char* path);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismKVFSRead(const char* name, const char* path);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismKVFSDelete(const char* name);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismKVFSReadFirstSector(const char* name, void* buf, uint32_t len);
KIPPOLINK_IMPORT int32_t KIPPOLINK_CALL ismKVFSDirEx(int32_t index, char* name, int32_t* size);
}

#endif
