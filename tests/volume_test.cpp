// The KVFS volume: the area's sectors, loading and storing the master block,
// and the directory lookups and chain removal on the image.
#include "device_test.h"
#include "kvfs_volume.h"

#include "command_set.h"

#include "kippolink.h"
#include "probe.h"
#include "slots.h"
#include "volume.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace kippotest;
using namespace kippo;
using kippoemu::FlashFault;
using ::testing::ElementsAre;

namespace {

// Connects devices with chosen area bounds and loads volumes into the library's image.
class VolumeTest : public DeviceTest {
protected:
    // Connects to a device with these area bounds.
    kippoemu::VirtualKippo& connectArea(uint32_t start, uint32_t end) {
        kippoemu::Settings settings;
        settings.kvfsAreaStart = start;
        settings.kvfsAreaEnd = end;
        return connectDevice(settings);
    }
    // Unlike FileSystemTest, this writes the volume after connecting and then loads it with
    // kvfsLoad, so kvfsImage holds the volume. The load's traffic is cleared. The default is 496
    // sectors.
    kippoemu::VirtualKippo& connectVolume(const VolumeImage& volume, uint32_t sectors = 496) {
        auto& device = connectArea(kAreaStart, kAreaStart + sectors * 4096);
        volume.writeTo(device);
        EXPECT_EQ(kvfsLoad(), 0);
        device.clearTraffic();
        return device;
    }
    static std::string nameOf(const KvfsDirEntry* entry) {
        // A null entry gives "(none)", so results compare as strings.
        return entry ? std::string(reinterpret_cast<const char*>(entry->name), entry->nameLength()) : "(none)";
    }
};

TEST_F(VolumeTest, TheAreaGivesTheSectorCountAndTheMasterBlockIsOneRead) {
    struct Case {
        uint32_t start, end;
        int32_t sectors;
    };
    // The count is whole 4096-byte sectors in the area, capped at 496: 600 gives 496, 10 sectors
    // plus 100 bytes give 10, 0x1000 bytes give 1, and 0xFFF bytes give 0.
    const std::vector<Case> cases = {
        {0x810000, 0x810000 + 100 * 4096, 100},
        {0x800000, 0x800000 + 600 * 4096, 496},
        {0x810000, 0x810000 + 10 * 4096 + 100, 10},
        {0x810000, 0x811000, 1},
        {0x810000, 0x810FFF, 0},
    };
    for (const Case& c : cases) {
        auto& device = connectArea(c.start, c.end);
        EXPECT_EQ(kvfsLoad(), 0);
        EXPECT_EQ(kvfsStart, c.start);
        EXPECT_EQ(kvfsEnd, c.end);
        EXPECT_EQ(kvfsSectorCount, c.sectors) << std::hex << c.end;
        // Whatever the count, the load is one 4096-byte read at the area start, even with no
        // sectors.
        const auto request = memoryRequest(ISM_CMD_READ_MEM, c.start, 4096);
        EXPECT_THAT(device.outTransfers(), ElementsAre(Bytes(request.begin(), request.end())));
        ismExit();
        // Each case exits and drops its device before the next connects.
        devices.clear();
    }
}

TEST_F(VolumeTest, ReversedBoundsAShortReplyAndClosedPipesFailTheLoad) {
    // With the end below the start, the load fails without traffic, keeps both bounds and counts
    // no sectors.
    auto& reversed = connectArea(0x900000, 0x810000);
    EXPECT_EQ(kvfsLoad(), 1);
    EXPECT_EQ(kvfsStart, 0x900000u);
    EXPECT_EQ(kvfsEnd, 0x810000u);
    EXPECT_EQ(kvfsSectorCount, 0);
    EXPECT_TRUE(reversed.traffic().empty());
    ismExit();
    devices.clear();

    auto& device = connectDevice();
    // The first load meets a read reply one byte short of the block and fails; the second gets a
    // whole reply.
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 4095, 1); });
    EXPECT_EQ(kvfsLoad(), 1);
    EXPECT_EQ(kvfsLoad(), 0);
    ismExit();
    // After ismExit the load fails, but the bounds were already set.
    EXPECT_EQ(kvfsLoad(), 1);
    EXPECT_EQ(kvfsSectorCount, 496); // the bounds are set all the same
}

