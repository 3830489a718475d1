// The library against real processes: kippoemu as the device, and another
// process holding a slot.
#include "child_process.h"
#include "device_test.h"
#include "kvfs_volume.h"

#include "command_set.h"

#include "channel.h"
#include "interface_classes.h"
#include "kippolink.h"
#include "os/posix_device.h"
#include "sample_files.h"
#include "slots.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <thread>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kippotest;

namespace {

// Ample for a kippoemu that refuses to start to end, under the sanitizers too.
constexpr std::chrono::seconds kRefusalTime{5};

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
        EXPECT_EQ(program.waitAtMost(kRefusalTime), 2) << c.arguments.back();
        EXPECT_THAT(program.allErrors(), ::testing::HasSubstr(c.message)) << c.arguments.back();
    }
    std::ifstream kept(wrongSize);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a flash image");
}

Bytes fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST_F(ProcessesTest, ASecondKippoemuOnAnImageInUseIsRefusedAndTheFirstRunsOn) {
    const std::string image = folder.path() + "/flash.img";
    const std::string link = folder.path() + "/other-name.img";
    std::filesystem::create_symlink(image, link);
    Child first({KIPPOEMU_PATH, "--image", image}, folder.path());
    ASSERT_THAT(first.errorLine(), ::testing::HasSubstr("published at"));
    ASSERT_EQ(ismInit(), 0);
    const std::string pcFile = folder.path() + "/data";
    std::ofstream(pcFile, std::ios::binary).write(reinterpret_cast<const char*>(patternBytes(5000, 3).data()), 5000);
    {
        CapturedStdout output;
        ASSERT_EQ(ismKVFSInit(), 0);
        ASSERT_EQ(ismKVFSWrite("kept.bin", pcFile.c_str()), 0);
    }
    const Bytes before = fileBytes(image);
    const std::vector<std::vector<std::string>> seconds = {
        {"--image", image, "--index", "2"},
        {"--image", image, "--class", "2"},
        {"--image", image, "--class", "3", "--index", "5"},
        {"--image", link, "--index", "1"},
    };
    for (const auto& options : seconds) {
        std::vector<std::string> arguments = {KIPPOEMU_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Child second(arguments, folder.path());
        EXPECT_THAT(second.errorLine(), ::testing::HasSubstr("is in use by another virtual KIPPO")) << options.back();
        second.signal(SIGTERM); // ends one that runs after all
        EXPECT_EQ(second.wait(), 2) << options.back();
    }
    EXPECT_EQ(fileBytes(image), before);
    // The first serves on.
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, int32_t>>{{"kept.bin", 5000}}));
    ismExit();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // Given up with its process: the next one takes it.
    Child next({KIPPOEMU_PATH, "--image", link, "--class", "2"}, folder.path());
    EXPECT_THAT(next.errorLine(), ::testing::HasSubstr("published at"));
}

// Refused before it makes, formats or takes its image: a new one, with or
// without sample files, or the first one's own.
TEST_F(ProcessesTest, ASecondKippoemuOnAPublishedIndexIsRefusedBeforeItTouchesAnImage) {
    const std::string image = folder.path() + "/flash.img";
    Child first({KIPPOEMU_PATH, "--image", image, "--class", "2", "--index", "3"}, folder.path());
    ASSERT_THAT(first.errorLine(), ::testing::HasSubstr("published at"));
    const Bytes before = fileBytes(image);
    const std::string published = kippo::os::posix::classDirectory(kippo::kBulkUsbClass) + "/3";
    const std::string newImage = folder.path() + "/new.img";
    const std::vector<std::vector<std::string>> seconds = {
        {"--image", newImage, "--samples"},
        {"--image", newImage},
        {"--image", image},
    };
    for (const auto& options : seconds) {
        std::vector<std::string> arguments = {KIPPOEMU_PATH, "--class", "2", "--index", "3"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Child second(arguments, folder.path());
        EXPECT_EQ(second.errorLine(), "kippoemu: another virtual KIPPO is published at " + published +
                                          " (interface class 2, index 3); give another --index\n")
            << options.back();
        second.signal(SIGTERM); // ends one that runs after all
        EXPECT_EQ(second.wait(), 2) << options.back();
        std::vector<std::string> entries = folderEntries(folder.path());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"flash.img", "kippo"})) << options.back();
    }
    EXPECT_EQ(fileBytes(image), before);
    // The first serves on.
    ASSERT_EQ(ismInit(), 0);
    EXPECT_EQ(ismGetVersion(nullptr, 0), 288);
    ismExit();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// A user whose data folder is not there yet: the default image's folders are
