// The three device interface classes under which a KIPPO's driver may offer
// it, in the order the library tries them, and the one device control
// request the library makes of the driver.
#ifndef KIPPOLINK_INTERFACE_CLASSES_H
#define KIPPOLINK_INTERFACE_CLASSES_H

#include "os/os.h"

namespace kippo {

// The KIPPO driver's own class.
inline constexpr os::GUID kKippoDriverClass{0x8cd53ba3, 0x1f6d, 0x46e2, {0xa7, 0xa7, 0xaa, 0x59, 0xbc, 0x2a, 0x31, 0x64}};
// The class of the BulkUsb sample driver.
inline constexpr os::GUID kBulkUsbClass{0x00873fdf, 0x61a8, 0x11d1, {0xaa, 0x5e, 0x00, 0xc0, 0x4f, 0xb1, 0x72, 0x8b}};
// The class of the generic per-interface driver, whose pipes are named ifNNNpipeNNN.
inline constexpr os::GUID kInterfacePipeClass{0xbf7ccd32, 0xfb8a, 0x4931, {0x96, 0xf5, 0x74, 0xfe, 0x11, 0xe0, 0x87, 0x44}};

// A class and where its driver has the two pipes: a printf format of the
// device path and the pipe's number (0 the IN pipe, 1 the OUT pipe).
struct InterfaceClass {
    os::GUID interfaceClass;
    const char* pipeFormat;
};

// The rows of that order.
inline constexpr InterfaceClass kInterfaceClasses[3] = {
    {kKippoDriverClass, "%s\\PIPE%d"},
    {kBulkUsbClass, "%s\\PIPE%d"},
    {kInterfacePipeClass, "%s\\if000pipe%03d"},
};

// The reset request on the control handle, whichever class matched: the
// BulkUsb sample's reset-device code, CTL_CODE(FILE_DEVICE_UNKNOWN, 1,
// METHOD_BUFFERED, FILE_ANY_ACCESS), with no input and no output.
inline constexpr os::DWORD kResetDeviceCode = 0x220004;

// Row 1, 2 or 3 of that order; any other row is row 1.
constexpr const InterfaceClass& interfaceClassRow(int row) { return kInterfaceClasses[row == 2 || row == 3 ? row - 1 : 0]; }
// The class of that row.
constexpr const os::GUID& interfaceClassOfRow(int row) { return interfaceClassRow(row).interfaceClass; }

} // namespace kippo

#endif
