// A clock on which no time passes but what the code under test lets pass:
// every Sleep, SleepEx and wait step moves it on at once, is recorded, and
// runs the actions that fall due. A virtual device's own time (the link
// model) moves it on too, unrecorded.
#ifndef TESTS_SUPPORT_VIRTUAL_CLOCK_H
#define TESTS_SUPPORT_VIRTUAL_CLOCK_H

#include "os/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

    // Time passing outside any pause (the device working, say).
    void advance(uint32_t ms);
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
    uint64_t now_;
    uint64_t start_;
    std::vector<PauseRecord> pauses_;
    std::multimap<uint64_t, std::function<void()>> actions_;
};

} // namespace kippotest

#endif
