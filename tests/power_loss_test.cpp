// Power cuts: kippoemu dies (SIGKILL) while the library writes, replaces or
// deletes a file, and starts again on the same flash image. Every other file
// must still be listed and read back unchanged; the file of the operation
// must be absent, old or new, never damaged. A cut between the master
// block's erase and its program loses the directory, which the format cannot
// prevent: such runs are counted apart, and the window is measured.
//
// The cuts fall at points chosen by a seeded random generator, 75 runs
// unless KIPPO_POWER_LOSS_RUNS asks for more; and at every transfer of a
// replacement on a nearly full volume, whose new data needs the old file's
// own sectors; there the library lists every file, but the big filler's
// bytes are compared in the flash image, bypassing the protocol.
//
// Stalls: the device stops answering, as kippoemu stopped by SIGSTOP, at a
// random transfer of a write, a replacement, a delete or a format, and goes
// on after 6 to 12 s, while the library's calls run out of time on the way.
// No file may be lost then: the operation's file is old or new, and a format
// leaves the old volume or an empty one. A device that never goes on makes
// the operation fail within 15 s of its stop. These runs are a device in this
// process on the virtual clock, KIPPO_STALL_RUNS of them (60 unless told);
// kippoemu itself is stopped and continued in real time in
// KIPPO_SIGSTOP_RUNS runs (2 unless told), a delete and a format stopped
// inside their master block's write, then random points.
#include "child_process.h"
#include "device_test.h"
#include "kvfs_volume.h"

#include "command_set.h"
#include "kippolink.h"
#include "os/posix_device.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <pthread.h>

using namespace kippotest;

namespace {

constexpr uint32_t kSeed = 20261215;
constexpr int kDefaultRuns = 75;
constexpr int kDefaultStallRuns = 60;
constexpr int kDefaultSigstopRuns = 2;
// The longest an operation may take after the device stopped for good.
constexpr uint64_t kGivenUpMs = 15000;
constexpr uint32_t kFlashStart = 0x800000;
constexpr int kKilled = 128 + SIGKILL;

Bytes readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

using Volume = std::map<std::string, Bytes>;

// The volume before each run: files of one to four sectors, with room for
// the new file as well.
const Volume& startingVolume() {
    static const Volume volume = {
        {"keep1.bin", patternBytes(5000, 1)}, {"keep2.bin", patternBytes(12000, 2)},
        {"old.dat", patternBytes(9000, 3)},   {"gone.dat", patternBytes(7000, 4)},
        {"tiny", patternBytes(10, 5)},        {"full.sec", patternBytes(4096, 6)},
    };
    return volume;
}

struct Operation {
    const char* name;
    const char* file;
    std::optional<Bytes> before; // the file's contents before: none, absent
    std::optional<Bytes> after;  // and after the operation
    bool mayBeAbsent = false;    // a cut may leave it absent in between
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"write", "new.bin", std::nullopt, patternBytes(10000, 7)},
        {"replace", "old.dat", patternBytes(9000, 3), patternBytes(13000, 8)},
        {"delete", "gone.dat", patternBytes(7000, 4), std::nullopt},
    };
    return list;
}

// The stall runs' operations: those above, and a format.
const std::vector<Operation>& stallOperations() {
    static const std::vector<Operation> list = [] {
        std::vector<Operation> all = operations();
        all.push_back({"format", nullptr, std::nullopt, std::nullopt});
        return all;
    }();
    return list;
}

// A volume with one free sector: a file of 490 sectors, one of 1 and
// old.dat of 3. The replacement of old.dat by 2 new sectors takes the free
// one and one of old.dat's own, the fewest that reuse its sectors.
const Volume& nearlyFullVolume() {
    static const Volume volume = {
        {"filler.bin", patternBytes(490 * 4096, 11)},
        {"keep.txt", patternBytes(300, 12)},
        {"old.dat", patternBytes(3 * 4096, 13)},
    };
    return volume;
}

const Operation& replacementInOldSectors() {
    static const Operation operation = {"replace in its own sectors", "old.dat", patternBytes(3 * 4096, 13),
                                        patternBytes(2 * 4096 - 5, 14), true};
    return operation;
}

