// The library's platform calls on Windows: each forwards to the real call.
//
// Our declarations come first; the platform's headers follow, and from there
// on this file names only the platform's own constants (they are macros
// there).
#include "clock.h"
#include "os.h"

#include <atomic>

#include <windows.h>
#include <setupapi.h>

namespace kippo::os {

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

std::atomic<Clock*> installedClock{nullptr};

const ::GUID* platform(const GUID* guid) { return reinterpret_cast<const ::GUID*>(guid); }

} // namespace

Clock& systemClock() {
    static SystemClock instance;
    return instance;
}

Clock& clock() {
    Clock* installed = installedClock.load();
    return installed ? *installed : systemClock();
}

void setClock(Clock* replacement) { installedClock.store(replacement); }

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags) {
    return ::SetupDiGetClassDevsA(platform(classGuid), enumerator, static_cast<::HWND>(parent), flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return ::SetupDiEnumDeviceInterfaces(set, reinterpret_cast<::PSP_DEVINFO_DATA>(deviceInfo), platform(classGuid),
                                         memberIndex, reinterpret_cast<::PSP_DEVICE_INTERFACE_DATA>(interfaceData));
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    return ::SetupDiGetDeviceInterfaceDetailA(
        set, reinterpret_cast<::PSP_DEVICE_INTERFACE_DATA>(interfaceData),
        reinterpret_cast<::PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), detailSize,
        reinterpret_cast<::PDWORD>(requiredSize), reinterpret_cast<::PSP_DEVINFO_DATA>(deviceInfo));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return ::SetupDiDestroyDeviceInfoList(set); }

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    return ::CreateFileA(path, access, share, reinterpret_cast<::LPSECURITY_ATTRIBUTES>(security), disposition,
                         flags, templateFile);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped) {
    return ::ReadFile(file, buffer, length, reinterpret_cast<::LPDWORD>(bytesRead),
                      reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped) {
    return ::WriteFile(file, buffer, length, reinterpret_cast<::LPDWORD>(bytesWritten),
                       reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, reinterpret_cast<::LPDWORD>(bytesReturned),
                             reinterpret_cast<::LPOVERLAPPED>(overlapped));
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name) {
    return ::CreateMutexA(reinterpret_cast<::LPSECURITY_ATTRIBUTES>(security), initialOwner, name);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return ::WaitForSingleObjectEx(handle, milliseconds, alertable);
}

BOOL ReleaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }

DWORD GetTickCount() { return static_cast<DWORD>(clock().nowMs()); }

void Sleep(DWORD milliseconds) { clock().pause(milliseconds, Clock::Pause::Sleep); }

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    clock().pause(milliseconds, alertable ? Clock::Pause::AlertableSleep : Clock::Pause::Sleep);
    return 0;
}

int seekFile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

} // namespace kippo::os
