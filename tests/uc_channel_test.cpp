// The UC channel: one command each, the bytes passed through unchanged.
#include "device_test.h"

#include "kippolink.h"
#include "probe.h"

#include <gmock/gmock.h>

#include <functional>

using namespace kippotest;
using ::testing::ElementsAre;

namespace {

// The fixture adds nothing to DeviceTest.
class UcChannelTest : public DeviceTest {};

struct UcCall {
    const char* name;
    std::function<int32_t(uint8_t*)> call;
    uint8_t command;
};

// Each row pairs a UC call with the command byte expected as its first OUT transfer. Write and
// read use fixed lengths, 4 and 16.
const std::vector<UcCall>& ucCalls() {
    static const std::vector<UcCall> calls = {
        {"ismUCOpen", [](uint8_t* buffer) { return ismUCOpen(buffer); }, 13},
        {"ismUCClose", [](uint8_t*) { return ismUCClose(); }, 14},
        {"ismUCWrite", [](uint8_t* buffer) { return ismUCWrite(buffer, 4); }, 11},
        {"ismUCRead", [](uint8_t* buffer) { return ismUCRead(buffer, 16); }, 10},
        {"ismUCGetStat", [](uint8_t* buffer) { return ismUCGetStat(buffer); }, 12},
    };
    return calls;
}

TEST_F(UcChannelTest, EveryCallRefusesBelowVersion49WithoutTraffic) {
    auto& device = connectDevice();
    // 48 and 49 bracket the lowest version accepted; -1 and 0 must be refused as well.
    for (int32_t version : {-1, 0, 48, 49}) {
        for (const UcCall& uc : ucCalls()) {
            // Setting the cached version directly picks the version each call checks. Traffic and
            // records are cleared on every round, so each call is judged on its own.
            kippo::cachedVersion = version;
            device.clearTraffic();
            clock.clearRecords();
            Bytes buffer(32, 0x5A);
            const int32_t result = uc.call(buffer.data());
            if (version < 49) {
                EXPECT_EQ(result, ISM_ERR_VERSION) << uc.name << " at " << version;
                EXPECT_TRUE(device.traffic().empty()) << uc.name << " at " << version;
                EXPECT_TRUE(clock.sleeps().empty()) << uc.name << " at " << version;
                // The 0x5A fill must come back untouched when the call is refused.
                EXPECT_EQ(buffer, Bytes(32, 0x5A)) << uc.name << " at " << version;
            } else {
                EXPECT_EQ(result, 0) << uc.name;
                ASSERT_FALSE(device.outTransfers().empty()) << uc.name;
                EXPECT_EQ(device.outTransfers()[0], Bytes{uc.command}) << uc.name;
            }
        }
    }
}

TEST_F(UcChannelTest, WithNoSlotOpenEveryCallFailsWithoutTraffic) {
    auto& device = addDevice();
    // Without ismInit no slot is open. The version passes its check, so each call fails with 1 at
    // the slot instead.
    kippo::cachedVersion = 288;
    for (const UcCall& uc : ucCalls()) {
        Bytes buffer(32, 0);
        EXPECT_EQ(uc.call(buffer.data()), 1) << uc.name;
    }
    EXPECT_TRUE(device.traffic().empty());
}

TEST_F(UcChannelTest, OpenAndStatusFillExactlyTheirReplyLengths) {
    auto& device = connectDevice();
    Bytes opened(40, 0xCC), status(20, 0xCC);
    EXPECT_EQ(ismUCOpen(opened.data()), 0);
    EXPECT_EQ(ismUCGetStat(status.data()), 0);
    const auto steps = conversation(device.traffic());
    // Open sends 13 and gets a 28-byte reply; status sends 12 and gets a 12-byte reply.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], out({13}));
    EXPECT_EQ(steps[1].bytes.size(), 28u);
    EXPECT_EQ(steps[2], out({12}));
    // open, nothing waiting
    EXPECT_EQ(steps[3], in({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 28), steps[1].bytes);
    // Bytes past each reply keep 0xCC: 40 − 28 = 12 of them after the open, and 20 − 12 = 8 after
    // the status.
    EXPECT_EQ(Bytes(opened.begin() + 28, opened.end()), Bytes(12, 0xCC));
    EXPECT_EQ(Bytes(status.begin(), status.begin() + 12), steps[3].bytes);
    EXPECT_EQ(Bytes(status.begin() + 12, status.end()), Bytes(8, 0xCC));
}

TEST_F(UcChannelTest, AWriteSendsTheCommandByteThenTheDataAsASecondWrite) {
    // The versions straddle 263, where the empty-write pause below stops.
    for (uint16_t version : {49, 262, 263}) {
        kippoemu::Settings settings;
        settings.version = version;
        auto& device = connectDevice(settings);
        const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x0B};
        EXPECT_EQ(ismUCWrite(data.data(), 5), 0);
        EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({11}), out(data)));
        EXPECT_TRUE(clock.sleeps().empty()) << version;
        ismExit();
        // Exiting and dropping the device each round lets the next connectDevice start afresh.
        devices.clear();
    }
}

