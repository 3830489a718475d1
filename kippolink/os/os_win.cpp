// The library's platform calls on Windows, the table's defaults (see
// system_calls.h): each forwards to the real call.
//
// Our declarations come first; the platform's headers follow, and from there
// on this file names only the platform's own constants (they are macros
// there), after checking that ours have the same values.
#include "clock.h"
#include "system_calls.h"

#include <atomic>
#include <cstddef>
#include <string>

// Our values of the platform's constants, kept before its headers make the
// names macros, so that they can be held against the platform's own.
#define KIPPO_DECLARED(name) inline constexpr DWORD declared_##name = name;
namespace kippo::os {
KIPPO_DECLARED(DIGCF_PRESENT)
KIPPO_DECLARED(DIGCF_DEVICEINTERFACE)
KIPPO_DECLARED(GENERIC_READ)
KIPPO_DECLARED(GENERIC_WRITE)
KIPPO_DECLARED(FILE_SHARE_READ)
KIPPO_DECLARED(FILE_SHARE_WRITE)
KIPPO_DECLARED(OPEN_EXISTING)
KIPPO_DECLARED(WAIT_OBJECT_0)
KIPPO_DECLARED(WAIT_ABANDONED)
KIPPO_DECLARED(WAIT_TIMEOUT)
KIPPO_DECLARED(WAIT_FAILED)
KIPPO_DECLARED(INFINITE)
} // namespace kippo::os
#undef KIPPO_DECLARED

#include <windows.h>
#include <setupapi.h>

#include <fcntl.h>
#include <io.h>

namespace kippo::os {

#define KIPPO_SAME_AS_PLATFORM(name) static_assert(declared_##name == name, #name " differs from the platform's");
KIPPO_SAME_AS_PLATFORM(DIGCF_PRESENT)
KIPPO_SAME_AS_PLATFORM(DIGCF_DEVICEINTERFACE)
KIPPO_SAME_AS_PLATFORM(GENERIC_READ)
KIPPO_SAME_AS_PLATFORM(GENERIC_WRITE)
KIPPO_SAME_AS_PLATFORM(FILE_SHARE_READ)
KIPPO_SAME_AS_PLATFORM(FILE_SHARE_WRITE)
KIPPO_SAME_AS_PLATFORM(OPEN_EXISTING)
KIPPO_SAME_AS_PLATFORM(WAIT_OBJECT_0)
KIPPO_SAME_AS_PLATFORM(WAIT_ABANDONED)
KIPPO_SAME_AS_PLATFORM(WAIT_TIMEOUT)
KIPPO_SAME_AS_PLATFORM(WAIT_FAILED)
KIPPO_SAME_AS_PLATFORM(INFINITE)
#undef KIPPO_SAME_AS_PLATFORM

// Our records are passed to the platform as its own.
static_assert(sizeof(GUID) == sizeof(::GUID));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(::SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) ==
              offsetof(::SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == offsetof(::SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) ==
              offsetof(::SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(sizeof(HANDLE) == sizeof(::HANDLE) && sizeof(DWORD) == sizeof(::DWORD) && sizeof(BOOL) == sizeof(::BOOL));

namespace {

class SystemClock final : public Clock {
public:
    uint64_t nowMs() override { return ::GetTickCount64(); }
    void pause(uint32_t ms, Pause kind) override {
        if (kind == Pause::AlertableSleep)
            ::SleepEx(ms, TRUE);
        else
            ::Sleep(ms);
    }
};

const ::GUID* platformGuid(const GUID* guid) { return reinterpret_cast<const ::GUID*>(guid); }

constinit SystemClock systemClockInstance;

} // namespace

Clock& systemClock() { return systemClockInstance; }


HDEVINFO platform::SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags) {
    return ::SetupDiGetClassDevsA(platformGuid(classGuid), enumerator, static_cast<::HWND>(parent), flags);
}

BOOL platform::SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return ::SetupDiEnumDeviceInterfaces(set, reinterpret_cast<::PSP_DEVINFO_DATA>(deviceInfo), platformGuid(classGuid),
                                         memberIndex, reinterpret_cast<::PSP_DEVICE_INTERFACE_DATA>(interfaceData));
}

BOOL platform::SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    return ::SetupDiGetDeviceInterfaceDetailA(
        set, reinterpret_cast<::PSP_DEVICE_INTERFACE_DATA>(interfaceData),
        reinterpret_cast<::PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), detailSize,
        reinterpret_cast<::PDWORD>(requiredSize), reinterpret_cast<::PSP_DEVINFO_DATA>(deviceInfo));
}

