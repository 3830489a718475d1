// The version probe and the cache of the version and DeviceInfo.
#include "device_test.h"

#include "command_set.h"

#include "channel.h"
#include "kippolink.h"
#include "probe.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <array>

using namespace kippotest;
using ::testing::ElementsAre;

namespace {

// ProbeTest gives the DeviceInfo tests a way to build 32-byte records whose source and version can
// be read back from any byte.
class ProbeTest : public DeviceTest {
protected:
    // A DeviceInfo whose every byte tells which record it came from.
    static std::array<uint8_t, 32> record(uint8_t seed, uint16_t version) {
        // Value-initialised so the array starts at zero before every byte is overwritten.
        std::array<uint8_t, 32> info{};
        for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(seed + i);
        // The version goes little-endian into bytes 4 and 5, over the seed pattern; record(0x40,
        // 288) gives info[4] = 0x20 and info[5] = 0x01.
        info[4] = static_cast<uint8_t>(version);
        info[5] = static_cast<uint8_t>(version >> 8);
        return info;
    }
};

TEST_F(ProbeTest, BeforeAnyProbeTheCacheIsZeroAndNothingIsSent) {
    auto& device = addDevice();
    std::array<uint8_t, 32> info;
    info.fill(0x55);
    // With a flag of 0 the call only reads the cache: before any probe it returns 0 and zeroes all
    // 32 bytes, with no traffic.
    EXPECT_EQ(ismGetVersion(info.data(), 0), 0);
    EXPECT_EQ(info, (std::array<uint8_t, 32>{}));
    EXPECT_TRUE(device.traffic().empty());
}

TEST_F(ProbeTest, TheInformationRequestFollowsTheVersion) {
    struct Case {
        uint16_t version;
        uint8_t asked; // 0: no information request
    };
    // The amount requested depends on the version: 20 or less asks nothing beyond the 8-byte
    // version reply, 21 to 24 asks 24 bytes, and 25 or more asks all 32.
    for (const Case& c : {Case{0, 0}, Case{20, 0}, Case{21, 24}, Case{24, 24}, Case{25, 32}, Case{263, 32},
                          Case{32767, 32}, Case{32768, 32}, Case{65535, 32}}) {
        auto& device = addDevice();
        // A first probe at version 288 fills the whole cache, so bytes that the second probe does
        // not reach can be told apart by their seed.
        const auto earlier = record(0x40, 288);
        device.withFirmware([&](auto& f) { f.setDeviceInfo(earlier); });
        ASSERT_EQ(ismInit(), 0);
        device.withFirmware([&](auto& f) { f.setDeviceInfo(record(0xA0, c.version)); });
        device.clearTraffic();

        std::array<uint8_t, 32> info;
        info.fill(0x55);
        EXPECT_EQ(ismGetVersion(info.data(), 1), c.version);
        const auto now = record(0xA0, c.version);
        // Each probe first sends a lone 0x00 and reads an 8-byte reply before any information
        // request.
        std::vector<Step> expected = {out({0x00}), in(Bytes(now.begin(), now.begin() + 8))};
        if (c.asked) {
            expected.push_back(out({0x00, c.asked}));
            expected.push_back(in(Bytes(now.begin(), now.begin() + c.asked)));
        }
        EXPECT_EQ(conversation(device.traffic()), expected) << c.version;
        // Bytes the requests did not fill keep what the earlier probe left.
        const size_t filled = c.asked ? c.asked : 8;
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(info[i], i < filled ? now[i] : earlier[i]) << c.version << " byte " << i;
        // A null buffer with flag 0 returns the cached version without sending.
        EXPECT_EQ(ismGetVersion(nullptr, 0), c.version);
        ismExit();
        devices.clear();
    }
}

TEST_F(ProbeTest, AFirstProbeLeavesZerosWhereNoReplyReached) {
    kippoemu::Settings settings;
    settings.version = 24;
    auto& device = addDevice(settings);
    ASSERT_EQ(ismInit(), 0);
    std::array<uint8_t, 32> info;
    info.fill(0x55);
    ismGetVersion(info.data(), 0);
    const auto sent = device.withFirmware([&](auto& f) { return f.deviceInfo(); });
    // At version 24 the first probe fills 24 bytes; the rest stay at the cache's initial zeros,
    // not the caller's 0x55.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(info[i], i < 24 ? sent[i] : 0) << i;
}

TEST_F(ProbeTest, WrongLengthRepliesResetTheDeviceAndAreTriedThreeTimes) {
    struct Case {
        int wrongReplies;
        int32_t result;
    };
    // One or two wrong replies still end with version 288 on a later try; three or more give -1.
    for (const Case& c : {Case{1, 288}, Case{2, 288}, Case{3, -1}, Case{5, -1}}) {
        auto& device = connectDevice();
        device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_VERSION, 6, c.wrongReplies); });
        std::array<uint8_t, 32> info;
        info.fill(0x55);
        CapturedStdout output;
        EXPECT_EQ(ismGetVersion(info.data(), 1), c.result);
        // At most three tries are made, so the case with five wrong replies shows the same three
        // resets as the case with three.
        const int lines = std::min(c.wrongReplies, 3);
        std::string expectedText;
        for (int i = 0; i < lines; ++i) expectedText += "donef=0 dlen=6 derr=0 ResetDevice!!\n";
        EXPECT_EQ(output.text(), expectedText);

        const auto sent = device.withFirmware([&](auto& f) { return f.deviceInfo(); });
        std::vector<Step> expected;
        for (int i = 0; i < lines; ++i) {
            expected.push_back(out({0x00}));
            expected.push_back(in(Bytes(sent.begin(), sent.begin() + 6)));
            expected.push_back(reset());
        }
        if (c.result != -1) {
            expected.push_back(out({0x00}));
            expected.push_back(in(Bytes(sent.begin(), sent.begin() + 8)));
            expected.push_back(out({0x00, 0x20}));
            expected.push_back(in(Bytes(sent.begin(), sent.end())));
        } else {
            // After three failures the caller's buffer is not written.
            EXPECT_EQ(info[0], 0x55); // info untouched
        }
        EXPECT_EQ(conversation(device.traffic()), expected) << c.wrongReplies;
        // The retries follow each other without any sleep.
        EXPECT_TRUE(clock.sleeps().empty());
        // A failed probe leaves -1 in the cache.
        EXPECT_EQ(ismGetVersion(nullptr, 0), c.result);
        ismExit();
        devices.clear();
    }
}

