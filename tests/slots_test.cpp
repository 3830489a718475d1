// Device slots: claiming, the device search, the pipes, releasing.
#include "device_test.h"
#include "replaced_call.h"

#include "command_set.h"
#include "interface_classes.h"
#include "kippolink.h"
#include "os/os.h"
#include "os/system_calls.h"
#include "probe.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>

#include <strings.h>

using namespace kippotest;
using kippoemu::Transfer;
using ::testing::ElementsAre;
using namespace kippo::os;

namespace {

// Fixture for every test below; the clock, the devices list and the folder come from DeviceTest.
class SlotsTest : public DeviceTest {};

// Lists the endpoints of the device's Open transfers in order. The empty name is the open of the
// device path itself, as the recorded paths in the detail test show, and the other names are the
// pipes.
std::vector<std::string> opened(const kippoemu::VirtualKippo& device) {
    std::vector<std::string> endpoints;
    for (const Transfer& transfer : device.traffic())
        if (transfer.kind == Transfer::Kind::Open) endpoints.push_back(transfer.endpoint);
    return endpoints;
}

// Runs the action and returns everything it wrote to stderr, through gtest's internal capture;
// used to check the Exit lines.
std::string capturedStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// What the replaced calls saw and what they answer.
std::vector<HANDLE> createdMutexes;
// Names passed to CreateMutexA in call order. A search that finds a device adds a second name
// after the slot's own.
std::vector<std::string> mutexNames;
std::vector<HANDLE> closedHandles;
std::vector<HANDLE> releasedMutexes;
std::vector<std::string> openedPaths;
// What the replaced wait answers. It is a global because the captureless lambda that stands in for
// the call cannot capture.
DWORD waitResult = WAIT_OBJECT_0;
// What recordedClose reports; the exit test sets it to 0 so that every close appears to fail.
BOOL closeResult = 1;

// Records the name, creates the mutex for real and records its handle, so a test can match closes
// against the handles made.
HANDLE recordedCreateMutex(SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name) {
    mutexNames.push_back(name);
    const HANDLE mutex = platform::CreateMutexA(security, initialOwner, name);
    createdMutexes.push_back(mutex);
    return mutex;
}

// Records each path, then opens it for real.
HANDLE recordedOpen(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                    DWORD flags, HANDLE templateFile) {
    openedPaths.push_back(path);
    return platform::CreateFileA(path, access, share, security, disposition, flags, templateFile);
}

// Closes the handle, and answers closeResult.
BOOL recordedClose(HANDLE handle) {
    // The handle is closed whatever closeResult says, so a reported failure leaks nothing.
    closedHandles.push_back(handle);
    platform::CloseHandle(handle);
    return closeResult;
}

// Valid slots are 0 to 21. Both 22 and -1 are refused with ISM_ERR_BAD_SLOT, with no output, no
// time passing and no change to the current slot that ismSelect(0) set beforehand.
TEST_F(SlotsTest, SlotNumbersOutsideTheRangeAreRefusedAndChangeNothing) {
    ismSelect(0);
    CapturedStdout output;
    const std::string errors = capturedStderr([] {
        EXPECT_EQ(ismInitEx(22, 0xFFFFFFFFu), ISM_ERR_BAD_SLOT);
        EXPECT_EQ(ismInitEx(-1, 500), ISM_ERR_BAD_SLOT);
        EXPECT_EQ(ismExitEx(22), ISM_ERR_BAD_SLOT);
        EXPECT_EQ(ismExitEx(-1), ISM_ERR_BAD_SLOT);
        EXPECT_EQ(ismSelect(-3), ISM_ERR_BAD_SLOT);
        EXPECT_EQ(ismSelect(22), ISM_ERR_BAD_SLOT);
    });
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
    EXPECT_EQ(clock.elapsed(), 0u);
}

// The probe is two exchanges: 0x00 answered by the first 8 bytes of the device info, then 0x00
// 0x20 answered by the whole info. 288 is the version the default virtual device reports, and at
// 288 no pause follows.
TEST_F(SlotsTest, ConnectingOpensControlThenInThenOutAndProbes) {
    auto& device = addDevice();
    EXPECT_EQ(ismInit(), 0);
    EXPECT_THAT(opened(device), ElementsAre("", "PIPE0", "PIPE1"));
    const auto info = device.withFirmware([&](auto& f) { return f.deviceInfo(); });
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x00}), in(Bytes(info.begin(), info.begin() + 8)), out({0x00, 0x20}),
                            in(Bytes(info.begin(), info.end()))));
    EXPECT_NE(kippo::slots[0].mutex, nullptr);
    EXPECT_NE(kippo::slots[0].control, kippo::os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kippo::cachedVersion, 288);
    EXPECT_TRUE(clock.sleeps().empty());
}

