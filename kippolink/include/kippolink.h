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

/* Result codes apart from 0 (success) and the small operation-specific codes. */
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

/* Device slots. There are 22 (0 to 21); slot N is the N-th KIPPO present.
 * Every function here returns ISM_ERR_BAD_SLOT for a slot outside 0 to 21,
 * with nothing changed. */

/* ismInitEx(slot, 500). */
ISM_API int32_t ISM_CALL ismInit(void);
/* Claims the slot (a named mutex shared by every process), makes it current
 * and connects it: searches the device, opens its pipes and probes its
 * version, again every 10 ms until timeoutMs (0xFFFFFFFF: 500) has passed.
 * 0 connected, or the slot was held by this process already; 1 no device
 * answered in time (the slot stays held: ismExitEx frees it); 2 the mutex
 * could not be made; ISM_ERR_IN_USE the slot, or the device found, is held
 * elsewhere, after waiting timeoutMs for it (the slot is free again). */
ISM_API int32_t ISM_CALL ismInitEx(int32_t slot, uint32_t timeoutMs);
/* ismExitEx for every held slot. Always 0. */
ISM_API int32_t ISM_CALL ismExit(void);
/* Closes the slot's pipes and frees it. 0, also for a slot not held. */
ISM_API int32_t ISM_CALL ismExitEx(int32_t slot);
/* Makes a held slot current. 0; 1 the slot is not held. Nothing is sent. */
ISM_API int32_t ISM_CALL ismSelect(int32_t slot);
/* With probe 0, copies the 32-byte device information of the last probe into
 * info (if not null) and returns its version: 0 before any probe, -1 after a
 * failed one. With probe not 0, asks the current slot's device first: its
 * version (0 to 65535), or -1 when it gave no proper answer. */
ISM_API int32_t ISM_CALL ismGetVersion(void* info, int32_t probe);

/* Raw commands, memory and execution, on the current slot, for any device
 * version. Each returns 0 once its request was written and 1 when a pipe it
 * needs is not open; no reply length is checked, so a short reply shows only
 * in the bytes it left. Lengths are unsigned: a buffer holds as many bytes as
 * its length says. */

/* Writes a request and then, when dataLen is not 0, its data block. */
ISM_API int32_t ISM_CALL ismCmdW(const void* cmd, uint32_t cmdLen, const void* data, uint32_t dataLen);
/* Writes a request and reads at most replyLen bytes of its reply. */
ISM_API int32_t ISM_CALL ismCmdR(const void* cmd, uint32_t cmdLen, void* reply, uint32_t replyLen);
ISM_API int32_t ISM_CALL ismReadMem(void* buf, uint32_t addr, uint32_t len);
ISM_API int32_t ISM_CALL ismWriteMem(const void* buf, uint32_t addr, uint32_t len);
ISM_API int32_t ISM_CALL ismExec(uint32_t arg);
/* Loads the sections of an SRF program image into device memory; with
 * stopApp not 0 the device program is stopped for the load. 0 loaded, 1 the
 * file cannot be opened, 2 it is shorter than its header, 3 not an image of
 * an accepted kind. */
ISM_API int32_t ISM_CALL ismWriteSrfFile(const char* path, int32_t stopApp);

/* Starting and stopping the device program; from device version 22 on each
 * waits until the device reports the new state. 0 done; 1 a pipe is not open,
 * the state could not be read, or it did not change in 100 requests 20 ms
 * apart ("Time Out" on standard output). */
ISM_API int32_t ISM_CALL ismAppStart(void);
ISM_API int32_t ISM_CALL ismAppStop(void);

/* Device services. Each returns ISM_ERR_VERSION, sending nothing, below its
 * device version (clock 257, screen capture 258, heap address 259), else 0
 * once its requests went out and 1 when a pipe is not open. The six clock
 * values go to the device narrowed (the first to 16 bits, the others to 8);
 * their meaning is the firmware's. The heap address fills 4 bytes. */
ISM_API int32_t ISM_CALL ismRTCSet(int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5,
                                   int32_t value6);
/* Reads len bytes of the frame into buffer; ISM_ERR_TIMEOUT when no frame was
 * ready after 100 requests 20 ms apart, 1 when a state reply came short. A
 * negative len gives 1, with nothing sent and buffer untouched. */
