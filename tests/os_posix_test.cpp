// The POSIX OS layer: enumeration, transfers with USB bulk semantics, the
// reset request, named mutexes.
#include "device_test.h"

#include "command_set.h"

#include "interface_classes.h"
#include "os/os.h"
#include "os/posix_device.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kippotest;
using namespace kippo::os;
using ::testing::ElementsAre;

namespace {

class OsPosixTest : public DeviceTest {
protected:
    // The device paths a full enumeration of a class gives, in order.
    std::vector<std::string> enumerate(const GUID& interfaceClass) {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) break;
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
            std::vector<char> storage(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required, nullptr));
            paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    HANDLE open(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(OsPosixTest, PresentDevicesAreEnumeratedInIndexOrderAndDeadOnesAreNot) {
    std::vector<std::string> expected;
    for (unsigned index : {12u, 3u, 7u}) {
        kippoemu::Settings settings;
        settings.index = index;
        addDevice(settings);
    }
    const std::string folder = kippo::os::posix::classDirectory(kippo::kKippoDriverClass);
    // What a device that died leaves behind: a socket file and an unheld lock.
    std::ofstream(folder + "/1");
    std::ofstream(folder + "/1.lock");
    EXPECT_THAT(enumerate(kippo::kKippoDriverClass), ElementsAre(folder + "/3", folder + "/7", folder + "/12"));
    EXPECT_TRUE(enumerate(kippo::kBulkUsbClass).empty());
    devices[1]->stop();
    EXPECT_THAT(enumerate(kippo::kKippoDriverClass), ElementsAre(folder + "/7", folder + "/12"));
}

TEST_F(OsPosixTest, TheRuntimeDirectoryIsPrivateToTheUser) {
    TemporaryFolder xdg;
    kippo::os::posix::setRuntimeDirectory({});
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", xdg.path().c_str(), 1);
    EXPECT_EQ(kippo::os::posix::runtimeDirectory(), xdg.path() + "/kippo");
    struct stat status {};
    ASSERT_EQ(::stat((xdg.path() + "/kippo").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(kippo::os::posix::runtimeDirectory(), "/tmp/kippo-" + std::to_string(::getuid()));
    if (previous) ::setenv("XDG_RUNTIME_DIR", previous, 1);
}

TEST_F(OsPosixTest, EndpointsOpenByTheNamesTheDriverGives) {
    auto& device = addDevice();
    const std::string path = device.devicePath();
    struct Case {
        std::string path;
        bool opens;
    };
    for (const Case& c : {Case{path, true}, Case{path + "\\PIPE0", true}, Case{path + "\\PIPE1", true},
                          Case{path + "\\PIPE2", false}, Case{path + "\\if000pipe000", false},
                          Case{folder.path() + "/nothing", false}}) {
        HANDLE handle = open(c.path);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens) << c.path;
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
}

TEST_F(OsPosixTest, AWriteIsOneTransferAndAReadTakesAtMostOneTransfer) {
    auto& device = addDevice();
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    HANDLE out = open(device.devicePath() + "\\PIPE1");
    // Two megabytes into RAM in one transfer, then read back in one.
    std::vector<uint8_t> data(0x200000); // all of RAM
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    const auto write = kippo::memoryRequest(kippo::ISM_CMD_WRITE_MEM, 0x100000, static_cast<uint32_t>(data.size()));
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(out, write.data(), 9, &count, nullptr));
    EXPECT_EQ(count, 9u);
    EXPECT_TRUE(WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &count, nullptr));
    EXPECT_EQ(count, data.size());

    const auto read = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, static_cast<uint32_t>(data.size()));
    WriteFile(out, read.data(), 9, &count, nullptr);
    std::vector<uint8_t> back(data.size() + 100, 0);
    EXPECT_TRUE(ReadFile(in, back.data(), static_cast<DWORD>(back.size()), &count, nullptr));
    EXPECT_EQ(count, data.size());
    back.resize(count);
    EXPECT_EQ(back, data);

    // Asking for less than the transfer holds drops the rest of it.
    const auto small = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 100);
    WriteFile(out, small.data(), 9, &count, nullptr);
    WriteFile(out, small.data(), 9, &count, nullptr);
    uint8_t part[10];
    EXPECT_TRUE(ReadFile(in, part, 10, &count, nullptr));
    EXPECT_EQ(count, 10u);
    uint8_t whole[100];
    EXPECT_TRUE(ReadFile(in, whole, 100, &count, nullptr));
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(std::memcmp(whole, data.data(), 100), 0);
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(OsPosixTest, TheResetRequestGoesToTheControlHandleOnly) {
    auto& device = addDevice();
    HANDLE control = open(device.devicePath());
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    DWORD returned = 7;
    EXPECT_TRUE(DeviceIoControl(control, 0x220004, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(DeviceIoControl(control, 0x220008, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(DeviceIoControl(in, 0x220004, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(reset()));
    CloseHandle(control);
    CloseHandle(in);
}

TEST_F(OsPosixTest, AVanishedDeviceFailsReadsAndWritesEvenWhileAReadWaits) {
    auto& device = addDevice();
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    HANDLE out = open(device.devicePath() + "\\PIPE1");
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.vanish();
    });
    uint8_t buffer[8];
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(in, buffer, 8, &count, nullptr)); // nothing was asked: it waits until the device goes
    EXPECT_EQ(count, 0u);
    unplug.join();
    EXPECT_FALSE(WriteFile(out, buffer, 1, &count, nullptr));
    EXPECT_EQ(open(device.devicePath()), INVALID_HANDLE_VALUE);
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(OsPosixTest, HandlesThatAreNotOpenAreRefused) {
    uint8_t buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_FALSE(WriteFile(nullptr, buffer, 4, &count, nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(WaitForSingleObjectEx(INVALID_HANDLE_VALUE, 0, 0), WAIT_FAILED);
}

TEST_F(OsPosixTest, ANamedMutexIsOneObjectOwnedByTheThreadThatWaited) {
    HANDLE first = CreateMutexA(nullptr, 0, "test_mutex");
    HANDLE second = CreateMutexA(nullptr, 0, "test_mutex");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WaitForSingleObjectEx(first, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(second, 0, 0), WAIT_OBJECT_0); // the owner again: recursive
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObjectEx(second, 20, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(first)); // not the owner
    });
    other.join();
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_FALSE(ReleaseMutex(first)); // no longer owned
    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObjectEx(second, 0, 0), WAIT_OBJECT_0);
        ReleaseMutex(second);
    });
    taker.join();
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(OsPosixTest, AWaitForAMutexHeldElsewhereTakesItsTimeoutOnTheClock) {
    HANDLE mine = CreateMutexA(nullptr, 0, "test_wait");
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        HANDLE theirs = CreateMutexA(nullptr, 0, "test_wait");
        WaitForSingleObjectEx(theirs, 0, 0);
        held = true;
        while (!done) std::this_thread::yield();
        ReleaseMutex(theirs);
        CloseHandle(theirs);
    });
    while (!held) std::this_thread::yield();
    const uint64_t start = clock.nowMs();
    EXPECT_EQ(WaitForSingleObjectEx(mine, 300, 0), WAIT_TIMEOUT);
    EXPECT_EQ(clock.nowMs() - start, 300u);
    EXPECT_TRUE(clock.sleeps().empty()); // waiting is not sleeping
    done = true;
    holder.join();
    EXPECT_EQ(WaitForSingleObjectEx(mine, 300, 0), WAIT_OBJECT_0);
    CloseHandle(mine);
}