// With one device, slot 0 connects and slot 1 only holds its mutex. Claiming slot 0 again returns
// 0 with no traffic and no time passing.
TEST_F(SlotsTest, AHeldSlotIsMadeCurrentAtOnceWithoutSearchOrProbe) {
    auto& device = addDevice();
    ASSERT_EQ(ismInit(), 0);
    ASSERT_EQ(ismInitEx(1, 0), 1); // held, not connected
    device.clearTraffic();
    const uint64_t before = clock.nowMs();
    EXPECT_EQ(ismInit(), 0);
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
    EXPECT_TRUE(device.traffic().empty());
    EXPECT_EQ(clock.nowMs(), before);
}

// A failed search still leaves the slot's mutex held. So the second ismInit succeeds at once, and
// ismExit writes its line and frees the slot.
TEST_F(SlotsTest, WithNoDeviceTheSearchRepeatsEveryTenMillisecondsUntilPastTheDeadline) {
    CapturedStdout output;
    EXPECT_EQ(ismInit(), 1);
    // Attempts at 0, 10, ... 500 ms; the one at 510 ms is past the deadline.
    EXPECT_EQ(clock.elapsed(), 510u);
    // Every attempt, the last included, is followed by a plain 10 ms sleep, 51 in all.
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 51u);
    for (const auto& sleep : sleeps) {
        EXPECT_EQ(sleep.ms, 10u);
        EXPECT_EQ(sleep.kind, kippo::os::Clock::Pause::Sleep);
    }
    EXPECT_NE(kippo::slots[0].mutex, nullptr);
    EXPECT_EQ(kippo::slots[0].control, kippo::os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kippo::pipePathFormat, nullptr);

    EXPECT_EQ(ismInit(), 0); // still held
    EXPECT_EQ(capturedStderr([] { EXPECT_EQ(ismExit(), 0); }), "Exit USB#0\n");
    EXPECT_EQ(kippo::slots[0].mutex, nullptr);
    EXPECT_EQ(output.text(), "");
}

// The search ends at the first check past the time-out. With 0 or 1, one attempt runs and the
// check at 10 ms ends it. With 10, attempts run at 0 and 10 ms and it ends at 20. With 25, it ends
// at 30.
TEST_F(SlotsTest, TheDeadlineCountsFromTheCallWhateverTheTimeout) {
    struct Case {
        uint32_t timeout;
        uint64_t elapsed;
        size_t pauses;
    };
    for (const Case& c : {Case{0, 10, 1}, Case{1, 10, 1}, Case{10, 20, 2}, Case{25, 30, 3}}) {
        clock.clearRecords();
        const uint64_t start = clock.nowMs();
        EXPECT_EQ(ismInitEx(2, c.timeout), 1) << c.timeout;
        EXPECT_EQ(clock.nowMs() - start, c.elapsed) << c.timeout;
        EXPECT_EQ(clock.sleeps().size(), c.pauses) << c.timeout;
        // Releases slot 2 so each case claims it afresh.
        ismExitEx(2);
    }
}

// The clock starts 256 ms below 2^32, so the tick count wraps inside the search, which must still
// last exactly 510 ms. The shared clock is restored afterwards for the rest of the test.
TEST_F(SlotsTest, TheTickCounterMayWrapDuringTheSearch) {
    VirtualClock nearWrap(0xFFFFFF00ull);
    kippo::os::setClock(&nearWrap);
    EXPECT_EQ(ismInit(), 1);
    EXPECT_EQ(nearWrap.nowMs() - nearWrap.start(), 510u);
    kippo::os::setClock(&clock);
}

// A zero time-out with a device present connects on the single attempt without sleeping.
TEST_F(SlotsTest, ATimeoutOfZeroStillMakesOneAttempt) {
    addDevice();
    EXPECT_EQ(ismInitEx(0, 0), 0);
    EXPECT_TRUE(clock.sleeps().empty());
}

