// The virtual KIPPO's link model: the time a full-speed USB link and NOR
// flash take, passed on the clock in use while the library's own pause
// records stay as they are.
#include "device_test.h"

#include "flash.h"
#include "kippolink.h"

#include <functional>

using namespace kippotest;

namespace {

constexpr uint32_t kSector = 0x812000;
uint8_t buffer[4096];

class LinkModelTest : public DeviceTest {
protected:
    kippoemu::VirtualKippo& connectModelled(bool enabled = true) {
        kippoemu::Settings settings;
        settings.link.enabled = enabled;
        return connectDevice(settings);
    }
};

// 1 ms a transfer, 1.2 MB/s of payload, 45 ms an erase, 10 ms a sector
// programmed: a 4 KB read is 1 ms + 7.5 us out, 1 ms + 3413 us in.
TEST_F(LinkModelTest, KnownSequencesTakeTheirModelledTime) {
    struct Case {
        const char* name;
        std::function<void()> run;
        uint64_t microseconds;
    };
    const std::vector<Case> cases = {
        {"memory read of 4096 bytes", [] { ismReadMem(buffer, 0x810000, 4096); }, 1007 + 4413},
        {"memory write of 100 bytes", [] { ismWriteMem(buffer, 0x130000, 100); }, 1007 + 1083},
        {"sector write of 4096 bytes",
         [] { kippo::flashSector(kSector, buffer, 4096); },
         // staging request and data; erase, its status; program, its status
         1007 + 4413 + (1004 + 45000) + 1001 + (1010 + 10000) + 1001},
        {"sector write of 1024 bytes",
         [] { kippo::flashSector(kSector, buffer, 1024); },
         1007 + 1853 + (1004 + 45000) + 1001 + (1010 + 2500) + 1001},
    };
    for (const Case& c : cases) {
        auto& device = connectModelled();
        const uint64_t deviceBefore = device.linkTimeUs();
        const uint64_t clockBefore = clock.nowMs();
        CapturedStdout quiet;
        c.run();
        const uint64_t modelled = device.linkTimeUs() - deviceBefore;
        EXPECT_EQ(modelled, c.microseconds) << c.name;
        // The clock moves in whole milliseconds; a part left over waits for
        // the device's next answer.
        const uint64_t passed = clock.nowMs() - clockBefore;
        EXPECT_GE(passed + 1, c.microseconds / 1000) << c.name;
        EXPECT_LE(passed, c.microseconds / 1000 + 1) << c.name;
        EXPECT_TRUE(clock.sleeps().empty()) << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(LinkModelTest, TheLogShowsTheEraseTakingItsTimeBeforeItsStatus) {
    auto& device = connectModelled();
    CapturedStdout quiet;
    ASSERT_EQ(kippo::flashSector(kSector, buffer, 4096), 0);
    const auto log = device.traffic();
    std::vector<uint64_t> outs, ins;
    for (const auto& transfer : log) {
        if (transfer.kind == kippoemu::Transfer::Kind::Out) outs.push_back(transfer.timeMs);
        if (transfer.kind == kippoemu::Transfer::Kind::In) ins.push_back(transfer.timeMs);
    }
    ASSERT_EQ(outs.size(), 4u); // staging request, data, erase, program
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_GE(ins[0] - outs[2], 45u); // the erase's status
    EXPECT_GE(ins[1] - outs[3], 10u); // the program's status
    EXPECT_LT(ins[1] - outs[3], 45u);
}

TEST_F(LinkModelTest, OffByDefaultNoTimePasses) {
    auto& device = connectModelled(false);
    const uint64_t before = clock.nowMs();
    CapturedStdout quiet;
    EXPECT_EQ(kippo::flashSector(kSector, buffer, 4096), 0);
    EXPECT_EQ(clock.nowMs(), before);
    EXPECT_EQ(device.linkTimeUs(), 0u);
}

} // namespace
