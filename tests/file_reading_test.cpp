// Listing, reading, deleting and formatting the device's volume.
#include "kvfs_volume.h"

#include "command_set.h"

#include "kippolink.h"
#include "probe.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kippotest;
using namespace kippo;
using kippoemu::FlashFault;
using Op = FlashFault::Operation;
using ::testing::ElementsAre;

namespace {

// Fixture for the volume checks below. Its helpers build a small two-file volume and count how
// often the master block was read, which lets a check confirm that each call reads it afresh.
class FileReadingTest : public FileSystemTest {
protected:
    // Counts the host's out-transfers that equal, byte for byte, a 4096-byte memory read at
    // kAreaStart, which is the master block's request. Each match adds 1 because the comparison's
    // bool converts to 1. Reads of data sectors are not counted.
    size_t masterBlockReads(const kippoemu::VirtualKippo& device) const {
        const auto request = memoryRequest(ISM_CMD_READ_MEM, kAreaStart, 4096);
        size_t count = 0;
        for (const Bytes& transfer : device.outTransfers()) count += transfer == Bytes(request.begin(), request.end());
        return count;
    }
    // Files at positions 3 and 7 only; the second fills all 24 name bytes.
    static VolumeImage twoFiles() {
        VolumeImage volume;
        // The 100-byte file takes one sector and the 5000-byte file two, so the volume uses three
        // sectors besides the master block. DirEx's free count of 495 - 3 rests on this.
        volume.addFile("game.zyb", patternBytes(100, 1), {}, 3);
        volume.addFile("abcdefghijklmnopqrstuvwx", patternBytes(5000, 2), {}, 7);
        return volume;
    }
};


TEST_F(FileReadingTest, DirExCountsAndNumbersTheFilesInUse) {
    auto& device = connectVolume(twoFiles());
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), 2);
    // An area of 496 sectors has 495 free once the master block takes one, and the three file
    // sectors leave 492.
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), 495 - 3);
    std::array<char, 25> name;
    int32_t size = 0;
    name.fill('#');
    // Indices number the files in use rather than table positions: the files at positions 3 and 7
    // answer to 0 and 1.
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), 0);
    // The name is written as exactly 24 bytes padded with zeros. "game.zyb" takes 8, 16 zeros
    // follow, and the 25th byte keeps its '#'.
    EXPECT_EQ(std::string(name.data(), 25), std::string("game.zyb") + std::string(16, '\0') + "#");
    EXPECT_EQ(size, 100);
    name.fill('#');
    EXPECT_EQ(ismKVFSDirEx(1, name.data(), &size), 0);
    EXPECT_EQ(std::string(name.data(), 25), "abcdefghijklmnopqrstuvwx#"); // no terminator of its own
    EXPECT_EQ(size, 5000);
    name.fill('#');
    size = 77;
    // Indices at or past the count of files in use (2), and any negative index, fail with -1.
    // Neither output is touched, as checked after the loop.
    for (int32_t index : {2, 3, 95, -3, -100, INT32_MIN}) EXPECT_EQ(ismKVFSDirEx(index, name.data(), &size), -1);
    // A null name or size pointer fails even for a valid index.
    EXPECT_EQ(ismKVFSDirEx(0, nullptr, &size), -1);
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), nullptr), -1);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(size, 77);
    // There are twelve calls above, counting the six in the loop. Each read the master block once,
    // even those refused for bad arguments, and nothing else was transferred.
    EXPECT_EQ(masterBlockReads(device), 12u); // one for every call
    EXPECT_EQ(device.outTransfers().size(), 12u);
}

TEST_F(FileReadingTest, DirExRefusesOldDevicesAndReportsAnUnreadMasterBlock) {
    auto& device = connectVolume(twoFiles());
    std::array<char, 25> name;
    name.fill('#');
    int32_t size = 77;
    // Setting cachedVersion to 43 makes DirEx refuse with -3, for a file index and for
    // KVFS_DIR_COUNT alike, before any traffic.
    cachedVersion = 43;
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), -3);
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), -3);
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 44;
    // The next read reply comes back short. DirEx then gives -2 and leaves name and size as they
    // were.
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 4000, 1); });
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), -2);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(size, 77);
    // With the connection closed there is no master block to read, and DirEx again gives -2.
    ismExit();
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), -2);
}

TEST_F(FileReadingTest, AnErasedAreaListsNoFilesAndEverySectorFreeUntilFormatted) {
    // The erased area is tried at a partial size of 100 sectors and at the full 496.
    for (uint32_t sectors : {100u, 496u}) {
        auto& device = connectVolume(VolumeImage::erased(), sectors);
        // An erased area reads as no files and every sector free, the master block's own sector
        // included, until it is formatted.
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), 0);
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), static_cast<int32_t>(sectors));
        {
            CapturedStdout output;
            // Formatting erases and writes the master block alone, as the two printed flash
            // operations show. Afterwards one sector fewer is free.
            EXPECT_EQ(ismKVFSInit(), 0);
            EXPECT_EQ(output.text(), "FlashErase 810000 0\nFlashWrite 810000 130000 1000 0\n");
        }
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), static_cast<int32_t>(sectors) - 1);
        KvfsMasterBlock expected;
        // kvfsFormat builds the same master block in memory, so the stored block must match it in
        // all 4096 bytes.
        kvfsFormat(expected, kAreaStart, static_cast<int32_t>(sectors));
        const StoredVolume stored(device);
        EXPECT_EQ(std::memcmp(&stored.block(), &expected, 4096), 0);
        const auto& table = stored.block().sectorTable;
        EXPECT_EQ(table[0], KVFS_MASTER);
        EXPECT_EQ(table[sectors - 1], KVFS_FREE);
        // In a 100-sector area, the table entry just past the last sector is marked absent.
        if (sectors < 496) {
            EXPECT_EQ(table[sectors], KVFS_ABSENT);
        }
        char text[200];
        EXPECT_EQ(ismKVFSDir(text, sizeof text, 0), 0);
        // For 100 sectors the listing reads "    99 sectors (405504 bytes) free", which is the
        // free count times 4096.
        EXPECT_EQ(std::string(text), "    " + std::to_string(sectors - 1) + " sectors (" +
                                         std::to_string((sectors - 1) * 4096) + " bytes) free\n");
        ismExit();
        // Clearing the fixture's devices lets the next round's connectVolume start from a new
        // device.
        devices.clear();
    }
}