// A clock event during a sleep starts the device at 200 ms. The attempt at 200 ms finds it, so
// exactly 200 ms pass.
TEST_F(SlotsTest, ADeviceThatAppearsDuringTheWaitIsFoundByTheNextAttempt) {
    kippoemu::Settings settings;
    settings.clock = &clock;
    kippoemu::VirtualKippo late(settings);
    clock.at(clock.nowMs() + 200, [&] {
        std::string error;
        ASSERT_TRUE(late.start(error)) << error;
    });
    EXPECT_EQ(ismInit(), 0);
    EXPECT_EQ(clock.elapsed(), 200u);
    ismExit();
}

// pipePathFormat joins the device path and a pipe number. Classes 1 and 2 give PIPE0 and PIPE1;
// class 3 gives if000pipe000 and if000pipe001 from a three-digit number.
TEST_F(SlotsTest, EachClassOpensItsOwnPipeNames) {
    struct Case {
        int interfaceClass;
        const char* inPipe;
        const char* outPipe;
        const char* format;
    };
    for (const Case& c : {Case{1, "PIPE0", "PIPE1", "%s\\PIPE%d"}, Case{2, "PIPE0", "PIPE1", "%s\\PIPE%d"},
                          Case{3, "if000pipe000", "if000pipe001", "%s\\if000pipe%03d"}}) {
        kippoemu::Settings settings;
        settings.interfaceClass = c.interfaceClass;
        auto& device = addDevice(settings);
        ASSERT_EQ(ismInit(), 0) << c.interfaceClass;
        EXPECT_THAT(opened(device), ElementsAre("", c.inPipe, c.outPipe));
        EXPECT_STREQ(kippo::pipePathFormat, c.format);
        EXPECT_EQ(std::string(kippo::devicePath), device.devicePath());
        ismExit();
        devices.clear();
    }
}

// The class-1 device whose path will not open is passed over in the same attempt for the class-3
// device. So no sleep happens, and the class-3 path is the one kept.
TEST_F(SlotsTest, AnInterfaceThatDoesNotOpenHandsOverToTheNextClassInTheSameAttempt) {
    kippoemu::Settings first;
    first.interfaceClass = 1;
    auto& stubborn = addDevice(first);
    stubborn.refuseOpen("", -1);
    kippoemu::Settings third;
    third.interfaceClass = 3;
    auto& device = addDevice(third);
    EXPECT_EQ(ismInit(), 0);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_THAT(opened(device), ElementsAre("", "if000pipe000", "if000pipe001"));
    EXPECT_EQ(std::string(kippo::devicePath), device.devicePath());
}

// With the only interface refusing its open and a zero time-out, the claim fails with 1. Every
// transfer is on the device path itself, never on a pipe.
TEST_F(SlotsTest, WhenNoClassOpensNoPipeIsTried) {
    auto& stubborn = addDevice();
    stubborn.refuseOpen("", -1);
    EXPECT_EQ(ismInitEx(0, 0), 1);
    EXPECT_EQ(kippo::pipePathFormat, nullptr);
    // The path of the interface that was found but did not open stays.
    EXPECT_EQ(std::string(kippo::devicePath), stubborn.devicePath());
    for (const Transfer& transfer : stubborn.traffic()) EXPECT_EQ(transfer.endpoint, "");
}

// PIPE1 is refused twice, so two attempts fail and each is followed by a 10 ms sleep; the third
// connects. The two OUT transfers belong to the successful probe.
TEST_F(SlotsTest, APipeThatDoesNotOpenFailsTheProbeAndTheAttemptIsRepeated) {
    auto& device = addDevice();
    device.refuseOpen("PIPE1", 2);
    EXPECT_EQ(ismInit(), 0);
    EXPECT_EQ(clock.sleepLengths(), (std::vector<uint32_t>{10, 10}));
    // The failed attempts sent nothing: the OUT pipe was closed.
    EXPECT_EQ(device.outTransfers().size(), 2u);
}