// made (for this user only) and the image in them, erased. The home folder
// itself is not made.
TEST_F(ProcessesTest, KippoemuMakesTheDefaultImageAndItsFoldersOnFirstUse) {
    const std::string home = folder.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string data = folder.path() + "/data";
    struct Case {
        const char* what;
        std::vector<std::string> environment; // for env(1)
        std::vector<std::string> made;        // from the outermost, the last holds the image
    };
    const std::vector<Case> cases = {
        {"no XDG_DATA_HOME, an empty home folder",
         {"-u", "XDG_DATA_HOME", "HOME=" + home},
         {home + "/.local", home + "/.local/share", home + "/.local/share/kippo"}},
        {"XDG_DATA_HOME not made yet", {"XDG_DATA_HOME=" + data + "/deeper"}, {data, data + "/deeper", data + "/deeper/kippo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"/usr/bin/env"};
        arguments.insert(arguments.end(), c.environment.begin(), c.environment.end());
        arguments.push_back(KIPPOEMU_PATH);
        const std::string image = c.made.back() + "/flash.img";
        {
            Child device(arguments, folder.path());
            EXPECT_THAT(device.errorLine(), ::testing::EndsWith("flash image " + image + "\n"));
            ASSERT_EQ(ismInit(), 0);
            std::vector<uint8_t> sector(4096, 0);
            EXPECT_EQ(ismReadMem(sector.data(), 0x810000, 4096), 0);
            EXPECT_EQ(sector, std::vector<uint8_t>(4096, 0xFF));
            ismExit();
            device.signal(SIGTERM);
            EXPECT_EQ(device.wait(), 0);
        }
        for (const std::string& made : c.made) {
            struct stat status {};
            ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
            EXPECT_TRUE(S_ISDIR(status.st_mode)) << made;
            EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
        }
        EXPECT_EQ(fileBytes(image), Bytes(0x200000, 0xFF));
    }
    const std::string missingHome = folder.path() + "/nobody";
    Child program({"/usr/bin/env", "-u", "XDG_DATA_HOME", "HOME=" + missingHome, KIPPOEMU_PATH}, folder.path());
    EXPECT_EQ(program.waitAtMost(kRefusalTime), 2);
    EXPECT_EQ(program.allErrors(), "kippoemu: cannot make folder " + missingHome + "/.local: No such file or directory\n");
    EXPECT_NE(::access(missingHome.c_str(), F_OK), 0);
}

// A new image that the disk or the file-size limit cannot take whole is
// refused with status 2 and leaves nothing behind; a later start is refused
// the same way, and never takes a part image.
void expectNoRoomForANewImage(const std::vector<std::string>& command, const std::string& runtime,
                              const std::string& imageFolder, const char* reason) {
    for (int start = 0; start < 2; ++start) {
        Child program(command, runtime);
        EXPECT_EQ(program.waitAtMost(kRefusalTime), 2) << reason; // not SIGBUS, not SIGXFSZ
        EXPECT_THAT(program.allErrors(), ::testing::HasSubstr("no room for flash image")) << reason;
        EXPECT_EQ(folderEntries(imageFolder), std::vector<std::string>{}) << reason;
    }
}

TEST_F(ProcessesTest, ANewImageBeyondTheFileSizeLimitIsRefusedWithoutAPartImage) {
    const std::string images = folder.path() + "/images";
    std::filesystem::create_directory(images);
    const std::string image = images + "/flash.img";
    // 1024 blocks: half the image or less, as the shell counts them.
    expectNoRoomForANewImage({"/bin/sh", "-c", "ulimit -f 1024 && exec \"$0\" --image \"$1\"", KIPPOEMU_PATH, image},
                             folder.path(), images, "ulimit -f 1024");
    Child program({KIPPOEMU_PATH, "--image", image}, folder.path());
    EXPECT_THAT(program.errorLine(), ::testing::HasSubstr("published at"));
    EXPECT_EQ(fileBytes(image), Bytes(0x200000, 0xFF));
}

TEST_F(ProcessesTest, OnANearlyFullDiskANewImageOrOneWithHolesIsRefusedInsteadOfFailingLater) {
    const std::string disk = folder.path() + "/disk";
    std::filesystem::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // About 1.5 MiB left, less than the image's 2 MiB.
    const std::string filler = disk + "/filler";
    std::ofstream(filler, std::ios::binary).write(std::string(1536 * 1024, 'x').data(), 1536 * 1024);
    const std::string images = disk + "/images";
    std::filesystem::create_directory(images);
    expectNoRoomForANewImage({KIPPOEMU_PATH, "--image", images + "/flash.img"}, folder.path(), images, "tmpfs");
    EXPECT_EQ(std::filesystem::file_size(filler), 1536u * 1024);
    // An image of the right size that has holes (a sparse copy) would fail a
    // write into its mapping there with SIGBUS: it is refused and kept.
    const std::string sparse = images + "/sparse.img";
    std::ofstream{sparse};
    std::filesystem::resize_file(sparse, 0x200000);
    Child program({KIPPOEMU_PATH, "--image", sparse}, folder.path());
    EXPECT_THAT(program.errorLine(), ::testing::HasSubstr("no room for flash image"));
    program.signal(SIGTERM); // ends one that runs after all
    EXPECT_EQ(program.wait(), 2);
    EXPECT_EQ(std::filesystem::file_size(sparse), 0x200000u);
}

// The report lines of a kippo_client, without their "client: ", to its end.
std::vector<std::string> clientReport(Child& client) {
    std::vector<std::string> lines;
    for (std::string line; !(line = client.outputLine()).empty();)
        if (line.starts_with("client: ")) lines.push_back(line.substr(8, line.size() - 9));
    return lines;
}

// A client's listing line of the sample files, in their order.
std::string sampleListing() {
    std::string listing = "files";
    for (const kippoemu::SampleFile& file : kippoemu::sampleFiles())
        listing += " " + file.name + " " + std::to_string(file.bytes.size());
    return listing;
}

// A client that dies in the middle of an exchange leaves the device to the
// next one: killed between a memory write's request and its data, between a
// read request and its reply, and while its read waits for a reply.
TEST_F(ProcessesTest, AClientKilledMidExchangeLeavesTheDeviceToTheNextClient) {
    const std::string samples = sampleListing();
    const Bytes data = patternBytes(5000, 7);
    struct Case {
        const char* mode;
        const char* line;
    };
    for (const Case& c : {Case{"write-request", "client: sent\n"}, Case{"read-request", "client: sent\n"},
                          Case{"read-waiting", "client: reading\n"}}) {
        SCOPED_TRACE(c.mode);
        TemporaryFolder run;
        Child device({KIPPOEMU_PATH, "--image", run.path() + "/flash.img", "--samples"}, run.path());
        EXPECT_THAT(device.errorLine(), ::testing::HasSubstr("sample files"));
        EXPECT_THAT(device.errorLine(), ::testing::HasSubstr("published at"));
        {
            Child client({CLIENT_PATH, c.mode}, run.path());
            ASSERT_EQ(client.outputLine(), c.line);
            // Time for the read to reach the device and wait there.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            client.signal(SIGKILL);
            EXPECT_EQ(client.wait(), 128 + SIGKILL);
        }
        const std::string source = run.path() + "/source", copy = run.path() + "/copy";
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        Child next({CLIENT_PATH, "session", source, copy}, run.path());
        EXPECT_THAT(clientReport(next), ::testing::ElementsAre("init 0", "version 288", samples, "write 0", "read 0",
                                                               samples + " check.bin 5000"));
        EXPECT_EQ(next.wait(), 0);
        std::ifstream back(copy, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(back), {}), data);
    }
}

// Slot N is the N-th device present: when a device below the one a client
// holds goes away or appears, another slot number finds the held device.
// Through either, another process is refused as a slot in use is, after
// its time-out, and takes the device once the holder lets it go; every file
// on it stays whole. The device is one however the other process spells the
// runtime folder.
TEST_F(ProcessesTest, ADeviceHeldThroughOneSlotIsRefusedThroughAnotherWhenTheIndicesShift) {
    struct Case {
        const char* what;
        const char* holderSlot;
        const char* secondSlot;
        bool belowGoesAway; // else the device below appears once the holder has connected
        const char* secondRuntime; // the other process's XDG_RUNTIME_DIR, in the run's folder
    };
    for (const Case& c : {Case{"the device below goes away", "1", "0", true, "/xdg"},
                          Case{"a device appears below", "0", "1", false, "/xdg"},
                          Case{"spelled with a trailing slash", "1", "0", true, "/xdg/"},
                          Case{"spelled with /./", "1", "0", true, "/./xdg"},
                          Case{"spelled with //", "1", "0", true, "//xdg"},
                          Case{"spelled through a symbolic link to its parent", "1", "0", true, "/alias/xdg"}}) {
        SCOPED_TRACE(c.what);
        TemporaryFolder run;
        const std::string runtime = run.path() + "/xdg", secondRuntime = run.path() + c.secondRuntime;
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(run.path().c_str(), (run.path() + "/alias").c_str()), 0);
        kippo::os::posix::setRuntimeDirectory(runtime + "/kippo");
        std::optional<Child> below;
        const auto startBelow = [&] {
            below.emplace(std::vector<std::string>{KIPPOEMU_PATH, "--index", "0", "--link-model", "--image",
                                                   run.path() + "/below.img"},
                          runtime);
            EXPECT_THAT(below->errorLine(), ::testing::HasSubstr("published at"));
        };
        if (c.belowGoesAway) startBelow();
        Child held({KIPPOEMU_PATH, "--index", "1", "--link-model", "--samples", "--image", run.path() + "/held.img"},
                   runtime);
        EXPECT_THAT(held.errorLine(), ::testing::HasSubstr("sample files"));
        EXPECT_THAT(held.errorLine(), ::testing::HasSubstr("published at"));
        const std::string first = run.path() + "/first", second = run.path() + "/second";
        std::ofstream(first, std::ios::binary).write(reinterpret_cast<const char*>(patternBytes(40000, 1).data()), 40000);
        std::ofstream(second, std::ios::binary).write(reinterpret_cast<const char*>(patternBytes(5000, 2).data()), 5000);

        Child holder({CLIENT_PATH, "write", c.holderSlot, "500", first, "first.bin"}, runtime);
        ASSERT_EQ(holder.outputLine(), "client: init 0\n");
        // The holder writes on, then holds the device until its input closes.
        if (c.belowGoesAway) {
            below->signal(SIGTERM);
            EXPECT_EQ(below->wait(), 0);
            below.reset();
        } else {
            startBelow();
        }
        {
            const auto start = std::chrono::steady_clock::now();
            Child refused({CLIENT_PATH, "write", c.secondSlot, "500", second, "second.bin"}, secondRuntime);
            EXPECT_EQ(refused.outputLine(), "二重起動?\n");
            EXPECT_EQ(refused.outputLine(), "client: init 1010\n");
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(495));
            refused.closeInput();
            EXPECT_EQ(refused.wait(), 0);
        }
        Child waiting({CLIENT_PATH, "write", c.secondSlot, "10000", second, "second.bin"}, secondRuntime);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.closeInput();
        EXPECT_THAT(clientReport(holder), ::testing::ElementsAre("write 0"));
        EXPECT_EQ(holder.wait(), 0);
        waiting.closeInput();
        EXPECT_THAT(clientReport(waiting), ::testing::ElementsAre("init 0", "write 0"));
        EXPECT_EQ(waiting.wait(), 0);

        below.reset();
        ASSERT_EQ(ismInit(), 0);
        std::vector<std::pair<std::string, int32_t>> expected;
        for (const kippoemu::SampleFile& file : kippoemu::sampleFiles())
            expected.emplace_back(file.name, static_cast<int32_t>(file.bytes.size()));
        expected.emplace_back("first.bin", 40000);
        expected.emplace_back("second.bin", 5000);
        EXPECT_EQ(listing(), expected);
        CapturedStdout output;
        for (const auto& [name, source] : {std::pair{"first.bin", first}, std::pair{"second.bin", second}}) {
            const std::string copy = run.path() + "/copy";
            EXPECT_EQ(ismKVFSRead(name, copy.c_str()), 0) << name;
            EXPECT_EQ(fileBytes(copy), fileBytes(source)) << name;
        }
        ismExit();
    }
}

