// Device slots: claiming a slot with its named mutex, finding the device of
// that index, opening the control handle and the two pipes, closing them.
#include "slots.h"

#include "diagnostics.h"
#include "interface_classes.h"
#include "kippolink.h"
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kippo {

using namespace os;

// Every slot starts free, its handles closed (-1). Loading the library runs
// no code of ours, so no loop may fill the table at load, and C++ has no
// initialiser that repeats one row: these macros write out all 22 rows, and
// the table is data in the library's image.
#define KIPPO_FREE_SLOT {nullptr, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, nullptr, ""}
#define KIPPO_FREE_SLOTS_2 KIPPO_FREE_SLOT, KIPPO_FREE_SLOT
#define KIPPO_FREE_SLOTS_10 KIPPO_FREE_SLOTS_2, KIPPO_FREE_SLOTS_2, KIPPO_FREE_SLOTS_2, KIPPO_FREE_SLOTS_2, KIPPO_FREE_SLOTS_2

DeviceSlot slots[ISM_MAX_SLOTS] = {KIPPO_FREE_SLOTS_10, KIPPO_FREE_SLOTS_10, KIPPO_FREE_SLOTS_2};
static_assert(ISM_MAX_SLOTS == 22);

DeviceSlot* currentSlot = &slots[0];
char devicePath[kDevicePathSize] = "";
const char* pipePathFormat = nullptr;

namespace {

bool validSlot(int32_t slot) { return slot >= 0 && slot < ISM_MAX_SLOTS; }

HANDLE openForReadWrite(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Writes the slot's mutex name into `name` (kMutexNameSize bytes).
void formMutexName(int slot, char* name) {
    if (slot == 0)
        std::snprintf(name, kMutexNameSize, "_kippoif_dll_mutex_");
    else
        std::snprintf(name, kMutexNameSize, "_kippoif_dll_mutex_%d", slot);
}

// Writes the name of the mutex that claims the device at `path` into `name`
// (kMutexNameSize bytes): a path is longer than a name may be and holds
// characters that none may, so the name carries the path's 64-bit FNV-1a
// hash. Two devices of one hash would only refuse each other. Windows
// compares interface paths without regard to letter case, so the hash is
// taken with the letters folded to capitals; where case makes two paths two
// devices, they too would only refuse each other.
void formDeviceMutexName(const char* path, char* name) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char* c = path; *c; ++c) {
        const auto byte = static_cast<uint8_t>(*c);
        hash ^= byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte;
        hash *= 0x100000001B3ull;
    }
    std::snprintf(name, kMutexNameSize, "_kippoif_dev_%016llX", static_cast<unsigned long long>(hash));
}

bool obtained(DWORD waitResult) { return waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED; }

// Claims the device just found (devicePath) for `slot`: 0, or ismInitEx's
// result when it is another slot's of this process (at once), held elsewhere
// past `timeoutMs`, or its mutex cannot be made. A holder that died has left
// the device free (WAIT_ABANDONED). While it waits the slot keeps no handle
// of the device open, so that the device takes the open after the holder's
// end as a new holder's and forgets what the holder left half done.
int32_t claimDevice(DeviceSlot& slot, uint32_t timeoutMs) {
    char name[kMutexNameSize];
    formDeviceMutexName(devicePath, name);
    for (const DeviceSlot& other : slots)
        if (other.deviceMutex && std::strcmp(other.deviceMutexName, name) == 0) return ISM_ERR_IN_USE;
    HANDLE mutex = CreateMutexA(nullptr, 0, name);
    if (!mutex) return kMutexNotCreated;
    if (!obtained(WaitForSingleObjectEx(mutex, 0, 0))) {
        closeHandleIfOpen(slot.control);
        slot.control = INVALID_HANDLE_VALUE;
        if (!obtained(WaitForSingleObjectEx(mutex, timeoutMs, 0))) {
            CloseHandle(mutex);
            return ISM_ERR_IN_USE;
        }
        slot.control = openForReadWrite(devicePath);
    }
    slot.deviceMutex = mutex;
    std::memcpy(slot.deviceMutexName, name, sizeof name);
    return 0;
}

void releaseDevice(DeviceSlot& slot) {
    if (!slot.deviceMutex) return;
    ReleaseMutex(slot.deviceMutex);
    CloseHandle(slot.deviceMutex);
    slot.deviceMutex = nullptr;
    slot.deviceMutexName[0] = '\0';
}

// Closes the slot's handles and gives up the device and the slot.
void freeSlot(DeviceSlot& slot) {
    closeSlotHandles(slot);
    releaseDevice(slot);
    if (slot.mutex) {
        ReleaseMutex(slot.mutex);
        CloseHandle(slot.mutex);
        slot.mutex = nullptr;
    }
}

} // namespace