// Slots take devices in enumeration order, here indexes 4 and 7, and each probe sets the cached
// version. A time-out of 0xFFFFFFFF still connects at once when a device is free.
TEST_F(SlotsTest, TwoDevicesTakeSlotsInEnumerationOrder) {
    kippoemu::Settings first, second;
    first.index = 4;
    first.version = 300;
    second.index = 7;
    second.version = 301;
    auto& deviceA = addDevice(first);
    auto& deviceB = addDevice(second);
    ASSERT_EQ(ismInitEx(0, 0xFFFFFFFFu), 0);
    EXPECT_EQ(kippo::cachedVersion, 300);
    ASSERT_EQ(ismInitEx(1, 0xFFFFFFFFu), 0);
    EXPECT_EQ(kippo::cachedVersion, 301);
    deviceA.clearTraffic();
    deviceB.clearTraffic();
    uint8_t buffer[4];
    ASSERT_EQ(ismSelect(0), 0);
    ismReadMem(buffer, 0x100000, 4);
    EXPECT_EQ(deviceA.outTransfers().size(), 1u);
    EXPECT_TRUE(deviceB.outTransfers().empty());
    // Selecting sends nothing and keeps the version of the last probe.
    EXPECT_EQ(kippo::cachedVersion, 301);
}

// With the time-out 0xFFFFFFFF, the second slot searches for 510 ms, the same as ismInit.
TEST_F(SlotsTest, WithOneDeviceTheSecondSlotTimesOut) {
    addDevice();
    EXPECT_EQ(ismInitEx(0, 0xFFFFFFFFu), 0);
    EXPECT_EQ(ismInitEx(1, 0xFFFFFFFFu), 1);
    EXPECT_EQ(clock.elapsed(), 510u);
}

// Slot 0's name has no suffix, and every other slot appends its decimal number. With no device
// present each claim makes only one mutex, and the test folder gets a file of that name under
// mutex/.
TEST_F(SlotsTest, MutexNamesCarryTheSlotNumberFromSlotOne) {
    struct Case {
        int slot;
        const char* name;
    };
    for (const Case& c : {Case{0, "_kippoif_dll_mutex_"}, Case{1, "_kippoif_dll_mutex_1"},
                          Case{9, "_kippoif_dll_mutex_9"}, Case{21, "_kippoif_dll_mutex_21"}}) {
        mutexNames.clear();
        {
            // The replacement lasts for this block only, so the real call is back for the next
            // case.
            ReplacedCall created(systemCalls.CreateMutexA, recordedCreateMutex);
            ismInitEx(c.slot, 0);
        }
        EXPECT_THAT(mutexNames, ElementsAre(c.name));
        EXPECT_TRUE(std::filesystem::exists(folder.path() + "/mutex/" + c.name)) << c.name;
    }
}

// Another thread owns slot 3's mutex, so the claim fails after at least 500 ms and prints the
// in-use message. It keeps no mutex, yet slot 3 becomes current, so a read through it fails with
// 1.
TEST_F(SlotsTest, ASlotHeldElsewhereIsInUseAfterTheTimeout) {
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        // A zero wait takes ownership of the fresh mutex at once; the thread keeps it until done
        // is set.
        auto mutex = kippo::os::CreateMutexA(nullptr, 0, "_kippoif_dll_mutex_3");
        kippo::os::WaitForSingleObjectEx(mutex, 0, 0);
        held = true;
        while (!done) std::this_thread::yield();
        kippo::os::ReleaseMutex(mutex);
        kippo::os::CloseHandle(mutex);
    });
    while (!held) std::this_thread::yield();
    {
        CapturedStdout output;
        EXPECT_EQ(ismInitEx(3, 0xFFFFFFFFu), ISM_ERR_IN_USE);
        EXPECT_EQ(output.text(), "二重起動?\n");
    }
    EXPECT_GE(clock.elapsed(), 500u);
    EXPECT_EQ(kippo::slots[3].mutex, nullptr);
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[3]);
    uint8_t buffer[4];
    EXPECT_EQ(ismReadMem(buffer, 0, 4), 1);
    done = true;
    holder.join();
}

// Slots are claimed 5 then 0, but the lines come out in slot order. A second exit finds no slot
// held and writes nothing.
TEST_F(SlotsTest, ExitWritesOneLinePerHeldSlotInSlotOrder) {
    ismInitEx(5, 0);
    ismInitEx(0, 0);
    EXPECT_EQ(capturedStderr([] { EXPECT_EQ(ismExit(), 0); }), "Exit USB#0\nExit USB#5\n");
    EXPECT_EQ(capturedStderr([] { EXPECT_EQ(ismExit(), 0); }), "");
    EXPECT_EQ(kippo::slots[5].mutex, nullptr);
}

TEST_F(SlotsTest, ExitOfAFreeSlotWritesItsLineAndClosesNothing) {
    EXPECT_EQ(capturedStderr([] { EXPECT_EQ(ismExitEx(7), 0); }), "Exit USB#7\n");
}

