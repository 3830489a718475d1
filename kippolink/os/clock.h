// The clock behind GetTickCount, Sleep, SleepEx and wait time-outs.
//
// The library never reads the time or sleeps except through the current
// clock, so a test can install a virtual clock and see every pause exactly,
// without waiting for it.
#ifndef KIPPOLINK_OS_CLOCK_H
#define KIPPOLINK_OS_CLOCK_H

#include <cstdint>

namespace kippo::os {

class Clock {
public:
    // Milliseconds since an arbitrary start.
    virtual uint64_t nowMs() = 0;
    // Lets `ms` milliseconds pass on the calling thread: a Sleep, an
    // alertable SleepEx (no asynchronous procedure calls exist here, so it
    // differs only in what a virtual clock records), a step of a wait for
    // an object held elsewhere, or the time a virtual device spends on a
    // transfer (never the library's own pause).
    enum class Pause { Sleep, AlertableSleep, Wait, Device };
    virtual void pause(uint32_t ms, Pause kind) = 0;
    // Whether the clock has reached `deadlineMs`, for a thread that waits
    // for a device until then: it waits in short slices of real time and
    // asks again after each one and after a signal. A virtual clock learns
    // here what a thread waits for, and may move on to it.
    virtual bool reached(uint64_t deadlineMs) { return nowMs() >= deadlineMs; }

protected:
    // Clocks are never deleted through this interface; the platform's own is
    // constant data, so loading the library constructs nothing.
    ~Clock() = default;
};

// The platform's own clock.
Clock& systemClock();

// The clock in use; the system clock unless a test installed another.
Clock& clock();

// Installs `replacement` (nullptr: the system clock again). Not thread-safe:
// install before any device traffic starts.
void setClock(Clock* replacement);

} // namespace kippo::os

#endif
