// Device program control: the start and stop requests and the wait for the
// program's state.
#include "program_control.h"

#include "channel.h"
#include "command_set.h"
#include "constants.h"
#include "diagnostics.h"
#include "kippolink.h"
#include "probe.h"

namespace kippo {

int32_t appCommand(int32_t mode) {
    const uint8_t request[request::AppControl::size] = {ISM_CMD_APP_CONTROL, static_cast<uint8_t>(mode)};
    return channelSend(request, sizeof request, nullptr, 0);
}

// A reply of fewer than two bytes is no state at all, so it fails the request
// rather than being read from stale bytes.
int32_t appStatus(int32_t& state) {
    const uint8_t request[1] = {ISM_CMD_APP_STATUS};
    uint8_t reply[reply::Status::size] = {};
    if (channelExchange(request, sizeof request, reply, sizeof reply) != sizeof reply) return -1;
    state = loadS16(reply);
    return 0;
}

int32_t appControl(int32_t mode) {
    if (!versionAtLeast(APP_STATE_MIN_VERSION)) {
        // This device cannot tell its program's state: give it a moment.
        if (appCommand(mode) != 0) return 1;
        os::SleepEx(kAppStatePauseMs, 1);
        return 0;
    }
    int32_t awaited = 0;
    if (mode == kAppModeStop)
        awaited = kAppStateStopped;
    else if (mode == kAppModeStart)
        awaited = kAppStateRunning;
    else
        return 1;
    if (appCommand(mode) != 0) return 1;
    for (int request = 0; request < kAppStateRequests; ++request) {
        int32_t state = 0;
        if (appStatus(state) != 0) return 1;
        if (state == awaited) return 0;
        os::SleepEx(kAppStatePauseMs, 1);
    }
    diagnostics::out("Time Out\n");
    return 1;
}

} // namespace kippo

using namespace kippo;

extern "C" {

ISM_API int32_t ISM_CALL ismAppStart(void) { return appControl(kAppModeStart); }

ISM_API int32_t ISM_CALL ismAppStop(void) { return appControl(kAppModeStop); }

} // extern "C"
