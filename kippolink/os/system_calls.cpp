// The platform calls of os.h that have a row of the table, each made through it.
#include "system_calls.h"

namespace kippo::os {

// One row: `current` and `initial` both start at the platform's own function, so each call goes to
// the platform until a test replaces it, and replace(nullptr) can always find the way back.
#define KIPPO_PLATFORM_CALL(name) {&platform::name, &platform::name}

// Rows are taken in the order of SystemCallTable's members, not by name, so a new call needs a row
// in the same place in both. CloseHandle and ReleaseMutex share one signature, so swapping those
// two rows would still compile and route each call to the other.
constinit SystemCallTable systemCalls = {
    KIPPO_PLATFORM_CALL(SetupDiGetClassDevsA),
    KIPPO_PLATFORM_CALL(SetupDiEnumDeviceInterfaces),
    KIPPO_PLATFORM_CALL(SetupDiGetDeviceInterfaceDetailA),
    KIPPO_PLATFORM_CALL(SetupDiDestroyDeviceInfoList),
    KIPPO_PLATFORM_CALL(CreateFileA),
    KIPPO_PLATFORM_CALL(ReadFile),
    KIPPO_PLATFORM_CALL(WriteFile),
    KIPPO_PLATFORM_CALL(DeviceIoControl),
    KIPPO_PLATFORM_CALL(CloseHandle),
    KIPPO_PLATFORM_CALL(CreateMutexA),
    KIPPO_PLATFORM_CALL(WaitForSingleObjectEx),
    KIPPO_PLATFORM_CALL(ReleaseMutex),
};

#undef KIPPO_PLATFORM_CALL

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags) {
    // Each wrapper reads `current` afresh on every call, so a replacement takes effect from the
    // next call on. It passes its arguments through unchanged and returns whatever the row's
    // function returns.
    return systemCalls.SetupDiGetClassDevsA.current(classGuid, enumerator, parent, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return systemCalls.SetupDiEnumDeviceInterfaces.current(set, deviceInfo, classGuid, memberIndex, interfaceData);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    return systemCalls.SetupDiGetDeviceInterfaceDetailA.current(set, interfaceData, detail, detailSize,
                                                                requiredSize, deviceInfo);
}

// The caller gets the row's BOOL as it is, including a replacement's made-up failure.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return systemCalls.SetupDiDestroyDeviceInfoList.current(set); }

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    return systemCalls.CreateFileA.current(path, access, share, security, disposition, flags, templateFile);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped) {
    return systemCalls.ReadFile.current(file, buffer, length, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped) {
    return systemCalls.WriteFile.current(file, buffer, length, bytesWritten, overlapped);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
    return systemCalls.DeviceIoControl.current(device, code, in, inSize, out, outSize, bytesReturned, overlapped);
}

// Every handle close goes through here too, so a test that replaces this row also takes over the
// closes of every slot's pipes, control handle and mutexes.
BOOL CloseHandle(HANDLE handle) { return systemCalls.CloseHandle.current(handle); }

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name) {
    return systemCalls.CreateMutexA.current(security, initialOwner, name);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return systemCalls.WaitForSingleObjectEx.current(handle, milliseconds, alertable);
}

// A replacement that fails here still lets the slot code go on to close the mutex.
BOOL ReleaseMutex(HANDLE mutex) { return systemCalls.ReleaseMutex.current(mutex); }

} // namespace kippo::os