TEST_F(FileReadingTest, DirWritesTheListingCutWhereTheRoomEnds) {
    auto& device = connectVolume(twoFiles());
    // Each file line gives its table position, size and name. The last line counts the free
    // sectors: 492 × 4096 = 2015232 bytes.
    const std::string whole = "+  3:   100 game.zyb\n"
                              "+  7:  5000 abcdefghijklmnopqrstuvwx\n"
                              "    492 sectors (2015232 bytes) free\n";
    // The first line is 21 characters with its newline, so lengths 21 and 22 fall on either side
    // of its end. Length 1 leaves room for the terminator only.
    for (size_t len : {size_t{1}, size_t{2}, size_t{21}, size_t{22}, whole.size() - 1, whole.size(), whole.size() + 1,
                       whole.size() + 100}) {
        // The eight guard bytes past len show that nothing is written beyond it.
        std::vector<char> buffer(len + 8, '#');
        EXPECT_EQ(ismKVFSDir(buffer.data(), static_cast<int32_t>(len), 12345), 0) << len;
        // At most len - 1 characters are kept, followed by a terminator. Length 22 keeps the first
        // line's 21 characters, newline included, and whole.size() + 1 keeps everything.
        const size_t kept = std::min(len - 1, whole.size());
        EXPECT_EQ(std::string(buffer.data(), kept), whole.substr(0, kept)) << len;
        EXPECT_EQ(buffer[kept], '\0') << len;
        EXPECT_EQ(buffer[len], '#') << len; // nothing past the buffer
    }
    device.clearTraffic();
    std::vector<char> buffer(10, '#');
    // A length of zero or less, or a null buffer, gives 1 before any transfer and writes nothing.
    for (int32_t len : {0, -1, INT32_MIN}) EXPECT_EQ(ismKVFSDir(buffer.data(), len, 0), 1);
    EXPECT_EQ(ismKVFSDir(nullptr, 10, 0), 1);
    EXPECT_EQ(buffer, std::vector<char>(10, '#'));
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 43;
    // Below version 44 the version error comes back, and the buffer stays as it was.
    EXPECT_EQ(ismKVFSDir(buffer.data(), 10, 0), ISM_ERR_VERSION);
    EXPECT_EQ(buffer, std::vector<char>(10, '#'));
    cachedVersion = 288;
    // With the master block's read cut short, Dir still returns 0 but writes an empty string.
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 0, 1); });
    EXPECT_EQ(ismKVFSDir(buffer.data(), 10, 0), 0);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(FileReadingTest, ReadCopiesTheFileAlongItsChain) {
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<std::pair<uint16_t, uint16_t>> links; // after the file's own chain
        std::vector<uint32_t> reads;                      // the lengths of the sector reads
        // The bytes of the file that the copy did not reach, which ismKVFSRead returns.
        uint32_t notCopied;
    };
    // A 9000-byte file runs 4096 + 4096 + 808 over sectors 10, 11 and 12. A chain that ends early
    // stops there, and the rest counts as not copied: 8192 - 4096 = 4096 in the third case. A link
    // to 496 points past the last sector, leaving 9000 - 4096 after one read.
    const std::vector<Case> cases = {
        {"a whole file", 9000, {}, {4096, 4096, 808}, 0},
        {"exactly one sector", 4096, {}, {4096}, 0},
        {"a chain of one sector for 8192 bytes", 8192, {{10, KVFS_END}}, {4096}, 4096},
        {"a chain looping on its first sector", 10000, {{10, 10}}, {4096, 4096, 1808}, 0},
        {"a chain ending in a free sector", 9000, {{11, KVFS_FREE}}, {4096, 4096}, 808},
        {"a chain leaving the area", 9000, {{10, 496}}, {4096}, 9000 - 4096},
        {"an empty file", 0, {}, {0}, 0},
    };
    // The looping chain re-reads sector 10 until 10000 bytes are copied: 4096, 4096, then 1808. A
    // chain ending in a free sector stops after sector 11, so 808 bytes are not copied. An empty
    // file still makes one read of length 0.
    for (const Case& c : cases) {
        VolumeImage volume;
        const Bytes data = patternBytes(c.size, 4);
        // The file's chain is 10, 11, 12. setEntry rewrites its entry with first sector 10 and the
        // case's size, and the case's links then replace parts of the chain.
        volume.addFile("file.bin", data, {10, 11, 12});
        volume.setEntry(0, "file.bin", 10, c.size);
        for (const auto& [sector, value] : c.links) volume.link(sector, value);
        // In every case, sector 10 holds up to the first 4096 bytes of the file, including in the
        // looping case, which reads only that sector.
        volume.fill(10, Bytes(data.begin(), data.begin() + std::min<uint32_t>(c.size, 4096)));
        auto& device = connectVolume(volume);
        const std::string path = pcPath("copy");
        // Removing the path makes every case copy to a PC path where no file exists.
        std::filesystem::remove(path); // a copy with no file there
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", path.c_str()), static_cast<int32_t>(c.notCopied)) << c.name;
        EXPECT_EQ(output.text(), "reading 'file.bin' done\n") << c.name;
        std::vector<uint32_t> reads;
        const auto outs = device.outTransfers();
        // outs[0] is the master block's read. Each later transfer is a sector read, with its
        // length stored as a 32-bit value at byte 5.
        for (size_t i = 1; i < outs.size(); ++i) reads.push_back(loadU32(&outs[i][5]));
        EXPECT_EQ(reads, c.reads) << c.name;
        Bytes expected;
        for (size_t k = 0; k < c.reads.size(); ++k) {
            const bool loops = !c.links.empty() && c.links[0] == std::pair<uint16_t, uint16_t>{10, 10};
            // Sector 10 holds the data from offset 0, so in the looping case each read brings the
            // file's first bytes again. The 1808 bytes come from the start, not from 8192.
            const size_t from = loops ? 0 : k * 4096; // a loop reads sector 10 again
            expected.insert(expected.end(), data.begin() + static_cast<ptrdiff_t>(from),
                            data.begin() + static_cast<ptrdiff_t>(from + c.reads[k]));
        }
        // The PC file holds exactly what the reads brought back, so a chain that ends early leaves
        // a short copy rather than none.
        EXPECT_EQ(readPcFile(path), expected) << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(FileReadingTest, ACopyThatBreaksOffKeepsWhatArrivedAndCountsTheRest) {
    const Bytes data = patternBytes(9000, 5);
    {
        // After the master block's read and the first sector's, the device vanishes.
        VolumeImage volume;
        volume.addFile("file.bin", data);
        auto& device = connectVolume(volume);
        // Two writes go out: the master block's request and the first sector's. The device is then
        // gone, so 4096 bytes arrive, 4904 count as not copied, and the done line is still
        // printed.
        device.vanishAfterWrites(2);
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", pcPath("copy").c_str()), 9000 - 4096);
        EXPECT_EQ(output.text(), "reading 'file.bin' done\n");
        EXPECT_EQ(readPcFile(pcPath("copy")), Bytes(data.begin(), data.begin() + 4096));
        ismExit();
        devices.clear();
    }
    // An area whose last sector lies past the end of flash: that sector's
    // read comes back empty.
    kippoemu::Settings settings;
    settings.kvfsAreaStart = 0x811000;
    settings.kvfsAreaEnd = 0xA01000;
    VolumeImage volume(496, 0x811000);
    // The chain runs 1, 495, 2. The empty reply for sector 495 stops the copy, so sector 2 is
    // never read and 9000 - 4096 is reported.
    volume.addFile("file.bin", data, {1, 495, 2});
    auto& device = addDevice(settings);
    volume.writeTo(device);
    ASSERT_EQ(ismInit(), 0);
    CapturedStdout output;
    EXPECT_EQ(ismKVFSRead("file.bin", pcPath("copy").c_str()), 9000 - 4096);
    EXPECT_EQ(readPcFile(pcPath("copy")), Bytes(data.begin(), data.begin() + 4096));
}

// A limit on the size of files this process writes, while it lives; writes
// past it fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // The signal is ignored before the limit takes effect, so no write in between can raise it.
    // Only the soft limit changes; the hard limit is copied from the saved values.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored before the handler, so the ignored signal covers the whole span in
    // which the limit is lowered.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    // The limits as they were, restored whole, including the hard limit.
    rlimit saved_{};
    // The handler SIGXFSZ had before; the destructor puts it back.
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(FileReadingTest, APcFileThatTakesFewerBytesCountsTheRestAsNotCopied) {
    struct Case {
        const char* name;
        rlim_t limit;
        uint32_t size;
        uint32_t notCopied;
        size_t kept; // bytes in the PC file afterwards
    };
    // The limit holds for the captured standard output too: room for its line.
    const std::vector<Case> cases = {
        {"room for 32 bytes, a file shorter than the PC file's buffer", 32, 100, 100, 32},
        {"room for 32 bytes, a file of three sectors", 32, 9000, 9000, 32},
        {"a full disk after one sector, the rest buffered until the close", 4096, 5000, 904, 4096},
        {"a full disk inside the second sector", 4196, 9000, 9000 - 4096, 4196},
    };
    for (const Case& c : cases) {
        VolumeImage volume;
        const Bytes data = patternBytes(c.size, 6);
        volume.addFile("file.bin", data);
        connectVolume(volume);
        const std::string path = pcPath("copy");
        std::filesystem::remove(path); // a copy with no file there
        int32_t result = 0;
        {
            CapturedStdout output;
            {
                // The limit ends before output.text() is read, so only the call's own writes run
                // under it.
                FileSizeLimit limit(c.limit);
                result = ismKVFSRead("file.bin", path.c_str());
            }
            EXPECT_EQ(output.text(), "reading 'file.bin' done\n") << c.name;
        }
        EXPECT_EQ(result, static_cast<int32_t>(c.notCopied)) << c.name;
        // The PC file keeps whatever reached the disk, even part of a sector. In these cases the
        // returned count treats a partly written sector as not copied.
        EXPECT_EQ(readPcFile(path), Bytes(data.begin(), data.begin() + c.kept)) << c.name;
        ismExit();
        devices.clear();
    }
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // filename() drops the folder part. directory_iterator never yields "." or "..", so an empty
    // folder gives no names.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionBits(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask includes the set-id and sticky bits along with the permission bits, so a change to
    // any of them shows against 0604.
    return status.st_mode & 07777;
}

// A copy over a PC file goes into a new file beside it and takes its place
// only when whole: a copy that fails on either side leaves the old file byte
// for byte and nothing else in its folder.
TEST_F(FileReadingTest, ACopyOverAFileReplacesItOnlyWhenWhole) {
    struct Case {
        const char* name;
        std::function<void(VolumeImage&)> damage;
        std::function<void(kippoemu::VirtualKippo&)> fault;
        std::optional<rlim_t> fileSizeLimit;
        uint32_t notCopied;
    };
    // none ignores its argument and is generic, so it serves as both the damage and the fault.
    const auto none = [](auto&) {};
    // When the chain ends at sector 11, sectors 10 and 11 bring 8192 bytes and 808 are not copied.
    // A 32-byte limit stops the first sector, so all 9000 count as not copied.
    const std::vector<Case> cases = {
        {"a whole copy", none, none, std::nullopt, 0},
        {"the device goes away after the first sector", none, [](auto& d) { d.vanishAfterWrites(2); }, std::nullopt,
         9000 - 4096},
        {"the chain ends in the second sector", [](VolumeImage& v) { v.link(11, KVFS_END); }, none, std::nullopt, 808},
        {"a file-size limit inside the second sector", none, none, 4196, 9000 - 4096},
        {"a file-size limit inside the first sector", none, none, 32, 9000},
    };
    const Bytes data = patternBytes(9000, 4);
    // The old file differs from the copy in both size and pattern, so any mix of the two would
    // show.
    const Bytes old = patternBytes(5000, 9);
    const std::string pc = pcPath("pc");
    ASSERT_EQ(::mkdir(pc.c_str(), 0700), 0);
    const std::string path = pc + "/copy.bin";
    for (const Case& c : cases) {
        VolumeImage volume;
        volume.addFile("file.bin", data, {10, 11, 12});
        c.damage(volume);
        auto& device = connectVolume(volume);
        c.fault(device);
        // The old file is written again each round, because a whole copy in an earlier round
        // replaced it.
        writePcFile("pc/copy.bin", old);
        // Permissions are reset to 0604 each round. The file that takes the old one's place must
        // carry these bits.
        ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
        int32_t result = 0;
        {
            CapturedStdout output;
            {
                std::optional<FileSizeLimit> limit;
                if (c.fileSizeLimit) limit.emplace(*c.fileSizeLimit);
                result = ismKVFSRead("file.bin", path.c_str());
            }
            EXPECT_EQ(output.text(), "reading 'file.bin' done\n") << c.name;
        }
        EXPECT_EQ(result, static_cast<int32_t>(c.notCopied)) << c.name;
        // Only a whole copy, with 0 not copied, replaces the old bytes. Every failed case must
        // leave the 5000 old bytes.
        EXPECT_EQ(readPcFile(path), c.notCopied == 0 ? data : old) << c.name;
        EXPECT_EQ(permissionBits(path), 0604u) << c.name;
        // No new file is left beside copy.bin, after success or failure.
        EXPECT_EQ(namesIn(pc), std::vector<std::string>{"copy.bin"}) << c.name;
        ismExit();
        devices.clear();
    }
}

// A link to a PC file is followed: its target is replaced, in the target's
// folder, with the target's owner and permission bits, and the link stays.
TEST_F(FileReadingTest, ACopyThroughALinkReplacesItsTargetWithTheTargetsOwnerAndBits) {
    const std::string links = pcPath("links"), files = pcPath("files");
    ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    const std::string target = writePcFile("files/target.bin", patternBytes(100, 3));
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Another owner where this process may give files away.
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // Only a root process can give the file to other ids. Otherwise the process's own ids are the
    // ones that must survive.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
        before.st_uid = 4321;
        before.st_gid = 8765;
    }
    const std::string link = links + "/copy.bin";
    // The link sits in a different folder from its target, so the new file must be made beside the
    // target rather than beside the link.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    VolumeImage volume;
    const Bytes data = patternBytes(9000, 4);
    volume.addFile("file.bin", data);
    // other.bin has its own pattern, so any part of the failed copy below that reached the target
    // would show.
    volume.addFile("other.bin", patternBytes(9000, 6));
    auto& device = connectVolume(volume);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", link.c_str()), 0);
    }
    EXPECT_EQ(readPcFile(target), data);
    struct stat after {};
    // lstat checks that the link itself is still a link; stat then follows it to the target.
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // Neither folder keeps a new file beside the one it had.
    EXPECT_EQ(namesIn(links), std::vector<std::string>{"copy.bin"});
    EXPECT_EQ(namesIn(files), std::vector<std::string>{"target.bin"});
    // A link to nothing: the copy makes its target, as with no file there.
    const std::string made = files + "/made.bin";
    const std::string toNothing = links + "/to-nothing.bin";
    // made.bin does not exist yet, so this link points at nothing.
    ASSERT_EQ(::symlink(made.c_str(), toNothing.c_str()), 0);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", toNothing.c_str()), 0);
    }
    EXPECT_EQ(readPcFile(made), data);
    ASSERT_EQ(::lstat(toNothing.c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode));
    // A copy that fails leaves the target as it was.
    device.vanishAfterWrites(2);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("other.bin", link.c_str()), 9000 - 4096);
    }
    // The target keeps file.bin's bytes from the first copy. made.bin, created through the
    // dangling link, is the only other name.
    EXPECT_EQ(readPcFile(target), data);
    EXPECT_EQ(namesIn(files), (std::vector<std::string>{"made.bin", "target.bin"}));
}

