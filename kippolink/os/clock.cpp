// The clock in use, and the platform's time calls, which go through it on
// every platform.
#include "clock.h"
#include "os.h"

#include <atomic>

namespace kippo::os {

namespace {

constinit std::atomic<Clock*> installedClock{nullptr};

} // namespace

Clock& clock() {
    Clock* installed = installedClock.load();
    return installed ? *installed : systemClock();
}

void setClock(Clock* replacement) { installedClock.store(replacement); }

DWORD GetTickCount() { return static_cast<DWORD>(clock().nowMs()); }

void Sleep(DWORD milliseconds) { clock().pause(milliseconds, Clock::Pause::Sleep); }

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    clock().pause(milliseconds, alertable ? Clock::Pause::AlertableSleep : Clock::Pause::Sleep);
    return 0;
}

} // namespace kippo::os
