// The KVFS volume: loading and storing the master block, and the directory
// and sector-table work on the copy in memory.
#include "volume.h"

#include "channel.h"
#include "command_set.h"
#include "flash.h"
#include "kippolink.h"
#include "probe.h"

#include <cstring>

namespace kippo {

KvfsMasterBlock kvfsImage = {};
uint32_t kvfsStart = 0;
uint32_t kvfsEnd = 0;
int32_t kvfsSectorCount = 0;

// A short reply would leave part of the last call's image in place, to be
// written back over the device's directory; reversed bounds describe no area.
int32_t kvfsLoad() {
    kvfsStart = loadU32(&cachedDeviceInfo[reply::DeviceInfo::kvfsAreaStart]);
    kvfsEnd = loadU32(&cachedDeviceInfo[reply::DeviceInfo::kvfsAreaEnd]);
    kvfsSectorCount = kvfsSectorsOfArea(kvfsStart, kvfsEnd);
    if (kvfsSectorCount < 0) {
        kvfsSectorCount = 0;
        return 1;
    }
    return memoryRead(&kvfsImage, kvfsStart, sizeof kvfsImage) == sizeof kvfsImage ? 0 : 1;
}

// The volume has one master block: one left erased loses every file, so a
// write that fails, by the device's status or by a request that went
// unanswered, is tried again while the image is at hand.
int32_t kvfsStore() {
    int32_t result = 1;
    for (int write = 0; write < kMasterBlockWrites; ++write) {
        result = flashSector(kvfsStart, reinterpret_cast<const uint8_t*>(&kvfsImage), sizeof kvfsImage);
        if (result == 0) break;
    }
    return result;
}

KvfsDirEntry* kvfsFind(const char* name) {
    if (!name) return nullptr;
    const size_t length = std::strlen(name);
    for (KvfsDirEntry& entry : kvfsImage.directory)
        if (entry.inUse() && entry.nameLength() == length && std::memcmp(entry.name, name, length) == 0) return &entry;
    return nullptr;
}

KvfsDirEntry* kvfsFreeEntry() {
    for (KvfsDirEntry& entry : kvfsImage.directory)
        if (!entry.inUse()) return &entry;
    return nullptr;
}

// Each sector is freed before the walk moves on, so a chain that loops back
// ends at the sector already freed.
void kvfsRemove(KvfsDirEntry& entry) {
    uint32_t sector = entry.firstSector;
    std::memset(&entry, 0xFF, sizeof entry);
    while (sector < static_cast<uint32_t>(kvfsSectorCount)) {
        const uint32_t next = kvfsImage.sectorTable[sector];
        kvfsImage.sectorTable[sector] = KVFS_FREE;
        sector = next;
    }
}

int32_t kvfsFreeSectors() {
    int32_t count = 0;
    for (int32_t sector = 0; sector < kvfsSectorCount; ++sector) count += kvfsImage.sectorTable[sector] == KVFS_FREE;
    return count;
}

} // namespace kippo