// Exiting the current slot leaves currentSlot pointing at it, but commands fail and it cannot be
// selected again. Slot 1, held though not connected, can be selected, yet commands through it
// still fail.
TEST_F(SlotsTest, AfterExitOfTheCurrentSlotCommandsFailUntilAnotherIsSelected) {
    addDevice();
    ASSERT_EQ(ismInit(), 0);
    ASSERT_EQ(ismInitEx(1, 0), 1);
    ASSERT_EQ(ismSelect(0), 0);
    ismExitEx(0);
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
    uint8_t buffer[4];
    EXPECT_EQ(ismReadMem(buffer, 0x100000, 4), 1);
    EXPECT_EQ(ismSelect(0), 1);
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
    EXPECT_EQ(ismSelect(1), 0);
    EXPECT_EQ(kippo::currentSlot, &kippo::slots[1]);
    EXPECT_EQ(ismReadMem(buffer, 0x100000, 4), 1); // held, not connected
}

// Release closes everything, so the second claim opens the device path and both pipes again.
TEST_F(SlotsTest, AReleasedSlotCanBeClaimedAgain) {
    auto& device = addDevice();
    ASSERT_EQ(ismInit(), 0);
    ismExit();
    EXPECT_EQ(ismInit(), 0);
    EXPECT_THAT(opened(device), ElementsAre("", "PIPE0", "PIPE1", "", "PIPE0", "PIPE1"));
}

// The path of the device as the platform has it; Windows takes its
// interface path in any letter case.
std::string platformPath;

// The interface paths in capitals, as Windows may spell them.
BOOL capitalsDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                    DWORD detailSize, DWORD* requiredSize, SP_DEVINFO_DATA* info) {
    // On success the path is turned to capitals in place, so the library sees the same interface
    // spelled differently.
    const BOOL result = platform::SetupDiGetDeviceInterfaceDetailA(set, data, detail, detailSize, requiredSize, info);
    if (result)
        for (char* c = detail->DevicePath; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return result;
}

// Opens a path of the device in whatever letter case.
HANDLE caseBlindOpen(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) {
    std::string opened = path;
    // A path that starts with the real path in any letter case gets that prefix back in the real
    // spelling, and the rest is kept as given, so a capitalised pipe path opens the real device's
    // pipe.
    if (::strncasecmp(path, platformPath.c_str(), platformPath.size()) == 0)
        opened = platformPath + (path + platformPath.size());
    return platform::CreateFileA(opened.c_str(), access, share, security, disposition, flags, templateFile);
}

// Slot N is the N-th device present, so when a device below goes away or
// appears, another slot number finds the device a slot of this process holds:
// that claim is refused at once, and sends the device nothing; also when the
// platform spells the device's path in other letters the second time.
TEST_F(SlotsTest, ADeviceThatAnotherSlotHoldsIsRefusedAtOnce) {
    struct Case {
        const char* what;
        int32_t heldSlot;
        int32_t secondSlot;
        bool belowGoesAway; // else the device below appears after the first claim
        bool inCapitals;    // the second claim finds the path in capitals
    };
    // First case: slot 1 holds the second of two devices, then the first stops, so slot 0 now
    // finds the held device. Second case: slot 0 holds the only device, then another appears
    // before it, so slot 1 finds the held one.
    for (const Case& c : {Case{"the device below goes away", 1, 0, true, false},
                          Case{"a device appears below", 0, 1, false, false},
                          Case{"the device below goes away, the path in capitals", 1, 0, true, true}}) {
        SCOPED_TRACE(c.what);
        kippoemu::Settings below, held;
        below.index = 0;
        held.index = 1;
        held.version = 301;
        if (c.belowGoesAway) addDevice(below);
        auto& device = addDevice(held);
        ASSERT_EQ(ismInitEx(c.heldSlot, 0xFFFFFFFFu), 0);
        ASSERT_EQ(kippo::cachedVersion, 301);
        if (c.belowGoesAway)
            devices.front()->stop();
        else
            addDevice(below);
        device.clearTraffic();
        platformPath = device.devicePath();
        // Both replacements are optional so they exist only in the capitals case. They end with
        // the loop body, after the reclaim below.
        std::optional<ReplacedCall<decltype(platform::SetupDiGetDeviceInterfaceDetailA)>> capitals;
        std::optional<ReplacedCall<decltype(platform::CreateFileA)>> caseBlind;
        if (c.inCapitals) {
            capitals.emplace(systemCalls.SetupDiGetDeviceInterfaceDetailA, capitalsDetail);
            caseBlind.emplace(systemCalls.CreateFileA, caseBlindOpen);
        }
        const uint64_t start = clock.nowMs();
        {
            CapturedStdout output;
            EXPECT_EQ(ismInitEx(c.secondSlot, 0xFFFFFFFFu), ISM_ERR_IN_USE);
            EXPECT_EQ(output.text(), "二重起動?\n");
        }
        // The refusal comes before any wait, so the clock does not move and the device gets no OUT
        // transfer.
        EXPECT_EQ(clock.nowMs(), start);
        EXPECT_TRUE(device.outTransfers().empty());
        EXPECT_EQ(kippo::slots[c.secondSlot].mutex, nullptr);
        EXPECT_EQ(kippo::slots[c.secondSlot].control, INVALID_HANDLE_VALUE);
        // Let go, the device is the second slot's.
        ismExitEx(c.heldSlot);
        // Once the holding slot is released, the second slot claims the same device, as the
        // version 301 shows.
        EXPECT_EQ(ismInitEx(c.secondSlot, 0), 0);
        EXPECT_EQ(kippo::cachedVersion, 301);
        ismExit();
        devices.clear();
    }
}

// A claim that does not end connected gives the device up: it is free for
// another slot.
TEST_F(SlotsTest, AFailedConnectionLetsTheDeviceGo) {
    kippoemu::Settings below, held;
    below.index = 0;
    held.index = 1;
    addDevice(below);
    auto& device = addDevice(held);
    device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_VERSION, 6, -1); });
    {
        CapturedStdout output;
        ASSERT_EQ(ismInitEx(1, 0), 1);
    }
    devices.front()->stop();
    device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_VERSION, 6, 0); });
    EXPECT_EQ(ismInitEx(0, 0), 0);
}

