// Writing PC files onto the device's volume: the name rule, the sectors
// taken and their chain, replacement, and what every failure leaves in the
// device's flash.
#include "kvfs_volume.h"

#include "command_set.h"
#include "file_writing.h"
#include "kippolink.h"
#include "probe.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kippotest;
using namespace kippo;
using kippoemu::FlashFault;
using Op = FlashFault::Operation;
using ::testing::ElementsAre;

namespace {

// Fixture for writing PC files onto the device's volume, built on FileSystemTest's device, volume
// and PC-folder tools. Its three helpers report the flash before and after a write, run a write,
// and list which sectors were programmed.
class FileWritingTest : public FileSystemTest {
protected:
    // The flash of the whole area, for "nothing changed".
    static Bytes areaBytes(const kippoemu::VirtualKippo& device, uint32_t sectors = KVFS_MAX_SECTORS) {
        // Reads `sectors` whole sectors from the start of the area. By default this covers every
        // sector of a volume. Tests take this snapshot before a write and compare it after, so a
        // failed write can be shown to have left the flash byte for byte as it was.
        return device.readMemory(kAreaStart, sectors * KVFS_SECTOR_SIZE);
    }
    // Runs ismKVFSWrite with a CapturedStdout alive for the whole call and returns its code
    // unchanged. Tests that check the printed message open their own CapturedStdout and call
    // ismKVFSWrite directly instead.
    static int32_t write(const std::string& name, const std::string& path) {
        CapturedStdout output;
        return ismKVFSWrite(name.c_str(), path.c_str());
    }
    // The sectors that program requests went to, in order (0: the master block).
    static std::vector<uint32_t> programmedSectors(const kippoemu::VirtualKippo& device) {
        // Only 13-byte transfers that start with kProgram count as program requests, so a data
        // block of another length that happens to begin with that byte is not counted. The address
        // at offset 1 becomes a sector number, for example kAreaStart + 2 * 4096 gives 2.
        std::vector<uint32_t> sectors;
        for (const Bytes& transfer : device.outTransfers())
            if (transfer.size() == 13 && transfer[0] == kProgram)
                sectors.push_back((loadU32(&transfer[1]) - kAreaStart) / 4096);
        return sectors;
    }
};


// checkFileName reports which part of the name breaks first. 1 means the base is empty or over 8
// characters, or its first character is bad. 2 means a later base character is bad. 3 means the
// extension is empty or over 3 characters, or its first character is bad. 4 means a later
// extension character is bad. Lowercase letters, digits and '_' pass.
TEST_F(FileWritingTest, TheNameRule) {
    struct Case {
        const char* name;
        int32_t result;
    };
    // The position of the first bad character picks the code before the length does. "abcdefghi"
    // is 1 because it is simply too long, but "abcdefgh-" is 2 because its ninth character is
    // already invalid. In the same way, "abc.abcd" is 3 while "abc.abc." is 4.
    const std::vector<Case> cases = {
        {"a", 0}, {"abcdefgh.abc", 0}, {"ab_1.c", 0}, {"game", 0}, {"0_z.9_a", 0},
        {"", 1}, {".abc", 1}, {".", 1}, {"abcdefghi", 1}, {"abcdefghi.txt", 1}, {"Abc", 1}, {"\x80" "abc", 1},
        {"abc-d", 2}, {"abc d", 2}, {"abcD", 2}, {"abcdefgh-", 2}, {"ab\x80", 2}, {"abcdefgh\x80", 2},
        {"abc.", 3}, {"abc.abcd", 3}, {"abc.A", 3}, {"abc.\x80", 3}, {"abc..", 3},
        {"abc.a-b", 4}, {"abc.a.b", 4}, {"abc.abc.", 4}, {"abc.a\x80", 4}, {"abc.ab ", 4}, {"abc.abC", 4},
    };
    auto& device = connectDevice();
    const std::string path = writePcFile("file", {1, 2, 3});
    for (const Case& c : cases) {
        EXPECT_EQ(checkFileName(c.name), c.result) << '"' << c.name << '"';
        // Every nonzero check code becomes the single ISM_ERR_BAD_NAME from the write.
        EXPECT_EQ(write(c.name, path), c.result == 0 ? 0 : ISM_ERR_BAD_NAME) << '"' << c.name << '"';
    }
    EXPECT_EQ(checkFileName(nullptr), 1);
    // Clears the traffic of the earlier writes, so the check below covers only the null-name call,
    // which must send nothing.
    device.clearTraffic();
    EXPECT_EQ(ismKVFSWrite(nullptr, path.c_str()), ISM_ERR_BAD_NAME);
    EXPECT_TRUE(device.traffic().empty());
}

TEST_F(FileWritingTest, AFileTakesTheLowestFreeSectorsChainedInAscendingOrder) {
    struct Case {
        size_t size;
        std::vector<uint16_t> sectors;
        std::vector<uint32_t> programs; // the data sectors', then the master block's
    };
    // "blocks" holds sectors 1, 2 and 4 to 6, and sector 0 is the master block, so the free
    // sectors are 3, 7, 8 and up. For example, 9000 bytes split as 4096 + 4096 + 808 go to 3, 7
    // and 8. Each data sector is programmed with only its own bytes, and the master block follows
    // with all 4096.
    const std::vector<Case> cases = {
        {1, {3}, {1, 4096}},
        {4096, {3}, {4096, 4096}},
        {4097, {3, 7}, {4096, 1, 4096}},
        {9000, {3, 7, 8}, {4096, 4096, 808, 4096}},
    };
    for (const Case& c : cases) {
        VolumeImage volume;
        volume.addFile("blocks", patternBytes(5 * 4096), {1, 2, 4, 5, 6});
        auto& device = connectVolume(volume);
        const Bytes data = patternBytes(c.size, 7);
        EXPECT_EQ(write("new.bin", writePcFile("new.bin", data)), 0) << c.size;
        const StoredVolume stored(device);
        EXPECT_EQ(stored.chain("new.bin"), c.sectors) << c.size;
        EXPECT_EQ(stored.contents("new.bin"), data) << c.size;
        // The chain's last sector is marked KVFS_END in the sector table.
        EXPECT_EQ(stored.block().sectorTable[c.sectors.back()], KVFS_END);
        EXPECT_EQ(programLengths(device), c.programs) << c.size;
        EXPECT_EQ(stored.contents("blocks"), patternBytes(5 * 4096));
        const KvfsDirEntry* entry = stored.find("new.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->size, c.size);
        EXPECT_EQ(entry->reserved, 0);
        // The directory name is the written name padded with zeros to all 24 bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->name), 24), std::string("new.bin") + std::string(17, '\0'));
        // Disconnects after each case, so the next case connects to a fresh volume.
        ismExit();
        devices.clear();
    }
}

// Writes 9000 bytes onto a 10-sector volume. The file is placed in the three free sectors 3, 7 and
// 8, which fills the volume exactly.
TEST_F(FileWritingTest, AWriteStopsTheProgramWritesDataThenTheMasterBlockAndStartsIt) {
    VolumeImage volume(10);
    volume.addFile("blocks", patternBytes(6 * 4096), {1, 2, 4, 5, 6, 9});
    auto& device = connectVolume(volume, 10);
    const Bytes data = patternBytes(9000, 3);
    EXPECT_EQ(write("x.bin", writePcFile("x.bin", data)), 0);
    const std::vector<uint8_t> sector = {kStage, kErase, kProgram};
    // The write stops the program and confirms its state, then reads the master block. Next comes
    // stage, erase and program four times: three times for the data sectors and once for the
    // master block. Last, the program is started again and its state confirmed.
    std::vector<uint8_t> expected = {kProgramControl, kState, kRead};
    for (int k = 0; k < 4; ++k) expected.insert(expected.end(), sector.begin(), sector.end());
    expected.insert(expected.end(), {kProgramControl, kState});
    EXPECT_EQ(requestCommands(device), expected);
    // The opening control request and the one just before the final state request are checked byte
    // for byte.
    EXPECT_EQ(device.outTransfers().front(), (Bytes{0x04, 0x03}));
    EXPECT_EQ(device.outTransfers()[device.outTransfers().size() - 2], (Bytes{0x04, 0x01}));
    EXPECT_EQ(StoredVolume(device).chain("x.bin"), (std::vector<uint16_t>{3, 7, 8}));
    EXPECT_EQ(StoredVolume(device).freeSectors(10), 0);
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
}

// "keep" is in sector 5 and "old" in sectors 1 to 3. The 5000 bytes need two sectors, and they go
// to 4 and 6: the lowest sectors that were free before the write, not the old file's. Sectors 1 to
// 3 become free only when the master block is rewritten.
TEST_F(FileWritingTest, AReplacementTakesSectorsThatWereFreeFirst) {
    VolumeImage volume;
    volume.addFile("keep", patternBytes(4096, 1), {5});
    volume.addFile("old", patternBytes(3 * 4096, 2), {1, 2, 3});
    auto& device = connectVolume(volume);
    const Bytes data = patternBytes(5000, 9);
    EXPECT_EQ(write("old", writePcFile("new", data)), 0);
    const StoredVolume stored(device);
    EXPECT_EQ(stored.chain("old"), (std::vector<uint16_t>{4, 6}));
    EXPECT_EQ(stored.contents("old"), data);
    EXPECT_EQ(stored.files().size(), 2u);
    for (uint16_t sector : {1, 2, 3}) EXPECT_EQ(stored.block().sectorTable[sector], KVFS_FREE);
    EXPECT_EQ(stored.contents("keep"), patternBytes(4096, 1));
    // With room outside the old file, the master block is written once, last.
    EXPECT_EQ(programmedSectors(device), (std::vector<uint32_t>{4, 6, 0}));
}

// The new data goes to sectors 4 and up. So when the second data sector's program fails, the write
// returns 4 and the master block is never erased. The old file's sectors and its directory entry
// stay as they were, and the program is still started again.
TEST_F(FileWritingTest, AFailedReplacementLeavesTheOldFileWhole) {
    VolumeImage volume;
    volume.addFile("old", patternBytes(3 * 4096, 2), {1, 2, 3});
    auto& device = connectVolume(volume);
    const Bytes before = areaBytes(device, 4);
    // The second data sector's program fails.
    device.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Program, .nth = 2, .status = 3}); });
    EXPECT_EQ(write("old", writePcFile("new", patternBytes(3 * 4096, 9))), 4);
    const StoredVolume stored(device);
    EXPECT_EQ(stored.chain("old"), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(stored.contents("old"), patternBytes(3 * 4096, 2));
    EXPECT_EQ(areaBytes(device, 4), before); // master block and old sectors untouched
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kAreaStart); }), 0u);
    EXPECT_EQ(requestCommands(device).back(), kState);
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
}