// A file that no folder names, reached through /proc/self/fd, has no place
// to be taken: the copy goes into it, whole or not, as into a file once did.
TEST_F(FileReadingTest, AFileThatNoFolderNamesTakesTheCopyItself) {
    // memfd_create gives a file that no folder entry names. Its /proc/self/fd path is its only
    // name.
    const int fd = ::memfd_create("copy.bin", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The old content is 20000 bytes, longer than the 9000-byte copy, so the check sees whether
    // the file was cut to the copy's length rather than only overwritten at its front.
    const Bytes old = patternBytes(20000, 9);
    ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    VolumeImage volume;
    const Bytes data = patternBytes(9000, 4);
    volume.addFile("file.bin", data);
    auto& device = connectVolume(volume);
    // pread from offset 0 leaves the descriptor's position alone. A failed read is clamped from a
    // negative count to 0, giving an empty result.
    const auto contents = [&] {
        Bytes bytes(30000);
        bytes.resize(static_cast<size_t>(std::max<ssize_t>(::pread(fd, bytes.data(), bytes.size(), 0), 0)));
        return bytes;
    };
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", path.c_str()), 0);
    }
    EXPECT_EQ(contents(), data);
    device.vanishAfterWrites(2);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", path.c_str()), 9000 - 4096);
    }
    // Nothing is kept aside here: the file holds only the 4096 bytes that arrived, and the old
    // bytes are gone.
    EXPECT_EQ(contents(), Bytes(data.begin(), data.begin() + 4096));
    ::close(fd);
}

