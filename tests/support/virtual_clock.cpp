/*
 * Keeps a virtual time behind one mutex. Only pause, advance and advanceTo move it, and each of
 * them runs the scheduled actions that have fallen due. A waiter calls reached; when its deadline
 * is not yet met, the wait is numbered and announced, so a test thread blocked in nextWait learns
 * which deadline to advance to. Pauses of every kind except Device are recorded for sleeps.
 */
#include "virtual_clock.h"

namespace kippotest {

uint64_t VirtualClock::nowMs() {
    std::lock_guard lock(mutex_);
    return now_;
}

uint64_t VirtualClock::elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - start_;
}

void VirtualClock::pause(uint32_t ms, Pause kind) {
    std::unique_lock lock(mutex_);
    // Device pauses move time but are not recorded.
    if (kind != Pause::Device) pauses_.push_back({now_, ms, kind});
    now_ += ms;
    runDue(lock);
}

bool VirtualClock::reached(uint64_t deadlineMs) {
    std::lock_guard lock(mutex_);
    if (now_ >= deadlineMs) return true;
    // Each unmet check gets the next number, so nextWait can tell a new wait from one it has
    // already seen.
    lastWait_ = {lastWait_.number + 1, deadlineMs};
    waited_.notify_all();
    return false;
}

std::optional<VirtualClock::DeviceWait> VirtualClock::nextWait(uint64_t after, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // If no wait numbered after `after` arrives within the real-time limit, nullopt is returned.
    if (!waited_.wait_for(lock, limit, [&] { return lastWait_.number > after; })) return std::nullopt;
    return lastWait_;
}

void VirtualClock::advance(uint32_t ms) {
    std::unique_lock lock(mutex_);
    now_ += ms;
    runDue(lock);
}

void VirtualClock::advanceTo(uint64_t timeMs) {
    std::unique_lock lock(mutex_);
    // Time never moves backward.
    if (timeMs <= now_) return;
    now_ = timeMs;
    runDue(lock);
}

void VirtualClock::at(uint64_t timeMs, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(timeMs, std::move(action));
}

void VirtualClock::runDue(std::unique_lock<std::mutex>& lock) {
    // Due actions run in time order, and those at equal times in insertion order. The lock is
    // released while an action runs so that it can call back into the clock; the loop checks the
    // earliest entry again after relocking.
    while (!actions_.empty() && actions_.begin()->first <= now_) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        lock.unlock();
        action();
        lock.lock();
    }
}

std::vector<VirtualClock::PauseRecord> VirtualClock::sleeps() {
    std::lock_guard lock(mutex_);
    std::vector<PauseRecord> result;
    for (const PauseRecord& record : pauses_)
        if (record.kind != Pause::Wait) result.push_back(record);
    return result;
}

std::vector<uint32_t> VirtualClock::sleepLengths() {
    std::vector<uint32_t> lengths;
    for (const PauseRecord& record : sleeps()) lengths.push_back(record.ms);
    return lengths;
}

void VirtualClock::clearRecords() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
}

} // namespace kippotest
