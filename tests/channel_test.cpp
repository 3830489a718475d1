// The command channel: requests, data blocks, replies and the pause after a
// command-only write.
#include "device_test.h"

#include "command_set.h"

#include "channel.h"
#include "kippolink.h"
#include "probe.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <numeric>

using namespace kippotest;
using ::testing::ElementsAre;

namespace {

class ChannelTest : public DeviceTest {};

// Builds a deterministic byte run where each byte is seed plus seven times its index, cut to eight
// bits; with seed 1 it starts 1, 8, 15, 22, and index 37 gives 260, stored as 4.
Bytes pattern(size_t length, uint8_t seed = 1) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST_F(ChannelTest, ReadMemSendsItsRequestAndTakesTheReplyIntoTheBuffer) {
    auto& device = connectDevice();
    device.writeMemory(0x130000, pattern(16));
    Bytes buffer(16, 0);
    EXPECT_EQ(ismReadMem(buffer.data(), 0x130000, 16), 0);
    // The request is the command byte 0x02, then the address 0x130000 as four little-endian bytes
    // (00 00 13 00), then the length 16 as four little-endian bytes (10 00 00 00): nine bytes in
    // all.
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x02, 0x00, 0x00, 0x13, 0x00, 0x10, 0x00, 0x00, 0x00}), in(pattern(16))));
    EXPECT_EQ(buffer, pattern(16));
    EXPECT_EQ(kippo::lastReplyLength, 16u);
}

// The write request uses command byte 0x03 and the same layout, so length 4096 (0x1000) goes out
// as 00 10 00 00, and the data follows as its own transfer.
TEST_F(ChannelTest, WriteMemSendsTheRequestThenTheDataAsASecondWriteWithoutPause) {
    kippoemu::Settings old;
    old.version = 100; // below the no-pause version: still no pause with data
    auto& device = connectDevice(old);
    const Bytes data = pattern(4096, 9);
    EXPECT_EQ(ismWriteMem(data.data(), 0x130000, 4096), 0);
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x03, 0x00, 0x00, 0x13, 0x00, 0x00, 0x10, 0x00, 0x00}), out(data)));
    EXPECT_EQ(device.readMemory(0x130000, 4096), data);
    EXPECT_TRUE(clock.sleeps().empty());
}

// The shown cases map argument 4 to command byte 0x01 and argument 5 to 0x08, each followed by the
// argument and three zero bytes; neither call waits for a reply.
TEST_F(ChannelTest, ExecSendsOneOfTwoCommandBytesAndReadsNothing) {
    auto& device = connectDevice();
    EXPECT_EQ(ismExec(4), 0);
    EXPECT_EQ(ismExec(5), 0);
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x01, 0x04, 0x00, 0x00, 0x00}), out({0x08, 0x05, 0x00, 0x00, 0x00})));
}

TEST_F(ChannelTest, CommandOnlyWritesPauseFifteenMillisecondsBelowVersion263) {
    auto& device = connectDevice();
    const uint8_t command[2] = {0x04, 0x01};
    const std::vector<std::pair<const char*, std::function<int32_t()>>> writes = {
        {"ismExec", [] { return ismExec(4); }},
        {"ismWriteMem of 0 bytes", [] { return ismWriteMem(nullptr, 0x130000, 0); }},
        {"ismCmdW without data", [&] { return ismCmdW(command, 2, nullptr, 0); }},
    };
    // Versions -1, 0 and 262 fall below 263 and must pause; 263 and 300 must not, so both sides of
    // the boundary are checked.
    for (int32_t version : {-1, 0, 262, 263, 300}) {
        for (const auto& [name, write] : writes) {
            // The version and the records are reset before every write so that each write's single
            // transfer and sleep are judged on their own.
            kippo::cachedVersion = version;
            clock.clearRecords();
            device.clearTraffic();
            EXPECT_EQ(write(), 0) << name;
            EXPECT_EQ(device.outTransfers().size(), 1u) << name;
            const auto sleeps = clock.sleeps();
            if (version < 263) {
                ASSERT_EQ(sleeps.size(), 1u) << name << " at " << version;
                EXPECT_EQ(sleeps[0].ms, 15u);
                EXPECT_EQ(sleeps[0].kind, kippo::os::Clock::Pause::AlertableSleep);
            } else {
                EXPECT_TRUE(sleeps.empty()) << name << " at " << version;
            }
        }
    }
}

