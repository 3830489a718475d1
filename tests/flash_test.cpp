// Writing one flash sector: the staging write, the erase and the program
// request, their status replies and lines, and the virtual KIPPO's NOR flash.
#include "device_test.h"

#include "command_set.h"

#include "flash.h"
#include "kippolink.h"
#include "probe.h"
#include "slots.h"

#include <gmock/gmock.h>

using namespace kippotest;
using kippoemu::FlashFault;
using ::testing::ElementsAre;

namespace {

// Every test writes at this address; the tests treat kSector + 4096 and further multiples of 4096
// as the sectors after it.
constexpr uint32_t kSector = 0x812000;

class FlashTest : public DeviceTest {
protected:
    // Byte i is seed + 13 * i cut to 8 bits, so the default seed gives 1, 14, 27 and so on,
    // wrapping past 255 (i = 20 gives 5).
    static Bytes pattern(size_t length, uint8_t seed = 1) {
        Bytes bytes(length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
        return bytes;
    }
    // Least significant byte first: 0x812000 becomes 00 20 81 00.
    static Bytes le32(uint32_t value) {
        return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)};
    }
    // Joins the parts in the order given, so each request below is its one-byte code followed by
    // its little-endian fields.
    static Bytes request(std::initializer_list<Bytes> parts) {
        Bytes bytes;
        for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
        return bytes;
    }
    // The request whose data goes out in the next transfer; it fills RAM at 0x130000, which
    // program() then names as its source.
    static Bytes staging(uint32_t length) { return request({{0x03}, le32(0x130000), le32(length)}); }
    static Bytes erase(uint32_t address) { return request({{0x08}, le32(address)}); }
    static Bytes program(uint32_t address, uint32_t length) {
        return request({{0x09}, le32(address), le32(0x130000), le32(length)});
    }
};

// Each case connects a new device, and the printed length is in hex: 100 prints as 64 and 4096 as
// 1000.
TEST_F(FlashTest, ASectorWriteStagesErasesAndProgramsWithTwoLines) {
    struct Case {
        int32_t length;
        const char* lines;
    };
    for (const Case& c : {Case{100, "FlashErase 812000 0\nFlashWrite 812000 130000 64 0\n"},
                          Case{4096, "FlashErase 812000 0\nFlashWrite 812000 130000 1000 0\n"}}) {
        auto& device = connectDevice();
        // Zeroing the whole sector first means any 0xFF read back afterwards can only have come
        // from the erase.
        device.writeMemory(kSector, Bytes(4096, 0x00)); // old contents, all bits cleared
        const Bytes data = pattern(static_cast<size_t>(c.length));
        CapturedStdout output;
        EXPECT_EQ(kippo::flashSector(kSector, data.data(), c.length), 0);
        EXPECT_EQ(output.text(), c.lines);
        const auto length = static_cast<uint32_t>(c.length);
        EXPECT_THAT(conversation(device.traffic()),
                    ElementsAre(out(staging(length)), out(data), out(erase(kSector)), in({0, 0}),
                                out(program(kSector, length)), in({0, 0})));
        // The erase covers the whole sector, the program only the length.
        Bytes expected = data;
        // The program writes only `length` bytes, so with length 100 the bytes from 100 to 4095
        // keep the 0xFF the erase left.
        expected.resize(4096, 0xFF);
        EXPECT_EQ(device.readMemory(kSector, 4096), expected);
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kSector); }), 1u);
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programCount(kSector); }), 1u);
        // A zero count here shows the erase stayed inside its own 4096-byte sector.
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kSector + 4096); }), 0u);
        // Closing and dropping the device lets the next case start from a fresh connection and
        // fresh firmware counters.
        ismExit();
        devices.clear();
    }
}

// The status is taken as a signed 16-bit value: 0xFFFF returns -1 and prints as ffffffff. A
// nonzero erase status stops the write before the program request. A reply shorter than two bytes
// returns 1 and prints no line for that step.
TEST_F(FlashTest, FlashStatusesAndShortRepliesDecideTheResult) {
    struct Case {
        const char* name;
        FlashFault fault;
        int32_t result;
        bool programSent;
        const char* lines;
    };
    using Op = FlashFault::Operation;
    const std::vector<Case> cases = {
        {"erase FF FF", {.operation = Op::Erase, .status = 0xFFFF}, -1, false, "FlashErase 812000 ffffffff\n"},
        {"erase 00 80", {.operation = Op::Erase, .status = 0x8000}, -32768, false, "FlashErase 812000 ffff8000\n"},
        {"program 3", {.operation = Op::Program, .status = 3}, 3, true,
         "FlashErase 812000 0\nFlashWrite 812000 130000 64 3\n"},
        {"empty erase reply", {.operation = Op::Erase, .status = 0, .replyLength = 0}, 1, false, ""},
        {"one-byte erase reply", {.operation = Op::Erase, .status = 0, .replyLength = 1}, 1, false, ""},
        {"one-byte program reply", {.operation = Op::Program, .status = 0, .replyLength = 1},
         1, true, "FlashErase 812000 0\n"},
        {"a fault on another sector", {.operation = Op::Erase, .sectorAddress = kSector + 4096, .status = 7}, 0, true,
         "FlashErase 812000 0\nFlashWrite 812000 130000 64 0\n"},
        {"a fault on this sector", {.operation = Op::Erase, .sectorAddress = kSector + 100, .status = 7},
         7, false, "FlashErase 812000 7\n"},
    };
    for (const Case& c : cases) {
        auto& device = connectDevice();
        // The fault has to be installed before flashSector runs so that the firmware applies it to
        // this write's requests.
        device.withFirmware([&](auto& f) { f.addFlashFault(c.fault); });
        const Bytes data = pattern(100);
        CapturedStdout output;
        EXPECT_EQ(kippo::flashSector(kSector, data.data(), 100), c.result) << c.name;
        EXPECT_EQ(output.text(), c.lines) << c.name;
        const auto outs = device.outTransfers();
        // Three transfers are the staging request, its data and the erase; the program request
        // makes a fourth.
        EXPECT_EQ(outs.size(), c.programSent ? 4u : 3u) << c.name;
        if (c.programSent && outs.size() == 4) {
            EXPECT_EQ(outs[3], program(kSector, 100)) << c.name;
        }
        ismExit();
        devices.clear();
    }
}