// The runs that the environment variable `name` asks for, else `fallback`.
int runsAsked(const char* name, int fallback) {
    const char* asked = std::getenv(name);
    if (!asked || !*asked) return fallback;
    char* end = nullptr;
    const long runs = std::strtol(asked, &end, 10);
    return *end == '\0' && runs > 0 && runs <= 1'000'000 ? static_cast<int>(runs) : fallback;
}

// While `device` is stopped, the virtual clock moves by events: when the
// calling thread, waiting for the device, finds its time not up, the clock
// moves on to the end of that wait, or to the stall's end when that comes
// first, and there the device is resumed; a signal makes the caller look at
// the clock at once, and one is sent too when it waits without having said
// so yet. The device stops for `stallMs` since it stopped, or with 0 until
// the object goes. After the resume the clock moves by the device's and the
// library's own time, unless the caller goes on waiting for an answer while
// the device serves nothing: then that wait runs out.
class Stall {
public:
    Stall(kippoemu::VirtualKippo& device, VirtualClock& clock, uint32_t stallMs)
        : device_(device), clock_(clock), stallMs_(stallMs), caller_(::pthread_self()) {
        static const bool handled = [] {
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            return ::sigaction(SIGUSR2, &action, nullptr) == 0; // no SA_RESTART: waits see EINTR
        }();
        EXPECT_TRUE(handled);
        thread_ = std::thread([this] { pass(); });
    }
    ~Stall() {
        done_ = true;
        thread_.join();
        device_.resume();
    }
    // When the device stopped, on the clock; none when it has not.
    std::optional<uint64_t> stoppedAtMs() const {
        const uint64_t at = stoppedAtMs_;
        return at ? std::optional(at) : std::nullopt;
    }

private:
    void pass() {
        uint64_t seen = 0;
        std::optional<uint64_t> stoppedAt;
        std::optional<VirtualClock::DeviceWait> lastResumed;
        uint64_t transfersThen = 0;
        while (!done_) {
            // A millisecond of real time bounds only how soon the stop,
            // the end and a wait left unsaid are noticed.
            const auto wait = clock_.nextWait(seen, std::chrono::milliseconds(1));
            if (wait) seen = wait->number;
            const bool stopped = device_.stopped();
            if (stopped && !stoppedAt) {
                stoppedAt = clock_.nowMs();
                stoppedAtMs_ = *stoppedAt;
            }
            if (!stoppedAt) continue;
            if (stopped) {
                if (wait) {
                    const uint64_t end = *stoppedAt + stallMs_;
                    clock_.advanceTo(stallMs_ ? std::min(wait->deadlineMs, end) : wait->deadlineMs);
                    if (stallMs_ && clock_.nowMs() >= end) device_.resume();
                }
                ::pthread_kill(caller_, SIGUSR2);
                continue;
            }
            // Resumed: the same wait asking again after a slice of real time
            // in which the device served nothing gets no answer.
            if (!wait) continue;
            const uint64_t transfers = device_.transferCount();
            if (lastResumed && lastResumed->deadlineMs == wait->deadlineMs && transfers == transfersThen) {
                clock_.advanceTo(wait->deadlineMs);
                ::pthread_kill(caller_, SIGUSR2);
            }
            lastResumed = wait;
            transfersThen = transfers;
        }
    }

    kippoemu::VirtualKippo& device_;
    VirtualClock& clock_;
    const uint32_t stallMs_;
    const pthread_t caller_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> stoppedAtMs_{0};
    std::thread thread_;
};

// The part of an operation during which the device holds no master block:
// from each erase of sector 0 being taken to its program being taken, in
// transfers on the pipes (the cuts that fall there) and in milliseconds of
// the link model (from the erase request to the program's status), as well as
// the whole operation's, the library's own pauses included.
struct MasterBlockWindow {
    int transfers = 0;
    int allTransfers = 0;
    uint64_t ms = 0;
    uint64_t allMs = 0;
};

class PowerLossTest : public ::testing::Test {
protected:
    PowerLossTest() {
        kippo::os::posix::setRuntimeDirectory(folder.path() + "/kippo");
        // The library's pauses pass at once: a device that died mid-call
        // leaves the library waiting for states that never come.
        kippo::os::setClock(&clock);
    }
    ~PowerLossTest() override {
        ismExit();
        kippo::os::setClock(nullptr);
        kippo::os::posix::setRuntimeDirectory({});
    }