TEST_F(VolumeTest, FindMatchesWholeNamesExactly) {
    VolumeImage volume;
    volume.addFile("game.zyb", {1});
    volume.addFile("abcdefghijklmnopqrstuvwx", {2}); // fills all 24 bytes
    volume.setEntry(5, "hidden", 1, 3);
    volume.block().directory[5].name[0] = 0x00; // free, whatever else it holds
    connectVolume(volume);
    struct Case {
        const char* name;
        const char* found;
    };
    // Matching is exact and case-sensitive: no prefix, suffix, trailing space or empty name
    // matches. "hidden", freed through its first byte, is not found under "idden" either.
    for (const Case& c : {Case{"game.zyb", "game.zyb"}, Case{"GAME.ZYB", "(none)"}, Case{"game", "(none)"},
                          Case{"game.zyb ", "(none)"}, Case{"", "(none)"}, Case{"idden", "(none)"},
                          Case{"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
                          Case{"abcdefghijklmnopqrstuvwxy", "(none)"}, Case{"abcdefghijklmnopqrstuvw", "(none)"}})
        EXPECT_EQ(nameOf(kvfsFind(c.name)), c.found) << '"' << c.name << '"';
    // A null name finds nothing.
    EXPECT_EQ(kvfsFind(nullptr), nullptr);
}

TEST_F(VolumeTest, FreeEntryIsTheFirstPositionNotInUse) {
    VolumeImage volume;
    // 'f', not "f": a one-letter literal + std::string trips GCC 12's false -Wrestrict at -O3.
    for (int position : {0, 1, 3}) volume.addFile('f' + std::to_string(position), {1}, {}, position);
    connectVolume(volume);
    // Positions 0, 1 and 3 are taken, so position 2 is the first free one.
    EXPECT_EQ(kvfsFreeEntry(), &kvfsImage.directory[2]);
    kvfsImage.directory[2].name[0] = 0x00;
    // A zero first byte keeps the entry free.
    EXPECT_EQ(kvfsFreeEntry(), &kvfsImage.directory[2]);
    for (KvfsDirEntry& entry : kvfsImage.directory) entry.name[0] = 'x';
    // With every entry starting with 'x', none is free.
    EXPECT_EQ(kvfsFreeEntry(), nullptr);
}

TEST_F(VolumeTest, RemoveFreesTheEntryAndItsChainInTheImageOnly) {
    struct Case {
        const char* name;
        uint16_t first;
        std::vector<std::pair<uint16_t, uint16_t>> links;
        std::vector<uint16_t> freed;
    };
    // The cases: a plain chain frees 5 and 9; a looping one stops where it repeats; an end mark as
    // the first sector frees nothing; a first sector at 100, outside this 100-sector area, frees
    // nothing; a chain that leaves the area frees only 5, leaving 300 and 6 as they were.
    const std::vector<Case> cases = {
        {"plain", 5, {{5, 9}, {9, KVFS_END}}, {5, 9}},
        {"looping", 5, {{5, 9}, {9, 5}}, {5, 9}},
        {"first sector is the end mark", KVFS_END, {}, {}},
        {"first sector beyond the area", 100, {{100, 101}}, {}},
        {"chain leaving the area", 5, {{5, 300}, {300, 6}}, {5}},
    };
    for (const Case& c : cases) {
        VolumeImage volume(100);
        volume.setEntry(4, "doomed", c.first, 8000);
        for (const auto& [sector, value] : c.links) volume.link(sector, value);
        // "other" holds sectors 7 and 8, which must keep their links.
        volume.addFile("other", Bytes(5000, 1), {7, 8});
        auto& device = connectVolume(volume, 100);
        const KvfsMasterBlock before = kvfsImage;
        const Bytes flashBefore = device.readMemory(kAreaStart, 100 * 4096);
        kvfsRemove(kvfsImage.directory[4]);
        // Every byte of the removed entry becomes 0xFF.
        for (uint8_t byte : Bytes(reinterpret_cast<uint8_t*>(&kvfsImage.directory[4]),
                                  reinterpret_cast<uint8_t*>(&kvfsImage.directory[5])))
            EXPECT_EQ(byte, 0xFF) << c.name;
        for (int sector = 0; sector < KVFS_MAX_SECTORS; ++sector) {
            const bool freed = std::find(c.freed.begin(), c.freed.end(), sector) != c.freed.end();
            // Only the listed sectors become free; every other table entry keeps its earlier
            // value.
            EXPECT_EQ(kvfsImage.sectorTable[sector], freed ? KVFS_FREE : before.sectorTable[sector])
                << c.name << " sector " << sector;
        }
        EXPECT_EQ(std::memcmp(&kvfsImage.directory[5], &before.directory[5], sizeof kvfsImage.directory[5]), 0);
        // Removal touches only kvfsImage: there is no traffic and the flash is unchanged.
        EXPECT_TRUE(device.traffic().empty()) << c.name;
        EXPECT_EQ(device.readMemory(kAreaStart, 100 * 4096), flashBefore) << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(VolumeTest, StoreWritesTheMasterBlockAgainAfterAFlashStatus) {
    struct Case {
        const char* name;
        FlashFault fault;
        int32_t result;
        uint32_t erases;
        size_t programs; // program requests sent
        bool stored;
    };
    using Op = FlashFault::Operation;
    // A failed program makes the store erase and program again, up to three times in all. After
    // three failures the status 0xFFFE comes back as -2. When erases always fail, the erase status
    // 9 is returned and no program is sent. Status replies that are always short still lead to
    // three writes that land, with result 1.
    const std::vector<Case> cases = {
        {"no fault", {.operation = Op::Program, .count = 0, .status = 3}, 0, 1, 1, true},
        {"one failed program", {.operation = Op::Program, .sectorAddress = kAreaStart, .status = 3}, 0, 2, 2, true},
        {"two failed programs", {.operation = Op::Program, .sectorAddress = kAreaStart, .count = 2, .status = 3},
         0, 3, 3, true},
        {"three failed programs", {.operation = Op::Program, .sectorAddress = kAreaStart, .count = 3, .status = 0xFFFE},
         -2, 3, 3, false},
        {"one failed erase", {.operation = Op::Erase, .sectorAddress = kAreaStart, .status = 9}, 0, 1, 1, true},
        {"erases always failing", {.operation = Op::Erase, .sectorAddress = kAreaStart, .count = -1, .status = 9},
         9, 0, 0, false},
        // A reply cut short, or one that never came, tells nothing of the
        // program command: the block is written again.
        {"a short status reply", {.operation = Op::Program, .sectorAddress = kAreaStart, .status = 0, .replyLength = 1},
         0, 2, 2, true},
        {"status replies always short",
         {.operation = Op::Program, .sectorAddress = kAreaStart, .count = -1, .status = 0, .replyLength = 1}, 1, 3, 3,
         true},
    };
    for (const Case& c : cases) {
        VolumeImage volume;
        volume.addFile("old", Bytes(10, 1));
        auto& device = connectVolume(volume);
        device.withFirmware([&](auto& f) { f.addFlashFault(c.fault); });
        // Renaming entry 0 makes the image differ from what the flash holds.
        std::memcpy(kvfsImage.directory[0].name, "new", 4);
        int32_t result = 0;
        {
            // Whatever the store prints is captured, and the capture ends when the scope closes.
            CapturedStdout output;
            result = kvfsStore();
        }
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kAreaStart); }), c.erases) << c.name;
        size_t programRequests = 0;
        // Program requests are counted the way programLengths finds them: 13 bytes starting with
        // 0x09.
        for (const Bytes& transfer : device.outTransfers()) programRequests += transfer.size() == 13 && transfer[0] == 0x09;
        EXPECT_EQ(programRequests, c.programs) << c.name;
        const auto* image = reinterpret_cast<const uint8_t*>(&kvfsImage);
        if (c.stored) {
            // A stored block means the first 4096 bytes of the area equal the image.
            EXPECT_EQ(device.readMemory(kAreaStart, 4096), Bytes(image, image + 4096)) << c.name;
        }
        ismExit();
        devices.clear();
    }
}

TEST_F(VolumeTest, FormattingTheImageFollowsTheArea) {
    // The sector counts run from one up to the 496 maximum, with 495 just below it.
    for (int32_t sectors : {1, 100, 495, 496}) {
        KvfsMasterBlock block;
        kvfsFormat(block, 0x810000, sectors);
        EXPECT_EQ(std::memcmp(block.signature, "KVFS Master Block\0\0\0\0\0\0\0", 24), 0);
        // With the area at 0x810000, firstWord comes out as 0x810004.
        EXPECT_EQ(block.firstWord, 0x810004u);
        EXPECT_EQ(block.secondWord, 0xFFFFFFFFu);
        EXPECT_EQ(block.sectorTable[0], KVFS_MASTER);
        // Sector 0 holds the master block, sectors below the count are free, and the rest up to
        // KVFS_MAX_SECTORS are absent.
        for (int s = 1; s < KVFS_MAX_SECTORS; ++s) EXPECT_EQ(block.sectorTable[s], s < sectors ? KVFS_FREE : KVFS_ABSENT);
        // A fresh format leaves no directory entry in use.
        for (const KvfsDirEntry& entry : block.directory) EXPECT_FALSE(entry.inUse());
    }
}

} // namespace
