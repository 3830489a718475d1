// The version probe and the cache of what it found.
#ifndef KIPPOLINK_PROBE_H
#define KIPPOLINK_PROBE_H

#include "command_set.h"

#include <cstdint>

namespace kippo {

inline constexpr int kVersionTries = 3;

// The version of the last successful probe; 0 before any, -1 from the start
// of a probe until it succeeds.
extern int32_t cachedVersion;
extern uint8_t cachedDeviceInfo[reply::DeviceInfo::size];

// Asks the current slot's device for its version and information record
// into the cache, resetting it after a version reply of the wrong length:
// the version, or -1 (in cachedVersion too) when no proper answer came.
int32_t probeDevice();

// The version gate: true when cachedVersion reaches `minimum`.
inline bool versionAtLeast(int32_t minimum) { return cachedVersion >= minimum; }

} // namespace kippo

#endif
