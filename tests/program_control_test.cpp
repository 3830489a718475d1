// Stopping and starting the device program: the request, the state requests
// and the 20 ms pauses between them, all on the virtual clock.
#include "device_test.h"

#include "command_set.h"

#include "kippolink.h"
#include "probe.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <functional>

using namespace kippotest;
using ::testing::ElementsAre;

namespace {

// Adds nothing to DeviceTest; it only groups the program control tests under their own name.
class ProgramControlTest : public DeviceTest {};

// Counts the OUT transfers that equal bytes exactly, adding each comparison's bool as 0 or 1, so a
// transfer with extra trailing bytes is not counted.
size_t countOut(const kippoemu::VirtualKippo& device, const Bytes& bytes) {
    size_t count = 0;
    for (const auto& transfer : device.outTransfers()) count += transfer == bytes;
    return count;
}

// Each case gives the cached version, a device setup, the expected return value, the number of 05
// state requests, the pause lengths in milliseconds, and whether "Time Out" is printed.
TEST_F(ProgramControlTest, TheWaitEndsAtTheAwaitedStateOrAfterAHundredRequests) {
    struct Case {
        const char* name;
        int32_t version;
        std::function<void(kippoemu::VirtualKippo&, VirtualClock&)> arrange;
        int32_t result;
        size_t stateRequests;
        std::vector<uint32_t> pauses;
        bool timeOut;
    };
    const auto none = [](kippoemu::VirtualKippo&, VirtualClock&) {};
    // A wait that never sees the awaited state pauses 20 ms after each of its 100 requests, the
    // last one included. So "never" expects 100 pauses, while "on the hundredth request" expects
    // 99.
    const std::vector<uint32_t> hundred(100, 20);
    const std::vector<Case> cases = {
        {"version 21: no state request", 21, none, 0, 0, {15, 20}, false},
        {"never probed", 0, none, 0, 0, {15, 20}, false},
        {"failed probe", -1, none, 0, 0, {15, 20}, false},
        {"at once", 288, none, 0, 1, {}, false},
        {"version 22, with the channel's own pause", 22, none, 0, 1, {15}, false},
        {"after three polls", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.setProgramSettling(3, 0); }); }, 0, 4, {20, 20, 20}, false},
        {"after 100 ms", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.setProgramSettling(0, 100); }); }, 0, 6, std::vector<uint32_t>(5, 20),
         false},
        {"on the hundredth request", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.setProgramSettling(99, 0); }); }, 0, 100,
         std::vector<uint32_t>(99, 20), false},
        {"never", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.stallProgram(true); }); }, 1, 100, hundred, true},
        {"FF FF", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.answerProgramState(0xFFFF); }); }, 1, 100, hundred, true},
        {"a one-byte state reply at the tenth request", 288,
         [](auto& d, auto& c) {
             d.withFirmware([&](auto& f) { f.stallProgram(true); });
             // After nine 20 ms pauses the clock reaches now + 180 ms, so the tenth request is the
             // first to get the one-byte reply. The wait then fails with 1 after 10 requests and 9
             // pauses, without printing "Time Out".
             c.at(c.nowMs() + 9 * 20, [&d] { d.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_APP_STATUS, 1, 1); }); });
         },
         1, 10, std::vector<uint32_t>(9, 20), false},
        {"an empty state reply", 288, [](auto& d, auto&) { d.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_APP_STATUS, 0, 1); }); }, 1, 1,
         {}, false},
        {"the IN pipe closed at the fiftieth request", 288,
         [](auto& d, auto& c) {
             d.withFirmware([&](auto& f) { f.stallProgram(true); });
             // At now + 980 ms, after 49 pauses, the IN pipe is closed. The fiftieth request still
             // goes out, but its reply fails, which ends the wait with 1 and no "Time Out".
             c.at(c.nowMs() + 49 * 20, [] {
                 kippo::os::CloseHandle(kippo::currentSlot->inPipe);
                 kippo::currentSlot->inPipe = kippo::os::INVALID_HANDLE_VALUE;
             });
         },
         1, 50, std::vector<uint32_t>(49, 20), false},
    };
    // Each case connects a fresh device. The ismExit and devices.clear at the end of the loop keep
    // one case's state and traffic out of the next.
    for (const Case& c : cases) {
        auto& device = connectDevice();
        c.arrange(device, clock);
        // The version is set after the setup. Versions 21, 0 and -1 send no state request and
        // pause 15 ms then 20 ms; version 22 polls once but keeps a 15 ms pause.
        kippo::cachedVersion = c.version;
        CapturedStdout output;
        EXPECT_EQ(ismAppStop(), c.result) << c.name;
        EXPECT_EQ(output.text(), c.timeOut ? "Time Out\n" : "") << c.name;
        const auto outs = device.outTransfers();
        ASSERT_FALSE(outs.empty()) << c.name;
        EXPECT_EQ(outs.front(), (Bytes{0x04, 0x03})) << c.name;
        // Apart from the 04 03 stop request, the only OUT transfers allowed are the state
        // requests.
        EXPECT_EQ(outs.size(), 1 + c.stateRequests) << c.name;
        EXPECT_EQ(countOut(device, {0x05}), c.stateRequests) << c.name;
        EXPECT_EQ(clock.sleepLengths(), c.pauses) << c.name;
        // Every pause in every case must be an alertable sleep.
        for (const auto& pause : clock.sleeps())
            EXPECT_EQ(pause.kind, kippo::os::Clock::Pause::AlertableSleep) << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(ProgramControlTest, StartAndStopChangeTheDeviceProgramsState) {
    auto& device = connectDevice();
    // Makes the state settle only after two polls, so the start below needs three state requests.
    device.withFirmware([&](auto& f) { f.setProgramSettling(2, 0); });
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
    EXPECT_EQ(ismAppStop(), 0);
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramStopped);
    // A stop of a stopped program still sends the request, and finds state 0 at once.
    device.clearTraffic();
    EXPECT_EQ(ismAppStop(), 0);
    // The already stopped device answers 00 00 to the first poll, so a single state request
    // follows the stop.
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({0x04, 0x03}), out({0x05}), in({0x00, 0x00})));
    device.clearTraffic();
    EXPECT_EQ(ismAppStart(), 0);
    // Two 01 00 replies come before the 02 00 reply that ends the start's wait.
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x04, 0x01}), out({0x05}), in({0x01, 0x00}), out({0x05}), in({0x01, 0x00}),
                            out({0x05}), in({0x02, 0x00})));
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
}