// Drops the capabilities by which a process may write where the permission
// bits say it may not; a process without them is unchanged.
bool dropFileOverrides() {
    // Version 3 takes two data structs, with capability bits 0–31 in data[0] and 32–63 in data[1].
    // pid 0 means the calling process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Each capability clears bit capability % 32 in struct capability / 32. Only the effective set
    // changes; the permitted set stays.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    // Returns false if either call fails. Otherwise these three capabilities no longer let the
    // process override permission bits.
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A folder that takes no new file takes no copy over a file in it, though
// the file takes writing: the call gives 1 as for a file it cannot make, and
// the file stays. It runs in a child of this process, which gives up its
// right to write anywhere.
TEST_F(FileReadingTest, AReadOnlyFolderTakesNoCopyOverAFileInIt) {
    const std::string pc = pcPath("pc");
    ASSERT_EQ(::mkdir(pc.c_str(), 0700), 0);
    const Bytes old = patternBytes(5000, 9);
    const std::string path = writePcFile("pc/copy.bin", old);
    // The file itself allows writing, so any refusal must come from the folder's 0500.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(pc.c_str(), 0500), 0);
    // The child exits with 2 if it cannot drop the capabilities, which fails the ExitedWithCode(0)
    // check. Its result, printed text and request count go to standard error and are matched
    // against the pattern; one request means the master block only.
    EXPECT_EXIT(
        {
            if (!dropFileOverrides()) std::exit(2);
            VolumeImage volume;
            volume.addFile("file.bin", patternBytes(9000, 4));
            auto& device = connectVolume(volume);
            CapturedStdout output;
            const int32_t result = ismKVFSRead("file.bin", path.c_str());
            std::fprintf(stderr, "result %d, printed '%s', requests %zu\n", result, output.text().c_str(),
                         device.outTransfers().size());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "result 1, printed '', requests 1");
    ASSERT_EQ(::chmod(pc.c_str(), 0700), 0);
    EXPECT_EQ(readPcFile(path), old);
    EXPECT_EQ(namesIn(pc), std::vector<std::string>{"copy.bin"});
}

// A PC folder on a small file system of its own that fills up during the
// copy: over a file, the file stays; with none, what fitted stays under the
// name. The file system is mounted in a mount namespace of this process's own.
TEST_F(FileReadingTest, APcFolderThatFillsUpKeepsTheOldFileOrWhatFitted) {
    const std::string pc = pcPath("pc");
    ASSERT_EQ(::mkdir(pc.c_str(), 0700), 0);
    // unshare gives the process its own mount namespace. Remounting / as recursively private keeps
    // the tmpfs mount from spreading to other namespaces. If any step fails, the check is skipped
    // with errno's text.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", pc.c_str(), "tmpfs", 0, "size=200k") != 0)
        GTEST_SKIP() << "no file system of 200 KB can be mounted here: " << std::strerror(errno);
    // The destructor detaches the tmpfs on every way out of the function, including a failed
    // ASSERT.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{pc};
    // 300000 bytes cannot fit in 200 KB, so the copy runs out of room in both rounds.
    const Bytes data = patternBytes(300000, 4);
    VolumeImage volume;
    volume.addFile("big1.bin", data);
    const std::string path = pc + "/big1.bin";
    for (const bool oldFile : {true, false}) {
        SCOPED_TRACE(oldFile ? "over a file" : "with no file there");
        const Bytes old = patternBytes(150000, 7);
        // The same room remains in both rounds: 8192 bytes of filler plus the 150000-byte old
        // file, or a single filler of 150000 + 8192 bytes.
        writePcFile("pc/filler", patternBytes(oldFile ? 8192 : 150000 + 8192, 8));
        if (oldFile) writePcFile("pc/big1.bin", old);
        struct statvfs room {};
        ASSERT_EQ(::statvfs(pc.c_str(), &room), 0);
        // Each sector of the copy goes out whole or not at all.
        const uint32_t fits = static_cast<uint32_t>(room.f_bavail * room.f_frsize / 4096 * 4096);
        ASSERT_LT(fits, data.size());
        connectVolume(volume);
        CapturedStdout output;
        // Everything past the sectors that fit counts as not copied: 300000 - fits.
        EXPECT_EQ(ismKVFSRead("big1.bin", path.c_str()), static_cast<int32_t>(data.size() - fits));
        EXPECT_EQ(output.text(), "reading 'big1.bin' done\n");
        // Over a file, the old 150000 bytes stay. With no file there, the sectors that fitted stay
        // under the name.
        EXPECT_EQ(readPcFile(path), oldFile ? old : Bytes(data.begin(), data.begin() + fits));
        EXPECT_EQ(namesIn(pc), (std::vector<std::string>{"big1.bin", "filler"}));
        ismExit();
        devices.clear();
        // Removing the copy lets the next round start with no file at the path.
        std::filesystem::remove(path);
    }
}

// A copy killed part-way (the process's power cut) over a file leaves the old
// file as it was and the sectors copied so far in the new file beside it.
TEST_F(FileReadingTest, ACopyKilledPartWayLeavesTheOldFileAndTheNewOneBesideIt) {
    const std::string pc = pcPath("pc");
    ASSERT_EQ(::mkdir(pc.c_str(), 0700), 0);
    // The file spans five sectors, and three of them arrive before the kill.
    const Bytes data = patternBytes(5 * 4096, 4);
    const Bytes old = patternBytes(5000, 9);
    const std::string path = writePcFile("pc/copy.bin", old);
    // No thread runs here yet: the copy runs in a child of this process, which
    // kills itself as the device takes the request of the fourth sector.
    EXPECT_EXIT(
        {
            VolumeImage volume;
            volume.addFile("file.bin", data);
            auto& device = connectVolume(volume);
            device.powerCutAfterTransfers(1 + 1 + 3 * 2, [] { ::kill(::getpid(), SIGKILL); });
            ismKVFSRead("file.bin", path.c_str());
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(readPcFile(path), old);
    const std::vector<std::string> names = namesIn(pc);
    ASSERT_EQ(names.size(), 2u);
    // "copy.bin" sorts before the new file because it is a prefix of its name. The new name adds
    // six characters after "new-".
    EXPECT_EQ(names[0], "copy.bin");
    EXPECT_THAT(names[1], ::testing::MatchesRegex("copy\\.bin\\.new-......"));
    // The new file holds the three sectors written before the kill.
    EXPECT_EQ(readPcFile(pc + "/" + names[1]), Bytes(data.begin(), data.begin() + 3 * 4096));
}

TEST_F(FileReadingTest, ReadFailsBeforeTheCopyWithoutTouchingThePcFile) {
    auto& device = connectVolume(twoFiles());
    const std::string existing = writePcFile("existing", {1, 2, 3});
    const std::string missing = pcPath("missing");
    {
        CapturedStdout output;
        // Unknown names, a name that differs only in case, and null arguments all give 1 and print
        // nothing. The missing path is not created, and the existing file keeps its three bytes.
        EXPECT_EQ(ismKVFSRead("nothere", missing.c_str()), 1);
        EXPECT_EQ(ismKVFSRead("nothere", existing.c_str()), 1);
        EXPECT_EQ(ismKVFSRead("GAME.ZYB", existing.c_str()), 1);
        EXPECT_EQ(ismKVFSRead(nullptr, existing.c_str()), 1);
        EXPECT_EQ(ismKVFSRead("game.zyb", nullptr), 1);
        EXPECT_EQ(output.text(), "");
    }
    EXPECT_FALSE(pcFileExists(missing));
    EXPECT_EQ(readPcFile(existing), (Bytes{1, 2, 3}));
    device.clearTraffic();
    {
        CapturedStdout output;
        // A path into folders that do not exist also gives 1, after reading the master block and
        // nothing more.
        EXPECT_EQ(ismKVFSRead("game.zyb", (folder.path() + "/no/such/folder/game.zyb").c_str()), 1);
        EXPECT_EQ(output.text(), "");
    }
    EXPECT_EQ(device.outTransfers().size(), 1u); // the master block only
    cachedVersion = 43;
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), ISM_ERR_VERSION);
    cachedVersion = 288;
    // The next master block read comes back short. The copy then gives 1, and the existing file is
    // left as it was.
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 10, 1); });
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), 1);
    EXPECT_EQ(readPcFile(existing), (Bytes{1, 2, 3}));
    // An existing PC file is replaced by a whole copy.
    CapturedStdout output;
    // The short reply affected only the previous call. This whole 100-byte copy replaces the three
    // bytes.
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), 0);
    EXPECT_EQ(readPcFile(existing), patternBytes(100, 1));
}