// The device of `slot`: the interface with that member index in the first
// class where it exists and opens.
HANDLE findDevice(int slot) {
    pipePathFormat = nullptr;
    devicePath[0] = '\0';
    for (const InterfaceClass& row : kInterfaceClasses) {
        HANDLE handle = openNthInterface(row.interfaceClass, devicePath, static_cast<DWORD>(slot));
        if (handle != INVALID_HANDLE_VALUE) {
            pipePathFormat = row.pipeFormat;
            return handle;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Opens the present interface `index` of a class, enumerated afresh.
HANDLE openNthInterface(const GUID& interfaceClass, char* path, DWORD index) {
    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    HANDLE result = INVALID_HANDLE_VALUE;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data))
        result = openInterface(set, &data, path);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// Opens one enumerated interface by its path, which lands in `path`.
// A path that does not fit (devicePath, kDevicePathSize bytes) is not opened:
// a cut path could name another device.
HANDLE openInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, char* path) {
    DWORD requiredLength = 0;
    SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &requiredLength, nullptr);
    const size_t allocated =
        requiredLength > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? requiredLength : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, allocated));
    if (!detail) return INVALID_HANDLE_VALUE;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, requiredLength, &requiredLength, nullptr)) {
        std::free(detail);
        return INVALID_HANDLE_VALUE;
    }
    const size_t length = strnlen(detail->DevicePath, allocated - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
    if (length >= kDevicePathSize) {
        std::free(detail);
        return INVALID_HANDLE_VALUE;
    }
    std::memcpy(path, detail->DevicePath, length);
    path[length] = '\0';
    HANDLE handle = openForReadWrite(path);
    std::free(detail);
    return handle;
}

// Opens pipe 0 (IN) or 1 (OUT) of the device last found. A name that does
// not fit the pipe-name buffer is not opened.
HANDLE openPipe(int number) {
    if (!pipePathFormat) return INVALID_HANDLE_VALUE;
    char name[kPipeNameSize];
    const int length = std::snprintf(name, sizeof name, pipePathFormat, devicePath, static_cast<int>(static_cast<uint8_t>(number)));
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return INVALID_HANDLE_VALUE;
    return openForReadWrite(name);
}

void closeHandleIfOpen(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

void closeSlotHandles(DeviceSlot& slot) {
    for (HANDLE* handle : {&slot.inPipe, &slot.outPipe, &slot.control}) {
        closeHandleIfOpen(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
}

BOOL resetDevice(HANDLE control) {
    DWORD returned = 0;
    return DeviceIoControl(control, kResetDeviceCode, nullptr, 0, nullptr, 0, &returned, nullptr);
}

} // namespace kippo

using namespace kippo;
using namespace kippo::os;

extern "C" {

ISM_API int32_t ISM_CALL ismInitEx(int32_t slot, uint32_t timeoutMs) {
    const DWORD start = GetTickCount();
    if (!validSlot(slot)) return ISM_ERR_BAD_SLOT;
    if (timeoutMs == 0xFFFFFFFFu) timeoutMs = kDefaultTimeoutMs;
    currentSlot = &slots[slot];
    DeviceSlot& claim = slots[slot];
    if (claim.mutex) return 0;

    char name[kMutexNameSize];
    formMutexName(slot, name);
    claim.mutex = CreateMutexA(nullptr, 0, name);
    if (!claim.mutex) {
        diagnostics::out("%s", diagnostics::kMutexCreateFailed.local());
        return kMutexNotCreated;
    }
    if (WaitForSingleObjectEx(claim.mutex, timeoutMs, 0) != WAIT_OBJECT_0) {
        CloseHandle(claim.mutex);
        diagnostics::out("%s", diagnostics::kAlreadyRunning.local());
        claim.mutex = nullptr;
        return ISM_ERR_IN_USE;
    }
    for (;;) {
        claim.control = findDevice(slot);
        if (claim.control != INVALID_HANDLE_VALUE) {
            if (const int32_t refused = claimDevice(claim, timeoutMs)) {
                freeSlot(claim);
                diagnostics::out("%s", refused == ISM_ERR_IN_USE ? diagnostics::kAlreadyRunning.local()
                                                                 : diagnostics::kMutexCreateFailed.local());
                return refused;
            }
        }
        if (claim.control != INVALID_HANDLE_VALUE) {
            claim.inPipe = openPipe(0);
            claim.outPipe = openPipe(1);
            if (probeDevice() != -1) return 0;
        }
        // The next attempt may find another device at this index.
        closeSlotHandles(claim);
        releaseDevice(claim);
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed > timeoutMs) return 1;
        Sleep(kSearchPauseMs);
    }
}

ISM_API int32_t ISM_CALL ismInit(void) { return ismInitEx(0, 0xFFFFFFFFu); }

ISM_API int32_t ISM_CALL ismExitEx(int32_t slot) {
    if (!validSlot(slot)) return ISM_ERR_BAD_SLOT;
    diagnostics::err("Exit USB#%d\n", slot);
    freeSlot(slots[slot]);
    return 0;
}

ISM_API int32_t ISM_CALL ismExit(void) {
    for (int32_t slot = 0; slot < ISM_MAX_SLOTS; ++slot)
        if (slots[slot].mutex) ismExitEx(slot);
    return 0;
}

ISM_API int32_t ISM_CALL ismSelect(int32_t slot) {
    if (!validSlot(slot)) return ISM_ERR_BAD_SLOT;
    if (!slots[slot].mutex) return 1;
    currentSlot = &slots[slot];
    return 0;
}

} // extern "C"
