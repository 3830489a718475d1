// The virtual KIPPO: the stand-in for the device's USB driver and firmware.
//
// It publishes a device interface where the POSIX OS layer enumerates them,
// serves the control handle and the two bulk pipes, answers the command
// protocol over a memory map of RAM and NOR flash, records every transfer and
// can be told to misbehave. It runs on threads of its own, inside a test or
// as the program kippoemu.
#ifndef EMULATOR_VIRTUAL_KIPPO_H
#define EMULATOR_VIRTUAL_KIPPO_H

#include "flash.h"
#include "os/clock.h"
#include "os/os.h"
#include "os/posix_device.h"
#include "traffic_log.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The device program's states as the state request reports them.
inline constexpr uint16_t kProgramStopped = 0;
inline constexpr uint16_t kProgramChanging = 1;
inline constexpr uint16_t kProgramRunning = 2;

// The flash statuses the firmware answers by itself.
inline constexpr uint16_t kFlashDone = 0;
inline constexpr uint16_t kFlashBadAddress = 0xFFF0; // outside flash, or a source outside RAM

// A flash request that goes wrong: which requests it hits, and how.
struct FlashFault {
    enum class Operation { Erase, Program };
    Operation operation = Operation::Erase;
    // Only requests aimed at the sector holding this flash address (program:
    // the destination); none: every request of the operation.
    std::optional<uint32_t> sectorAddress;
    // The first request hit is the nth matching one from now on (1: the
    // next); then `count` in a row are hit (-1: all that follow).
    int nth = 1;
    int count = 1;
    // Answered instead of doing the work. 0: the work is done.
    uint16_t status = 0xFFFF;
    // Bytes of the 2-byte status reply that are sent.
    uint32_t replyLength = 2;
};

// The screen: 128 by 64 pixels of four grey levels, 2 bits a pixel, four
// pixels a byte with the leftmost in the top bits, rows top to bottom.
inline constexpr uint32_t kScreenWidth = 128;
inline constexpr uint32_t kScreenHeight = 64;
inline constexpr uint32_t kScreenBytes = kScreenWidth * kScreenHeight / 4;
// The frame the screen shows: squares of 16 by 16 pixels whose grey level
// steps by one to the right and down.
std::vector<uint8_t> screenTestPattern();

class VirtualKippo {
public:
    explicit VirtualKippo(Settings settings = {});
    VirtualKippo(const VirtualKippo&) = delete;
    VirtualKippo& operator=(const VirtualKippo&) = delete;
    ~VirtualKippo();

    // Backs the flash by the image file of the settings (if any): false,
    // with `error` set and the file untouched, when it cannot serve.
    bool attachImage(std::string& error);
    // Why the device cannot be published where its settings say: a folder of
    // the registry that is not this user's own. Empty when it can.
    std::string publishingProblem() const;
    // Attaches the image when that has not been done, and publishes the
    // device. False with `error` set when either fails.
    bool start(std::string& error);
    // Withdraws the device, ends every connection and syncs the image.
    void stop();
    // The device disappears as if unplugged: connections fail from now on.
    void vanish() { stop(); }
    bool running() const;
    // The device path under which it is published.
    std::string devicePath() const;

    // ---- The traffic log
    std::vector<Transfer> traffic() const;
    // The Out and In transfers served so far, whether recorded or not.
    uint64_t transferCount() const;
    void clearTraffic();
    // Only the bytes of the Out transfers, in order.
    std::vector<std::vector<uint8_t>> outTransfers() const;

    // ---- Device memory, beside the protocol (for preparing and checking)
    std::vector<uint8_t> readMemory(uint32_t address, uint32_t length) const;
    void writeMemory(uint32_t address, const std::vector<uint8_t>& bytes); // RAM or flash, raw
    std::array<uint8_t, 32> deviceInfo() const;
    // The bytes of the DeviceInfo record (version and area bounds included).
    void setDeviceInfo(const std::array<uint8_t, 32>& info);
    void setVersion(uint16_t version);
    uint32_t eraseCount(uint32_t flashAddress) const;
    uint32_t programCount(uint32_t flashAddress) const;
    std::vector<uint32_t> execRequests() const;
    // The device time the link model has counted since the device was made,
    // in microseconds (0 with the model off).
    uint64_t linkTimeUs() const;

    // ---- Services
    // The six values of the last clock request (zeros before any).
    std::array<uint16_t, 6> clockValues() const;
    bool captureOn() const;
    // See Settings::captureReadyAt; counted from the next capture-on.
    void setCaptureReadyAt(int stateRequest);
    // ---- The device program (running when the device starts)
    uint16_t programState() const;
    void setProgramSettling(uint32_t stateRequests, uint32_t milliseconds);