ISM_API int32_t ISM_CALL ismLCDCaptureScreen(void* buffer, int32_t len);
ISM_API int32_t ISM_CALL ismHeapGetAdrs(void* buffer);

/* The UC channel, from device version 49: below it each returns
 * ISM_ERR_VERSION and sends nothing; else 0 once the request went out and 1
 * when a pipe is not open. Open fills 28 bytes, the status 12. */
ISM_API int32_t ISM_CALL ismUCOpen(void* buf);
ISM_API int32_t ISM_CALL ismUCClose(void);
/* Takes up to len bytes into buf and does not say how many came. A negative
 * len gives 1, with nothing sent and buf untouched. */
ISM_API int32_t ISM_CALL ismUCRead(void* buf, int32_t len);
/* Sends the len bytes of data. A negative len gives 1, with nothing sent. */
ISM_API int32_t ISM_CALL ismUCWrite(const void* data, int32_t len);
ISM_API int32_t ISM_CALL ismUCGetStat(void* buf);

/* The KVFS file system, from device version 44: below it each function
 * returns ISM_ERR_VERSION (ismKVFSDirEx -3) and sends nothing. Every call
 * reads the device's master block anew. Device file names are NUL-terminated
 * 8-bit strings of at most 24 bytes, looked up exactly as given. A change
 * stops the device program while it writes and starts it again. */

/* Formats the volume: every file is gone. 0 done; 1 the master block could
 * not be read or the device program not stopped; else the device's non-zero
 * status for the master block's erase or program (signed 16 bits). */
ISM_API int32_t ISM_CALL ismKVFSInit(void);
/* Writes a listing of the files and the free space into buf as text, cut to
 * len - 1 bytes and NUL-terminated; nothing but the terminator when the master
 * block could not be read. 0; 1 no buffer or len below 1 (negative included),
 * with nothing sent and buf untouched. */
ISM_API int32_t ISM_CALL ismKVFSDir(char* buf, int32_t len, int32_t unused);
/* index -1: the number of files; -2: the free sectors of 4096 bytes; 0 and
 * up: 0 with that file's name (24 bytes, so pass a 25-byte buffer whose last
 * byte is 0) and size, -1 when there is no such file or name or size is null.
 * Whatever the index, -2 when the master block could not be read and -3 below
 * device version 44. */
ISM_API int32_t ISM_CALL ismKVFSDirEx(int32_t index, char* name, int32_t* size);
/* Copies the device file into the PC file at path, which must be a regular
 * file (or a link to one) or not exist. A file that is there is replaced only
 * once the copy is whole: the copy goes into a new file beside it
 * (path.new-XXXXXX, with its permission bits), so its folder must take a new
 * file. The number of bytes not copied (0: the whole file; a copy cut off
 * part-way leaves the old file as it was, or, where none was, the bytes
 * written so far); 1 before any transfer when the master block could not be
 * read, no such device file exists or the PC file cannot be made. */
ISM_API int32_t ISM_CALL ismKVFSRead(const char* name, const char* path);
/* Copies the PC file at path (a regular file) onto the device under name,
 * replacing a file of that name. 0 written; ISM_ERR_BAD_NAME the name is not
 * 1 to 8 of [0-9a-z_], optionally a full stop and 1 to 3 more; 1 the PC file
 * cannot be read or is empty, or the device program not stopped, or the
 * master block not read; ISM_ERR_DIR_FULL all 96 entries in use;
 * ISM_ERR_NO_SPACE too few free sectors (the device is left as it was); 4 a
 * data sector failed; else the device's non-zero status for the master
 * block's erase or program (signed 16 bits). */
ISM_API int32_t ISM_CALL ismKVFSWrite(const char* name, const char* path);
/* Deletes the device file. 0 deleted; 1 no such file, or the device program
 * not stopped, or the master block not read; else the device's non-zero
 * status for the master block's erase or program (signed 16 bits). */
ISM_API int32_t ISM_CALL ismKVFSDelete(const char* name);
/* Reads the first len bytes (unsigned) of the file's first sector into buf,
 * which holds that many. 0 once the request went out; 1 no buffer, no such
 * file, the master block not read, or a pipe not open. */
ISM_API int32_t ISM_CALL ismKVFSReadFirstSector(const char* name, void* buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* KIPPOLINK_H */
