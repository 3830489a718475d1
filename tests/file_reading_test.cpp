// Listing, reading, deleting and formatting the device's volume.
#include "kvfs_volume.h"

#include "command_set.h"

#include "kippolink.h"
#include "probe.h"

#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kippotest;
using namespace kippo;
using kippoemu::FlashFault;
using Op = FlashFault::Operation;
using ::testing::ElementsAre;

namespace {

class FileReadingTest : public FileSystemTest {
protected:
    size_t masterBlockReads(const kippoemu::VirtualKippo& device) const {
        const auto request = memoryRequest(ISM_CMD_READ_MEM, kAreaStart, 4096);
        size_t count = 0;
        for (const Bytes& transfer : device.outTransfers()) count += transfer == Bytes(request.begin(), request.end());
        return count;
    }
    // Files at positions 3 and 7 only; the second fills all 24 name bytes.
    static VolumeImage twoFiles() {
        VolumeImage volume;
        volume.addFile("game.zyb", patternBytes(100, 1), {}, 3);
        volume.addFile("abcdefghijklmnopqrstuvwx", patternBytes(5000, 2), {}, 7);
        return volume;
    }
};


TEST_F(FileReadingTest, DirExCountsAndNumbersTheFilesInUse) {
    auto& device = connectVolume(twoFiles());
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), 2);
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), 495 - 3);
    std::array<char, 25> name;
    int32_t size = 0;
    name.fill('#');
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), 0);
    EXPECT_EQ(std::string(name.data(), 25), std::string("game.zyb") + std::string(16, '\0') + "#");
    EXPECT_EQ(size, 100);
    name.fill('#');
    EXPECT_EQ(ismKVFSDirEx(1, name.data(), &size), 0);
    EXPECT_EQ(std::string(name.data(), 25), "abcdefghijklmnopqrstuvwx#"); // no terminator of its own
    EXPECT_EQ(size, 5000);
    name.fill('#');
    size = 77;
    for (int32_t index : {2, 3, 95, -3, -100, INT32_MIN}) EXPECT_EQ(ismKVFSDirEx(index, name.data(), &size), -1);
    EXPECT_EQ(ismKVFSDirEx(0, nullptr, &size), -1);
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), nullptr), -1);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(size, 77);
    EXPECT_EQ(masterBlockReads(device), 12u); // one for every call
    EXPECT_EQ(device.outTransfers().size(), 12u);
}

TEST_F(FileReadingTest, DirExRefusesOldDevicesAndReportsAnUnreadMasterBlock) {
    auto& device = connectVolume(twoFiles());
    std::array<char, 25> name;
    name.fill('#');
    int32_t size = 77;
    cachedVersion = 43;
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), -3);
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), -3);
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 44;
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 4000, 1); });
    EXPECT_EQ(ismKVFSDirEx(0, name.data(), &size), -2);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(size, 77);
    ismExit();
    EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), -2);
}

TEST_F(FileReadingTest, AnErasedAreaListsNoFilesAndEverySectorFreeUntilFormatted) {
    for (uint32_t sectors : {100u, 496u}) {
        auto& device = connectVolume(VolumeImage::erased(), sectors);
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_COUNT, nullptr, nullptr), 0);
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), static_cast<int32_t>(sectors));
        {
            CapturedStdout output;
            EXPECT_EQ(ismKVFSInit(), 0);
            EXPECT_EQ(output.text(), "FlashErase 810000 0\nFlashWrite 810000 130000 1000 0\n");
        }
        EXPECT_EQ(ismKVFSDirEx(KVFS_DIR_FREE_SECTORS, nullptr, nullptr), static_cast<int32_t>(sectors) - 1);
        KvfsMasterBlock expected;
        kvfsFormat(expected, kAreaStart, static_cast<int32_t>(sectors));
        const StoredVolume stored(device);
        EXPECT_EQ(std::memcmp(&stored.block(), &expected, 4096), 0);
        const auto& table = stored.block().sectorTable;
        EXPECT_EQ(table[0], KVFS_MASTER);
        EXPECT_EQ(table[sectors - 1], KVFS_FREE);
        if (sectors < 496) {
            EXPECT_EQ(table[sectors], KVFS_ABSENT);
        }
        char text[200];
        EXPECT_EQ(ismKVFSDir(text, sizeof text, 0), 0);
        EXPECT_EQ(std::string(text), "    " + std::to_string(sectors - 1) + " sectors (" +
                                         std::to_string((sectors - 1) * 4096) + " bytes) free\n");
        ismExit();
        devices.clear();
    }
}