    // ---- Faults
    // The next `count` replies to `command` (-1: all of them) carry only
    // their first `length` bytes. For ISM_CMD_VERSION, the version request.
    void shortenReplies(uint8_t command, uint32_t length, int count);
    // Opening `endpoint` ("" control, "PIPE0", "if000pipe001", ...) is
    // refused the next `count` times (-1: always).
    void refuseOpen(const std::string& endpoint, int count);
    // After `writes` more Out transfers the device vanishes, before it takes
    // the next one.
    void vanishAfterWrites(int writes);
    // After `transfers` more transfers on the pipes (Out and In), `cut` runs
    // as the next one arrives, before the device takes it. kippoemu kills
    // itself there, as a power cut would: the flash image holds every erase
    // and program done so far, and nothing after.
    void powerCutAfterTransfers(int64_t transfers, std::function<void()> cut);
    // A start or stop never completes: state requests answer "changing".
    void stallProgram(bool stalled);
    // Every state request answers this raw 16-bit value (none: the true state).
    void answerProgramState(std::optional<uint16_t> raw);
    // Adds a flash fault; the faults are checked in the order added and the
    // first that hits a request decides it.
    void addFlashFault(const FlashFault& fault);
    void clearFlashFaults();

private:
    struct Connection;
    enum class Endpoint { Control, In, Out };

    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    bool otherHandleOpenLocked(const Connection& connection) const;
    bool endpointFor(const std::string& name, Endpoint& endpoint) const;
    void logLocked(Transfer::Kind kind, std::vector<uint8_t> bytes, std::string endpoint = {});
    void shutdownLocked();
    void joinWorkers();
    uint64_t now() const;
    // The link model: adds device time to what the next answer waits for.
    void chargeLocked(uint64_t us);
    void chargeTransferLocked(size_t bytes);
    // Lets the time charged so far pass on the clock; called unlocked.
    void passChargedTime();
    // Counts a transfer on a pipe toward the power cut; runs the cut when due.
    void countTransferLocked();

    // Firmware: takes one OUT transfer, may queue replies.
    void receiveLocked(const uint8_t* data, size_t length);
    void queueReplyLocked(uint8_t command, std::vector<uint8_t> reply);
    // The reply that a read of the IN pipe asking for `asked` bytes takes.
    std::vector<uint8_t> takeReplyLocked(uint32_t asked);
    void receiveUcLocked(uint8_t command);
    void resetLocked();
    size_t readLocked(uint32_t address, uint8_t* out, size_t length) const;
    void writeRamLocked(uint32_t address, const uint8_t* data, size_t length);
    bool flashOffset(uint32_t address, uint32_t length, uint32_t& offset) const;
    void programControlLocked(uint8_t mode);
    uint16_t programStateRequestLocked();
    void flashEraseLocked(uint32_t address);
    void flashProgramLocked(uint32_t destination, uint32_t source, uint32_t length);
    // The fault that hits this request, if any (counting it as matched).
    const FlashFault* flashFaultLocked(FlashFault::Operation operation, uint32_t address);
    void answerFlashLocked(uint8_t command, uint16_t status, uint32_t replyLength);

    Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool imageAttached_ = false;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> workers_;
    kippo::os::posix::Publication publication_;
    std::string devicePath_;

    std::vector<Transfer> log_;
    uint64_t transferCount_ = 0;
    // A reply waiting for the host's read. The UC channel's reads take what
    // the channel holds when the read comes, up to the length it asks.
    struct Reply {
        std::vector<uint8_t> bytes;
        bool fromUcChannel = false;
    };
    std::deque<Reply> replies_;
    std::vector<uint8_t> ram_;
    Flash flash_;
    std::array<uint8_t, 32> info_{};
    std::vector<uint32_t> execs_;
    // A memory write whose data block is still to come.
    struct PendingWrite {
        bool active = false;
        uint32_t address = 0;
        uint32_t length = 0;
    } pendingWrite_;

    std::array<uint16_t, 6> clock_{};
    bool captureOn_ = false;
    int captureStateRequests_ = 0;
    // The UC channel: a loopback, what the host writes it reads back.
    bool ucOpen_ = false;
    std::deque<uint8_t> ucBytes_;
    bool ucWriteData_ = false; // the next OUT transfer is a UC write's data

    struct ShortReply {
        uint32_t length;
        int count;
    };
    std::map<uint8_t, ShortReply> shortReplies_;
    std::map<std::string, int> refusedOpens_;
    int writesBeforeVanish_ = -1;
    int64_t transfersBeforePowerCut_ = -1;
    std::function<void()> powerCut_;
    uint64_t linkTimeUs_ = 0;
    uint64_t chargedUs_ = 0; // charged, not yet passed on the clock

    struct Program {
        uint16_t state = kProgramRunning;
        uint16_t target = kProgramRunning;
        uint32_t requestsLeft = 0;
        uint64_t readyAtMs = 0;
    } program_;
    bool programStalled_ = false;
    std::optional<uint16_t> forcedProgramState_;

    struct ArmedFlashFault {
        FlashFault fault;
        int seen = 0; // matching requests so far
        int hits = 0;
    };
    std::vector<ArmedFlashFault> flashFaults_;
};

} // namespace kippoemu

#endif