// Held by another process (here another thread, whose mutex this slot
// cannot own): the claim waits for it up to the time-out holding no handle of
// the device, so that the holder's end leaves the device to a fresh open.
TEST_F(SlotsTest, ADeviceHeldElsewhereIsWaitedForUpToTheTimeout) {
    auto& device = addDevice();
    mutexNames.clear();
    {
        ReplacedCall created(systemCalls.CreateMutexA, recordedCreateMutex);
        ASSERT_EQ(ismInit(), 0);
    }
    // One mutex is for the slot and one for the device found; the second name, the device's, is
    // what the holder thread then owns.
    ASSERT_EQ(mutexNames.size(), 2u);
    const std::string deviceMutex = mutexNames[1];
    ismExit();
    struct Case {
        const char* what;
        int64_t releasedAfterMs; // -1: not within the time-out
        int32_t result;
        std::vector<std::string> opens;
    };
    // Not let go: the device path is opened once, then given up for the wait. Let go at 200 ms: it
    // is opened, closed for the wait, then opened again with both pipes.
    for (const Case& c : {Case{"not let go", -1, ISM_ERR_IN_USE, {""}},
                          Case{"let go during the wait", 200, 0, {"", "", "PIPE0", "PIPE1"}}}) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> held{false}, letGo{false}, released{false};
        std::thread holder([&] {
            HANDLE mutex = CreateMutexA(nullptr, 0, deviceMutex.c_str());
            WaitForSingleObjectEx(mutex, 0, 0);
            held = true;
            while (!letGo) std::this_thread::yield();
            ReleaseMutex(mutex);
            CloseHandle(mutex);
            released = true;
        });
        while (!held) std::this_thread::yield();
        device.clearTraffic();
        const uint64_t start = clock.nowMs();
        // The event at 200 ms frees the holder and spins until its release is done, so the mutex
        // is free before the library's sleep returns.
        if (c.releasedAfterMs >= 0)
            clock.at(start + static_cast<uint64_t>(c.releasedAfterMs), [&] {
                letGo = true;
                while (!released) std::this_thread::yield();
            });
        {
            CapturedStdout output;
            EXPECT_EQ(ismInitEx(0, 0xFFFFFFFFu), c.result);
            EXPECT_EQ(output.text(), c.result ? "二重起動?\n" : "");
        }
        EXPECT_EQ(opened(device), c.opens);
        if (c.result) {
            // The failed claim waits at least 500 ms even with the time-out 0xFFFFFFFF, and it
            // keeps no slot mutex.
            EXPECT_GE(clock.nowMs() - start, 500u);
            EXPECT_EQ(kippo::slots[0].mutex, nullptr);
        } else {
            EXPECT_EQ(clock.nowMs() - start, 200u);
            EXPECT_EQ(kippo::cachedVersion, 288);
        }
        // Also ends the holder in the case that never lets go.
        letGo = true;
        holder.join();
        ismExit();
    }
}