BOOL platform::SetupDiDestroyDeviceInfoList(HDEVINFO set) { return ::SetupDiDestroyDeviceInfoList(set); }

HANDLE platform::CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    return ::CreateFileA(path, access, share, reinterpret_cast<::LPSECURITY_ATTRIBUTES>(security), disposition,
                         flags, templateFile);
}

BOOL platform::ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped) {
    return ::ReadFile(file, buffer, length, reinterpret_cast<::LPDWORD>(bytesRead),
                      reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL platform::WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped) {
    return ::WriteFile(file, buffer, length, reinterpret_cast<::LPDWORD>(bytesWritten),
                       reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL platform::DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, reinterpret_cast<::LPDWORD>(bytesReturned),
                             reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL platform::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

HANDLE platform::CreateMutexA(SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name) {
    return ::CreateMutexA(reinterpret_cast<::LPSECURITY_ATTRIBUTES>(security), initialOwner, name);
}

DWORD platform::WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return ::WaitForSingleObjectEx(handle, milliseconds, alertable);
}

BOOL platform::ReleaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }


int seekFile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

namespace {

// The stream of `handle` when it is a file on a disk; null, with the handle
// closed, otherwise.
std::FILE* diskFileStream(::HANDLE handle, int access, const char* mode) {
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), access | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, mode);
    if (!file) ::_close(fd);
    return file;
}

} // namespace

// A folder does not open without backup semantics; a pipe, a console or
// another device opens with a type of its own and is closed again.
std::FILE* openRegularFile(const char* path) {
    return diskFileStream(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr),
                          _O_RDONLY, "rb");
}

namespace {

// A new file for writing at `path`, never one that exists.
std::FILE* createNewFile(const std::string& path, DWORD attributes) {
    return diskFileStream(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_NEW, attributes, nullptr),
                          _O_WRONLY, "wb");
}

// The path of the file open as `handle`, through any link to it; `path` when
// the system cannot say.
std::string finalPath(::HANDLE handle, const char* path) {
    char buffer[MAX_PATH + 8];
    const DWORD length = ::GetFinalPathNameByHandleA(handle, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string(path);
}

} // namespace

// The old file is opened for writing first, as copies into it were: a device
// opened so is closed with nothing written to it. The new file beside it takes
// its hidden, system and archive attributes.
bool beginPcFileCopy(const char* path, PcFileCopy& copy) {
    copy = PcFileCopy{};
    const ::HANDLE old = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        copy.path = path;
        copy.file = createNewFile(copy.path, FILE_ATTRIBUTE_NORMAL);
        return copy.file != nullptr;
    }
    const bool disk = ::GetFileType(old) == FILE_TYPE_DISK;
    if (disk) copy.path = finalPath(old, path);
    ::CloseHandle(old);
    if (!disk) return false;
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    const DWORD found = ::GetFileAttributesA(copy.path.c_str());
    const DWORD attributes = found != INVALID_FILE_ATTRIBUTES && (found & kept) != 0 ? found & kept : FILE_ATTRIBUTE_NORMAL;
    // Names tried in turn from a start of this process's own.
    static std::atomic<uint32_t> serial{::GetCurrentProcessId() * 7919u + ::GetTickCount()};
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100 && !copy.file; ++attempt) {
        uint32_t number = serial++;
        std::string name = copy.path + ".new-";
        for (int i = 0; i < 6; ++i, number /= 36) name += digits[number % 36];
        copy.file = createNewFile(name, attributes);
        if (copy.file) copy.temporary = name;
        else if (::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return copy.file != nullptr;
}

bool endPcFileCopy(PcFileCopy& copy, bool whole) {
    std::FILE* file = copy.file;
    copy.file = nullptr;
    if (copy.temporary.empty()) return std::fclose(file) == 0;
    const bool synced = whole && std::fflush(file) == 0 &&
                        ::FlushFileBuffers(reinterpret_cast<::HANDLE>(::_get_osfhandle(::_fileno(file))));
    const bool closed = std::fclose(file) == 0;
    if (!whole) {
        ::DeleteFileA(copy.temporary.c_str());
        return closed;
    }
    const bool replaced = synced && closed &&
                          ::MoveFileExA(copy.temporary.c_str(), copy.path.c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!replaced) ::DeleteFileA(copy.temporary.c_str());
    return replaced;
}

} // namespace kippo::os