// Whether process `pid` has a file open whose path holds `part`.
bool holdsOpen(pid_t pid, const std::string& part) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (std::filesystem::read_symlink(entry.path(), error).string().find(part) != std::string::npos) return true;
    return false;
}

// A claim that finds its device held by another process waits for it with no
// handle of the device open. So when the holder is killed in the middle of
// an exchange, the claim's open is a new holder's, the device forgets what
// the holder left half done, and the session goes as on a fresh device.
TEST_F(ProcessesTest, AClaimThatWaitedForAHolderKilledMidExchangeFindsTheDeviceFresh) {
    const std::string samples = sampleListing();
    const Bytes data = patternBytes(5000, 7);
    const std::string source = folder.path() + "/source", copy = folder.path() + "/copy";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::optional<Child> below;
    below.emplace(std::vector<std::string>{KIPPOEMU_PATH, "--index", "0", "--image", folder.path() + "/below.img"},
                  folder.path());
    EXPECT_THAT(below->errorLine(), ::testing::HasSubstr("published at"));
    Child held({KIPPOEMU_PATH, "--index", "1", "--samples", "--image", folder.path() + "/held.img"}, folder.path());
    EXPECT_THAT(held.errorLine(), ::testing::HasSubstr("sample files"));
    EXPECT_THAT(held.errorLine(), ::testing::HasSubstr("published at"));

    Child holder({CLIENT_PATH, "read-request", "1"}, folder.path());
    ASSERT_EQ(holder.outputLine(), "client: sent\n"); // its reply waits in the device
    below->signal(SIGTERM);
    EXPECT_EQ(below->wait(), 0);
    below.reset();
    // Slot 0 finds the held device now, and waits for it.
    Child waiting({CLIENT_PATH, "session", source, copy, "0", "10000"}, folder.path());
    for (int wait = 0; wait < 1000 && !holdsOpen(waiting.pid(), "/mutex/_kippoif_dev_"); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(holdsOpen(waiting.pid(), "/mutex/_kippoif_dev_"));
    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);

    EXPECT_THAT(clientReport(waiting), ::testing::ElementsAre("init 0", "version 288", samples, "write 0", "read 0",
                                                              samples + " check.bin 5000"));
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_EQ(fileBytes(copy), data);
}

