// A KVFS volume made bypassing the protocol, for a device's flash: a master
// block and the bytes of its data sectors, with files laid out as the
// library lays them, or with entries and chains it would never write.
#ifndef EMULATOR_VOLUME_IMAGE_H
#define EMULATOR_VOLUME_IMAGE_H

#include "kvfs_format.h"
#include "settings.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kippoemu {

class VirtualKippo;

class VolumeImage {
public:
    using Bytes = std::vector<uint8_t>;

    // A freshly formatted volume of `sectorCount` sectors at `start` (by
    // default the area of a device with the default settings).
    explicit VolumeImage(int32_t sectorCount = kippo::KVFS_MAX_SECTORS, uint32_t start = Settings{}.kvfsAreaStart);
    // An area that was never formatted: every byte 0xFF.
    static VolumeImage erased(int32_t sectorCount = kippo::KVFS_MAX_SECTORS, uint32_t start = Settings{}.kvfsAreaStart);

    // A file at directory `position` (-1: the first free one) in `sectors`
    // (empty: the lowest free ones from sector 1), chained in the order
    // given and ending in KVFS_END, with `data` written into them. Returns
    // the position, or -1, adding nothing, when the free sectors or the
    // directory cannot hold it.
    int addFile(const std::string& name, const Bytes& data, std::vector<uint16_t> sectors = {}, int position = -1);
    // A raw directory entry, for names and sizes the library never writes.
    void setEntry(int position, const std::string& name, uint16_t firstSector, uint32_t size);
    // A raw sector-table value, for damaged and looping chains.
    void link(uint16_t sector, uint16_t value) { block_.sectorTable[sector] = value; }
    // Bytes in a data sector.
    void fill(uint16_t sector, const Bytes& bytes) { data_[sector] = bytes; }
    kippo::KvfsMasterBlock& block() { return block_; }
    const kippo::KvfsMasterBlock& block() const { return block_; }
    // The master block's bytes.
    Bytes masterBlock() const;

    // Writes the master block and the data sectors that hold bytes into the
    // device's flash, bypassing the protocol; other sectors keep what they hold.
    template <typename Device>
    void writeTo(Device& device) const {
        device.writeMemory(start_, masterBlock());
        for (const auto& [sector, data] : data_)
            if (!data.empty()) device.writeMemory(start_ + sector * kippo::KVFS_SECTOR_SIZE, data);
    }

private:
    kippo::KvfsMasterBlock block_{};
    uint32_t start_;
    std::map<uint16_t, Bytes> data_;
};

} // namespace kippoemu

#endif
