// Constants that several parts of the library share.
#ifndef KIPPOLINK_CONSTANTS_H
#define KIPPOLINK_CONSTANTS_H

#include <cstdint>

namespace kippo {

// Device slots.
inline constexpr int ISM_MAX_SLOTS = 22;

// Minimum device versions, ascending. A gated operation compares
// cachedVersion, as a signed number, with its minimum before it does anything.
inline constexpr int32_t DEVICE_INFO_MIN_VERSION = 21;      // the probe's information request
inline constexpr int32_t APP_STATE_MIN_VERSION = 22;        // program start and stop wait for the state
inline constexpr int32_t DEVICE_INFO_FULL_MIN_VERSION = 25; // 32 information bytes instead of 24
inline constexpr int32_t FLASH_MIN_VERSION = 31;            // flash erase and program
inline constexpr int32_t KVFS_MIN_VERSION = 44;             // the file system
inline constexpr int32_t UC_MIN_VERSION = 49;               // the UC channel
inline constexpr int32_t RTC_MIN_VERSION = 257;             // clock setting
inline constexpr int32_t LCD_CAPTURE_MIN_VERSION = 258;     // screen capture
inline constexpr int32_t HEAP_ADRS_MIN_VERSION = 259;       // the heap address
inline constexpr int32_t CMD_NO_PAUSE_MIN_VERSION = 263;    // no pause after a command-only write

} // namespace kippo

#endif