// What a process holds, as /proc shows it.
struct Holdings {
    long threads = 0, descriptors = 0, mappings = 0, residentKiB = 0;
    long addressSpaceKiB = 0; // the most it has held
};

Holdings holdingsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Holdings holdings;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) holdings.threads = std::stol(line.substr(8));
        if (line.starts_with("VmRSS:")) holdings.residentKiB = std::stol(line.substr(6));
        if (line.starts_with("VmPeak:")) holdings.addressSpaceKiB = std::stol(line.substr(7));
    }
    holdings.descriptors = std::distance(std::filesystem::directory_iterator(proc + "/fd"), {});
    std::ifstream maps(proc + "/maps");
    holdings.mappings = std::count(std::istreambuf_iterator<char>(maps), {}, '\n');
    return holdings;
}

std::ostream& operator<<(std::ostream& out, const Holdings& holdings) {
    return out << holdings.threads << " threads, " << holdings.descriptors << " descriptors, " << holdings.mappings
               << " mappings, " << holdings.residentKiB << " KiB resident";
}

// The connection cycles: KIPPO_CONNECTION_CYCLES, else a count at which a
// device that kept anything of each connection would show it plainly.
int connectionCycles() {
    const char* asked = std::getenv("KIPPO_CONNECTION_CYCLES");
    if (!asked || !*asked) return 300;
    char* end = nullptr;
    const long cycles = std::strtol(asked, &end, 10);
    return *end == '\0' && cycles > 100 && cycles <= 10'000'000 ? static_cast<int>(cycles) : 300;
}