// Whether `path` was opened while the object lived, by anyone.
class OpenWatch {
public:
    // The descriptor is non-blocking, so opened() never waits. IN_OPEN reports opens of the
    // watched path by any process.
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { ::close(fd_); }
    // Any event read means an open happened. With none queued the read fails and gives false.
    // Reading consumes the events, so a later call sees only newer opens.
    bool opened() const {
        // The buffer is aligned for inotify_event records, as the kernel writes them.
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// A pipe's open for writing would wait for a reader, and a device would take
// the copy: neither is a PC file, nor opened at all, and the call gives 1
// after the master block as for a file it cannot make.
TEST_F(FileReadingTest, APcPathThatIsNotARegularFileIsRefusedWithoutWaitingOrWritingToIt) {
    const std::string lonelyFifo = pcPath("fifo");
    const std::string heardFifo = pcPath("heard");
    ASSERT_EQ(::mkfifo(lonelyFifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(heardFifo.c_str(), 0600), 0);
    // Opening the read end without blocking gives heardFifo a reader, so an open for writing there
    // would succeed at once. lonelyFifo has no reader.
    const int reader = ::open(heardFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The null and full devices by nodes of their own where one can be made:
    // a watch on /dev/null would see every other process's opens.
    struct Path {
        std::string path;
        bool watched;
    };
    // The fixture's folder is refused for being a directory, and it is not watched.
    std::vector<Path> paths = {{lonelyFifo, true}, {heardFifo, true}, {folder.path(), false}};
    for (const auto& [name, device] : {std::pair{"null", makedev(1, 3)}, std::pair{"full", makedev(1, 7)}}) {
        // Making a character device node needs privilege. Without it the shared /dev node is used
        // and left unwatched.
        const bool own = ::mknod(pcPath(name).c_str(), S_IFCHR | 0666, device) == 0;
        paths.push_back({own ? pcPath(name) : std::string("/dev/") + name, own});
    }
    auto& device = connectVolume(twoFiles());
    for (const auto& [path, watched] : paths) {
        device.clearTraffic();
        std::optional<OpenWatch> watch;
        if (watched) watch.emplace(path);
        CapturedStdout output;
        // The call runs on its own thread, so an open that blocks on lonelyFifo is caught after 5
        // seconds instead of hanging the run.
        auto call = std::async(std::launch::async, [&] { return ismKVFSRead("game.zyb", path.c_str()); });
        int unblocker = -1;
        if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << path << ": the call waits";
            // Opening a read end lets a blocked open for writing finish, so call.get() returns.
            unblocker = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a reader lets the open end
        }
        EXPECT_EQ(call.get(), 1) << path;
        if (unblocker >= 0) ::close(unblocker);
        EXPECT_EQ(output.text(), "") << path;
        if (watch) {
            EXPECT_FALSE(watch->opened()) << path;
        }
        // Each refusal comes after the master block read and before any sector read.
        EXPECT_EQ(device.outTransfers().size(), 1u) << path; // the master block only
    }
    // No writer came and went, and nothing was written.
    pollfd heard{reader, POLLIN, 0};
    // poll with a zero timeout returning 0 means the reader sees neither data nor a hang-up.
    EXPECT_EQ(::poll(&heard, 1, 0), 0);
    ::close(reader);
}

TEST_F(FileReadingTest, ReadFirstSectorReadsLenBytesFromTheFirstSector) {
    VolumeImage volume;
    // The file's chain is sector 5 alone.
    volume.addFile("game.zyb", patternBytes(100, 1), {5});
    // Sector 5 gets a full 4096-byte pattern, so bytes past the file's 100 show whether the read
    // stops at the file's size.
    volume.fill(5, patternBytes(4096, 1)); // the rest of the sector holds older bytes
    volume.fill(6, patternBytes(4096, 6));
    auto& device = connectVolume(volume);
    Bytes buffer(8192 + 16, 0xAA);
    // 512 bytes are read although the file holds 100: the length decides how much is read, not the
    // file's size.
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), 0);
    const Bytes sector = patternBytes(4096, 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), Bytes(sector.begin(), sector.begin() + 512));
    EXPECT_EQ(buffer[512], 0xAA);
    // Past 4096 bytes comes the flash that follows, not the file's chain.
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 8192), 0);
    // Bytes 4096 to 8191 come from sector 6, which is not in the file's chain.
    EXPECT_EQ(Bytes(buffer.begin() + 4096, buffer.begin() + 8192), patternBytes(4096, 6));
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(ismKVFSReadFirstSector("nothere", buffer.data(), 512), 1);
    EXPECT_EQ(ismKVFSReadFirstSector(nullptr, buffer.data(), 512), 1);
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", nullptr, 512), 1);
    // None of the three refusals writes into the buffer.
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAA));
    cachedVersion = 43;
    device.clearTraffic();
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), ISM_ERR_VERSION);
    // The version is checked before any traffic.
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 288;
    ismExit();
    // After ismExit the call gives 1 rather than a version error, and the buffer stays untouched.
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), 1);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAA));
}

