// The virtual KIPPO's link model: the time a full-speed USB link and NOR
// flash take, passed on the clock in use while the library's own pause
// records stay as they are.
#include "device_test.h"

#include "flash.h"
#include "kippolink.h"

#include <functional>
#include <string>
#include <vector>

using namespace kippotest;

namespace {

constexpr uint32_t kSector = 0x812000;
uint8_t buffer[4096];

class LinkModelTest : public DeviceTest {
protected:
    // `figures` as kippoemu's --link-model= takes them; empty: the defaults.
    kippoemu::VirtualKippo& connectModelled(bool enabled = true, const std::string& figures = {}) {
        kippoemu::Settings settings;
        settings.link.enabled = enabled;
        std::string error;
        if (!figures.empty()) {
            EXPECT_TRUE(kippoemu::parseFlashFigures(figures, settings.link, error)) << error;
        }
        return connectDevice(settings);
    }
};

// 1 ms a transfer, 1.2 MB/s of payload, 45 ms an erase, 6.4 ms a sector
// programmed: a 4 KB read is 1 ms + 7.5 us out, 1 ms + 3413 us in.
TEST_F(LinkModelTest, KnownSequencesTakeTheirModelledTime) {
    struct Case {
        const char* name;
        const char* figures;
        std::function<void()> run;
        uint64_t microseconds;
    };
    const std::vector<Case> cases = {
        {"memory read of 4096 bytes", "", [] { ismReadMem(buffer, 0x810000, 4096); }, 1007 + 4413},
        {"memory write of 100 bytes", "", [] { ismWriteMem(buffer, 0x130000, 100); }, 1007 + 1083},
        {"sector write of 4096 bytes", "",
         [] { kippo::flashSector(kSector, buffer, 4096); },
         // staging request and data; erase, its status; program, its status
         1007 + 4413 + (1004 + 45000) + 1001 + (1010 + 6400) + 1001},
        {"sector write of 1024 bytes", "",
         [] { kippo::flashSector(kSector, buffer, 1024); },
         1007 + 1853 + (1004 + 45000) + 1001 + (1010 + 1600) + 1001},
        {"sector write of 1024 bytes, another part", "erase:30,program:22.4",
         [] { kippo::flashSector(kSector, buffer, 1024); },
         1007 + 1853 + (1004 + 30000) + 1001 + (1010 + 5600) + 1001},
    };
    for (const Case& c : cases) {
        auto& device = connectModelled(true, c.figures);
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
    EXPECT_GE(ins[1] - outs[3], 6u); // the program's status
    EXPECT_LT(ins[1] - outs[3], 45u);
}

// The figures of another part: either or both, and only figures that a part
// can have; a refused text changes nothing.
TEST(FlashFiguresTest, TakesEraseAndProgramTimesAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        bool taken;
        uint32_t eraseUs;
        uint32_t programUs;
        const char* error;
    };
    const kippoemu::Settings::LinkModel defaults;
    const std::vector<Case> cases = {
        {"erase:45,program:22.4", true, 45'000, 22'400, ""},
        {"program:0.4,erase:60", true, 60'000, 400, ""},
        {"program:1.4", true, defaults.sectorEraseUs, 1'400, ""},
        {"erase:10000", true, 10'000'000, defaults.sectorProgramUs, ""},
        {"", false, 0, 0, "no figures"},
        {"erase", false, 0, 0, "'erase' needs milliseconds"},
        {"erase:", false, 0, 0, "'erase:' needs milliseconds"},
        {"erase:0", false, 0, 0, "'erase:0' needs milliseconds above 0"},
        {"erase:0.0001", false, 0, 0, "needs milliseconds above 0"},
        {"erase:-5", false, 0, 0, "needs milliseconds"},
        {"erase:10001", false, 0, 0, "at most 10000"},
        {"erase:4e1", false, 0, 0, "needs milliseconds"},
        {"erase:45ms", false, 0, 0, "needs milliseconds"},
        {"erase:inf", false, 0, 0, "needs milliseconds"},
        {"erase:45,erase:50", false, 0, 0, "erase given twice"},
        {"erase:45,", false, 0, 0, "an empty figure"},
        {",program:3", false, 0, 0, "an empty figure"},
        {"write:3", false, 0, 0, "unknown figure 'write:3'"},
        {"program:22.4,Erase:45", false, 0, 0, "unknown figure 'Erase:45'"},
    };
    for (const Case& c : cases) {
        kippoemu::Settings::LinkModel link;
        std::string error;
        EXPECT_EQ(kippoemu::parseFlashFigures(c.text, link, error), c.taken) << c.text;
        EXPECT_EQ(link.sectorEraseUs, c.taken ? c.eraseUs : defaults.sectorEraseUs) << c.text;
        EXPECT_EQ(link.sectorProgramUs, c.taken ? c.programUs : defaults.sectorProgramUs) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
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