    std::string path(const std::string& name) const { return folder.path() + "/" + name; }

    // An image file holding `files`, written bypassing the protocol.
    void makeStartingImage(const std::string& image, const Volume& files) {
        kippoemu::Settings settings;
        settings.flashImage = image;
        kippoemu::VirtualKippo device(settings);
        std::string error;
        ASSERT_TRUE(device.attachImage(error)) << error;
        VolumeImage volume;
        for (const auto& [name, bytes] : files) volume.addFile(name, bytes);
        volume.writeTo(device);
    }

    // The window of `operation` on `files`, run on a device in this process
    // with the link model on the virtual clock.
    MasterBlockWindow measureWindow(const Volume& files, const Operation& operation) {
        const auto device = connectInProcess(files);
        const uint64_t startMs = clock.nowMs();
        run(operation);
        const uint64_t allMs = clock.nowMs() - startMs;
        ismExit();
        std::vector<kippoemu::Transfer> log;
        for (const auto& transfer : device->traffic())
            if (transfer.kind == kippoemu::Transfer::Kind::Out || transfer.kind == kippoemu::Transfer::Kind::In)
                log.push_back(transfer);
        const auto requestTo = [](const kippoemu::Transfer& transfer, uint8_t command, size_t length) {
            return transfer.kind == kippoemu::Transfer::Kind::Out && transfer.bytes.size() == length &&
                   transfer.bytes[0] == command && kippo::loadU32(&transfer.bytes[1]) == kAreaStart;
        };
        MasterBlockWindow window;
        window.allTransfers = static_cast<int>(log.size());
        window.allMs = allMs;
        for (size_t erase = 0; erase < log.size(); ++erase) {
            if (!requestTo(log[erase], kErase, 5)) continue;
            size_t program = erase + 1;
            while (program < log.size() && !requestTo(log[program], kProgram, 13)) ++program;
            if (program + 1 >= log.size()) break;
            window.transfers += static_cast<int>(program - erase);
            window.ms += log[program + 1].timeMs - log[erase].timeMs;
        }
        return window;
    }

    // A device in this process holding `files`, with the link model on the
    // virtual clock, and slot 0 connected to it; its traffic cleared.
    std::unique_ptr<kippoemu::VirtualKippo> connectInProcess(const Volume& files) {
        kippoemu::Settings settings;
        settings.link.enabled = true;
        settings.clock = &clock;
        auto device = std::make_unique<kippoemu::VirtualKippo>(settings);
        VolumeImage volume;
        for (const auto& [name, bytes] : files) volume.addFile(name, bytes);
        volume.writeTo(*device);
        std::string error;
        EXPECT_TRUE(device->start(error)) << error;
        EXPECT_EQ(ismInit(), 0);
        device->clearTraffic();
        return device;
    }

    // kippoemu on `image`, connected; the caller waits for it to end. One
    // that the test stops runs in a process group of its own (see Child).
    std::unique_ptr<Child> startDevice(const std::string& image, std::vector<std::string> extra = {},
                                       bool stopped = false) {
        std::vector<std::string> arguments = {KIPPOEMU_PATH, "--image", image};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto device = std::make_unique<Child>(arguments, folder.path(), stopped);
        EXPECT_THAT(device->errorLine(), ::testing::HasSubstr("published at"));
        EXPECT_EQ(ismInit(), 0);
        return device;
    }

    // The transfers kippoemu counted when stopped.
    static long stopAndCount(Child& device) {
        ismExit();
        device.signal(SIGTERM);
        const std::string line = device.errorLine();
        EXPECT_EQ(device.wait(), 0);
        long transfers = -1;
        std::sscanf(line.c_str(), "kippoemu: stopped after %ld transfers", &transfers);
        EXPECT_GE(transfers, 0) << line;
        return transfers;
    }