// A request that is followed by a read gets no pause even at version 0, where a command-only write
// would sleep 15 ms.
TEST_F(ChannelTest, CmdRNeverPauses) {
    auto& device = connectDevice();
    kippo::cachedVersion = 0;
    uint8_t buffer[8];
    EXPECT_EQ(ismReadMem(buffer, 0x100000, 8), 0);
    EXPECT_EQ(device.outTransfers().size(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ChannelTest, WithNoSlotOpenEveryFunctionFailsAndWritesNothing) {
    auto& device = addDevice();
    uint8_t buffer[16] = {};
    const uint8_t command[1] = {0x00};
    // The first round runs before any connection; the second runs after an ismInit and ismExit
    // cycle, so a closed slot must refuse calls just as a never-opened one does.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ismCmdW(command, 1, nullptr, 0), 1);
        EXPECT_EQ(ismCmdR(command, 1, buffer, 8), 1);
        EXPECT_EQ(ismReadMem(buffer, 0x100000, 16), 1);
        EXPECT_EQ(ismWriteMem(buffer, 0x100000, 16), 1);
        EXPECT_EQ(ismExec(4), 1);
        // Again after a connection was made and closed.
        ASSERT_EQ(ismInit(), 0);
        ismExit();
        device.clearTraffic();
    }
    EXPECT_TRUE(device.traffic().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ChannelTest, WithTheInPipeClosedTheRequestGoesOutAndNothingIsRead) {
    auto& device = connectDevice();
    // 77 is a marker: if the failed read left it alone, the reply length was never touched.
    kippo::lastReplyLength = 77;
    kippo::os::CloseHandle(kippo::currentSlot->inPipe);
    kippo::currentSlot->inPipe = kippo::os::INVALID_HANDLE_VALUE;
    uint8_t buffer[16];
    EXPECT_EQ(ismReadMem(buffer, 0x100000, 16), 1);
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x02, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00})));
    EXPECT_EQ(kippo::lastReplyLength, 77u);
}

TEST_F(ChannelTest, AShortReplyLeavesTheRestOfTheBufferAsItWas) {
    auto& device = connectDevice();
    device.writeMemory(0x100000, pattern(16));
    // Replies to read-memory requests are cut to 10 bytes, so only the first 10 of the 16 buffer
    // bytes change and the 0xAA filler shows what was left.
    device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_READ_MEM, 10, 1); });
    Bytes buffer(16, 0xAA);
    EXPECT_EQ(ismReadMem(buffer.data(), 0x100000, 16), 0);
    Bytes expected = pattern(16);
    std::fill(expected.begin() + 10, expected.end(), 0xAA);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(kippo::lastReplyLength, 10u);
}

TEST_F(ChannelTest, AReadTakesAtMostTheLengthAskedAndTheRestOfThatTransferIsLost) {
    auto& device = connectDevice();
    device.writeMemory(0x100000, pattern(16));
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 16);
    Bytes buffer(16, 0);
    // The request asks the device for 16 bytes but the call reads only 8, so lastReplyLength stops
    // at 8.
    EXPECT_EQ(ismCmdR(request.data(), 9, buffer.data(), 8), 0);
    EXPECT_EQ(kippo::lastReplyLength, 8u);
    const Bytes stored = pattern(16);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(stored.begin(), stored.begin() + 8));
    // The next reply is the next request's, not the rest of this one.
    EXPECT_EQ(ismGetVersion(nullptr, 1), 288);
}

TEST_F(ChannelTest, OneTransferCarriesAMebibyteEachWay) {
    auto& device = connectDevice();
    const Bytes data = pattern(1 << 20, 3);
    EXPECT_EQ(ismWriteMem(data.data(), 0x100000, 1 << 20), 0);
    Bytes back(1 << 20, 0);
    EXPECT_EQ(ismReadMem(back.data(), 0x100000, 1 << 20), 0);
    EXPECT_EQ(back, data);
    const auto steps = conversation(device.traffic());
    // There are four steps: the write request, its 1 MiB (1048576-byte) data, the read request and
    // its 1 MiB reply; indices 1 and 3 are the two large transfers.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1].bytes.size(), 1u << 20);
    EXPECT_EQ(steps[3].bytes.size(), 1u << 20);
}

TEST_F(ChannelTest, AVanishedDeviceFailsTransfersWithoutHanging) {
    auto& device = connectDevice();
    device.vanish();
    uint8_t buffer[16];
    // The marker 5 must drop to 0, which shows that the read ran and got nothing rather than being
    // skipped.
    kippo::lastReplyLength = 5;
    EXPECT_EQ(ismReadMem(buffer, 0x100000, 16), 0); // the channel reports only closed pipes
    EXPECT_EQ(kippo::lastReplyLength, 0u);
    EXPECT_EQ(ismGetVersion(nullptr, 1), -1);
}

TEST_F(ChannelTest, ADeviceThatVanishesBetweenRequestAndDataNeverTakesTheData) {
    auto& device = connectDevice();
    // The device takes the nine-byte request and is gone before the 64 data bytes arrive, so only
    // the request appears in the traffic and the stored memory stays different from the data.
    device.vanishAfterWrites(1);
    const Bytes data = pattern(64);
    EXPECT_EQ(ismWriteMem(data.data(), 0x100000, 64), 0); // failed writes are not noticed
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x03, 0x00, 0x00, 0x10, 0x00, 0x40, 0x00, 0x00, 0x00})));
    EXPECT_FALSE(device.running());
    EXPECT_NE(device.readMemory(0x100000, 64), data);
}

} // namespace