TEST_F(FileReadingTest, DirWritesTheListingCutWhereTheRoomEnds) {
    auto& device = connectVolume(twoFiles());
    const std::string whole = "+  3:   100 game.zyb\n"
                              "+  7:  5000 abcdefghijklmnopqrstuvwx\n"
                              "    492 sectors (2015232 bytes) free\n";
    for (size_t len : {size_t{1}, size_t{2}, size_t{21}, size_t{22}, whole.size() - 1, whole.size(), whole.size() + 1,
                       whole.size() + 100}) {
        std::vector<char> buffer(len + 8, '#');
        EXPECT_EQ(ismKVFSDir(buffer.data(), static_cast<int32_t>(len), 12345), 0) << len;
        const size_t kept = std::min(len - 1, whole.size());
        EXPECT_EQ(std::string(buffer.data(), kept), whole.substr(0, kept)) << len;
        EXPECT_EQ(buffer[kept], '\0') << len;
        EXPECT_EQ(buffer[len], '#') << len; // nothing past the buffer
    }
    device.clearTraffic();
    std::vector<char> buffer(10, '#');
    for (int32_t len : {0, -1, INT32_MIN}) EXPECT_EQ(ismKVFSDir(buffer.data(), len, 0), 1);
    EXPECT_EQ(ismKVFSDir(nullptr, 10, 0), 1);
    EXPECT_EQ(buffer, std::vector<char>(10, '#'));
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 43;
    EXPECT_EQ(ismKVFSDir(buffer.data(), 10, 0), ISM_ERR_VERSION);
    EXPECT_EQ(buffer, std::vector<char>(10, '#'));
    cachedVersion = 288;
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
        uint32_t notCopied;
    };
    const std::vector<Case> cases = {
        {"a whole file", 9000, {}, {4096, 4096, 808}, 0},
        {"exactly one sector", 4096, {}, {4096}, 0},
        {"a chain of one sector for 8192 bytes", 8192, {{10, KVFS_END}}, {4096}, 4096},
        {"a chain looping on its first sector", 10000, {{10, 10}}, {4096, 4096, 1808}, 0},
        {"a chain ending in a free sector", 9000, {{11, KVFS_FREE}}, {4096, 4096}, 808},
        {"a chain leaving the area", 9000, {{10, 496}}, {4096}, 9000 - 4096},
        {"an empty file", 0, {}, {0}, 0},
    };
    for (const Case& c : cases) {
        VolumeImage volume;
        const Bytes data = patternBytes(c.size, 4);
        volume.addFile("file.bin", data, {10, 11, 12});
        volume.setEntry(0, "file.bin", 10, c.size);
        for (const auto& [sector, value] : c.links) volume.link(sector, value);
        volume.fill(10, Bytes(data.begin(), data.begin() + std::min<uint32_t>(c.size, 4096)));
        auto& device = connectVolume(volume);
        const std::string path = pcPath("copy");
        CapturedStdout output;
        EXPECT_EQ(ismKVFSRead("file.bin", path.c_str()), static_cast<int32_t>(c.notCopied)) << c.name;
        EXPECT_EQ(output.text(), "reading 'file.bin' done\n") << c.name;
        std::vector<uint32_t> reads;
        const auto outs = device.outTransfers();
        for (size_t i = 1; i < outs.size(); ++i) reads.push_back(loadU32(&outs[i][5]));
        EXPECT_EQ(reads, c.reads) << c.name;
        Bytes expected;
        for (size_t k = 0; k < c.reads.size(); ++k) {
            const bool loops = !c.links.empty() && c.links[0] == std::pair<uint16_t, uint16_t>{10, 10};
            const size_t from = loops ? 0 : k * 4096; // a loop reads sector 10 again
            expected.insert(expected.end(), data.begin() + static_cast<ptrdiff_t>(from),
                            data.begin() + static_cast<ptrdiff_t>(from + c.reads[k]));
        }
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
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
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
        int32_t result = 0;
        {
            CapturedStdout output;
            {
                FileSizeLimit limit(c.limit);
                result = ismKVFSRead("file.bin", path.c_str());
            }
            EXPECT_EQ(output.text(), "reading 'file.bin' done\n") << c.name;
        }
        EXPECT_EQ(result, static_cast<int32_t>(c.notCopied)) << c.name;
        EXPECT_EQ(readPcFile(path), Bytes(data.begin(), data.begin() + c.kept)) << c.name;
        ismExit();
        devices.clear();
    }
}

TEST_F(FileReadingTest, ReadFailsBeforeTheCopyWithoutTouchingThePcFile) {
    auto& device = connectVolume(twoFiles());
    const std::string existing = writePcFile("existing", {1, 2, 3});
    const std::string missing = pcPath("missing");
    {
        CapturedStdout output;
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
        EXPECT_EQ(ismKVFSRead("game.zyb", (folder.path() + "/no/such/folder/game.zyb").c_str()), 1);
        EXPECT_EQ(output.text(), "");
    }
    EXPECT_EQ(device.outTransfers().size(), 1u); // the master block only
    cachedVersion = 43;
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), ISM_ERR_VERSION);
    cachedVersion = 288;
    device.withFirmware([&](auto& f) { f.shortenReplies(ISM_CMD_READ_MEM, 10, 1); });
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), 1);
    EXPECT_EQ(readPcFile(existing), (Bytes{1, 2, 3}));
    // An existing PC file is emptied by a copy.
    CapturedStdout output;
    EXPECT_EQ(ismKVFSRead("game.zyb", existing.c_str()), 0);
    EXPECT_EQ(readPcFile(existing), patternBytes(100, 1));
}