    int32_t run(const Operation& operation) {
        CapturedStdout quiet;
        if (!operation.file) return ismKVFSInit();
        if (!operation.after) return ismKVFSDelete(operation.file);
        writeFile(path("pc.bin"), *operation.after);
        return ismKVFSWrite(operation.file, path("pc.bin").c_str());
    }

    // What the library lists and reads from the device: name to contents.
    // The files named in `onImage` are listed by the library too, but their
    // bytes are read along their chains in `stored`, the flash read bypassing
    // the protocol. Fails the test when the listing itself fails.
    Volume listAndRead(const StoredVolume* stored = nullptr, const std::set<std::string>& onImage = {}) {
        Volume volume;
        CapturedStdout quiet;
        const int32_t count = ismKVFSDirEx(-1, nullptr, nullptr);
        EXPECT_GE(count, 0);
        for (int32_t index = 0; index < count; ++index) {
            char name[25] = {};
            int32_t size = 0;
            if (ismKVFSDirEx(index, name, &size) != 0) continue;
            Bytes bytes;
            int32_t missing = 0;
            if (stored && onImage.count(name)) {
                bytes = stored->contents(name);
            } else {
                const std::string copy = path("copy.bin");
                missing = ismKVFSRead(name, copy.c_str());
                bytes = readFile(copy);
            }
            if (missing != 0 || static_cast<int32_t>(bytes.size()) != size) bytes.push_back(0); // marks it damaged
            volume[name] = std::move(bytes);
        }
        return volume;
    }

