// The device services: the clock, the heap address and the screen capture.
#include "device_test.h"

#include "command_set.h"

#include "kippolink.h"
#include "probe.h"

#include <gmock/gmock.h>

#include <functional>

using namespace kippotest;
using kippo::os::Clock;
using ::testing::ElementsAre;

namespace {

class ServicesTest : public DeviceTest {
protected:
    static kippoemu::Settings withVersion(uint16_t version) {
        kippoemu::Settings settings;
        settings.version = version;
        return settings;
    }
};

Bytes littleEndian(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Minimums are 257 for the clock, 258 for the capture and 259 for the heap address, so 256 and
// below refuse all three, 257 passes only the clock and 259 passes all. A refusal must leave no
// wire traffic, no pause and the 0x5A buffer untouched.
TEST_F(ServicesTest, EachServiceRefusesBelowItsVersionWithoutTraffic) {
    struct Service {
        const char* name;
        int32_t minimum;
        std::function<int32_t(uint8_t*)> call;
    };
    const std::vector<Service> services = {
        {"ismRTCSet", 257, [](uint8_t*) { return ismRTCSet(2026, 12, 15, 19, 40, 0); }},
        {"ismLCDCaptureScreen", 258, [](uint8_t* buffer) { return ismLCDCaptureScreen(buffer, 64); }},
        {"ismHeapGetAdrs", 259, [](uint8_t* buffer) { return ismHeapGetAdrs(buffer); }},
    };
    auto& device = connectDevice();
    for (int32_t version : {-1, 0, 256, 257, 258, 259}) {
        for (const Service& service : services) {
            // The version goes straight into the cache after the single connection, so each gate
            // is checked against the cached value, not a new probe.
            kippo::cachedVersion = version;
            device.clearTraffic();
            clock.clearRecords();
            Bytes buffer(64, 0x5A);
            const int32_t result = service.call(buffer.data());
            if (version < service.minimum) {
                EXPECT_EQ(result, ISM_ERR_VERSION) << service.name << " at " << version;
                EXPECT_TRUE(device.traffic().empty()) << service.name << " at " << version;
                EXPECT_TRUE(clock.sleeps().empty()) << service.name << " at " << version;
                EXPECT_EQ(buffer, Bytes(64, 0x5A)) << service.name << " at " << version;
            } else {
                EXPECT_EQ(result, 0) << service.name << " at " << version;
                EXPECT_FALSE(device.outTransfers().empty()) << service.name << " at " << version;
            }
        }
    }
}

// Out-of-range arguments are cut, not refused. The year -2 keeps its low 16 bits as FE FF, 0x1FF
// and -1 become FF, and 0x102 becomes 02. The whole request is one OUT transfer with no IN after
// it.
TEST_F(ServicesTest, TheClockRequestNarrowsItsValuesAndReadsNoReply) {
    // 257 and 263 sit either side of the version where the 15 ms pause after a command-only write
    // stops.
    for (uint16_t version : {257, 263}) {
        auto& device = connectDevice(withVersion(version));
        EXPECT_EQ(ismRTCSet(-2, 0x1FF, 0x102, 31, -1, 0x3B), 0);
        EXPECT_THAT(conversation(device.traffic()),
                    ElementsAre(out({0x0F, 0x00, 0xFE, 0xFF, 0xFF, 0x02, 0x1F, 0xFF, 0x3B, 0x00})));
        EXPECT_THAT(device.withFirmware([&](auto& f) { return f.clockValues(); }), ElementsAre(0xFFFE, 0xFF, 0x02, 0x1F, 0xFF, 0x3B));
        // A command-only write: the channel's pause below version 263.
        EXPECT_EQ(clock.sleepLengths(), version < 263 ? std::vector<uint32_t>{15} : std::vector<uint32_t>{});
        // Each version needs a fresh connection, so the slot is released and the virtual device
        // dropped before the next pass.
        ismExit();
        devices.clear();
    }
}

TEST_F(ServicesTest, TheHeapAddressGoesIntoTheFirstFourBytesOfTheBuffer) {
    kippoemu::Settings settings;
    settings.heapAddress = 0x1A2B3C;
    auto& device = connectDevice(settings);
    Bytes buffer(8, 0xEE);
    EXPECT_EQ(ismHeapGetAdrs(buffer.data()), 0);
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({0x12}), in({0x3C, 0x2B, 0x1A, 0x00})));
    // Only the first four bytes take the reply 3C 2B 1A 00, the little-endian form of 0x1A2B3C;
    // the 0xEE bytes after them show that nothing more is written.
    EXPECT_EQ(buffer, (Bytes{0x3C, 0x2B, 0x1A, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// A device exists but no slot was claimed. The cached version of 300 passes every version gate, so
// the result 1 comes from the missing connection alone.
TEST_F(ServicesTest, WithNoSlotOpenEveryServiceFailsWithoutTraffic) {
    auto& device = addDevice();
    kippo::cachedVersion = 300;
    uint8_t buffer[16] = {};
    EXPECT_EQ(ismRTCSet(1, 2, 3, 4, 5, 6), 1);
    EXPECT_EQ(ismHeapGetAdrs(buffer), 1);
    EXPECT_EQ(ismLCDCaptureScreen(buffer, 16), 1);
    EXPECT_TRUE(device.traffic().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

// The roads of a capture, counted on the wire and on the clock.
TEST_F(ServicesTest, ACaptureWaitsForTheFrameThenReadsItAndSwitchesOff) {
    const Bytes on = {0x10, 0x01}, off = {0x10, 0x00}, state = {0x11};
    enum class Fault { None, InPipeClosed, ShortStateAt50 };
    struct Case {
        const char* road;
        uint16_t version;
        int readyAt; // 0: never
        Fault fault;
        int32_t result;
        size_t stateRequests;
        size_t pauses; // of 20 ms
        bool frameRead;
    };
    // Requests count from 1, and a 20 ms pause follows each state that is not ready. Ready at the
    // 100th gives 100 requests and 99 pauses; never ready gives 100 requests and 100 pauses before
    // ISM_ERR_TIMEOUT.
    const Case cases[] = {
        {"ready at once", 288, 1, Fault::None, 0, 1, 0, true},
        {"ready at once, below 263", 258, 1, Fault::None, 0, 1, 0, true},
        {"ready at the 100th request", 288, 100, Fault::None, 0, 100, 99, true},
        {"never ready", 288, 0, Fault::None, ISM_ERR_TIMEOUT, 100, 100, false},
        {"a state request that fails", 288, 1, Fault::InPipeClosed, 1, 1, 0, false},
        {"a short state at the 50th request", 288, 0, Fault::ShortStateAt50, 1, 50, 49, false},
    };
    const uint32_t length = kippoemu::kScreenBytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        kippoemu::Settings settings = withVersion(c.version);
        settings.captureReadyAt = c.readyAt;
        auto& device = connectDevice(settings);
        if (c.fault == Fault::InPipeClosed) {
            closeInPipe();
        }
        // Fires after 49 pauses of 20 ms, when the 50th state request is due, and shortens the
        // state reply so that request fails the capture with 1.
        if (c.fault == Fault::ShortStateAt50)
            clock.at(clock.nowMs() + 49 * 20, [&device] { device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_LCD_STATE, 11, 1); }); });

        Bytes buffer(length + 4, 0x77);
        EXPECT_EQ(ismLCDCaptureScreen(buffer.data(), static_cast<int32_t>(length)), c.result);

        const auto outs = device.outTransfers();
        // Capture on is the first OUT and capture off the last on every road, so even a failed
        // capture is switched off.
        ASSERT_GE(outs.size(), 2u);
        EXPECT_EQ(outs.front(), on);
        EXPECT_EQ(outs.back(), off);
        EXPECT_EQ(static_cast<size_t>(std::count(outs.begin(), outs.end(), state)), c.stateRequests);
        const Bytes frameRequest = [&] {
            const auto bytes = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, settings.screenAddress, length);
            return Bytes(bytes.begin(), bytes.end());
        }();
        // The traffic is on, the state requests, the frame read when the frame was ready, and off,
        // with the frame request just before off.
        EXPECT_EQ(outs.size(), 2 + c.stateRequests + (c.frameRead ? 1 : 0));
        if (c.frameRead) {
            EXPECT_EQ(outs[outs.size() - 2], frameRequest);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), kippoemu::screenTestPattern());
            EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(4, 0x77));
        } else {
            EXPECT_EQ(buffer, Bytes(length + 4, 0x77));
        }

        std::vector<uint32_t> expectedSleeps;
        // Below 263 each command-only write, on and off, is followed by a 15 ms pause, around the
        // 20 ms polling pauses. Every pause must be an alertable sleep.
        if (c.version < 263) expectedSleeps.push_back(15); // after capture on
        expectedSleeps.insert(expectedSleeps.end(), c.pauses, 20);
        if (c.version < 263) expectedSleeps.push_back(15); // after capture off
        EXPECT_EQ(clock.sleepLengths(), expectedSleeps);
        for (const auto& pause : clock.sleeps()) EXPECT_EQ(pause.kind, Clock::Pause::AlertableSleep);
        EXPECT_FALSE(device.withFirmware([&](auto& f) { return f.captureOn(); }));
        ismExit();
        devices.clear();
    }
}