TEST_F(ProgramControlTest, AWaitForRunningDoesNotTakeStoppedAndTheReverse) {
    auto& device = connectDevice();
    // The device keeps answering stopped, so the start, which waits for running, uses all 100
    // requests and prints "Time Out".
    device.withFirmware([&](auto& f) { f.answerProgramState(kippoemu::kProgramStopped); });
    {
        CapturedStdout output;
        EXPECT_EQ(ismAppStart(), 1);
        EXPECT_EQ(output.text(), "Time Out\n");
    }
    EXPECT_EQ(countOut(device, {0x05}), 100u);
    device.withFirmware([&](auto& f) { f.answerProgramState(kippoemu::kProgramRunning); });
    device.clearTraffic();
    {
        CapturedStdout output;
        EXPECT_EQ(ismAppStop(), 1);
        EXPECT_EQ(output.text(), "Time Out\n");
    }
    EXPECT_EQ(countOut(device, {0x05}), 100u);
}

TEST_F(ProgramControlTest, WithoutAnOpenOutPipeNothingIsSentAndNothingPauses) {
    // Unlike connectDevice, this device is added without being connected. Both a probed version
    // and version 0 must fail with 1 before sending anything or sleeping.
    auto& device = addDevice();
    for (int32_t version : {0, 288}) {
        kippo::cachedVersion = version;
        EXPECT_EQ(ismAppStop(), 1);
        EXPECT_EQ(ismAppStart(), 1);
    }
    EXPECT_TRUE(device.traffic().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

} // namespace