// New data that needs the old file's own sectors would leave the device
// listing the old file over mixed bytes if it broke off; the old file leaves
// the directory first, as a delete would. The volume: the old file in
// sectors 1 to 3, another in 4, sector 5 free.
TEST_F(FileWritingTest, AReplacementThatFitsOnlyWithTheOldSectorsTakesTheOldFileOutFirst) {
    struct Case {
        const char* name;
        size_t size; // of the new data
        std::optional<FlashFault> fault;
        int32_t result;
        std::vector<uint32_t> programmed; // sectors, 0 the master block
        std::vector<uint16_t> chain;      // of the new file; empty: the file is absent
    };
    // The volume has 6 sectors and only sector 5 is free, so 2 * 4096 + 1 bytes (three sectors)
    // can fit only by reusing old's sectors. The master block is first written without "old", then
    // the data goes to 1, 2 and 5, and then the master block is written again. When a later step
    // fails, old's entry is already gone and the new one never arrives.
    const std::vector<Case> cases = {
        {"uncut", 2 * 4096 + 1, {}, 0, {0, 1, 2, 5, 0}, {1, 2, 5}},
        {"one old sector as well as the free one", 4096 + 1, {}, 0, {0, 1, 5, 0}, {1, 5}},
        {"the second data sector fails", 2 * 4096 + 1,
         FlashFault{.operation = Op::Program, .sectorAddress = kAreaStart + 2 * 4096, .status = 3}, 4, {0, 1, 2}, {}},
        {"the last data sector's erase fails", 2 * 4096 + 1,
         FlashFault{.operation = Op::Erase, .sectorAddress = kAreaStart + 5 * 4096, .status = 3}, 4, {0, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        VolumeImage volume(6);
        volume.addFile("old", patternBytes(3 * 4096, 2), {1, 2, 3});
        volume.addFile("other", patternBytes(100, 4), {4});
        auto& device = connectVolume(volume, 6);
        if (c.fault) device.withFirmware([&](auto& f) { f.addFlashFault(*c.fault); });
        const Bytes data = patternBytes(c.size, 9);
        EXPECT_EQ(write("old", writePcFile("new", data)), c.result) << c.name;
        EXPECT_EQ(programmedSectors(device), c.programmed) << c.name;
        const StoredVolume stored(device);
        if (!c.chain.empty()) {
            EXPECT_EQ(stored.chain("old"), c.chain) << c.name;
            EXPECT_EQ(stored.contents("old"), data) << c.name;
        } else {
            EXPECT_EQ(stored.find("old"), nullptr) << c.name;
        }
        // Once "old" is out, sectors 1, 2, 3 and 5 are free, and the new chain takes its own count
        // of them. For example, chain {1, 2, 5} leaves 1 free, and a failed case leaves all 4.
        EXPECT_EQ(stored.freeSectors(6), static_cast<int>(4 - c.chain.size())) << c.name;
        EXPECT_THAT(stored.files(), ::testing::Contains(StoredVolume::File{1, "other", 100})) << c.name;
        EXPECT_EQ(stored.contents("other"), patternBytes(100, 4)) << c.name;
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning) << c.name;
        ismExit();
        devices.clear();
    }
}

// 5 * 4096 bytes need sectors 1 to 5, which include old's. The master block's erase fails on every
// try, so the removal is never written, the write returns -256, and no program request is sent at
// all.
TEST_F(FileWritingTest, WhenTheOldFilesRemovalCannotBeWrittenNoDataIsWritten) {
    VolumeImage volume(6);
    volume.addFile("old", patternBytes(3 * 4096, 2), {1, 2, 3});
    auto& device = connectVolume(volume, 6);
    const Bytes before = areaBytes(device, 6);
    device.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Erase, .sectorAddress = kAreaStart, .count = -1, .status = 0xFF00}); });
    EXPECT_EQ(write("old", writePcFile("new", patternBytes(5 * 4096, 9))), -256);
    EXPECT_EQ(programmedSectors(device), std::vector<uint32_t>{});
    EXPECT_EQ(areaBytes(device, 6), before);
    EXPECT_EQ(requestCommands(device).back(), kState);
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
}