    // True when sector 0 of the area is erased; it alone is read from the image.
    static bool masterBlockErased(const std::string& image) {
        std::ifstream file(image, std::ios::binary);
        Bytes sector(kippo::KVFS_SECTOR_SIZE);
        file.seekg(kAreaStart - kFlashStart);
        file.read(reinterpret_cast<char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
        return file && std::all_of(sector.begin(), sector.end(), [](uint8_t byte) { return byte == 0xFF; });
    }

    // What went wrong in `found` after `operation` on `starting` was cut, if
    // anything.
    static std::string damage(const Volume& starting, const Operation& operation, const Volume& found) {
        std::ostringstream report;
        for (const auto& [name, bytes] : starting) {
            if (name == operation.file) continue;
            auto it = found.find(name);
            if (it == found.end())
                report << name << " missing; ";
            else if (it->second != bytes)
                report << name << " changed; ";
        }
        for (const auto& [name, bytes] : found)
            if (!starting.count(name) && name != operation.file) report << "stray file " << name << "; ";
        auto it = found.find(operation.file);
        const bool asBefore = it == found.end() ? !operation.before : operation.before && it->second == *operation.before;
        const bool asAfter = it == found.end() ? !operation.after : operation.after && it->second == *operation.after;
        const bool absent = it == found.end() && operation.mayBeAbsent;
        if (!asBefore && !asAfter && !absent) report << operation.file << " damaged; ";
        return report.str();
    }

    // What went wrong in `found` after `operation` on `starting` was stalled:
    // as damage(), and a format leaves the volume as it was or empty.
    static std::string stallDamage(const Volume& starting, const Operation& operation, const Volume& found) {
        if (operation.file) return damage(starting, operation, found);
        return found == starting || found.empty() ? "" : "neither the old volume nor an empty one; ";
    }

    // Whether `operation` shows done in `found`.
    static bool done(const Operation& operation, const Volume& found) {
        if (!operation.file) return found.empty();
        const auto it = found.find(operation.file);
        return it != found.end() ? operation.after && it->second == *operation.after : !operation.after;
    }

    // The outcome of a cut run, by the state of `operation`'s file.
    static std::string outcome(const Operation& operation, const Volume& found) {
        const auto it = found.find(operation.file);
        if (it == found.end()) return operation.before && operation.after ? "absent" : operation.after ? "old" : "new";
        if (operation.after && it->second == *operation.after) return "new";
        return "old";
    }

    static void printWindow(const char* name, const MasterBlockWindow& window) {
        std::printf("  %s: %d of %d transfers, %llu of %llu ms\n", name, window.transfers, window.allTransfers,
                    static_cast<unsigned long long>(window.ms), static_cast<unsigned long long>(window.allMs));
    }

    TemporaryFolder folder;
    VirtualClock clock;
};

TEST_F(PowerLossTest, ACutLeavesEveryFileWholeUnlessItFallsInsideTheMasterBlockWrite) {
    const std::string starting = path("start.img");
    makeStartingImage(starting, startingVolume());
    const std::string image = path("flash.img");

    // The transfers of connecting, and of connecting and each operation.
    std::vector<long> connectOnly, withOperation;
    for (const Operation& operation : operations()) {
        std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
        auto device = startDevice(image);
        connectOnly.push_back(stopAndCount(*device));
        device = startDevice(image);
        run(operation);
        withOperation.push_back(stopAndCount(*device));
        ASSERT_GT(withOperation.back(), connectOnly.back()) << operation.name;
        // Uncut, the operation does what it should.
        device = startDevice(image);
        Volume expected = startingVolume();
        if (operation.after)
            expected[operation.file] = *operation.after;
        else
            expected.erase(operation.file);
        EXPECT_EQ(listAndRead(), expected) << operation.name;
        stopAndCount(*device);
    }

    std::mt19937 random(kSeed);
    int masterBlockCuts = 0;
    int losses = 0;
    std::map<std::string, int> outcomes;
    const int runs = runsAsked("KIPPO_POWER_LOSS_RUNS", kDefaultRuns);
    for (int runNumber = 0; runNumber < runs; ++runNumber) {
        const size_t which = random() % operations().size();
        const Operation& operation = operations()[which];
        // Cut as transfer n + 1 arrives, n from the first of the operation's
        // transfers to its last.
        const long span = withOperation[which] - connectOnly[which];
        const long cutAfter = connectOnly[which] + static_cast<long>(random() % static_cast<unsigned long>(span));

        std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
        {
            auto device = startDevice(image, {"--power-cut-after", std::to_string(cutAfter)});
            run(operation);
            ismExit();
            EXPECT_EQ(device->wait(), kKilled) << operation.name << " cut after " << cutAfter;
        }
        if (masterBlockErased(image)) {
            ++masterBlockCuts;
            continue;
        }
        auto device = startDevice(image);
        const Volume found = listAndRead();
        stopAndCount(*device);
        const std::string problem = damage(startingVolume(), operation, found);
        if (!problem.empty()) {
            ++losses;
            ADD_FAILURE() << operation.name << " cut after transfer " << cutAfter << ": " << problem;
        }
        ++outcomes[std::string(operation.name) + (done(operation, found) ? " done" : " not done")];
    }
    std::printf("power loss: %d runs, %d cuts inside the master block's write, %d losses\n", runs, masterBlockCuts,
                losses);
    for (const auto& [outcome, count] : outcomes) std::printf("  %s: %d\n", outcome.c_str(), count);
    EXPECT_EQ(losses, 0);

    std::printf("the master block's window, where a cut loses the directory (link model):\n");
    for (const Operation& operation : operations()) printWindow(operation.name, measureWindow(startingVolume(), operation));
}

TEST_F(PowerLossTest, ACutAtAnyTransferOfAReplacementInItsOwnSectorsLeavesItOldNewOrAbsent) {
    const Operation& operation = replacementInOldSectors();
    const std::string starting = path("start.img");
    makeStartingImage(starting, nearlyFullVolume());
    const std::string image = path("flash.img");

    std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
    auto device = startDevice(image);
    const long connectOnly = stopAndCount(*device);
    device = startDevice(image);
    run(operation);
    const long withOperation = stopAndCount(*device);
    device = startDevice(image);
    Volume expected = nearlyFullVolume();
    expected[operation.file] = *operation.after;
    ASSERT_EQ(listAndRead(), expected);
    stopAndCount(*device);
    device.reset();

    int masterBlockCuts = 0;
    std::map<std::string, int> outcomes;
    for (long cutAfter = connectOnly; cutAfter < withOperation; ++cutAfter) {
        std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
        {
            auto cut = startDevice(image, {"--power-cut-after", std::to_string(cutAfter)});
            run(operation);
            ismExit();
            EXPECT_EQ(cut->wait(), kKilled) << "cut after " << cutAfter;
        }
        if (masterBlockErased(image)) {
            ++masterBlockCuts;
            continue;
        }
        // The filler's 490 sectors would take a tenth of a second to read
        // through the library after every cut: its bytes are compared along
        // its chain in the image the cut left.
        const FlashCopy flash(image);
        const StoredVolume stored = flash.volume();
        device = startDevice(image);
        const Volume found = listAndRead(&stored, {"filler.bin"});
        stopAndCount(*device);
        const std::string problem = damage(nearlyFullVolume(), operation, found);
        EXPECT_EQ(problem, "") << "cut after transfer " << cutAfter;
        ++outcomes[outcome(operation, found)];
    }
    std::printf("power loss, %s: %ld cuts, %d inside the master block's writes\n", operation.name,
                withOperation - connectOnly, masterBlockCuts);
    for (const auto& [name, count] : outcomes) std::printf("  %s: %d\n", name.c_str(), count);
    // The old file leaves the directory before any of its sectors is reused.
    EXPECT_GT(outcomes["absent"], 0);
    const MasterBlockWindow window = measureWindow(nearlyFullVolume(), operation);
    printWindow(operation.name, window);
    // Only the cuts inside the master block's writes lose the directory.
    EXPECT_EQ(masterBlockCuts, window.transfers);
}

// A stall of 6 to 12 s at a random transfer loses nothing: the calls that run
// out of time on the way go on once the device answers again, and the
// master block's write is finished. A stall that never ends makes the
// operation fail within 15 s of the stop.
TEST_F(PowerLossTest, AStallOfSixToTwelveSecondsAnywhereLosesNoFile) {
    // The transfers of each operation, unstalled.
    std::vector<uint64_t> spans;
    for (const Operation& operation : stallOperations()) {
        const auto device = connectInProcess(startingVolume());
        const uint64_t before = device->transferCount();
        EXPECT_EQ(run(operation), 0) << operation.name;
        spans.push_back(device->transferCount() - before);
        ismExit();
    }

    std::mt19937 random(kSeed);
    const int runs = runsAsked("KIPPO_STALL_RUNS", kDefaultStallRuns);
    // Then each operation with a stall that never ends, the device stopped
    // as a transfer arrives and before a transfer's answer.
    const int endless = 2 * static_cast<int>(stallOperations().size());
    int losses = 0;
    std::map<std::string, int> outcomes, endlessOutcomes;
    std::map<std::string, std::vector<uint64_t>> endlessMs;
    for (int runNumber = 0; runNumber < runs + endless; ++runNumber) {
        const bool ends = runNumber < runs;
        const size_t which = ends ? random() % stallOperations().size() : static_cast<size_t>(runNumber - runs) / 2;
        const Operation& operation = stallOperations()[which];
        const uint64_t stopAfter = random() % spans[which];
        const bool beforeAnswer = ends ? random() % 2 == 1 : (runNumber - runs) % 2 == 1;
        const uint32_t stallMs = ends ? 6000 + static_cast<uint32_t>(random() % 6001) : 0;
        std::ostringstream where;
        where << operation.name << " stopped " << (beforeAnswer ? "before answering" : "as it got") << " transfer "
              << stopAfter + 1 << " of " << spans[which] << " for " << (ends ? std::to_string(stallMs) : "ever")
              << " ms";
        SCOPED_TRACE(where.str());

        const auto device = connectInProcess(startingVolume());
        device->stopAfterTransfers(static_cast<int64_t>(stopAfter), beforeAnswer);
        int32_t result = 0;
        uint64_t returnedAt = 0;
        std::optional<uint64_t> stoppedAt;
        {
            Stall stall(*device, clock, stallMs);
            result = run(operation);
            returnedAt = clock.nowMs();
            stoppedAt = stall.stoppedAtMs();
        }
        ASSERT_TRUE(stoppedAt);
        if (!ends) {
            // A second wait of 5 s would show.
            EXPECT_LE(returnedAt - *stoppedAt, kGivenUpMs + 500);
            endlessMs[operation.name].push_back(returnedAt - *stoppedAt);
        }
        // The volume as a new connection finds it (the device goes on also
        // after a stall that never ended for the library).
        ismExit();
        EXPECT_EQ(ismInit(), 0);
        const bool erased = device->readMemory(kAreaStart, kippo::KVFS_SECTOR_SIZE) == Bytes(kippo::KVFS_SECTOR_SIZE, 0xFF);
        const Volume found = listAndRead();
        const std::string problem =
            erased ? "the master block is erased; " : stallDamage(startingVolume(), operation, found);
        const std::string outcome = std::string(operation.name) + (!problem.empty()          ? " lost"
                                                                   : done(operation, found) ? " done"
                                                                                            : " not done");
        if (ends) {
            ++outcomes[outcome + ", result " + std::to_string(result)];
            if (!problem.empty()) {
                ++losses;
                ADD_FAILURE() << problem;
            }
        } else {
            ++endlessOutcomes[outcome];
        }
        ismExit();
    }
    std::printf("stalls of 6 to 12 s: %d runs, %d losses\n", runs, losses);
    for (const auto& [outcome, count] : outcomes) std::printf("  %s: %d\n", outcome.c_str(), count);
    std::printf("stalls that never end: %d runs\n", endless);
    for (const auto& [outcome, count] : endlessOutcomes) std::printf("  %s: %d\n", outcome.c_str(), count);
    for (const auto& [name, times] : endlessMs) {
        std::printf("  %s returned", name.c_str());
        for (const uint64_t ms : times) std::printf(" %llu", static_cast<unsigned long long>(ms));
        std::printf(" ms after the stop\n");
    }
    EXPECT_EQ(losses, 0);
}

// kippoemu itself stopped (SIGSTOP) and continued 6 to 12 s later, in real
// time: a delete and a format stopped 19 to 32 ms in, inside their master
// block's write, then random points of the four operations' run.
TEST_F(PowerLossTest, KippoemuStoppedAndContinuedLosesNoFile) {
    kippo::os::setClock(nullptr); // the library's time-outs in real time
    const std::string starting = path("start.img");
    makeStartingImage(starting, startingVolume());
    const std::string image = path("flash.img");
    std::mt19937 random(kSeed);
    const int runs = runsAsked("KIPPO_SIGSTOP_RUNS", kDefaultSigstopRuns);
    // How long each operation takes unstopped, in which the random stops fall.
    std::map<std::string, long long> lengthMs;
    for (const Operation& operation : runs > 2 ? stallOperations() : std::vector<Operation>{}) {
        std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
        auto device = startDevice(image, {"--link-model"});
        const auto start = std::chrono::steady_clock::now();
        run(operation);
        lengthMs[operation.name] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        stopAndCount(*device);
    }
    for (int runNumber = 0; runNumber < runs; ++runNumber) {
        const auto named = [](const char* name) {
            return *std::find_if(stallOperations().begin(), stallOperations().end(),
                                 [name](const Operation& operation) { return std::string(operation.name) == name; });
        };
        const Operation& operation = runNumber == 0   ? named("delete")
                                     : runNumber == 1 ? named("format")
                                                      : stallOperations()[random() % stallOperations().size()];
        const auto delay = std::chrono::milliseconds(
            runNumber < 2 ? 19 + random() % 14 : random() % static_cast<unsigned long>(lengthMs[operation.name] + 1));
        const auto stall = std::chrono::milliseconds(6000 + random() % 6001);
        std::ostringstream where;
        where << operation.name << " stopped " << delay.count() << " ms in for " << stall.count() << " ms";
        SCOPED_TRACE(where.str());

        std::filesystem::copy_file(starting, image, std::filesystem::copy_options::overwrite_existing);
        auto device = startDevice(image, {"--link-model"}, true);
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            device->signal(SIGSTOP);
            std::this_thread::sleep_for(stall);
            device->signal(SIGCONT);
        });
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = run(operation);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        stopper.join();
        const bool erased = masterBlockErased(image);
        const Volume found = listAndRead();
        stopAndCount(*device);
        const std::string problem =
            erased ? "the master block is erased; " : stallDamage(startingVolume(), operation, found);
        EXPECT_EQ(problem, "");
        std::printf("SIGSTOP: %s: result %d after %lld ms, %s\n", where.str().c_str(), result,
                    static_cast<long long>(took.count()),
                    !problem.empty() ? "lost" : done(operation, found) ? "done" : "not done");
    }
}

} // namespace
