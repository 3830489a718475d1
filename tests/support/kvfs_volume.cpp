/*
 * Reads a KVFS volume straight from a virtual device's memory, and turns the device's logged OUT
 * transfers into lists of commands and program lengths. StoredVolume copies the master block once,
 * when it is built, so files, find, chain and freeSectors never see later changes on the device;
 * contents still reads sector data from the device on every call. FlashCopy loads a flash image
 * file into a private device for StoredVolume to read. FileSystemTest connects a device that
 * already holds a prepared volume and handles PC-side files in the fixture's folder.
 */
#include "kvfs_volume.h"

#include "kippolink.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace kippotest {

using namespace kippo;

StoredVolume::StoredVolume(const kippoemu::VirtualKippo& device, uint32_t start) : device_(device), start_(start) {
    const Bytes bytes = device.readMemory(start, sizeof block_);
    // If the read comes back short, the rest of the block keeps the zeroes from its initializer.
    std::memcpy(&block_, bytes.data(), std::min(bytes.size(), sizeof block_));
}

std::vector<StoredVolume::File> StoredVolume::files() const {
    std::vector<File> files;
    for (int position = 0; position < KVFS_MAX_FILES; ++position) {
        const KvfsDirEntry& entry = block_.directory[position];
        if (entry.inUse())
            files.push_back({position, std::string(reinterpret_cast<const char*>(entry.name), entry.nameLength()),
                             entry.size});
    }
    return files;
}

const KvfsDirEntry* StoredVolume::find(const std::string& name) const {
    for (const KvfsDirEntry& entry : block_.directory)
        if (entry.inUse() && entry.nameLength() == name.size() && std::memcmp(entry.name, name.data(), name.size()) == 0)
            return &entry;
    return nullptr;
}

std::vector<uint16_t> StoredVolume::chain(const std::string& name) const {
    std::vector<uint16_t> sectors;
    const KvfsDirEntry* entry = find(name);
    if (!entry) return sectors;
    std::set<uint16_t> seen;
    // The walk stops at any link at or beyond KVFS_MAX_SECTORS, or at the first sector already
    // seen. For example, with links 5→9 and 9→5 the chain is {5, 9}.
    for (uint16_t sector = entry->firstSector; sector < KVFS_MAX_SECTORS && seen.insert(sector).second;
         sector = block_.sectorTable[sector])
        sectors.push_back(sector);
    return sectors;
}

Bytes StoredVolume::contents(const std::string& name) const {
    Bytes bytes;
    const KvfsDirEntry* entry = find(name);
    if (!entry) return bytes;
    bytes.reserve(entry->size);
    for (uint16_t sector : chain(name)) {
        // Each read takes one whole sector or whatever remains of the size. A file 1.5 sectors
        // long reads one full sector, then half of one.
        const uint32_t part = std::min<uint32_t>(KVFS_SECTOR_SIZE, entry->size - static_cast<uint32_t>(bytes.size()));
        const Bytes data = device_.readMemory(start_ + sector * KVFS_SECTOR_SIZE, part);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // Reading stops once the size is reached; a chain shorter than the size yields fewer
        // bytes.
        if (bytes.size() >= entry->size) break;
    }
    return bytes;
}

int32_t StoredVolume::freeSectors(int32_t sectorCount) const {
    // Only the first sectorCount table entries are counted, so entries beyond a smaller area are
    // ignored.
    return static_cast<int32_t>(std::count(block_.sectorTable, block_.sectorTable + sectorCount, KVFS_FREE));
}

FlashCopy::FlashCopy(const std::filesystem::path& image) {
    std::ifstream file(image, std::ios::binary | std::ios::ate);
    // A file that cannot be opened, or is empty, leaves the copy's memory as it was constructed.
    const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : 0;
    if (size <= 0) return;
    Bytes bytes(static_cast<size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    // The buffer is trimmed to what was actually read if the read came up short.
    bytes.resize(static_cast<size_t>(file.gcount()));
    // The image is written at the flash start of default settings.
    if (!bytes.empty()) device_.writeMemory(kippoemu::Settings{}.flashStart, bytes);
}

Bytes patternBytes(size_t length, uint32_t seed) {
    Bytes bytes(length);
    // The seed goes through a multiplicative hash and then a linear congruential step per byte.
    // Each byte takes bits 16–23 of the state, so the values change with both position and seed.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

std::vector<uint8_t> requestCommands(const kippoemu::VirtualKippo& device) {
    std::vector<uint8_t> commands;
    bool dataFollows = false;
    for (const Bytes& transfer : device.outTransfers()) {
        if (dataFollows) {
            dataFollows = false;
            continue;
        }
        if (transfer.empty()) continue;
        commands.push_back(transfer[0]);
        // A 9-byte stage request (0x03) whose bytes 5–8 are not all zero is followed by a data
        // block. The next iteration skips that block so that its first byte is not counted as a
        // command.
        dataFollows = transfer[0] == 0x03 && transfer.size() == 9 &&
                      (transfer[5] | transfer[6] | transfer[7] | transfer[8]) != 0;
    }
    return commands;
}

std::vector<uint32_t> programLengths(const kippoemu::VirtualKippo& device) {
    std::vector<uint32_t> lengths;
    for (const Bytes& transfer : device.outTransfers())
        if (transfer.size() == 13 && transfer[0] == 0x09)
            lengths.push_back(static_cast<uint32_t>(transfer[9] | transfer[10] << 8 | transfer[11] << 16 |
                                                    transfer[12] << 24));
    return lengths;
}

kippoemu::VirtualKippo& FileSystemTest::connectVolume(const VolumeImage& volume, uint32_t sectors) {
    kippoemu::Settings settings;
    settings.kvfsAreaEnd = settings.kvfsAreaStart + sectors * KVFS_SECTOR_SIZE;
    auto& device = addDevice(settings);
    // The volume is written before ismInit, so the library connects to a device that already holds
    // it; clearing afterwards hides the connection's traffic and pauses.
    volume.writeTo(device);
    EXPECT_EQ(ismInit(), 0);
    device.clearTraffic();
    clock.clearRecords();
    return device;
}

std::string FileSystemTest::writePcFile(const std::string& name, const Bytes& bytes) const {
    const std::string path = pcPath(name);
    // Any file of the same name is overwritten.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes FileSystemTest::readPcFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

bool FileSystemTest::pcFileExists(const std::string& path) { return std::filesystem::exists(path); }

} // namespace kippotest