// A kippoemu that serves a program for days: each connection's thread,
// descriptors and memory go when it ends, so connecting, listing and leaving
// again and again leaves the device holding what it held after the first
// hundred times.
TEST_F(ProcessesTest, KippoemuHoldsNoMoreAfterManyConnectionsThanAfterTheFirstHundred) {
    Child device({KIPPOEMU_PATH, "--image", folder.path() + "/flash.img", "--samples"}, folder.path());
    device.errorLine();
    ASSERT_THAT(device.errorLine(), ::testing::HasSubstr("published at"));
    std::vector<std::pair<std::string, int32_t>> samples;
    for (const kippoemu::SampleFile& file : kippoemu::sampleFiles())
        samples.emplace_back(file.name, static_cast<int32_t>(file.bytes.size()));
    const long idleThreads = holdingsOf(device.pid()).threads;
    // Once its last host has gone the device is back to its idle threads.
    auto settled = [&] {
        Holdings holdings = holdingsOf(device.pid());
        for (int wait = 0; wait < 500 && holdings.threads != idleThreads; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            holdings = holdingsOf(device.pid());
        }
        return holdings;
    };
    const int cycles = connectionCycles();
    const auto start = std::chrono::steady_clock::now();
    Holdings afterHundred;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        ASSERT_EQ(ismInit(), 0) << "cycle " << cycle;
        ASSERT_EQ(listing(), samples) << "cycle " << cycle;
        ismExit();
        if (cycle == 100) afterHundred = settled();
    }
    const Holdings atEnd = settled();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("after 100 cycles: %s\nafter %d cycles: %s (%.1f s)\n",
                ::testing::PrintToString(afterHundred).c_str(), cycles, ::testing::PrintToString(atEnd).c_str(),
                seconds);
    EXPECT_EQ(atEnd.threads, idleThreads) << atEnd;
    EXPECT_EQ(atEnd.descriptors, afterHundred.descriptors) << atEnd;
    EXPECT_LE(atEnd.mappings, afterHundred.mappings + 8) << atEnd << "; after 100: " << afterHundred;
