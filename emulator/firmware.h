// The virtual KIPPO's firmware: the answer to each request of the command
// protocol over a memory map of RAM and NOR flash, with the device
// information, the device program, the screen, the clock and the UC
// loopback, and the firmware's faults.
//
// It knows nothing of pipes or threads: it takes the host's OUT transfers
// one at a time, queues the replies that the IN pipe's reads take, and is
// reset on request. The USB side calls it under its own lock; tests and fuzz
// targets may drive it directly.
#ifndef EMULATOR_FIRMWARE_H
#define EMULATOR_FIRMWARE_H

#include "command_set.h"
#include "faults.h"
#include "nor_flash.h"
#include "settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kippoemu {

// The device program's states as the firmware keeps them.
inline constexpr uint16_t kProgramStopped = kippo::kAppStateStopped;
inline constexpr uint16_t kProgramChanging = kippo::kAppStateChanging;
inline constexpr uint16_t kProgramRunning = kippo::kAppStateRunning;

// The flash statuses the firmware answers by itself.
inline constexpr uint16_t kFlashDone = 0;
inline constexpr uint16_t kFlashBadAddress = 0xFFF0; // outside flash, or a source outside RAM

// The screen: 128 by 64 pixels of four grey levels, 2 bits a pixel, four
// pixels a byte with the leftmost in the top bits, rows top to bottom.
inline constexpr uint32_t kScreenWidth = 128;
inline constexpr uint32_t kScreenHeight = 64;
inline constexpr uint32_t kScreenBytes = kScreenWidth * kScreenHeight / 4;
// The frame the screen shows: squares of 16 by 16 pixels whose grey level
// steps by one to the right and down.
std::vector<uint8_t> screenTestPattern();

using DeviceInfoRecord = std::array<uint8_t, kippo::reply::DeviceInfo::size>;

class Firmware {
public:
    explicit Firmware(const Settings& settings);
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // Backs the flash by the image file of the settings, if they name one
    // and it is not attached yet: false, with `error` set and the file
    // untouched, when it cannot serve.
    bool attachImage(std::string& error);
    // Writes the image's pages out.
    void syncImage() { flash_.sync(); }

    // ---- The host's side
    // Takes one OUT transfer: a request, or the data block a request awaits.
    void receive(const uint8_t* data, size_t length);
    void receive(const std::vector<uint8_t>& bytes) { receive(bytes.data(), bytes.size()); }
    bool replyWaiting() const { return !replies_.empty(); }
    // The reply that a read of the IN pipe asking for `asked` bytes takes:
    // the oldest one waiting, cut to `asked` (the rest of the transfer is
    // lost). None when no reply waits; a real device holds the read then.
    std::optional<std::vector<uint8_t>> takeReply(uint32_t asked);
    // Drops every reply not yet read and any data block still awaited.
    void reset();
    // The time the flash's erases and programs have taken since the last
    // call, in microseconds, by the settings' link model.
    uint64_t takeWorkTimeUs();

    // ---- Device memory, bypassing the protocol (for preparing and checking)
    std::vector<uint8_t> readMemory(uint32_t address, uint32_t length) const;
    void writeMemory(uint32_t address, const std::vector<uint8_t>& bytes); // RAM or flash, raw
    // The bytes of the DeviceInfo record (version and area bounds included).
    DeviceInfoRecord deviceInfo() const { return info_; }
    void setDeviceInfo(const DeviceInfoRecord& info) { info_ = info; }
    void setVersion(uint16_t version);
    uint32_t eraseCount(uint32_t flashAddress) const;
    uint32_t programCount(uint32_t flashAddress) const;
    std::vector<uint32_t> execRequests() const { return execs_; }

    // ---- Services
    // The six values of the last clock request (zeros before any).
    std::array<uint16_t, 6> clockValues() const { return clock_; }
    bool captureOn() const { return captureOn_; }
    // The state request of a capture that first finds the frame ready,
    // counted from the next capture-on: 1 the first, 0 or less never.
    void setCaptureReadyAt(int stateRequest) { settings_.captureReadyAt = stateRequest; }
    // ---- The device program (running when the device starts)
    uint16_t programState() const { return program_.state; }
    void setProgramSettling(uint32_t stateRequests, uint32_t milliseconds);

    // ---- Faults
    // The next `count` replies to `command` (-1: all of them) carry only
    // their first `length` bytes. For ISM_CMD_VERSION, the version request.
    void shortenReplies(uint8_t command, uint32_t length, int count) { faults_.shortReplies[command] = {length, count}; }
    // A start or stop never completes: state requests answer "changing".
    void stallProgram(bool stalled) { faults_.programStalled = stalled; }
    // Every state request answers this raw 16-bit value (none: the true state).
    void answerProgramState(std::optional<uint16_t> raw) { faults_.answeredProgramState = raw; }
    // Adds a flash fault; the faults are checked in the order added and the
    // first that hits a request decides it.
    void addFlashFault(const FlashFault& fault) { faults_.flash.push_back({fault}); }
    void clearFlashFaults() { faults_.flash.clear(); }

private:
    void queueReply(uint8_t command, std::vector<uint8_t> reply);
    void receiveUc(uint8_t command);
    size_t read(uint32_t address, uint8_t* out, size_t length) const;
    void writeRam(uint32_t address, const uint8_t* data, size_t length);
    bool flashOffset(uint32_t address, uint32_t length, uint32_t& offset) const;
    void programControl(uint8_t mode);
    uint16_t programStateRequest();
    void answerFlashErase(uint32_t address);
    void answerFlashWrite(uint32_t destination, uint32_t source, uint32_t length);
    // The fault that hits this request, if any (counting it as matched).
    const FlashFault* flashFault(FlashFault::Operation operation, uint32_t address);
    void queueFlashStatus(uint8_t command, uint16_t status, uint32_t replyLength);

    Settings settings_;
    bool imageAttached_ = false;
    // A reply waiting for the host's read. The UC channel's reads take what
    // the channel holds when the read comes, up to the length it asks.
    struct Reply {
        std::vector<uint8_t> bytes;
        bool fromUcChannel = false;
    };
    std::deque<Reply> replies_;
    std::vector<uint8_t> ram_;
    NorFlash flash_;
    DeviceInfoRecord info_{};
    std::vector<uint32_t> execs_;
    // A memory write whose data block is still to come.
    struct PendingWrite {
        bool active = false;
        uint32_t address = 0;
        uint32_t length = 0;
    } pendingWrite_;
    uint64_t workUs_ = 0; // flash work not yet taken by takeWorkTimeUs

    std::array<uint16_t, 6> clock_{};
    bool captureOn_ = false;
    int captureStateRequests_ = 0;
    // The UC channel: a loopback, what the host writes it reads back.
    bool ucOpen_ = false;
    std::deque<uint8_t> ucBytes_;
    bool ucWriteData_ = false; // the next OUT transfer is a UC write's data

    struct Program {
        uint16_t state = kProgramRunning;
        uint16_t target = kProgramRunning;
        uint32_t requestsLeft = 0;
        uint64_t readyAtMs = 0;
    } program_;

    FirmwareFaults faults_;
};

} // namespace kippoemu

#endif
