/*
 * kippolink: the KIPPO device link library.
 *
 * A flat C interface: every function returns a signed 32-bit result. On
 * 32-bit Windows the functions use __stdcall and are exported under their
 * decorated names (_ismInit@0, _ismKVFSDirEx@12, ...); elsewhere they are
 * plain C symbols.
 *
 * Callers make one call at a time: the library keeps global state and takes
 * no lock. Every buffer passed in belongs to the caller.
 */
#ifndef KIPPOLINK_H
#define KIPPOLINK_H

#include <stdint.h>

#if defined(_WIN32)
#  define ISM_API
#  if !defined(_WIN64)
#    define ISM_CALL __stdcall
#  else
#    define ISM_CALL
#  endif
#else
#  define ISM_API __attribute__((visibility("default")))
#  define ISM_CALL
#endif

/* Result codes beside 0 (success) and the small operation-specific codes. */
#define ISM_ERR_TIMEOUT   1001
#define ISM_ERR_VERSION   1002
#define ISM_ERR_NO_SPACE  1005
#define ISM_ERR_DIR_FULL  1006
#define ISM_ERR_BAD_NAME  1007
#define ISM_ERR_IN_USE    1010
#define ISM_ERR_BAD_SLOT  1012

#ifdef __cplusplus
extern "C" {
#endif

/* Device slots. */
ISM_API int32_t ISM_CALL ismInit(void);
ISM_API int32_t ISM_CALL ismInitEx(int32_t slot, uint32_t timeoutMs);
ISM_API int32_t ISM_CALL ismExit(void);
ISM_API int32_t ISM_CALL ismExitEx(int32_t slot);
ISM_API int32_t ISM_CALL ismSelect(int32_t slot);
ISM_API int32_t ISM_CALL ismGetVersion(void* info, int32_t probe);

/* Raw commands, memory and execution. */
ISM_API int32_t ISM_CALL ismCmdW(const void* cmd, uint32_t cmdLen, const void* data, uint32_t dataLen);
ISM_API int32_t ISM_CALL ismCmdR(const void* cmd, uint32_t cmdLen, void* reply, uint32_t replyLen);
ISM_API int32_t ISM_CALL ismReadMem(void* buf, uint32_t addr, uint32_t len);
ISM_API int32_t ISM_CALL ismWriteMem(const void* buf, uint32_t addr, uint32_t len);
ISM_API int32_t ISM_CALL ismExec(uint32_t arg);
/* Loads the sections of an SRF program image into device memory; with
 * stopApp not 0 the device program is stopped for the load. 0 loaded, 1 the
 * file cannot be opened, 2 it is shorter than its header, 3 not an image of
 * an accepted kind. */
ISM_API int32_t ISM_CALL ismWriteSrfFile(const char* path, int32_t stopApp);

/* Device services: starting and stopping the device program. */
ISM_API int32_t ISM_CALL ismAppStart(void);
ISM_API int32_t ISM_CALL ismAppStop(void);

/* Device services. The six clock values go to the device narrowed (the first
 * to 16 bits, the others to 8); their meaning is the firmware's. The heap
 * address fills 4 bytes; a screen capture reads len bytes of the frame. */
ISM_API int32_t ISM_CALL ismRTCSet(int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5,
                                   int32_t value6);
ISM_API int32_t ISM_CALL ismLCDCaptureScreen(void* buffer, int32_t len);
ISM_API int32_t ISM_CALL ismHeapGetAdrs(void* buffer);

/* The UC channel. Open fills 28 bytes, the status 12; a read takes up to len
 * bytes and does not say how many came. */
ISM_API int32_t ISM_CALL ismUCOpen(void* buf);
ISM_API int32_t ISM_CALL ismUCClose(void);
ISM_API int32_t ISM_CALL ismUCRead(void* buf, int32_t len);
ISM_API int32_t ISM_CALL ismUCWrite(const void* data, int32_t len);
ISM_API int32_t ISM_CALL ismUCGetStat(void* buf);

/* The KVFS file system. Device file names are NUL-terminated 8-bit strings
 * of at most 24 bytes. ismKVFSDirEx: index -1 gives the number of files, -2
 * the free sectors of 4096 bytes, 0 and up the name (24 bytes, so pass a
 * 25-byte buffer whose last byte is 0) and size of that file. */
ISM_API int32_t ISM_CALL ismKVFSInit(void);
ISM_API int32_t ISM_CALL ismKVFSDir(char* buf, int32_t len, int32_t unused);
ISM_API int32_t ISM_CALL ismKVFSDirEx(int32_t index, char* name, int32_t* size);
ISM_API int32_t ISM_CALL ismKVFSRead(const char* name, const char* path);
ISM_API int32_t ISM_CALL ismKVFSWrite(const char* name, const char* path);
ISM_API int32_t ISM_CALL ismKVFSDelete(const char* name);
ISM_API int32_t ISM_CALL ismKVFSReadFirstSector(const char* name, void* buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* KIPPOLINK_H */
