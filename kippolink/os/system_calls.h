// The table of the platform calls.
//
// Every Windows call of os.h but the time calls goes through one row of this
// table, which holds the function in use and the platform's own: on Windows
// the real call (os_win.cpp), elsewhere ours (os_posix.cpp). A test replaces
// one row to make the platform fail in a way no virtual device can, and puts
// the platform's call back after. The time calls go to the clock in use
// (clock.cpp), which tests replace instead.
//
// The table is constant data, so loading the library runs no code to fill it.
#ifndef KIPPOLINK_OS_SYSTEM_CALLS_H
#define KIPPOLINK_OS_SYSTEM_CALLS_H

#include "os.h"

namespace kippo::os {

// The platform's own calls, the rows' first and usual functions.
namespace platform {
decltype(os::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
decltype(os::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
decltype(os::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
decltype(os::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
decltype(os::CreateFileA) CreateFileA;
decltype(os::ReadFile) ReadFile;
decltype(os::WriteFile) WriteFile;
decltype(os::DeviceIoControl) DeviceIoControl;
decltype(os::CloseHandle) CloseHandle;
decltype(os::CreateMutexA) CreateMutexA;
decltype(os::WaitForSingleObjectEx) WaitForSingleObjectEx;
decltype(os::ReleaseMutex) ReleaseMutex;
} // namespace platform

template <class Function>
struct SystemCall {
    Function* current;
    Function* const initial; // the platform's own

    // Makes `replacement` the call in use; nullptr puts the platform's back.
    // For tests, and not thread-safe: replace before any device traffic.
    void replace(Function* replacement) { current = replacement ? replacement : initial; }
};

struct SystemCallTable {
    SystemCall<decltype(os::SetupDiGetClassDevsA)> SetupDiGetClassDevsA;
    SystemCall<decltype(os::SetupDiEnumDeviceInterfaces)> SetupDiEnumDeviceInterfaces;
    SystemCall<decltype(os::SetupDiGetDeviceInterfaceDetailA)> SetupDiGetDeviceInterfaceDetailA;
    SystemCall<decltype(os::SetupDiDestroyDeviceInfoList)> SetupDiDestroyDeviceInfoList;
    SystemCall<decltype(os::CreateFileA)> CreateFileA;
    SystemCall<decltype(os::ReadFile)> ReadFile;
    SystemCall<decltype(os::WriteFile)> WriteFile;
    SystemCall<decltype(os::DeviceIoControl)> DeviceIoControl;
    SystemCall<decltype(os::CloseHandle)> CloseHandle;
    SystemCall<decltype(os::CreateMutexA)> CreateMutexA;
    SystemCall<decltype(os::WaitForSingleObjectEx)> WaitForSingleObjectEx;
    SystemCall<decltype(os::ReleaseMutex)> ReleaseMutex;
};

extern SystemCallTable systemCalls;

} // namespace kippo::os

#endif
