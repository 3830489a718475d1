// Stopping and starting the device program, and waiting for its state.
#ifndef KIPPOLINK_PROGRAM_CONTROL_H
#define KIPPOLINK_PROGRAM_CONTROL_H

#include "command_set.h"

#include <cstdint>

namespace kippo {

// A wait asks for the state at most this often, pausing after each answer
// that does not match (and, below APP_STATE_MIN_VERSION, once after the
// request instead of the wait).
inline constexpr int kAppStateRequests = 100;
inline constexpr uint32_t kAppStatePauseMs = 20;

// Sends the start (1) or stop (3) request and, from APP_STATE_MIN_VERSION on,
// waits for the device to report the matching state. 0 or 1.
int32_t appControl(int32_t mode);
// Sends the program-control request with the low byte of `mode`; the result
// of channelSend.
int32_t appCommand(int32_t mode);
// Asks for the program's state: 0 with `state` set, or -1 (state untouched)
// when the request failed or the reply was short of two bytes.
int32_t appStatus(int32_t& state);

} // namespace kippo

#endif