// With nth = 3 only the third program request fails, which is the write to kSector + 2 * 4096; the
// writes before and after it return 0.
TEST_F(FlashTest, TheNthRequestFaultHitsOnlyThatRequest) {
    auto& device = connectDevice();
    device.withFirmware([&](auto& f) { f.addFlashFault({.operation = FlashFault::Operation::Program, .nth = 3, .status = 5}); });
    const Bytes data = pattern(10);
    std::vector<int32_t> results;
    CapturedStdout output;
    for (uint32_t i = 0; i < 4; ++i) results.push_back(kippo::flashSector(kSector + i * 4096, data.data(), 10));
    EXPECT_THAT(results, ElementsAre(0, 0, 5, 0));
    // The erase before the failed program still ran, so the sector reads back as 0xFF and not as
    // the data.
    EXPECT_EQ(device.readMemory(kSector + 2 * 4096, 10), Bytes(10, 0xFF)); // a failed program writes nothing
    EXPECT_EQ(device.readMemory(kSector + 3 * 4096, 10), data);
}

// Setting cachedVersion directly means no version request goes out, so the only traffic comes from
// the calls under test.
TEST_F(FlashTest, TheFlashRequestsNeedVersion31) {
    for (int32_t version : {30, 0, -1, 31}) {
        auto& device = connectDevice();
        kippo::cachedVersion = version;
        const Bytes data = pattern(16);
        int32_t status = 55;
        CapturedStdout output;
        if (version < 31) {
            EXPECT_EQ(kippo::flashErase(kSector, status), ISM_ERR_VERSION);
            EXPECT_EQ(kippo::flashWrite(kSector, 0x130000, 16, status), ISM_ERR_VERSION);
            EXPECT_EQ(status, 55);
            EXPECT_TRUE(device.traffic().empty());
            // flashSector still sends the staging write and then returns 1 when the erase is
            // refused, printing nothing.
            EXPECT_EQ(kippo::flashSector(kSector, data.data(), 16), 1);
            // Only the staging write went out.
            EXPECT_THAT(conversation(device.traffic()), ElementsAre(out(staging(16)), out(data)));
            EXPECT_EQ(output.text(), "");
        } else {
            EXPECT_EQ(kippo::flashSector(kSector, data.data(), 16), 0);
            EXPECT_EQ(device.outTransfers().size(), 4u);
        }
        ismExit();
        devices.clear();
    }
}

// The buffer holds 4097 bytes so that the 4097 case could not read past it; every length outside 1
// to 4096 fails before anything is sent.
TEST_F(FlashTest, ClosedPipesAndLengthsOutsideOneSectorFail) {
    auto& device = connectDevice();
    const Bytes data = pattern(4097);
    for (int32_t length : {0, -1, 4097, INT32_MIN}) EXPECT_EQ(kippo::flashSector(kSector, data.data(), length), 1);
    EXPECT_TRUE(device.traffic().empty());

    // With the in pipe invalid, the requests still go out, but reading the erase status fails, so
    // the result is 1 and no line is printed.
    kippo::os::CloseHandle(kippo::currentSlot->inPipe);
    kippo::currentSlot->inPipe = kippo::os::INVALID_HANDLE_VALUE;
    {
        CapturedStdout output;
        EXPECT_EQ(kippo::flashSector(kSector, data.data(), 100), 1);
        EXPECT_EQ(output.text(), "");
    }
    const auto outs = device.outTransfers();
    ASSERT_EQ(outs.size(), 3u); // staged, and the erase request written
    EXPECT_EQ(outs[2], erase(kSector));

    // After ismExit there is no connection, so the call fails with 1 and sends nothing.
    ismExit();
    device.clearTraffic();
    EXPECT_EQ(kippo::flashSector(kSector, data.data(), 100), 1);
    EXPECT_TRUE(device.traffic().empty());
}

// Without an erase, programming can only clear bits, so each result byte is old AND new: F0&3C=30,
// FF&00=00, 0F&FF=0F.
TEST_F(FlashTest, ProgrammingWithoutAnEraseOnlyClearsBits) {
    auto& device = connectDevice();
    device.writeMemory(kSector, {0xF0, 0xFF, 0x0F});
    device.writeMemory(0x130000, {0x3C, 0x00, 0xFF});
    int32_t status = 9;
    CapturedStdout output;
    EXPECT_EQ(kippo::flashWrite(kSector, 0x130000, 3, status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(device.readMemory(kSector, 3), (Bytes{0x30, 0x00, 0x0F}));
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kSector); }), 0u);
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programCount(kSector); }), 1u);
    // Outside flash, or from outside RAM, the device answers a failure.
    EXPECT_EQ(kippo::flashErase(0x10, status), 0);
    EXPECT_NE(status, 0);
    EXPECT_EQ(kippo::flashWrite(kSector, 0x10, 3, status), 0);
    EXPECT_NE(status, 0);
}

} // namespace
