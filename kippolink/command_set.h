// The KIPPO command protocol: command bytes, and the byte layout of every
// request and of every reply field that anyone interprets.
//
// A request is the command byte followed by packed little-endian fields. This
// header is the one place those layouts are written down; the library builds
// its requests from it and the virtual KIPPO parses them with it.
#ifndef KIPPOLINK_COMMAND_SET_H
#define KIPPOLINK_COMMAND_SET_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kippo {

inline constexpr uint8_t ISM_CMD_VERSION = 0;
inline constexpr uint8_t ISM_CMD_EXEC = 1;
inline constexpr uint8_t ISM_CMD_READ_MEM = 2;
inline constexpr uint8_t ISM_CMD_WRITE_MEM = 3;
inline constexpr uint8_t ISM_CMD_APP_CONTROL = 4;
inline constexpr uint8_t ISM_CMD_APP_STATUS = 5;
inline constexpr uint8_t ISM_CMD_FLASH_ERASE = 8;
inline constexpr uint8_t ISM_CMD_FLASH_WRITE = 9;
inline constexpr uint8_t ISM_CMD_UC_READ = 10;
inline constexpr uint8_t ISM_CMD_UC_WRITE = 11;
inline constexpr uint8_t ISM_CMD_UC_STAT = 12;
inline constexpr uint8_t ISM_CMD_UC_OPEN = 13;
inline constexpr uint8_t ISM_CMD_UC_CLOSE = 14;
inline constexpr uint8_t ISM_CMD_RTC_SET = 15;
inline constexpr uint8_t ISM_CMD_LCD_CAPTURE = 16;
inline constexpr uint8_t ISM_CMD_LCD_STATE = 17;
inline constexpr uint8_t ISM_CMD_HEAP_ADRS = 18;

// The modes of ISM_CMD_APP_CONTROL.
inline constexpr int32_t kAppModeStart = 1;
inline constexpr int32_t kAppModeStop = 3;

// The device program's states as ISM_CMD_APP_STATUS reports them.
inline constexpr int32_t kAppStateStopped = 0;
inline constexpr int32_t kAppStateChanging = 1;
inline constexpr int32_t kAppStateRunning = 2;

// ---- Little-endian fields --------------------------------------------------

inline void storeU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void storeU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint16_t loadU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline int32_t loadS16(const uint8_t* at) { return static_cast<int16_t>(loadU16(at)); }
inline uint32_t loadU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

// ---- Requests: field offsets from the command byte, and the whole length ---

namespace request {

// ISM_CMD_VERSION: the version request is the command byte alone; the
// information request adds the number of DeviceInfo bytes wanted.
struct Info {
    static constexpr size_t length = 1; // 1 byte
    static constexpr size_t size = 2;
};
// ISM_CMD_EXEC (or ISM_CMD_FLASH_ERASE when bit 0 of the argument is set).
struct Exec {
    static constexpr size_t argument = 1; // 4 bytes
    static constexpr size_t size = 5;
};
// ISM_CMD_READ_MEM and ISM_CMD_WRITE_MEM (the latter followed by `length`
// bytes of data as a second write).
struct Memory {
    static constexpr size_t address = 1; // 4 bytes
    static constexpr size_t length = 5;  // 4 bytes
    static constexpr size_t size = 9;
};
// ISM_CMD_APP_CONTROL: kAppModeStart or kAppModeStop.
struct AppControl {
    static constexpr size_t mode = 1; // 1 byte
    static constexpr size_t size = 2;
};
// ISM_CMD_FLASH_ERASE: the flash address of the sector.
struct FlashErase {
    static constexpr size_t address = 1; // 4 bytes
    static constexpr size_t size = 5;
};
// ISM_CMD_FLASH_WRITE: program `length` bytes at `destination` (flash) from
// `source` (RAM).
struct FlashWrite {
    static constexpr size_t destination = 1; // 4 bytes
    static constexpr size_t source = 5;      // 4 bytes
    static constexpr size_t length = 9;      // 4 bytes
    static constexpr size_t size = 13;
};
// ISM_CMD_RTC_SET: byte 1 and byte 9 are 0; the first clock value is 16 bits,
// the other five one byte each.
struct RtcSet {
    static constexpr size_t first = 2; // 2 bytes
    static constexpr size_t second = 4;
    static constexpr size_t third = 5;
    static constexpr size_t fourth = 6;
    static constexpr size_t fifth = 7;
    static constexpr size_t sixth = 8;
    static constexpr size_t size = 10;
};
// ISM_CMD_LCD_CAPTURE: 1 switches the capture on, 0 off.
struct LcdCapture {
    static constexpr size_t mode = 1; // 1 byte
    static constexpr size_t size = 2;
};

// The longest request.
inline constexpr size_t kLongest = FlashWrite::size;
static_assert(kLongest == 13);

} // namespace request

// ---- Replies: the fields that are interpreted ------------------------------

namespace reply {

// The version request's reply: 8 bytes, the version at offset 4.
struct Version {
    static constexpr size_t version = 4; // 2 bytes, unsigned
    static constexpr size_t size = 8;
};
// The information request's reply: the DeviceInfo record, whose first 8
// bytes are those of the version reply. The other bytes are the device's
// and go to the caller as they came.
struct DeviceInfo {
    static constexpr size_t version = 4;        // 2 bytes, unsigned
    static constexpr size_t kvfsAreaStart = 24; // 4 bytes: the flash address of the KVFS area's master block
    static constexpr size_t kvfsAreaEnd = 28;   // 4 bytes: the flash address where the area ends, exclusive
    static constexpr size_t size = 32;
    // What a device below DEVICE_INFO_FULL_MIN_VERSION is asked for: the
    // record without the area's bounds.
    static constexpr size_t sizeWithoutArea = 24;
};
static_assert(DeviceInfo::version == Version::version && Version::size <= DeviceInfo::sizeWithoutArea);
static_assert(DeviceInfo::sizeWithoutArea == DeviceInfo::kvfsAreaStart && DeviceInfo::kvfsAreaEnd + 4 == DeviceInfo::size);
// ISM_CMD_APP_STATUS, ISM_CMD_FLASH_ERASE and ISM_CMD_FLASH_WRITE: a signed
// 16-bit state or status.
struct Status {
    static constexpr size_t size = 2;
};
// ISM_CMD_LCD_STATE.
struct LcdState {
    static constexpr size_t ready = 0;        // 1 byte, non-zero: a frame is ready
    static constexpr size_t frameAddress = 8; // 4 bytes
    static constexpr size_t size = 12;
};
inline constexpr size_t kUcOpenSize = 28;
inline constexpr size_t kUcStatSize = 12;
inline constexpr size_t kUcCloseSize = 1;
inline constexpr size_t kHeapAddressSize = 4;

} // namespace reply

// ---- Builders for the requests with fields --------------------------------

inline std::array<uint8_t, request::Memory::size> memoryRequest(uint8_t command, uint32_t address, uint32_t length) {
    std::array<uint8_t, request::Memory::size> bytes{command};
    storeU32(&bytes[request::Memory::address], address);
    storeU32(&bytes[request::Memory::length], length);
    return bytes;
}

} // namespace kippo

#endif