TEST_F(FileWritingTest, AFullDirectoryTakesOnlyReplacements) {
    VolumeImage volume;
    // 'f', not "f": a one-letter literal + std::string trips GCC 12's false -Wrestrict at -O3.
    for (int i = 0; i < KVFS_MAX_FILES; ++i) volume.addFile('f' + std::to_string(i), {static_cast<uint8_t>(i)});
    auto& device = connectVolume(volume);
    const std::string path = writePcFile("data", patternBytes(10));
    {
        CapturedStdout output;
        // Replacing a listed file needs no new slot, so it succeeds without the directory message.
        EXPECT_EQ(ismKVFSWrite("f95", path.c_str()), 0);
        EXPECT_THAT(output.text(), ::testing::Not(::testing::HasSubstr("ディレクトリ")));
    }
    EXPECT_EQ(StoredVolume(device).contents("f95"), patternBytes(10));
    // The directory is looked at before the space, also for a PC file larger
    // than any volume.
    const std::string huge = writePcFile("huge", {});
    // The file is one byte more than the 495 sectors that fill an empty volume.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{495 * 4096 + 1}), 0);
    struct Case {
        const char* name;
        const std::string& path;
        int32_t result;
        const char* message;
    };
    const Bytes before = areaBytes(device);
    // A new name is refused as a full directory even for the huge file, because the directory is
    // checked before the space. An existing name with the huge file reaches the space check
    // instead.
    for (const Case& c : {Case{"f96", path, ISM_ERR_DIR_FULL, "ディレクトリが足りません。\n"},
                          Case{"f96", huge, ISM_ERR_DIR_FULL, "ディレクトリが足りません。\n"},
                          Case{"f0", huge, ISM_ERR_NO_SPACE, "空きが足りません。\n"}}) {
        device.clearTraffic();
        CapturedStdout output;
        EXPECT_EQ(ismKVFSWrite(c.name, c.path.c_str()), c.result) << c.name << " " << c.path;
        EXPECT_EQ(output.text(), c.message) << c.name << " " << c.path;
        EXPECT_EQ(areaBytes(device), before) << c.name << " " << c.path;
        // Each refusal still stops the program, reads the master block and starts the program
        // again, without sending any stage, erase or program request.
        EXPECT_EQ(requestCommands(device), (std::vector<uint8_t>{kProgramControl, kState, kRead, kProgramControl, kState}));
    }
}

