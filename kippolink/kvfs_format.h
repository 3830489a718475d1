// The KVFS format in device flash: the master block in sector 0, with its
// directory and sector table, and the marks of the table; and the index
// values by which a listing asks for a count instead of a file.
//
// This header is the one place the layout stands. The library reads the
// master block straight into a KvfsMasterBlock; the virtual KIPPO's helpers
// and the tests build and inspect volumes with the same structs.
#ifndef KIPPOLINK_KVFS_FORMAT_H
#define KIPPOLINK_KVFS_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kippo {

inline constexpr uint32_t KVFS_SECTOR_SIZE = 4096;
inline constexpr int KVFS_MAX_FILES = 96;
inline constexpr int KVFS_MAX_SECTORS = 496;
inline constexpr size_t KVFS_NAME_SIZE = 24;

// Sector-table values other than the number of a file's next sector.
inline constexpr uint16_t KVFS_FREE = 0xFFFF;   // the sector is free
inline constexpr uint16_t KVFS_END = 0xEEEE;    // the last sector of its file
inline constexpr uint16_t KVFS_MASTER = 0xCCCC; // sector 0 of a formatted volume
inline constexpr uint16_t KVFS_ABSENT = 0xDDDD; // beyond the area's sectors

// The two questions of ismKVFSDirEx apart from "the k-th file": the number of
// files, and the free sectors.
inline constexpr int32_t KVFS_DIR_COUNT = -1;
inline constexpr int32_t KVFS_DIR_FREE_SECTORS = -2;

inline constexpr char kKvfsSignature[] = "KVFS Master Block";
// Sector 0 is the master block's, so a file holds at most this much.
inline constexpr uint32_t kKvfsLargestFile = (KVFS_MAX_SECTORS - 1) * KVFS_SECTOR_SIZE;

// One directory entry. In use when the first byte of its name is neither
// 0x00 nor 0xFF; the name ends at its first NUL or fills all 24 bytes.
struct KvfsDirEntry {
    uint8_t name[KVFS_NAME_SIZE];
    uint16_t reserved; // 0 when written, 0xFFFF when freed
    uint16_t firstSector;
    uint32_t size; // bytes

    bool inUse() const { return name[0] != 0x00 && name[0] != 0xFF; }
    size_t nameLength() const {
        size_t length = 0;
        while (length < KVFS_NAME_SIZE && name[length] != 0) ++length;
        return length;
    }
};

// Sector 0 of the area.
struct KvfsMasterBlock {
    uint32_t firstWord;  // the area's start + 4 when formatted; not read
    uint32_t secondWord; // 0xFFFFFFFF when formatted; not read
    char signature[24];  // kKvfsSignature, NUL-filled; never tested
    KvfsDirEntry directory[KVFS_MAX_FILES];
    uint16_t sectorTable[KVFS_MAX_SECTORS];
};

// The fields are little-endian and naturally aligned, so the structs are the
// bytes in flash on every platform the library runs on.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(KvfsDirEntry) == 32);
static_assert(offsetof(KvfsDirEntry, reserved) == 24);
static_assert(offsetof(KvfsDirEntry, firstSector) == 26);
static_assert(offsetof(KvfsDirEntry, size) == 28);
static_assert(sizeof(KvfsMasterBlock) == KVFS_SECTOR_SIZE);
static_assert(offsetof(KvfsMasterBlock, secondWord) == 4);
static_assert(offsetof(KvfsMasterBlock, signature) == 8);
static_assert(offsetof(KvfsMasterBlock, directory) == 32);
static_assert(offsetof(KvfsMasterBlock, sectorTable) == 3104);
static_assert(sizeof kKvfsSignature - 1 == 17);

// The sectors of an area from `start` to `end` (exclusive): a part sector at
// the end is not used, nor any sector past the table's 496. -1 when the end
// lies below the start.
inline int32_t kvfsSectorsOfArea(uint32_t start, uint32_t end) {
    if (end < start) return -1;
    const uint32_t sectors = (end - start) / KVFS_SECTOR_SIZE;
    return sectors > KVFS_MAX_SECTORS ? KVFS_MAX_SECTORS : static_cast<int32_t>(sectors);
}

// An empty volume of `sectorCount` sectors whose area starts at `start`.
inline void kvfsFormat(KvfsMasterBlock& block, uint32_t start, int32_t sectorCount) {
    std::memset(&block, 0xFF, sizeof block);
    std::memset(block.signature, 0, sizeof block.signature);
    std::memcpy(block.signature, kKvfsSignature, sizeof kKvfsSignature - 1);
    block.firstWord = start + 4;
    block.sectorTable[0] = KVFS_MASTER;
    for (int sector = sectorCount < 0 ? 0 : sectorCount; sector < KVFS_MAX_SECTORS; ++sector)
        block.sectorTable[sector] = KVFS_ABSENT;
}

} // namespace kippo

#endif