TEST_F(FileReadingTest, DeleteFreesTheEntryAndChainInTheMasterBlockOnly) {
    auto& device = connectVolume(twoFiles());
    // The three sectors after the master block, captured to compare after the delete.
    const Bytes dataBefore = device.readMemory(kAreaStart + 4096, 3 * 4096);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSDelete("abcdefghijklmnopqrstuvwx"), 0);
    }
    // The program is stopped and its state checked, the master block is read, then staged, erased
    // and programmed once, and program control and state come again at the end. No other sector is
    // written.
    EXPECT_EQ(requestCommands(device),
              (std::vector<uint8_t>{kProgramControl, kState, kRead, kStage, kErase, kProgram, kProgramControl, kState}));
    const StoredVolume stored(device);
    EXPECT_THAT(stored.files(), ElementsAre(StoredVolume::File{3, "game.zyb", 100}));
    // 492 sectors were free before; the deleted file's two sectors bring this to 494.
    EXPECT_EQ(stored.freeSectors(), 494);
    EXPECT_EQ(device.readMemory(kAreaStart + 4096, 3 * 4096), dataBefore); // the data stays in flash
    // The sector after the master block was never erased.
    EXPECT_EQ(device.withFirmware([&](auto& f) { return f.eraseCount(kAreaStart + 4096); }), 0u);
}