TEST_F(FileWritingTest, WithoutSpaceNothingIsWrittenAndTheOldFileStays) {
    VolumeImage volume(10);
    volume.addFile("old", patternBytes(2 * 4096, 2)); // sectors 1 and 2; 3 to 9 free
    auto& device = connectVolume(volume, 10);
    const Bytes before = areaBytes(device, 10);
    struct Case {
        const char* name;
        size_t size;
    };
    // A new name: one sector more than the 7 free; the old name: one more than 7 + 2.
    for (const Case& c : {Case{"new", 7 * 4096 + 1}, Case{"old", 9 * 4096 + 1}}) {
        device.clearTraffic();
        CapturedStdout output;
        EXPECT_EQ(ismKVFSWrite(c.name, writePcFile("big", patternBytes(c.size)).c_str()), ISM_ERR_NO_SPACE);
        EXPECT_EQ(output.text(), "空きが足りません。\n");
        EXPECT_EQ(areaBytes(device, 10), before) << c.name;
        EXPECT_EQ(requestCommands(device), (std::vector<uint8_t>{kProgramControl, kState, kRead, kProgramControl, kState}));
    }
    // Exactly the 7 free sectors under a new name fit.
    EXPECT_EQ(write("new", writePcFile("fits", patternBytes(7 * 4096))), 0);
}

