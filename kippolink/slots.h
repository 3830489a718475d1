// Device slots and the USB transport: the 22 slot records, the device search
// over the three interface classes, the pipes and the device reset.
#ifndef KIPPOLINK_SLOTS_H
#define KIPPOLINK_SLOTS_H

#include "constants.h"
#include "interface_classes.h"
#include "os/os.h"

#include <cstddef>

namespace kippo {

inline constexpr size_t kMutexNameSize = 32;

// One claim on a KIPPO. The slot is open exactly while `mutex` is set; its
// handles are open only then, and -1 (INVALID_HANDLE_VALUE) when closed.
struct DeviceSlot {
    os::HANDLE mutex;
    os::HANDLE control;
    os::HANDLE inPipe;  // pipe 0, bulk IN: replies
    os::HANDLE outPipe; // pipe 1, bulk OUT: requests
    // The claim on the device itself, held while its handles are open: a
    // slot number names the N-th device present, so two slot numbers, in
    // this process or another, may find the same device.
    os::HANDLE deviceMutex;
    char deviceMutexName[kMutexNameSize];
};

inline constexpr uint32_t kDefaultTimeoutMs = 500;
inline constexpr uint32_t kSearchPauseMs = 10;
inline constexpr size_t kPipeNameSize = 360;
inline constexpr size_t kDevicePathSize = 360;

// ismInitEx's result when the slot's mutex could not be made or opened.
inline constexpr int32_t kMutexNotCreated = 2;

extern DeviceSlot slots[ISM_MAX_SLOTS];
extern DeviceSlot* currentSlot;
extern char devicePath[kDevicePathSize];
extern const char* pipePathFormat;

os::HANDLE findDevice(int slot);
os::HANDLE openNthInterface(const os::GUID& interfaceClass, char* path, os::DWORD index);
os::HANDLE openInterface(os::HDEVINFO deviceInfoSet, os::SP_DEVICE_INTERFACE_DATA* interfaceData, char* path);
os::HANDLE openPipe(int number);
void closeSlotHandles(DeviceSlot& slot);
void closeHandleIfOpen(os::HANDLE handle);
os::BOOL resetDevice(os::HANDLE control);

} // namespace kippo

#endif
