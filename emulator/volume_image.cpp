/*
 * Builds a KVFS volume in memory for a device's flash. The constructor formats the master block,
 * and erased() then overwrites it with 0xFF. addFile claims sectors and a directory slot, chains
 * the sectors in the sector table and keeps each sector's bytes in data_. masterBlock() gives the
 * block as raw bytes.
 */
#include "volume_image.h"

#include <algorithm>
#include <cstring>

namespace kippoemu {

using namespace kippo;

VolumeImage::VolumeImage(int32_t sectorCount, uint32_t start) : start_(start) {
    kvfsFormat(block_, start, sectorCount);
}

VolumeImage VolumeImage::erased(int32_t sectorCount, uint32_t start) {
    VolumeImage image(sectorCount, start);
    std::memset(&image.block_, 0xFF, sizeof image.block_);
    return image;
}

int VolumeImage::addFile(const std::string& name, const Bytes& data, std::vector<uint16_t> sectors, int position) {
    // Even empty data takes one sector, so a file of one byte more than a sector needs two.
    const size_t needed = std::max<size_t>(1, (data.size() + KVFS_SECTOR_SIZE - 1) / KVFS_SECTOR_SIZE);
    // Sectors the caller gave are kept as they are and topped up with free ones, searching from
    // sector 1 upward.
    for (uint16_t sector = 1; sectors.size() < needed && sector < KVFS_MAX_SECTORS; ++sector)
        if (block_.sectorTable[sector] == KVFS_FREE) sectors.push_back(sector);
    if (position < 0)
        for (position = 0; position < KVFS_MAX_FILES && block_.directory[position].inUse(); ++position) {
        }
    // This check comes before any write, so a failure leaves the block and data_ untouched.
    if (sectors.size() < needed || position >= KVFS_MAX_FILES) return -1;
    setEntry(position, name, sectors.front(), static_cast<uint32_t>(data.size()));
    for (size_t k = 0; k < sectors.size(); ++k) {
        block_.sectorTable[sectors[k]] = k + 1 < sectors.size() ? sectors[k + 1] : KVFS_END;
        // Sectors beyond the data's end get empty bytes, which writeTo skips, while they still
        // stay in the chain.
        const size_t from = std::min(data.size(), k * KVFS_SECTOR_SIZE);
        const size_t to = std::min(data.size(), from + KVFS_SECTOR_SIZE);
        data_[sectors[k]] = Bytes(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(to));
    }
    return position;
}

void VolumeImage::setEntry(int position, const std::string& name, uint16_t firstSector, uint32_t size) {
    KvfsDirEntry& entry = block_.directory[position];
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, name.data(), std::min(name.size(), KVFS_NAME_SIZE));
    entry.firstSector = firstSector;
    entry.size = size;
}

VolumeImage::Bytes VolumeImage::masterBlock() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block_);
    return Bytes(bytes, bytes + sizeof block_);
}

} // namespace kippoemu
