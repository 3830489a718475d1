// What the virtual KIPPO can be told to get wrong, gathered in one place as
// a flash simulator keeps its configuration: the firmware's faults (replies
// cut short, a device program that never settles or reports a state of its
// own, flash requests that fail) and the USB side's (opens refused, a device
// that vanishes, a power cut, a stop). Each is set through the device's
// method of the same concern and counts itself down as it hits.
#ifndef EMULATOR_FAULTS_H
#define EMULATOR_FAULTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kippoemu {

// A flash request that goes wrong: which requests it hits, and how.
struct FlashFault {
    enum class Operation { Erase, Program };
    Operation operation = Operation::Erase;
    // Only requests aimed at the sector holding this flash address (program:
    // the destination); none: every request of the operation.
    std::optional<uint32_t> sectorAddress = std::nullopt;
    // The first request hit is the nth matching one from now on (1: the
    // next); then `count` in a row are hit (-1: all that follow).
    int nth = 1;
    int count = 1;
    // Answered instead of doing the work. 0: the work is done.
    uint16_t status = 0xFFFF;
    // Bytes of the 2-byte status reply that are sent.
    uint32_t replyLength = 2;
};

// The firmware's faults.
struct FirmwareFaults {
    // By command: the next `count` replies (-1: all of them) carry only
    // their first `length` bytes.
    struct ShortReplies {
        uint32_t length;
        int count;
    };
    std::map<uint8_t, ShortReplies> shortReplies;
    // A start or stop of the device program never completes.
    bool programStalled = false;
    // Every state request answers this raw value (none: the true state).
    std::optional<uint16_t> answeredProgramState;
    // The flash faults in the order added; the first that hits a request
    // decides it.
    struct ArmedFlashFault {
        FlashFault fault;
        int seen = 0; // matching requests so far
        int hits = 0;
    };
    std::vector<ArmedFlashFault> flash;
};

// The USB side's faults.
struct ConnectionFaults {
    // By endpoint name: the next opens refused (-1: all of them).
    std::map<std::string, int> refusedOpens;
    // Out transfers still taken before the device vanishes (-1: never).
    int writesBeforeVanish = -1;
    // Transfers on the pipes still taken before `powerCut` runs (-1: never).
    int64_t transfersBeforePowerCut = -1;
    std::function<void()> powerCut;
    // Transfers on the pipes still taken before the device stops (-1:
    // never), and whether the next one is done before it stops.
    int64_t transfersBeforeStop = -1;
    bool stopBeforeAnswer = false;
};

} // namespace kippoemu

#endif
