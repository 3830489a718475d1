// The platform calls the library makes, and nothing else.
//
// These are our own declarations of the Windows calls the library is written
// against: device-interface enumeration, files on device and pipe paths,
// device control, a named mutex, ticks and sleeps. Each but the ticks and
// sleeps goes through its row of the table in system_calls.h, which holds the
// platform's own call: on Windows the real one (os_win.cpp); elsewhere
// os_posix.cpp gives them the meaning the library relies on, with the virtual
// KIPPO standing in for the USB driver.
//
// Apart from them stand the functions of PC files (seekFile, openRegularFile,
// beginPcFileCopy, endPcFileCopy), which have no row: each platform file
// defines them directly, over the C library and the system's own calls, and
// no test replaces them.
//
// Ticks, sleeps and wait time-outs go through a Clock (clock.h) on every
// platform, the one seam of time that tests replace (with a virtual clock).
#ifndef KIPPOLINK_OS_OS_H
#define KIPPOLINK_OS_OS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kippo::os {

using BOOL = int;
using DWORD = uint32_t;
using CHAR = char;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;
using HWND = void*;
using HDEVINFO = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The SetupAPI records are byte-packed in 32-bit Windows code.
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(push, 1)
#endif
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(pop)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

struct SP_DEVINFO_DATA;
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Device-interface enumeration.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// Files: the device interface and its pipes.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped);
BOOL CloseHandle(HANDLE handle);

// Named mutexes.
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
BOOL ReleaseMutex(HANDLE mutex);

// Time.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// PC files, opened with the C library: positions them anywhere in the first
// 4 GiB and beyond, as the platform's 64-bit seek does. 0 on success.
int seekFile(std::FILE* file, uint64_t offset);
// Opens the PC file at `path` for reading as raw bytes, shared with other
// readers and writers, when it is a regular file; null when it cannot be
// opened or is a folder, a pipe, a device or a socket, without waiting on
// any of them.
std::FILE* openRegularFile(const char* path);
// A copy into a PC file. Where a file is there already, the copy goes into
// a new file beside it and takes the old one's place only once it is whole,
// so a copy that fails leaves the old file as it was.
struct PcFileCopy {
    std::FILE* file = nullptr; // where the bytes go, as raw bytes
    std::string path;          // the file the copy becomes (a link's target)
    std::string temporary;     // the new file beside it; empty when none was there
};
// Opens the copy into the PC file at `path`. With a regular file there that
// may be written, the copy goes into a new file of the same permission bits
// in the same folder (named path.new-XXXXXX, never one that exists), or,
// for a file that no folder names, into the file itself, emptied; with
// nothing there, straight into the file, made anew. False, with nothing made,
// when the file or the new one cannot be made or opened, or the path is a
// folder, a pipe, a device or a socket, without waiting on any of them and
// with nothing written to them.
bool beginPcFileCopy(const char* path, PcFileCopy& copy);
// Closes the copy. A whole copy into a new file is synced and takes the old
// file's place; one that is not whole goes, and the old file stays. Without an
// old file the bytes written stay, whole or not. False when the close failed,
// or a whole copy could not take the old file's place (which then stays).
bool endPcFileCopy(PcFileCopy& copy, bool whole);

// The platform's 8-bit code page for the library's Japanese texts: 932 on
// Windows, UTF-8 here.
#if defined(_WIN32)
inline constexpr bool kCodePage932 = true;
#else
inline constexpr bool kCodePage932 = false;
#endif

} // namespace kippo::os

#endif