TEST_F(FileWritingTest, AFileLargerThanAnyVolumeIsNotReadButStillStopsAndLoads) {
    auto& device = connectVolume(VolumeImage());
    const Bytes before = areaBytes(device);
    // Both sizes are made by truncate, so the files need no real data. The second size is 3 GiB.
    for (off_t size : {off_t{495 * 4096 + 1}, off_t{3} << 30}) {
        // This is the path that writePcFile("huge", ...) creates just below, so the call reads the
        // file that was truncated.
        const std::string path = pcPath("huge");
        ASSERT_EQ(::truncate(writePcFile("huge", {}).c_str(), size), 0);
        device.clearTraffic();
        CapturedStdout output;
        EXPECT_EQ(ismKVFSWrite("huge", path.c_str()), ISM_ERR_NO_SPACE);
        EXPECT_EQ(output.text(), "空きが足りません。\n");
        EXPECT_EQ(requestCommands(device), (std::vector<uint8_t>{kProgramControl, kState, kRead, kProgramControl, kState}));
        EXPECT_EQ(areaBytes(device), before);
    }
    // The largest file that a volume holds fits an empty one.
    const Bytes largest = patternBytes(495 * 4096, 5);
    EXPECT_EQ(write("largest", writePcFile("largest", largest)), 0);
    EXPECT_EQ(StoredVolume(device).contents("largest"), largest);
    EXPECT_EQ(StoredVolume(device).freeSectors(), 0);
}

