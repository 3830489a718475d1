// The virtual KIPPO: the stand-in for the device's USB driver and firmware.
//
// This is its USB side. It publishes a device interface where the POSIX OS
// layer enumerates them, serves the control handle and the two bulk pipes,
// records every transfer, takes the time of the link and can be told to
// misbehave on its connections; behind it one Firmware answers the command
// protocol. It runs on threads of its own, inside a test or as the program
// kippoemu, and every method may be called from any thread.
#ifndef EMULATOR_VIRTUAL_KIPPO_H
#define EMULATOR_VIRTUAL_KIPPO_H

#include "faults.h"
#include "firmware.h"
#include "os/posix_device.h"
#include "settings.h"
#include "traffic_log.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kippoemu {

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

    // ---- The firmware's own, under the device's lock (see Firmware)
    std::vector<uint8_t> readMemory(uint32_t address, uint32_t length) const;
    void writeMemory(uint32_t address, const std::vector<uint8_t>& bytes); // RAM or flash, raw
    // What `f` returns of the firmware, called with the device's lock held.
    template <class F>
    auto withFirmware(F f) {
        std::lock_guard lock(mutex_);
        return f(firmware_);
    }
    template <class F>
    auto withFirmware(F f) const {
        std::lock_guard lock(mutex_);
        return f(std::as_const(firmware_));
    }

    // ---- The link model
    // The device time the link model has counted since the device was made,
    // in microseconds (0 with the model off).
    uint64_t linkTimeUs() const;

    // ---- Connection faults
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
    // After `transfers` more transfers on the pipes, the device stops as the
    // next one arrives, before it takes it, or with `beforeAnswer` once it
    // has done it, before its answer: as a kippoemu stopped by SIGSTOP, it
    // serves nothing on any endpoint until resumed.
    void stopAfterTransfers(int64_t transfers, bool beforeAnswer);
    bool stopped() const;
    void resume();

private:
    struct Connection;
    enum class Endpoint { Control, In, Out };

    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void retire(Connection& connection);
    bool otherHandleOpenLocked(const Connection& connection) const;
    bool endpointFor(const std::string& name, Endpoint& endpoint) const;
    void logLocked(Transfer::Kind kind, std::vector<uint8_t> bytes, std::string endpoint = {});
    void shutdownLocked();
    void joinWorkers();
    // The link model: adds device time to what the next answer waits for.
    void chargeLocked(uint64_t us);
    void chargeTransferLocked(size_t bytes);
    // Lets the time charged so far pass on the clock; called unlocked.
    void passChargedTime();
    // Counts a transfer on a pipe toward the power cut; runs the cut when due.
    void countTransferLocked();
    // The stop of stopAfterTransfers: whether the transfer just counted
    // stops the device, and the wait of every endpoint while it is stopped.
    bool stopIfDueLocked(std::unique_lock<std::mutex>& lock);
    void holdWhileStoppedLocked(std::unique_lock<std::mutex>& lock);
    void holdWhileStopped(bool stopNow);

    Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_; // a reply to wait for, or the end
    bool running_ = false;
    bool stopped_ = false;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<std::shared_ptr<Connection>> connections_; // the live ones
    std::thread ended_; // the thread of the last connection to end, to join
    kippo::os::posix::Publication publication_;
    std::string devicePath_;

    std::vector<Transfer> log_;
    uint64_t transferCount_ = 0;
    uint64_t linkTimeUs_ = 0;
    uint64_t chargedUs_ = 0; // charged, not yet passed on the clock
    ConnectionFaults faults_;

    Firmware firmware_;
};

} // namespace kippoemu

#endif
