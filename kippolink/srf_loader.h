// The SRF program image: a big-endian header and a chain of section headers,
// each naming bytes of the file and the device address they load at.
#ifndef KIPPOLINK_SRF_LOADER_H
#define KIPPOLINK_SRF_LOADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kippo {

// Field offsets; every field is unsigned and big-endian, every offset in the
// file counts from its start.
struct SrfHeader {
    static constexpr size_t kind = 0;         // 2 bytes: 6 or 14
    static constexpr size_t firstSection = 8; // 4 bytes: 0, no sections
    static constexpr size_t size = 16;
};
struct SrfSectionHeader {
    static constexpr size_t nextSection = 0; // 4 bytes: 0, the last section
    static constexpr size_t loadAddress = 10; // 4 bytes: device address of the first byte
    static constexpr size_t dataOffset = 34;  // 4 bytes: 0, no bytes in the file
    static constexpr size_t dataSize = 38;    // 4 bytes: 0, nothing to load
    static constexpr size_t size = 44;
};
static_assert(SrfHeader::kind + 2 <= SrfHeader::firstSection && SrfHeader::firstSection + 4 <= SrfHeader::size);
static_assert(SrfSectionHeader::nextSection + 4 <= SrfSectionHeader::loadAddress &&
              SrfSectionHeader::loadAddress + 4 <= SrfSectionHeader::dataOffset &&
              SrfSectionHeader::dataOffset + 4 <= SrfSectionHeader::dataSize &&
              SrfSectionHeader::dataSize + 4 <= SrfSectionHeader::size);

// The kinds 6 and 14 are the two whose value with bit 3 set is 14.
inline constexpr bool srfKindAccepted(uint16_t kind) { return (kind | 8) == 14; }

// Section bytes go to the device through one buffer of this size, each
// chunk of it one memory write.
inline constexpr size_t kSrfWorkBufferSize = 32768;

inline uint32_t readU32BE(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}
inline uint16_t readU16BE(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// Checks the header of an open SRF file and loads its sections through
// `workBuffer` (kSrfWorkBufferSize bytes). 0 loaded (or
// the chain ended early), 2 the file is shorter than its header, 3 the kind
// is not accepted.
int32_t srfLoad(std::FILE* file, uint8_t* workBuffer);

} // namespace kippo

#endif