TEST_F(ProbeTest, AnEmptyReplyCountsAsAWrongLength) {
    auto& device = connectDevice();
    device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_VERSION, 0, 1); });
    CapturedStdout output;
    // A zero-length reply follows the same reset-and-retry path as a short one and still succeeds
    // on the second try.
    EXPECT_EQ(ismGetVersion(nullptr, 1), 288);
    EXPECT_EQ(output.text(), "donef=0 dlen=0 derr=0 ResetDevice!!\n");
}

TEST_F(ProbeTest, AClosedOutPipeFailsAtOnceAndForgetsTheEarlierVersion) {
    auto& device = connectDevice();
    EXPECT_EQ(kippo::cachedVersion, 288);
    kippo::os::CloseHandle(kippo::currentSlot->outPipe);
    kippo::currentSlot->outPipe = kippo::os::INVALID_HANDLE_VALUE;
    CapturedStdout output;
    std::array<uint8_t, 32> info;
    info.fill(0x55);
    // An invalid out pipe fails before anything is sent or printed, and the cache drops 288 for
    // -1.
    EXPECT_EQ(ismGetVersion(info.data(), 1), -1);
    EXPECT_EQ(output.text(), "");
    EXPECT_TRUE(device.traffic().empty());
    EXPECT_EQ(info[0], 0x55);
    EXPECT_EQ(ismGetVersion(nullptr, 0), -1);
}

TEST_F(ProbeTest, ThePipesOfARemovedDeviceFailTheProbe) {
    auto& device = connectDevice();
    device.vanish();
    CapturedStdout output;
    EXPECT_EQ(ismGetVersion(nullptr, 1), -1);
    // A failed read delivers 0 bytes: three tries, each with a reset that fails too.
    EXPECT_EQ(output.text(), "donef=0 dlen=0 derr=0 ResetDevice!!\n"
                             "donef=0 dlen=0 derr=0 ResetDevice!!\n"
                             "donef=0 dlen=0 derr=0 ResetDevice!!\n");
}

TEST_F(ProbeTest, TheCacheOutlivesExit) {
    connectDevice();
    ismExit();
    std::array<uint8_t, 32> info{};
    // The cached version and DeviceInfo stay readable after ismExit; byte 4 holds the low byte of
    // 288.
    EXPECT_EQ(ismGetVersion(info.data(), 0), 288);
    EXPECT_EQ(info[4], 288 & 0xFF);
}

TEST_F(ProbeTest, AResetDropsRepliesNotYetRead) {
    auto& device = connectDevice();
    device.writeMemory(0x100000, {1, 2, 3, 4, 5, 6});
    // A 6-byte memory reply that nobody reads comes first, so the probe's
    // first try sees a wrong length and resets the device; the reset drops
    // that try's own version reply, so the next read gets memory again.
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 6);
    ismCmdW(request.data(), 9, nullptr, 0);
    CapturedStdout output;
    EXPECT_EQ(ismGetVersion(nullptr, 1), 288);
    EXPECT_EQ(output.text(), "donef=0 dlen=6 derr=0 ResetDevice!!\n");
    uint8_t buffer[4] = {};
    // Reading at offset 2 gives bytes 3 to 6, so this read gets its own reply and nothing from the
    // earlier memory request is still queued.
    EXPECT_EQ(ismReadMem(buffer, 0x100002, 4), 0);
    EXPECT_THAT(buffer, ElementsAre(3, 4, 5, 6));
}

} // namespace
