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

// The version gate: true when cachedVersion reaches `minimum`.
inline bool versionAtLeast(int32_t minimum) { return cachedVersion >= minimum; }

} // namespace kippo

#endif
