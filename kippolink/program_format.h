// The start of a device program (.zyb) file: its header with the offsets of
// the program's title and icon, and the icon's pixels of four grey levels.
//
// This header is the one place the layout stands. The PC program reads the
// titles and icons of the device's programs with it; the virtual KIPPO's
// sample files and the tests write program files with it. The library
// itself never looks inside a program file.
#ifndef KIPPOLINK_PROGRAM_FORMAT_H
#define KIPPOLINK_PROGRAM_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace kippo {

// The first 24 bytes of a program file, little-endian. The offsets count
// from the start of the file; 0 means the program has none. Nothing else of
// the header is read: it has no signature, version or size that is tested.
struct DeviceProgramHeader {
    static constexpr size_t size = 24;
    static constexpr size_t titleOffsetAt = 4;
    static constexpr size_t iconOffsetAt = 6;

    uint16_t titleOffset = 0;
    uint16_t iconOffset = 0;

    // The header at the start of a file's bytes.
    static DeviceProgramHeader from(const uint8_t* bytes) {
        auto u16 = [bytes](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
        return {u16(titleOffsetAt), u16(iconOffsetAt)};
    }
    // Writes both offsets into the start of a file's bytes; the header's
    // other bytes stay as they are.
    void writeTo(uint8_t* bytes) const {
        auto put = [bytes](size_t at, uint16_t value) {
            bytes[at] = static_cast<uint8_t>(value);
            bytes[at + 1] = static_cast<uint8_t>(value >> 8);
        };
        put(titleOffsetAt, titleOffset);
        put(iconOffsetAt, iconOffset);
    }
};
static_assert(DeviceProgramHeader::titleOffsetAt + 2 <= DeviceProgramHeader::iconOffsetAt);
static_assert(DeviceProgramHeader::iconOffsetAt + 2 <= DeviceProgramHeader::size);

// The title is 8-bit text (code page 932) from its offset to a zero byte.

// The icon: 32 x 32 pixels, 32 rows of 8 bytes from the top, four pixels of
// 2 bits a byte with the leftmost in the high bits. A pixel is a grey level,
// 0 the lightest and 3 the darkest.
inline constexpr int kProgramIconSide = 32;
inline constexpr size_t kProgramIconRowBytes = kProgramIconSide / 4;
inline constexpr size_t kProgramIconBytes = kProgramIconRowBytes * kProgramIconSide;
static_assert(kProgramIconBytes == 256);

namespace program_icon {
inline size_t byteOf(int x, int y) { return static_cast<size_t>(y) * kProgramIconRowBytes + static_cast<size_t>(x / 4); }
inline int shiftOf(int x) { return 6 - 2 * (x % 4); }
} // namespace program_icon

// The grey level of pixel (x, y) of an icon's 256 bytes.
inline int programIconLevel(const uint8_t* icon, int x, int y) {
    return icon[program_icon::byteOf(x, y)] >> program_icon::shiftOf(x) & 3;
}

// Sets pixel (x, y) of an icon's 256 bytes to a grey level (its low 2 bits).
inline void setProgramIconLevel(uint8_t* icon, int x, int y, int level) {
    uint8_t& byte = icon[program_icon::byteOf(x, y)];
    const int shift = program_icon::shiftOf(x);
    byte = static_cast<uint8_t>((byte & ~(3 << shift)) | (level & 3) << shift);
}

} // namespace kippo

#endif