TEST_F(UcChannelTest, AWriteOfNothingSendsTheCommandByteAloneAndPausesBelow263) {
    for (uint16_t version : {49, 262, 263}) {
        kippoemu::Settings settings;
        settings.version = version;
        auto& device = connectDevice(settings);
        const uint8_t data[1] = {0x42};
        EXPECT_EQ(ismUCWrite(data, 0), 0);
        EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({11})));
        // Below 263, an empty write pauses 15 ms once; at 263 it does not pause.
        EXPECT_EQ(clock.sleepLengths(), version < 263 ? std::vector<uint32_t>{15} : std::vector<uint32_t>{}) << version;
        ismExit();
        devices.clear();
    }
}

TEST_F(UcChannelTest, AShortReadLeavesTheRestOfTheBufferAsItWas) {
    auto& device = connectDevice();
    Bytes scratch(28);
    // The channel is opened first so that it keeps the written data.
    ASSERT_EQ(ismUCOpen(scratch.data()), 0);
    const Bytes sent = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(ismUCWrite(sent.data(), 10), 0);
    device.clearTraffic();
    Bytes buffer(64, 0xAB);
    EXPECT_EQ(ismUCRead(buffer.data(), 64), 0);
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({10}), in(sent)));
    Bytes expected = sent;
    // Ten bytes come back; the other 54 keep 0xAB.
    expected.resize(64, 0xAB);
    EXPECT_EQ(buffer, expected);
}

TEST_F(UcChannelTest, WhatIsWrittenComesBackInReadsOfTheAskedLength) {
    auto& device = connectDevice();
    Bytes scratch(28);
    ASSERT_EQ(ismUCOpen(scratch.data()), 0);
    Bytes sent(100);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 3 + 1);
    // Blocks that look like requests are data all the same.
    sent[0] = 0x01;  // ismExec's command byte
    sent[60] = 0x0A; // a UC read request
    // The data is written as two blocks, 60 bytes and then 40.
    ASSERT_EQ(ismUCWrite(sent.data(), 60), 0);
    ASSERT_EQ(ismUCWrite(sent.data() + 60, 40), 0);

    Bytes status(12);
    ASSERT_EQ(ismUCGetStat(status.data()), 0);
    // Byte 0 is 1 for an open channel, and bytes 4–7 hold the 100 bytes waiting.
    EXPECT_EQ(status, (Bytes{1, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}));

    Bytes received;
    for (int32_t asked : {30, 30, 30, 30}) {
        Bytes part(asked, 0);
        ASSERT_EQ(ismUCRead(part.data(), asked), 0);
        // Four reads of 30 deliver 30, 30, 30 and 10 of the 100 bytes; only the delivered part is
        // kept.
        const size_t came = std::min<size_t>(asked, sent.size() - received.size());
        received.insert(received.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(came));
    }
    EXPECT_EQ(received, sent);
    ASSERT_EQ(ismUCGetStat(status.data()), 0);
    EXPECT_EQ(status, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The last read found 10 bytes of the 30 it asked for.
    const auto steps = conversation(device.traffic());
    // After the last read come its OUT and IN and then the status OUT and IN, so third from the
    // end is the last read's reply.
    EXPECT_EQ(steps[steps.size() - 3].bytes.size(), 10u);
}

TEST_F(UcChannelTest, CloseDropsTheDevicesAnswer) {
    auto& device = connectDevice();
    Bytes scratch(28);
    // A close of a channel that is not open answers 0xFF, of an open one 0.
    EXPECT_EQ(ismUCClose(), 0);
    // The first close, on a channel that is not open, still returned 0.
    ASSERT_EQ(ismUCOpen(scratch.data()), 0);
    device.clearTraffic();
    EXPECT_EQ(ismUCClose(), 0);
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({14}), in({0x00})));
    device.clearTraffic();
    // The device now answers 0xFF, yet the call returns 0.
    EXPECT_EQ(ismUCClose(), 0);
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({14}), in({0xFF})));
}

TEST_F(UcChannelTest, WithTheInPipeClosedTheCommandGoesOutAndNothingIsRead) {
    auto& device = connectDevice();
    // The current slot's IN handle is closed and marked invalid.
    closeInPipe();
    Bytes buffer(32, 0x11);
    // Status and read send their command, then fail with 1 and leave the buffer as it was.
    EXPECT_EQ(ismUCGetStat(buffer.data()), 1);
    EXPECT_EQ(ismUCRead(buffer.data(), 32), 1);
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({12}), out({10})));
    EXPECT_EQ(buffer, Bytes(32, 0x11));
    // A write needs no IN pipe.
    EXPECT_EQ(ismUCWrite(buffer.data(), 2), 0);
}

} // namespace