// Whether `path` was opened while the object lived, by anyone.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { ::close(fd_); }
    bool opened() const {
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
    const int reader = ::open(heardFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The null and full devices by nodes of their own where one can be made:
    // a watch on /dev/null would see every other process's opens.
    struct Path {
        std::string path;
        bool watched;
    };
    std::vector<Path> paths = {{lonelyFifo, true}, {heardFifo, true}, {folder.path(), false}};
    for (const auto& [name, device] : {std::pair{"null", makedev(1, 3)}, std::pair{"full", makedev(1, 7)}}) {
        const bool own = ::mknod(pcPath(name).c_str(), S_IFCHR | 0666, device) == 0;
        paths.push_back({own ? pcPath(name) : std::string("/dev/") + name, own});
    }
    auto& device = connectVolume(twoFiles());
    for (const auto& [path, watched] : paths) {
        device.clearTraffic();
        std::optional<OpenWatch> watch;
        if (watched) watch.emplace(path);
        CapturedStdout output;
        auto call = std::async(std::launch::async, [&] { return ismKVFSRead("game.zyb", path.c_str()); });
        int unblocker = -1;
        if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << path << ": the call waits";
            unblocker = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a reader lets the open end
        }
        EXPECT_EQ(call.get(), 1) << path;
        if (unblocker >= 0) ::close(unblocker);
        EXPECT_EQ(output.text(), "") << path;
        if (watch) {
            EXPECT_FALSE(watch->opened()) << path;
        }
        EXPECT_EQ(device.outTransfers().size(), 1u) << path; // the master block only
    }
    // No writer came and went, and nothing was written.
    pollfd heard{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&heard, 1, 0), 0);
    ::close(reader);
}

TEST_F(FileReadingTest, ReadFirstSectorReadsLenBytesFromTheFirstSector) {
    VolumeImage volume;
    volume.addFile("game.zyb", patternBytes(100, 1), {5});
    volume.fill(5, patternBytes(4096, 1)); // the rest of the sector holds older bytes
    volume.fill(6, patternBytes(4096, 6));
    auto& device = connectVolume(volume);
    Bytes buffer(8192 + 16, 0xAA);
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), 0);
    const Bytes sector = patternBytes(4096, 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), Bytes(sector.begin(), sector.begin() + 512));
    EXPECT_EQ(buffer[512], 0xAA);
    // Past 4096 bytes comes the flash that follows, not the file's chain.
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 8192), 0);
    EXPECT_EQ(Bytes(buffer.begin() + 4096, buffer.begin() + 8192), patternBytes(4096, 6));
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(ismKVFSReadFirstSector("nothere", buffer.data(), 512), 1);
    EXPECT_EQ(ismKVFSReadFirstSector(nullptr, buffer.data(), 512), 1);
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", nullptr, 512), 1);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAA));
    cachedVersion = 43;
    device.clearTraffic();
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), ISM_ERR_VERSION);
    EXPECT_TRUE(device.traffic().empty());
    cachedVersion = 288;
    ismExit();
    EXPECT_EQ(ismKVFSReadFirstSector("game.zyb", buffer.data(), 512), 1);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAA));
}

TEST_F(FileReadingTest, DeleteFreesTheEntryAndChainInTheMasterBlockOnly) {
    auto& device = connectVolume(twoFiles());
    const Bytes dataBefore = device.readMemory(kAreaStart + 4096, 3 * 4096);
    {
        CapturedStdout output;
        EXPECT_EQ(ismKVFSDelete("abcdefghijklmnopqrstuvwx"), 0);
    }
    EXPECT_EQ(requestCommands(device),
              (std::vector<uint8_t>{kProgramControl, kState, kRead, kStage, kErase, kProgram, kProgramControl, kState}));
    const StoredVolume stored(device);
    EXPECT_THAT(stored.files(), ElementsAre(StoredVolume::File{3, "game.zyb", 100}));
    EXPECT_EQ(stored.freeSectors(), 494);
    EXPECT_EQ(device.readMemory(kAreaStart + 4096, 3 * 4096), dataBefore); // the data stays in flash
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
        const size_t stopAt = std::find(c.requests.begin(), c.requests.end(), kProgramControl) - c.requests.begin();
        if (stopAt == c.requests.size() - 1) requests.resize(std::min(requests.size(), c.requests.size()));
        EXPECT_EQ(requests, c.requests) << c.name;
        EXPECT_EQ(device.readMemory(kAreaStart, 4096) != before, c.changed) << c.name;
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
    for (int32_t version : {43, 0, -1}) {
        cachedVersion = version;
        EXPECT_EQ(ismKVFSDelete("game.zyb"), ISM_ERR_VERSION);
        EXPECT_EQ(ismKVFSInit(), ISM_ERR_VERSION);
        EXPECT_EQ(ismKVFSDir(text, sizeof text, 0), ISM_ERR_VERSION);
    }
    EXPECT_STREQ(text, "unchanged");
    EXPECT_TRUE(device.traffic().empty());
}

} // namespace