#ifndef __SANITIZE_ADDRESS__ // which keeps freed memory in quarantine, resident
    EXPECT_LE(atEnd.residentKiB, afterHundred.residentKiB + 2048) << atEnd << "; after 100: " << afterHundred;
#endif
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait(), 0);
}

// A frame that says it is longer than any transfer comes from a host out of
// step: kippoemu ends its connection before it makes room for the frame,
// whatever the frame is, and goes on serving the others.
TEST_F(ProcessesTest, KippoemuEndsAConnectionWhoseFrameIsLongerThanAnyTransferAndMakesNoRoomForIt) {
    namespace wire = kippo::os::posix;
    Child device({KIPPOEMU_PATH, "--image", folder.path() + "/flash.img", "--samples"}, folder.path());
    device.errorLine();
    const std::string published = device.errorLine();
    const size_t at = published.find("published at "), end = published.find(" (interface");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << published;
    const std::string path = published.substr(at + 13, end - at - 13);
    const long addressSpaceKiB = holdingsOf(device.pid()).addressSpaceKiB;
    struct Case {
        const char* what;
        const char* endpoint; // opened first; none: the open is the frame
        wire::Op op;
        uint32_t length;
    };
    const Case cases[] = {
        {"an open", nullptr, wire::Op::Open, 0xFFFFFFFF},
        {"a write of 4 GiB", "PIPE1", wire::Op::Write, 0xFFFFFFFF},
        {"a write one byte longer than the longest transfer", "PIPE1", wire::Op::Write, wire::kLongestTransfer + 1},
        {"a device control", "", wire::Op::Control, wire::kLongestTransfer + 1},
        {"a read", "PIPE0", wire::Op::Read, wire::kLongestTransfer + 1},
    };
    std::vector<int> hosts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        hosts.push_back(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        wire::FrameHeader frame{};
        frame.number = 1;
        if (c.endpoint) {
            frame.op = static_cast<uint8_t>(wire::Op::Open);
            frame.length = static_cast<uint32_t>(std::strlen(c.endpoint));
            wire::FrameHeader answer{};
            ASSERT_TRUE(wire::sendFrame(fd, frame, c.endpoint) && wire::receiveHeader(fd, answer));
            ASSERT_EQ(answer.op, wire::kAnswerDone);
            frame.number = 2;
        }
        frame.op = static_cast<uint8_t>(c.op);
        frame.length = c.length;
        ASSERT_TRUE(wire::sendFrame(fd, frame, nullptr)); // the header alone
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        pollfd host{hosts[i], POLLIN, 0};
        EXPECT_EQ(::poll(&host, 1, 10'000), 1) << "the connection is still open";
        char byte;
        EXPECT_EQ(::recv(hosts[i], &byte, 1, MSG_DONTWAIT), 0);
        ::close(hosts[i]);
    }
    const long grownKiB = holdingsOf(device.pid()).addressSpaceKiB - addressSpaceKiB;
    EXPECT_LT(grownKiB, 1024 * 1024) << "made room for a frame of 4 GiB";
    std::vector<std::pair<std::string, int32_t>> samples;
    for (const kippoemu::SampleFile& file : kippoemu::sampleFiles())
        samples.emplace_back(file.name, static_cast<int32_t>(file.bytes.size()));
    ASSERT_EQ(ismInit(), 0);
    EXPECT_EQ(listing(), samples);
    ismExit();
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait(), 0);
}

// Stopped while a host holds it, idle, waiting for a reply or in the middle
// of a long transfer (all of RAM, 1.75 s on the link), kippoemu ends every
// connection and exits cleanly; the read brings nothing, as with the device
// unplugged.
TEST_F(ProcessesTest, KippoemuStoppedWhileAHostHoldsItEndsItsConnectionsAndExitsCleanly) {
    struct Case {
        const char* what;
        std::function<void()> exchange;
    };
    const std::vector<Case> cases = {
        {"idle", nullptr},
        {"waiting for a reply",
         [] {
             // An empty transfer asks nothing, so nothing answers the read.
             const uint8_t nothing = 0;
             uint8_t reply[8];
             ismCmdR(&nothing, 0, reply, sizeof reply);
         }},
        {"in a long transfer",
         [] {
             std::vector<uint8_t> ram(0x200000);
             ismReadMem(ram.data(), 0x100000, 0x200000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder run;
        kippo::os::posix::setRuntimeDirectory(run.path() + "/kippo");
        Child device({KIPPOEMU_PATH, "--image", run.path() + "/flash.img", "--link-model"}, run.path());
        ASSERT_THAT(device.errorLine(), ::testing::HasSubstr("published at"));
        ASSERT_EQ(ismInit(), 0);
        kippo::lastReplyLength = 1;
        std::thread exchange(c.exchange ? c.exchange : [] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device.signal(SIGTERM);
        EXPECT_THAT(device.allErrors(), ::testing::HasSubstr("kippoemu: stopped after"));
        EXPECT_EQ(device.wait(), 0);
        exchange.join();
        if (c.exchange) {
            EXPECT_EQ(kippo::lastReplyLength, 0u);
        }
        ismExit();
    }
}

TEST_F(ProcessesTest, KippoemuRefusesARegistryFolderThatIsNotTheUsersOwnWithStatusTwo) {
    const std::string guid = kippo::os::posix::guidText(kippo::kKippoDriverClass);
    struct Case {
        const char* what;
        std::function<void(const std::string& runtime)> spoil; // given $XDG_RUNTIME_DIR
        std::string folder;                                    // the spoiled one, below $XDG_RUNTIME_DIR
        const char* message;
    };
    std::vector<Case> cases = {
        {"registry writable by its group", [](const std::string& runtime) { ::chmod((runtime + "/kippo").c_str(), 0770); },
         "/kippo", " may be written by group or others"},
        {"class folder a symbolic link",
         [&](const std::string& runtime) {
             const std::string registry = runtime + "/kippo";
             ::mkdir((registry + "/elsewhere").c_str(), 0700);
             ::symlink((registry + "/elsewhere").c_str(), (registry + "/" + guid).c_str());
         },
         "/kippo/" + guid, " is a symbolic link"},
        {"runtime folder writable by all", [](const std::string& runtime) { ::chmod(runtime.c_str(), 0777); }, "",
         " may be written by group or others"},
    };
    const bool root = ::geteuid() == 0; // only root may give a folder away
    if (root)
        cases.push_back({"runtime folder of another user",
                         [](const std::string& runtime) { ::chown(runtime.c_str(), 65534, 65534); }, "",
                         " belongs to user id 65534"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder run;
        ASSERT_EQ(::mkdir((run.path() + "/kippo").c_str(), 0700), 0);
        c.spoil(run.path());
        const std::string image = run.path() + "/flash.img";
        Child program({KIPPOEMU_PATH, "--image", image}, run.path());
        EXPECT_EQ(program.waitAtMost(kRefusalTime), 2);
        const std::string errors = program.allErrors();
        EXPECT_THAT(errors, ::testing::HasSubstr("kippoemu: unsafe folder: " + run.path() + c.folder + c.message));
        EXPECT_NE(::access(image.c_str(), F_OK), 0); // refused before the image is touched
    }
    if (!root) GTEST_SKIP() << "the case of another user's runtime folder needs root, to give the folder away";
}

} // namespace
