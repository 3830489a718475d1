// The library against real processes: kippoemu as the device, and another
// process holding a slot.
#include "child_process.h"
#include "device_test.h"
#include "kvfs_volume.h"

#include "command_set.h"

#include "kippolink.h"
#include "os/posix_device.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

using namespace kippotest;

namespace {

class ProcessesTest : public ::testing::Test {
protected:
    ProcessesTest() { kippo::os::posix::setRuntimeDirectory(folder.path() + "/kippo"); }
    ~ProcessesTest() override {
        ismExit();
        kippo::os::posix::setRuntimeDirectory({});
    }
    TemporaryFolder folder;
};

TEST_F(ProcessesTest, TheLibraryTalksToKippoemuAndTheImageKeepsTheFlash) {
    const std::string image = folder.path() + "/flash.img";
    {
        Child device({KIPPOEMU_PATH, "--image", image, "--version", "300"}, folder.path());
        EXPECT_THAT(device.errorLine(), ::testing::HasSubstr("published at " + folder.path() + "/kippo/"));
        ASSERT_EQ(ismInit(), 0);
        EXPECT_EQ(ismGetVersion(nullptr, 0), 300);
        uint8_t info[32];
        EXPECT_EQ(ismGetVersion(info, 1), 300);
        EXPECT_EQ(kippo::loadU32(&info[24]), 0x810000u);
        EXPECT_EQ(kippo::loadU32(&info[28]), 0xA00000u);
        std::vector<uint8_t> sector(4096, 0);
        EXPECT_EQ(ismReadMem(sector.data(), 0x810000, 4096), 0);
        EXPECT_EQ(sector, std::vector<uint8_t>(4096, 0xFF)); // a new image is erased
        ismExit();
        device.signal(SIGTERM);
        EXPECT_EQ(device.wait(), 0);
    }
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0x200000);
    // Withdrawn: nothing answers any more.
    EXPECT_EQ(ismInitEx(0, 50), 1);
}

// The directory as ismKVFSDirEx gives it: name and size of every file.
std::vector<std::pair<std::string, int32_t>> listing() {
    std::vector<std::pair<std::string, int32_t>> files;
    const int32_t count = ismKVFSDirEx(-1, nullptr, nullptr);
    for (int32_t index = 0; index < count; ++index) {
        char name[25] = {};
        int32_t size = 0;
        if (ismKVFSDirEx(index, name, &size) == 0) files.emplace_back(name, size);
    }
    return files;
}

TEST_F(ProcessesTest, FilesMakeTheRoundTripThroughKippoemuAndStayInItsImage) {
    using Files = std::vector<std::pair<std::string, int32_t>>;
    const std::string image = folder.path() + "/flash.img";
    const std::vector<std::pair<std::string, size_t>> files = {
        {"one.bin", 1}, {"sector.dat", 4096}, {"game.zyb", 9000}, {"big", 300000}, {"z_9.a", 4097}};
    {
        Child device({KIPPOEMU_PATH, "--image", image}, folder.path());
        device.errorLine();
        ASSERT_EQ(ismInit(), 0);
        CapturedStdout output;
        EXPECT_EQ(ismKVFSInit(), 0);
        EXPECT_EQ(ismKVFSDirEx(-1, nullptr, nullptr), 0);
        EXPECT_EQ(ismKVFSDirEx(-2, nullptr, nullptr), 495);
        uint32_t seed = 1;
        Files expected;
        for (const auto& [name, size] : files) {
            const std::string path = folder.path() + "/" + name;
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(patternBytes(size, seed++).data()), static_cast<std::streamsize>(size));
            EXPECT_EQ(ismKVFSWrite(name.c_str(), path.c_str()), 0) << name;
            expected.emplace_back(name, static_cast<int32_t>(size));
        }
        EXPECT_EQ(listing(), expected);
        EXPECT_EQ(ismKVFSDirEx(-2, nullptr, nullptr), 495 - (1 + 1 + 3 + 74 + 2));
        seed = 1;
        for (const auto& [name, size] : files) {
            const std::string copy = folder.path() + "/copy-" + name;
            EXPECT_EQ(ismKVFSRead(name.c_str(), copy.c_str()), 0) << name;
            std::ifstream back(copy, std::ios::binary);
            EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(back), {}), patternBytes(size, seed++)) << name;
        }
        EXPECT_EQ(ismKVFSDelete("game.zyb"), 0);
        EXPECT_EQ(ismKVFSDelete("game.zyb"), 1);
        expected.erase(expected.begin() + 2);
        EXPECT_EQ(listing(), expected);
        {
            // Every answered erase and program is in the image file already,
            // with kippoemu still running and nothing synced.
            std::ifstream file(image, std::ios::binary);
            file.seekg(0x10000);
            kippo::KvfsMasterBlock block;
            file.read(reinterpret_cast<char*>(&block), sizeof block);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.directory[0].name)), "one.bin");
            EXPECT_FALSE(block.directory[2].inUse());
        }
        ismExit();
        device.signal(SIGTERM);
        EXPECT_EQ(device.wait(), 0);
    }
    // A new kippoemu on the same image holds the same volume.
    Child device({KIPPOEMU_PATH, "--image", image}, folder.path());
    device.errorLine();
    ASSERT_EQ(ismInit(), 0);
    EXPECT_EQ(listing(), (Files{{"one.bin", 1}, {"sector.dat", 4096}, {"big", 300000}, {"z_9.a", 4097}}));
    CapturedStdout output;
    const std::string copy = folder.path() + "/again";
    EXPECT_EQ(ismKVFSRead("big", copy.c_str()), 0);
    std::ifstream back(copy, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(back), {}), patternBytes(300000, 4));
}

