// A clock on which no time passes but what the code under test lets pass:
// every Sleep, SleepEx and wait step moves it on at once, is recorded, and
// runs the actions that fall due. A virtual device's own time (the link
// model) moves it on too, unrecorded. A thread that waits for a device says
// here until when (reached), so a test that knows the device cannot answer
// can move the clock on to that time at once.
#ifndef TESTS_SUPPORT_VIRTUAL_CLOCK_H
#define TESTS_SUPPORT_VIRTUAL_CLOCK_H

#include "os/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kippotest {

class VirtualClock final : public kippo::os::Clock {
public:
    struct PauseRecord {
        uint64_t atMs;
        uint32_t ms;
        Pause kind;
    };

    explicit VirtualClock(uint64_t startMs = 1'000'000) : now_(startMs), start_(startMs) {}

    uint64_t nowMs() override;
    void pause(uint32_t ms, Pause kind) override;
    bool reached(uint64_t deadlineMs) override;

    // A wait for a device that asked the clock and found its time not up:
    // numbered from 1 in the order they asked, and the time it waits for.
    struct DeviceWait {
        uint64_t number;
        uint64_t deadlineMs;
    };
    // The latest wait, as soon as one numbered after `after` has asked;
    // none when none has within `limit` of real time.
    std::optional<DeviceWait> nextWait(uint64_t after, std::chrono::milliseconds limit);

    // Time passing outside any pause (the device working, say).
    void advance(uint32_t ms);
    // The same, up to `timeMs`; nothing when the clock is there already.
    void advanceTo(uint64_t timeMs);
    // Runs `action` on the pausing thread once the clock reaches `timeMs`.
    void at(uint64_t timeMs, std::function<void()> action);

    uint64_t start() const { return start_; }
    uint64_t elapsed();
    // The Sleep and SleepEx pauses, in order (wait steps left out).
    std::vector<PauseRecord> sleeps();
    std::vector<uint32_t> sleepLengths();
    void clearRecords();

private:
    void runDue(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable waited_;
    DeviceWait lastWait_{0, 0};
    uint64_t now_;
    uint64_t start_;
    std::vector<PauseRecord> pauses_;
    std::multimap<uint64_t, std::function<void()>> actions_;
};

} // namespace kippotest

#endif