// Three state requests: two all-zero 12-byte replies, then one with byte 0 set to 1 and 0x250000
// little-endian in bytes 8 to 11. That gives ten steps: on, three request-reply pairs, the read
// and its reply, and off.
TEST_F(ServicesTest, TheFrameIsReadFromTheAddressTheStateReports) {
    kippoemu::Settings settings;
    settings.screenAddress = 0x250000;
    settings.captureReadyAt = 3;
    auto& device = connectDevice(settings);
    Bytes buffer(kippoemu::kScreenBytes);
    EXPECT_EQ(ismLCDCaptureScreen(buffer.data(), static_cast<int32_t>(buffer.size())), 0);
    Bytes readyState(12, 0);
    readyState[0] = 1;
    const Bytes address = littleEndian(0x250000);
    std::copy(address.begin(), address.end(), readyState.begin() + 8);
    const auto steps = conversation(device.traffic());
    // capture on, two states not ready, the ready one, the read, capture off
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[1], out({0x11}));
    EXPECT_EQ(steps[2], in(Bytes(12, 0)));
    EXPECT_EQ(steps[6], in(readyState));
    // The buffer must match the device memory at the reported address, not at a fixed one.
    EXPECT_EQ(buffer, device.readMemory(0x250000, kippoemu::kScreenBytes));
    EXPECT_EQ(buffer, kippoemu::screenTestPattern());
}

} // namespace
