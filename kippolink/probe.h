// The version probe and the cache of what it found.
#ifndef KIPPOLINK_PROBE_H
#define KIPPOLINK_PROBE_H

#include <cstddef>
#include <cstdint>

namespace kippo {

// The 32-byte DeviceInfo record, little-endian, as the device lays it out.
struct DeviceInfoLayout {
    static constexpr size_t version = 4;       // 2 bytes, unsigned
    static constexpr size_t kvfsAreaStart = 24; // 4 bytes
    static constexpr size_t kvfsAreaEnd = 28;   // 4 bytes
    static constexpr size_t size = 32;
};

inline constexpr int kVersionTries = 3;

// The version of the last successful probe; 0 before any, -1 from the start
// of a probe until it succeeds.
extern int32_t cachedVersion;
extern uint8_t cachedDeviceInfo[DeviceInfoLayout::size];

// The version gate: true when cachedVersion reaches `minimum`.
inline bool versionAtLeast(int32_t minimum) { return cachedVersion >= minimum; }

} // namespace kippo

#endif