TEST_F(OsPosixTest, ANamedMutexExcludesOtherProcessesAndIsFreedWhenItsHolderDies) {
    kippo::os::setClock(nullptr); // a real wait for a real process
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        HANDLE mutex = CreateMutexA(nullptr, 0, "test_process");
        if (WaitForSingleObjectEx(mutex, 0, 0) != WAIT_OBJECT_0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    HANDLE mutex = CreateMutexA(nullptr, 0, "test_process");
    EXPECT_EQ(WaitForSingleObjectEx(mutex, 30, 0), WAIT_TIMEOUT);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(WaitForSingleObjectEx(mutex, 1000, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(OsPosixTest, MutexNamesThatCannotBeFilesAreRefused) {
    for (const char* name : {"", "a/b", "a\\b", ".", ".."}) EXPECT_EQ(CreateMutexA(nullptr, 0, name), nullptr) << name;
    HANDLE unnamed = CreateMutexA(nullptr, 0, nullptr);
    EXPECT_NE(unnamed, nullptr);
    CloseHandle(unnamed);
}

TEST_F(OsPosixTest, TicksAndSleepsGoThroughTheClockInUse) {
    const DWORD before = GetTickCount();
    Sleep(10);
    SleepEx(15, 1);
    SleepEx(5, 0);
    EXPECT_EQ(GetTickCount() - before, 30u);
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0].kind, Clock::Pause::Sleep);
    EXPECT_EQ(sleeps[1].kind, Clock::Pause::AlertableSleep);
    EXPECT_EQ(sleeps[2].kind, Clock::Pause::Sleep);
}

} // namespace
