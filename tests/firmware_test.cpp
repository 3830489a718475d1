// The virtual KIPPO's firmware on its own, driven transfer by transfer in
// this thread: which OUT transfer is a request and which a data block, what
// a read of the IN pipe takes, and what a reset forgets.
#include "firmware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRam = 0x140000;

// One step of the host: an OUT transfer, a read of the IN pipe asking for
// `asked` bytes, or a reset. A read expects exactly `bytes`, some reply, or
// none waiting.
struct Step {
    enum Kind { Out, In, Reset } kind;
    Bytes bytes;
    uint32_t asked = 0;
    enum Expect { Exactly, Some, Nothing } expect = Exactly;
};
Step out(Bytes bytes) { return {Step::Out, std::move(bytes)}; }
Step in(uint32_t asked, Bytes reply) { return {Step::In, std::move(reply), asked}; }
Step taken(uint32_t asked) { return {Step::In, {}, asked, Step::Some}; }
Step none(uint32_t asked) { return {Step::In, {}, asked, Step::Nothing}; }
Step reset() { return {Step::Reset, {}}; }

Bytes memoryWrite(uint32_t address, uint32_t length) {
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_WRITE_MEM, address, length);
    return Bytes(request.begin(), request.end());
}

Bytes memoryRead(uint32_t address, uint32_t length) {
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, address, length);
    return Bytes(request.begin(), request.end());
}

// The 8 bytes of the version reply of a device with the default settings.
Bytes versionReply() {
    const kippoemu::DeviceInfoRecord info = kippoemu::Firmware(kippoemu::Settings{}).deviceInfo();
    return Bytes(info.begin(), info.begin() + kippo::reply::Version::size);
}

constexpr uint8_t kUcRead = kippo::ISM_CMD_UC_READ, kUcWrite = kippo::ISM_CMD_UC_WRITE,
                  kUcOpen = kippo::ISM_CMD_UC_OPEN, kUcStat = kippo::ISM_CMD_UC_STAT;

Bytes ucStatus(uint32_t open, uint32_t waiting) {
    Bytes status(kippo::reply::kUcStatSize, 0);
    kippo::storeU32(&status[0], open);
    kippo::storeU32(&status[4], waiting);
    return status;
}

TEST(FirmwareTest, DataBlocksRepliesAndResetsFollowTheTransfers) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Bytes ram; // at kRam afterwards
    };
    const Bytes version = versionReply();
    const Case cases[] = {
        {"a version request alone is answered, and a read takes only the length it asks",
         {out({0x00}), in(3, Bytes(version.begin(), version.begin() + 3)), none(8)},
         {0x00, 0x00}},
        {"a memory write's data block is stored even when it reads as a request",
         {out(memoryWrite(kRam, 2)), out({0x00, 0x11}), none(8), out({0x00}), in(8, version)},
         {0x00, 0x11}},
        {"a data block longer than announced is cut to the announced length",
         {out(memoryWrite(kRam, 1)), out({0x5A, 0x11})},
         {0x5A, 0x00}},
        {"a memory write of no bytes awaits no data block",
         {out(memoryWrite(kRam, 0)), out({0x00}), in(8, version)},
         {0x00, 0x00}},
        {"a reset drops the data block still awaited and the replies not read",
         {out({0x00}), out(memoryWrite(kRam, 1)), reset(), none(8), out({0x00}), in(8, version)},
         {0x00, 0x00}},
        {"a UC write's data is the very next OUT transfer, whatever it holds",
         {out({kUcOpen}), taken(28), out({kUcWrite}), out({0x00}), none(8), out({kUcStat}),
          in(12, ucStatus(1, 1))},
         {0x00, 0x00}},
        {"a UC read takes what the channel holds when the read comes, not when asked",
         {out({kUcOpen}), taken(28), out({kUcRead}), out({kUcWrite}), out({'a', 'b', 'c'}),
          in(2, Bytes{'a', 'b'}), out({kUcStat}), in(12, ucStatus(1, 1))},
         {0x00, 0x00}},
        {"a reset forgets a UC write's awaited data",
         {out({kUcOpen}), taken(28), out({kUcWrite}), reset(), out({0x00}), in(8, version)},
         {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kippoemu::Firmware firmware{kippoemu::Settings{}};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.kind == Step::Out) firmware.receive(step.bytes);
            if (step.kind == Step::Reset) firmware.reset();
            if (step.kind != Step::In) continue;
            const std::optional<Bytes> reply = firmware.takeReply(step.asked);
            ASSERT_EQ(reply.has_value(), step.expect != Step::Nothing);
            if (step.expect == Step::Exactly) {
                EXPECT_EQ(*reply, step.bytes);
            }
        }
        EXPECT_EQ(firmware.readMemory(kRam, 2), c.ram);
    }
}

// In a death test's child: reads 0xFFFFFFFF bytes at `address` through the
// protocol with 256 MiB of address space to spare, and exits with 0 when the
// reply holds the `bytes` mapped there.
[[noreturn]] void readTheLargestLengthUnderALimit(const kippoemu::Settings& settings, uint32_t address, size_t bytes) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{room, room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "no limit set\n");
        std::exit(3);
    }
    kippoemu::Firmware firmware{settings};
    const Bytes expected = firmware.readMemory(address, static_cast<uint32_t>(bytes));
    firmware.receive(memoryRead(address, 0xFFFFFFFF));
    const std::optional<Bytes> reply = firmware.takeReply(0xFFFFFFFF);
    if (!reply || expected.size() != bytes || *reply != expected) {
        std::fprintf(stderr, "got %zu bytes, not %zu\n", reply ? reply->size() : 0, bytes);
        std::exit(1);
    }
    std::exit(0);
}

// A read asking for 0xFFFFFFFF bytes gets the bytes mapped from its address
// on, and nothing is set aside beyond them: under a limit on the address
// space, in a child, a buffer of the asked length could not be had.
TEST(FirmwareTest, AReadOfTheLargestLengthGetsOnlyWhatTheMemoryMapHolds) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would let the test have";
    const kippoemu::Settings settings;
    struct Case {
        const char* what;
        uint32_t address;
        size_t bytes;
    };
    const Case cases[] = {
        {"from the start of RAM", settings.ramStart, settings.ramSize},
        {"from within flash", settings.flashStart + 0x1000, settings.flashSize - 0x1000},
        {"from an address that holds no memory", settings.ramStart + settings.ramSize, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(readTheLargestLengthUnderALimit(settings, c.address, c.bytes), ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