TEST_F(FileWritingTest, SectorZeroIsNeverTakenOnAVolumeThatWasNeverFormatted) {
    auto& device = connectVolume(VolumeImage::erased());
    const Bytes data = patternBytes(4096 * 2, 8);
    EXPECT_EQ(write("first", writePcFile("first", data)), 0);
    const StoredVolume stored(device);
    // Sector 0 stays the master block even when the erased flash reads as free, so the data starts
    // at sector 1.
    EXPECT_EQ(stored.chain("first"), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(stored.contents("first"), data);
    EXPECT_EQ(stored.files().size(), 1u);
}

TEST_F(FileWritingTest, EveryFailureLeavesTheDevicesVolumeAsItWas) {
    struct Case {
        const char* name;
        std::function<void(kippoemu::VirtualKippo&)> arrange;
        std::string path; // "" the prepared 5000-byte file
        int32_t result;
        std::vector<uint8_t> requests;
        bool masterChanged; // the master block was (re)written
    };
    // The request sequence of a write that stops after reading the master block. It stops the
    // program, checks its state, reads the master block, then starts the program and checks its
    // state again.
    const std::vector<uint8_t> startedAgain = {kProgramControl, kState, kRead, kProgramControl, kState};
    const auto none = [](kippoemu::VirtualKippo&) {};
    // Failures found on the PC side send nothing. A stalled program gets only its stop request
    // compared. The 5000 bytes take two data sectors, and the master block's erase is tried three
    // times before the write gives up. A master block program that fails once is retried with a
    // new stage and erase, and then the write succeeds.
    const std::vector<Case> cases = {
        {"the PC file cannot be opened", none, "/nonexistent/file", 1, {}, false},
        {"the PC file is a folder", none, "/tmp", 1, {}, false},
        {"the program does not stop", [](auto& d) { d.withFirmware([&](auto& f) { f.stallProgram(true); }); }, "", 1,
         std::vector<uint8_t>{kProgramControl}, false},
        {"the master block cannot be read", [](auto& d) { d.withFirmware([&](auto& f) { f.shortenReplies(kRead, 100, 1); }); }, "", 1, startedAgain,
         false},
        {"the PC file is empty", none, "empty", 1, startedAgain, false},
        {"a data sector's erase fails", [](auto& d) { d.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Erase, .status = 6}); }); },
         "", 4, {kProgramControl, kState, kRead, kStage, kErase, kProgramControl, kState}, false},
        {"the master block's erase fails three times",
         [](auto& d) { d.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Erase, .sectorAddress = kAreaStart, .count = -1, .status = 0xFF00}); }); },
          "", -256,
         {kProgramControl, kState, kRead, kStage, kErase, kProgram, kStage, kErase, kProgram, kStage, kErase, kStage, kErase,
          kStage, kErase, kProgramControl, kState},
         false},
        {"the master block's program fails once",
         [](auto& d) { d.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Program, .sectorAddress = kAreaStart, .status = 5}); }); }, "", 0,
         {kProgramControl, kState, kRead, kStage, kErase, kProgram, kStage, kErase, kProgram, kStage, kErase, kProgram, kStage,
          kErase, kProgram, kProgramControl, kState},
         true},
    };
    for (const Case& c : cases) {
        VolumeImage volume;
        volume.addFile("old", patternBytes(4096, 2));
        auto& device = connectVolume(volume);
        device.withFirmware([&](auto& f) { f.setProgramSettling(0, 0); });
        c.arrange(device);
        const Bytes before = areaBytes(device);
        // Created for every case, so that the "empty" case can name it through pcPath.
        writePcFile("empty", {});
        // An empty path selects the 5000-byte data file, a path beginning with '/' is used as it
        // is, and any other name is looked up in the PC folder.
        const std::string path = c.path.empty() ? writePcFile("data", patternBytes(5000, 3))
                                 : c.path[0] == '/' ? c.path
                                                    : pcPath(c.path);
        EXPECT_EQ(write("new", path), c.result) << c.name;
        std::vector<uint8_t> requests = requestCommands(device);
        if (c.requests.size() == 1) requests.resize(std::min<size_t>(requests.size(), 1)); // then 100 state requests
        EXPECT_EQ(requests, c.requests) << c.name;
        const StoredVolume stored(device);
        if (c.masterChanged) {
            EXPECT_EQ(stored.contents("new"), patternBytes(5000, 3)) << c.name;
        } else {
            // Only the master block is compared, because data sectors may already have been
            // written before the failure. Still, with the master block unchanged, the volume lists
            // exactly what it did before.
            EXPECT_EQ(areaBytes(device, 1), Bytes(before.begin(), before.begin() + 4096)) << c.name;
            EXPECT_EQ(stored.contents("old"), patternBytes(4096, 2)) << c.name;
            EXPECT_EQ(stored.find("new"), nullptr) << c.name;
        }
        ismExit();
        devices.clear();
    }
}