TEST_F(FileReadingTest, DeleteAndFormatFailures) {
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        std::function<void(kippoemu::VirtualKippo&)> arrange;
        int32_t result;
        std::vector<uint8_t> requests; // one request only: the stop, then its 100 state requests
        bool changed;
    };
    const auto none = [](kippoemu::VirtualKippo&) {};
    const auto remove = [] { return ismKVFSDelete("game.zyb"); };
    const auto format = [] { return ismKVFSInit(); };
    const std::vector<uint8_t> stored = {kStage, kErase, kProgram};
    // A delete reads the master block after stopping the program and ends with program control and
    // state even when it fails. A program that fails three times returns -32767 with the block
    // changed. A format reads first, so a failed read stops nothing. Three failed erases return 2
    // and leave the block as it was.
    const std::vector<Case> cases = {
        {"delete: the program does not stop", remove, [](auto& d) { d.withFirmware([&](auto& f) { f.stallProgram(true); }); }, 1, {kProgramControl}, false},
        {"delete: the master block is not read", remove, [](auto& d) { d.withFirmware([&](auto& f) { f.shortenReplies(kRead, 0, 1); }); }, 1,
         {kProgramControl, kState, kRead, kProgramControl, kState}, false},
        {"delete: no such file", [] { return ismKVFSDelete("nothere"); }, none, 1,
         {kProgramControl, kState, kRead, kProgramControl, kState}, false},
        {"delete: no name", [] { return ismKVFSDelete(nullptr); }, none, 1, {kProgramControl, kState, kRead, kProgramControl, kState},
         false},
        {"delete: the master block's program fails three times", remove,
         [](auto& d) { d.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Program, .sectorAddress = kAreaStart, .count = -1, .status = 0x8001}); }); },
         -32767,
         {kProgramControl, kState, kRead, kStage, kErase, kProgram, kStage, kErase, kProgram, kStage, kErase, kProgram, kProgramControl,
          kState},
         true},
        {"format: the master block is not read", format, [](auto& d) { d.withFirmware([&](auto& f) { f.shortenReplies(kRead, 0, 1); }); }, 1, {kRead},
         false},
        {"format: the program does not stop", format, [](auto& d) { d.withFirmware([&](auto& f) { f.stallProgram(true); }); }, 1, {kRead, kProgramControl},
         false},
        {"format: the master block's erase fails", format,
         [](auto& d) { d.withFirmware([&](auto& f) { f.addFlashFault({.operation = Op::Erase, .count = -1, .status = 2}); }); }, 2,
         {kRead, kProgramControl, kState, kStage, kErase, kStage, kErase, kStage, kErase, kProgramControl, kState}, false},
        {"format", format, none, 0, {kRead, kProgramControl, kState, kStage, kErase, kProgram, kProgramControl, kState}, true},
    };
    for (const Case& c : cases) {
        auto& device = connectVolume(twoFiles());
        c.arrange(device);
        const Bytes before = device.readMemory(kAreaStart, 4096);
        int32_t result = 0;
        {
            CapturedStdout output;
            result = c.call();
        }
        EXPECT_EQ(result, c.result) << c.name;
        std::vector<uint8_t> requests = requestCommands(device);
        // stopAt is the position of the first kProgramControl. When that is the last expected
        // request, the program never stopped and its state was polled on. The recorded requests
        // are then cut to the expected length to drop those polls; for example, {kRead,
        // kProgramControl} keeps the first two.
        const size_t stopAt = std::find(c.requests.begin(), c.requests.end(), kProgramControl) - c.requests.begin();
        if (stopAt == c.requests.size() - 1) requests.resize(std::min(requests.size(), c.requests.size()));
        EXPECT_EQ(requests, c.requests) << c.name;
        // changed tells whether the master block's 4096 bytes differ afterwards.
        EXPECT_EQ(device.readMemory(kAreaStart, 4096) != before, c.changed) << c.name;
        // If the expected requests end after the stop, with a state request, the program runs
        // again. If they end with the unanswered stop, it is left changing.
        EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), c.requests.back() != kProgramControl ? kippoemu::kProgramRunning
                                                                     : kippoemu::kProgramChanging)
            << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(FileReadingTest, EveryFunctionRefusesDevicesBelowVersion44) {
    auto& device = connectVolume(twoFiles());
    char text[16] = "unchanged";
    // 0 and -1 are refused as well as 43.
    for (int32_t version : {43, 0, -1}) {
        cachedVersion = version;
        EXPECT_EQ(ismKVFSDelete("game.zyb"), ISM_ERR_VERSION);
        EXPECT_EQ(ismKVFSInit(), ISM_ERR_VERSION);
        EXPECT_EQ(ismKVFSDir(text, sizeof text, 0), ISM_ERR_VERSION);
    }
    // Dir wrote nothing into text, and no request left the host for any of the calls.
    EXPECT_STREQ(text, "unchanged");
    EXPECT_TRUE(device.traffic().empty());
}

} // namespace
