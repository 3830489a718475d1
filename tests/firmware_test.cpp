// The virtual KIPPO's firmware on its own, driven transfer by transfer in
// this thread: which OUT transfer is a request and which a data block, what
// a read of the IN pipe takes, and what a reset forgets.
#include "firmware.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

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

} // namespace
