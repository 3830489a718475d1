// The virtual KIPPO's firmware on whatever the fuzzer sends it, in this
// thread with no pipes: OUT transfers, reads of the IN pipe, resets and the
// passing of time, on a small memory map whose RAM and flash hold bytes of
// every kind from the start. After every step the device must still behave
// as one: no read gets more than it asked for, and the flash changes only as
// NOR flash can (a whole sector erased to 0xFF and counted, or bits cleared
// by programming).
//
// Input: steps of one operation byte each, most followed by their bytes:
//   0: an OUT transfer, a length byte and that many bytes;
//   1: an OUT transfer of a request: a command byte, then its fields, 12
//      bytes, with the addresses mostly moved into the memory map and the
//      lengths mostly kept within two sectors;
//   2: a read, a 2-byte length;
//   3: a reset;
//   4: a byte of milliseconds passing.
#include "firmware.h"
#include "virtual_clock.h"

#include "command_set.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kippo;

constexpr uint32_t kRamStart = 0x100000;
constexpr uint32_t kRamSize = 0x10000;
constexpr uint32_t kFlashStart = 0x800000;
constexpr uint32_t kFlashSize = 0x10000;

kippoemu::Settings smallDevice(kippo::os::Clock& clock) {
    kippoemu::Settings settings;
    settings.ramStart = kRamStart;
    settings.ramSize = kRamSize;
    settings.flashStart = kFlashStart;
    settings.flashSize = kFlashSize;
    settings.kvfsAreaStart = kFlashStart + kippoemu::kFlashSectorSize;
    settings.kvfsAreaEnd = kFlashStart + kFlashSize;
    settings.screenAddress = kRamStart + kRamSize - kippoemu::kScreenBytes;
    settings.clock = &clock;
    settings.programSettleRequests = 2;
    settings.programSettleMs = 30;
    return settings;
}

// Reads the input from the front; past its end every byte is 0.
struct Input {
    const uint8_t* next;
    const uint8_t* end;
    bool empty() const { return next == end; }
    uint8_t byte() { return next < end ? *next++ : 0; }
    Bytes bytes(size_t count) {
        const size_t taken = std::min<size_t>(count, static_cast<size_t>(end - next));
        Bytes out(next, next + taken);
        next += taken;
        return out;
    }
};

// An address the fuzzer's 32-bit value picks: mostly inside RAM or flash,
// sometimes just outside them, sometimes as it came.
uint32_t steered(uint32_t value) {
    switch (value % 4) {
    case 0: return kRamStart + (value >> 2) % (kRamSize + 64);
    case 1: return kFlashStart + (value >> 2) % (kFlashSize + 64);
    case 2: return kRamStart - 32 + (value >> 2) % 64;
    default: return value;
    }
}

// A length the fuzzer's 32-bit value picks: mostly up to two sectors,
// sometimes as it came.
uint32_t steeredLength(uint32_t value) { return value % 4 == 3 ? value : (value >> 2) % (2 * kippoemu::kFlashSectorSize); }

// A request of `command` with the fuzzer's fields, the addresses and
// lengths steered.
Bytes steeredRequest(uint8_t command, Input& input) {
    Bytes bytes = {command};
    const Bytes fields = input.bytes(12);
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    auto steer = [&](size_t at, uint32_t (*pick)(uint32_t)) {
        if (at + 4 <= bytes.size()) storeU32(&bytes[at], pick(loadU32(&bytes[at])));
    };
    switch (command) {
    case ISM_CMD_READ_MEM:
    case ISM_CMD_WRITE_MEM:
        steer(request::Memory::address, steered);
        steer(request::Memory::length, steeredLength);
        break;
    case ISM_CMD_FLASH_ERASE: steer(request::FlashErase::address, steered); break;
    case ISM_CMD_FLASH_WRITE:
        steer(request::FlashWrite::destination, steered);
        steer(request::FlashWrite::source, steered);
        steer(request::FlashWrite::length, steeredLength);
        break;
    default: break;
    }
    return bytes;
}

void fail(const char* what) {
    std::fprintf(stderr, "firmware fuzz: %s\n", what);
    std::abort();
}

// Whether `after` is what NOR flash can make of `before` in one request.
void checkFlash(const kippoemu::Firmware& firmware, const Bytes& before, const Bytes& after,
                const std::vector<uint32_t>& erasesBefore) {
    for (uint32_t sector = 0; sector < kFlashSize / kippoemu::kFlashSectorSize; ++sector) {
        const uint32_t from = sector * kippoemu::kFlashSectorSize;
        const bool erased = firmware.eraseCount(kFlashStart + from) != erasesBefore[sector];
        for (uint32_t i = from; i < from + kippoemu::kFlashSectorSize; ++i) {
            if (erased && after[i] != 0xFF) fail("an erased sector holds a byte that is not 0xFF");
            if (!erased && (after[i] & ~before[i]) != 0) fail("a flash bit went from 0 to 1 without an erase");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kippotest::VirtualClock clock;
    kippoemu::Firmware firmware(smallDevice(clock));
    // Flash and RAM hold bytes of every kind from the start, so that a
    // program that sets a bit shows at once.
    Bytes pattern(kFlashSize);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    firmware.writeMemory(kFlashStart, pattern);
    firmware.writeMemory(kRamStart, Bytes(pattern.rbegin(), pattern.rbegin() + kRamSize - kippoemu::kScreenBytes));
    Input input{data, data + size};
    std::vector<uint32_t> erases(kFlashSize / kippoemu::kFlashSectorSize);
    while (!input.empty()) {
        const uint8_t operation = input.byte();
        Bytes transfer;
        switch (operation % 5) {
        case 0: transfer = input.bytes(input.byte()); break;
        case 1: transfer = steeredRequest(static_cast<uint8_t>(input.byte() % (ISM_CMD_HEAP_ADRS + 2)), input); break;
        case 2: {
            const uint32_t low = input.byte();
            const uint32_t asked = low | uint32_t{input.byte()} << 8;
            const auto reply = firmware.takeReply(asked);
            if (reply && reply->size() > asked) fail("a read got more than it asked for");
            continue;
        }
        case 3: firmware.reset(); continue;
        default: clock.advance(input.byte()); continue;
        }
        const Bytes before = firmware.readMemory(kFlashStart, kFlashSize);
        for (uint32_t sector = 0; sector < erases.size(); ++sector)
            erases[sector] = firmware.eraseCount(kFlashStart + sector * kippoemu::kFlashSectorSize);
        firmware.receive(transfer);
        checkFlash(firmware, before, firmware.readMemory(kFlashStart, kFlashSize), erases);
    }
    return 0;
}