TEST_F(ProcessesTest, ASlotHeldByAnotherProcessIsInUseUntilThatProcessEnds) {
    Child holder({HOLD_SLOT_PATH, "3"}, folder.path());
    ASSERT_EQ(holder.outputLine(), "held\n");
    const auto start = std::chrono::steady_clock::now();
    {
        CapturedStdout output;
        EXPECT_EQ(ismInitEx(3, 0xFFFFFFFFu), ISM_ERR_IN_USE);
        EXPECT_EQ(output.text(), "二重起動?\n");
    }
    // The library counts whole milliseconds of a clock that this test reads finer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(495));
    EXPECT_EQ(kippo::slots[3].mutex, nullptr);
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(ismInitEx(3, 0), 1); // free again: taken, though no device answers
    EXPECT_NE(kippo::slots[3].mutex, nullptr);
}

// The erase of another part's figures, on the real clock: the master block's
// sector alone takes longer than a whole format with the defaults.
TEST_F(ProcessesTest, KippoemuTakesTheFlashFiguresOfAnotherPart) {
    Child device({KIPPOEMU_PATH, "--image", folder.path() + "/flash.img", "--link-model=erase:300,program:0.5"},
                 folder.path());
    device.errorLine();
    ASSERT_EQ(ismInit(), 0);
    CapturedStdout output;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ismKVFSInit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ismExit();
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait(), 0);
}

TEST_F(ProcessesTest, KippoemuRefusesBadOptionsAndUnusableImagesWithStatusTwo) {
    const std::string wrongSize = folder.path() + "/small.img";
    std::ofstream(wrongSize) << "not a flash image";
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{KIPPOEMU_PATH, "--class", "4"}, "--class takes 1, 2 or 3"},
        {{KIPPOEMU_PATH, "--version", "70000"}, "--version takes"},
        {{KIPPOEMU_PATH, "--bogus"}, "unknown option --bogus"},
        {{KIPPOEMU_PATH, "--power-cut-after", "-1"}, "--power-cut-after takes a transfer count"},
        {{KIPPOEMU_PATH, "--image"}, "--image needs a file"},
        {{KIPPOEMU_PATH, "--link-model=erase:0"}, "--link-model: 'erase:0' needs milliseconds above 0"},
        {{KIPPOEMU_PATH, "--link-model=speed:3"}, "--link-model: unknown figure 'speed:3'"},
        {{KIPPOEMU_PATH, "--image", wrongSize}, "holds 17 bytes"},
        {{KIPPOEMU_PATH, "--image", folder.path()}, "not a regular file"},
        {{KIPPOEMU_PATH, "--image", folder.path() + "/missing/flash.img"}, "cannot open flash image"},
    };
    for (const Case& c : cases) {
        Child program(c.arguments, folder.path());
        EXPECT_THAT(program.allErrors(), ::testing::HasSubstr(c.message)) << c.arguments.back();
        EXPECT_EQ(program.wait(), 2) << c.arguments.back();
    }
    std::ifstream kept(wrongSize);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a flash image");
}

} // namespace