TEST_F(FileWritingTest, APcPathThatIsNotARegularFileIsRefusedBeforeAnythingIsSent) {
    const std::string fifo = pcPath("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = pcPath("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto& device = connectDevice();
    // The listener is bound and listening, so socketPath exists as a socket while the paths are
    // tried. Each of these paths must be refused with 1 and no traffic.
    for (const std::string& path : {folder.path(), fifo, std::string("/dev/null"), std::string("/dev/zero"), socketPath}) {
        device.clearTraffic();
        // The call runs on its own thread with a 5-second limit, because opening a FIFO for
        // reading blocks until a writer opens it.
        auto call = std::async(std::launch::async, [&] { return ismKVFSWrite("a", path.c_str()); });
        if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << path << ": the call waits";
            ::close(::open(path.c_str(), O_WRONLY)); // a writer lets the open end
        }
        EXPECT_EQ(call.get(), 1) << path;
        EXPECT_TRUE(device.traffic().empty()) << path;
    }
    ::close(listener);
}

// cachedVersion is the fixture's device version. Below 44, the write is refused before the name or
// the path is looked at: "A" and a null path still give ISM_ERR_VERSION. At 44, the bad path and
// the null path are refused with 1, and no traffic is sent in either case.
TEST_F(FileWritingTest, VersionsBelow44AreRefusedBeforeThePcFileIsOpened) {
    auto& device = connectDevice();
    for (int32_t version : {43, 0, -1}) {
        cachedVersion = version;
        EXPECT_EQ(ismKVFSWrite("a", "/nonexistent/file"), ISM_ERR_VERSION);
        EXPECT_EQ(ismKVFSWrite("A", nullptr), ISM_ERR_VERSION);
    }
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 44;
    EXPECT_EQ(ismKVFSWrite("a", "/nonexistent/file"), 1);
    EXPECT_EQ(ismKVFSWrite("a", nullptr), 1);
    EXPECT_TRUE(device.traffic().empty());
}

} // namespace
