// The virtual KIPPO's settings: where it is published, its memory map, its
// version, its flash image, its clock and the time its link takes.
#ifndef EMULATOR_SETTINGS_H
#define EMULATOR_SETTINGS_H

#include "os/clock.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kippoemu {

struct Settings {
    // Where the device is published: the interface class (the library's rows
    // 1 to 3) and the index among that class's devices.
    int interfaceClass = 1;
    unsigned index = 0;
    uint16_t version = 288;
    // RAM holds the library's flash staging address 0x130000.
    uint32_t ramStart = 0x100000;
    uint32_t ramSize = 0x200000;
    // Flash holds the KVFS area: 496 sectors ending where the flash ends.
    uint32_t flashStart = 0x800000;
    uint32_t flashSize = 0x200000;
    uint32_t kvfsAreaStart = 0x810000;
    uint32_t kvfsAreaEnd = 0xA00000;
    // The address the heap-address request reports.
    uint32_t heapAddress = 0x200000;
    // The screen's frame buffer in RAM (kScreenBytes, holding the test
    // pattern from the start), and the state request of a capture that first
    // finds the frame ready: 1 the first, 0 or less never.
    uint32_t screenAddress = 0x2F0000;
    int captureReadyAt = 1;
    // The flash image file; empty: the flash lives in memory only.
    std::string flashImage;
    // The clock for the traffic log and the device program; null: the
    // system clock.
    kippo::os::Clock* clock = nullptr;
    // Whether the traffic log keeps every transfer (tests read it); a device
    // that runs for long, like kippoemu's, only counts them.
    bool recordTraffic = true;
    // A start or stop of the device program shows its new state only after
    // this many state requests have answered "changing" (1), and not before
    // this many milliseconds have passed on the clock.
    uint32_t programSettleRequests = 0;
    uint32_t programSettleMs = 0;
    // The time a real device takes, passed on the clock before each answer:
    // a full-speed USB link and NOR flash. Off: the device answers at once.
    // The flash figures are the typical ones of a W25Q128JV: a 4 KB sector
    // erase takes 45 ms, a 256-byte page program 0.4 ms.
    struct LinkModel {
        bool enabled = false;
        uint32_t transferUs = 1000;             // each transfer on a pipe, and a reset
        uint32_t bulkBytesPerSecond = 1'200'000; // payload of a transfer
        uint32_t sectorEraseUs = 45'000;        // one 4096-byte sector
        uint32_t sectorProgramUs = 6'400;       // 4096 bytes programmed, pro rata
    } link;
};

// The flash figures of another part, "erase:MS,program:MS" with either or
// both: the milliseconds that erasing a 4096-byte sector and programming
// 4096 bytes take, above 0 and at most 10000. False, with the reason in
// `error`, for anything else; `link` is then as it was.
bool parseFlashFigures(const std::string& text, Settings::LinkModel& link, std::string& error);

// The time on the settings' clock, in milliseconds.
inline uint64_t clockMs(const Settings& settings) {
    if (settings.clock) return settings.clock->nowMs();
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace kippoemu

#endif