// ---- Failures of the platform that no virtual device gives -----------------

// The slot's mutex not made: nothing is searched. The device's mutex not
// made: the device found is let go again with nothing sent to it. Either
// fails as a mutex that cannot be made, not as a slot in use.
TEST_F(SlotsTest, AMutexThatCannotBeCreatedLeavesTheSlotFree) {
    // The first case fails every mutex creation; the second creates only slot 0's name for real
    // and returns null for the device's. Both give 2 and print the same message, with no time
    // passing.
    auto& device = addDevice();
    struct Case {
        const char* what;
        HANDLE (*create)(SECURITY_ATTRIBUTES*, BOOL, const char*);
        std::vector<std::string> opens;
    };
    const Case cases[] = {
        {"the slot's mutex", [](SECURITY_ATTRIBUTES*, BOOL, const char*) -> HANDLE { return nullptr; }, {}},
        {"the device's mutex",
         [](SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name) -> HANDLE {
             return std::string(name) == "_kippoif_dll_mutex_" ? platform::CreateMutexA(security, initialOwner, name)
                                                                : nullptr;
         },
         {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clearTraffic();
        // Starting from slot 1 shows that even a failed claim makes slot 0 current.
        kippo::currentSlot = &kippo::slots[1];
        const uint64_t start = clock.nowMs();
        {
            ReplacedCall noMutex(systemCalls.CreateMutexA, c.create);
            CapturedStdout output;
            EXPECT_EQ(ismInitEx(0, 0xFFFFFFFFu), 2);
            EXPECT_EQ(output.text(), "Mutex作成失敗\n");
        }
        EXPECT_EQ(kippo::slots[0].mutex, nullptr);
        EXPECT_EQ(kippo::slots[0].control, INVALID_HANDLE_VALUE);
        EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
        EXPECT_EQ(opened(device), c.opens);
        EXPECT_TRUE(device.outTransfers().empty());
        EXPECT_EQ(clock.nowMs(), start);
        // Slot 0 holds nothing, so it cannot be selected.
        EXPECT_EQ(ismSelect(0), 1);
    }
    // Nothing of either is kept: the next claim connects.
    EXPECT_EQ(ismInitEx(0, 0), 0);
}

// The mutex held elsewhere, abandoned by a holder that died, or a wait that
// fails: all alike.
TEST_F(SlotsTest, AWaitThatDoesNotObtainTheMutexClosesItAndLeavesTheSlotFree) {
    // The replaced wait returns each result in turn. Every one fails as in use and closes the
    // single mutex made. The device is never touched, since its mutex is never reached.
    auto& device = addDevice();
    ReplacedCall created(systemCalls.CreateMutexA, recordedCreateMutex);
    ReplacedCall closed(systemCalls.CloseHandle, recordedClose);
    for (const DWORD result : {WAIT_ABANDONED, WAIT_FAILED, WAIT_TIMEOUT}) {
        SCOPED_TRACE(result);
        createdMutexes.clear();
        closedHandles.clear();
        waitResult = result;
        kippo::currentSlot = &kippo::slots[1];
        {
            ReplacedCall wait(systemCalls.WaitForSingleObjectEx, [](HANDLE, DWORD, BOOL) { return waitResult; });
            CapturedStdout output;
            EXPECT_EQ(ismInitEx(0, 0xFFFFFFFFu), ISM_ERR_IN_USE);
            EXPECT_EQ(output.text(), "二重起動?\n");
        }
        ASSERT_EQ(createdMutexes.size(), 1u);
        EXPECT_THAT(closedHandles, ElementsAre(createdMutexes[0]));
        EXPECT_EQ(kippo::slots[0].mutex, nullptr);
        EXPECT_EQ(kippo::slots[0].control, INVALID_HANDLE_VALUE);
        EXPECT_EQ(kippo::currentSlot, &kippo::slots[0]);
        EXPECT_TRUE(device.traffic().empty());
        EXPECT_EQ(ismSelect(0), 1);
    }
    // The slot is free: the next claim connects.
    EXPECT_EQ(ismInitEx(0, 0), 0);
    EXPECT_THAT(opened(device), ElementsAre("", "PIPE0", "PIPE1"));
}

// An interface whose detail cannot be read is not opened; its path is not
// taken, and the next class is tried in the same attempt. The detail buffer
// is freed (the sanitizer tree checks for leaks).
TEST_F(SlotsTest, AnInterfaceWhoseDetailFailsHandsOverToTheNextClass) {
    using Detail = decltype(platform::SetupDiGetDeviceInterfaceDetailA);
    // Fails for the first class's interfaces only.
    static bool failSizeQuery;
    // The lambda is captureless so it converts to a function pointer, which is why failSizeQuery
    // is static. A null detail pointer marks the size query, and only that call or only the later
    // read fails.
    Detail* const failingDetail = [](HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                     SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* required,
                                     SP_DEVINFO_DATA* deviceData) -> BOOL {
        const bool sizeQuery = detail == nullptr;
        if (data->InterfaceClassGuid == kippo::kKippoDriverClass && sizeQuery == failSizeQuery) return 0;
        return platform::SetupDiGetDeviceInterfaceDetailA(set, data, detail, size, required, deviceData);
    };
    struct Case {
        const char* what;
        bool sizeQueryFails; // else the read of the detail itself
    };
    for (const Case& c : {Case{"size query", true}, Case{"detail", false}}) {
        SCOPED_TRACE(c.what);
        failSizeQuery = c.sizeQueryFails;
        kippoemu::Settings first;
        first.interfaceClass = 1;
        auto& unread = addDevice(first);
        kippoemu::Settings third;
        third.interfaceClass = 3;
        auto& device = addDevice(third);
        clock.clearRecords();
        openedPaths.clear();
        {
            ReplacedCall detail(systemCalls.SetupDiGetDeviceInterfaceDetailA, failingDetail);
            ReplacedCall open(systemCalls.CreateFileA, recordedOpen);
            EXPECT_EQ(ismInit(), 0);
        }
        // The class-1 device is neither opened nor sent anything. Only the class-3 path and its
        // two pipes are opened, and the lack of sleeps shows it took a single attempt.
        EXPECT_TRUE(unread.traffic().empty());
        const std::string path = device.devicePath();
        EXPECT_THAT(openedPaths, ElementsAre(path, path + "\\if000pipe000", path + "\\if000pipe001"));
        EXPECT_EQ(std::string(kippo::devicePath), device.devicePath());
        EXPECT_TRUE(clock.sleeps().empty());
        ismExit();
        devices.clear();
    }
}

// ismExitEx reports neither a failed close nor a failed release, and frees
// the slot all the same.
TEST_F(SlotsTest, ExitFreesTheSlotWhenClosingAndReleasingFail) {
    connectDevice();
    // A copy taken before the exit, since the exit resets the slot's handles.
    const kippo::DeviceSlot held = kippo::slots[0];
    closedHandles.clear();
    closeResult = 0;
    ReplacedCall closed(systemCalls.CloseHandle, recordedClose);
    ReplacedCall released(systemCalls.ReleaseMutex, [](HANDLE mutex) -> BOOL {
        releasedMutexes.push_back(mutex);
        return 0;
    });
    CapturedStdout output;
    EXPECT_EQ(capturedStderr([] { EXPECT_EQ(ismExitEx(0), 0); }), "Exit USB#0\n");
    EXPECT_EQ(output.text(), "");
    // Every handle is closed even though each close reports failure: the IN pipe, the OUT pipe,
    // the control, then the device mutex and the slot mutex.
    EXPECT_THAT(closedHandles, ElementsAre(held.inPipe, held.outPipe, held.control, held.deviceMutex, held.mutex));
    EXPECT_THAT(releasedMutexes, ElementsAre(held.deviceMutex, held.mutex));
    EXPECT_EQ(kippo::slots[0].mutex, nullptr);
    EXPECT_EQ(kippo::slots[0].control, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kippo::slots[0].inPipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kippo::slots[0].outPipe, INVALID_HANDLE_VALUE);
    // The freed slot can no longer be selected.
    EXPECT_EQ(ismSelect(0), 1);
}

} // namespace
