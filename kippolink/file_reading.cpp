// Reading and listing the files of the KIPPO's volume.
#include "file_reading.h"

#include "channel.h"
#include "constants.h"
#include "diagnostics.h"
#include "kippolink.h"
#include "os/os.h"
#include "probe.h"
#include "volume.h"

#include <algorithm>
#include <cstring>

namespace kippo {

namespace {

// The k-th entry in use, in directory order; null when there is none.
const KvfsDirEntry* nthFile(int32_t index) {
    int32_t number = 0;
    for (const KvfsDirEntry& entry : kvfsImage.directory)
        if (entry.inUse() && number++ == index) return &entry;
    return nullptr;
}

int32_t fileCount() {
    int32_t count = 0;
    for (const KvfsDirEntry& entry : kvfsImage.directory) count += entry.inUse();
    return count;
}

constexpr size_t kListingLineSize = 256;

} // namespace

// Follows the chain until the recorded size is used up, so a chain that
// loops is followed again and one that ends early leaves the rest counted.
// A sector that comes back short ends the copy: what did not arrive is not
// the file's. Each chunk is flushed to the PC file before it counts as
// copied, so a full disk cannot take it silently into a buffer.
uint32_t kvfsReadFile(const KvfsDirEntry& entry, std::FILE* file) {
    uint8_t buffer[KVFS_SECTOR_SIZE] = {};
    uint32_t sector = entry.firstSector;
    uint32_t remaining = entry.size;
    while (sector < static_cast<uint32_t>(kvfsSectorCount)) {
        const uint32_t next = kvfsImage.sectorTable[sector];
        const uint32_t chunk = std::min(remaining, KVFS_SECTOR_SIZE);
        if (memoryRead(buffer, kvfsSectorAddress(sector), chunk) != chunk) break;
        if (std::fwrite(buffer, 1, chunk, file) != chunk || std::fflush(file) != 0) break;
        sector = next;
        remaining -= chunk;
        if (remaining == 0) break;
    }
    return remaining;
}

void appendText(TextCursor& cursor, const char* text) {
    const size_t room = static_cast<size_t>(cursor.last - cursor.next);
    const size_t length = std::min(std::strlen(text), room);
    std::memcpy(cursor.next, text, length);
    cursor.next += length;
}

} // namespace kippo

using namespace kippo;

extern "C" {

ISM_API int32_t ISM_CALL ismKVFSDirEx(int32_t index, char* name, int32_t* size) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return kDirVersionTooLow;
    if (kvfsLoad() != 0) return kDirNoMasterBlock;
    if (index == KVFS_DIR_FREE_SECTORS) return kvfsFreeSectors();
    if (index == KVFS_DIR_COUNT) return fileCount();
    const KvfsDirEntry* entry = nthFile(index);
    if (!entry || !name || !size) return -1;
    // Exactly 24 bytes: a name that fills them has no terminator here.
    std::memset(name, 0, KVFS_NAME_SIZE);
    std::memcpy(name, entry->name, entry->nameLength());
    *size = static_cast<int32_t>(entry->size);
    return 0;
}

ISM_API int32_t ISM_CALL ismKVFSDir(char* buf, int32_t len, int32_t /*unused*/) {
    // No room even for the terminator: nothing to do.
    if (!buf || len < 1) return 1;
    TextCursor cursor{buf, buf + len - 1};
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    if (kvfsLoad() == 0) {
        char line[kListingLineSize];
        for (int position = 0; position < KVFS_MAX_FILES; ++position) {
            const KvfsDirEntry& entry = kvfsImage.directory[position];
            if (!entry.inUse()) continue;
            std::snprintf(line, sizeof line, "+%3d:%6d %.*s\n", position, static_cast<int32_t>(entry.size),
                          static_cast<int>(entry.nameLength()), reinterpret_cast<const char*>(entry.name));
            appendText(cursor, line);
        }
        const int32_t freeSectors = kvfsFreeSectors();
        std::snprintf(line, sizeof line, "    %d sectors (%d bytes) free\n", freeSectors,
                      static_cast<int32_t>(static_cast<uint32_t>(freeSectors) * KVFS_SECTOR_SIZE));
        appendText(cursor, line);
    }
    *cursor.next = '\0';
    return 0;
}

ISM_API int32_t ISM_CALL ismKVFSReadFirstSector(const char* name, void* buf, uint32_t len) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    if (!buf) return 1;
    if (kvfsLoad() != 0) return 1;
    const KvfsDirEntry* entry = kvfsFind(name);
    if (!entry) return 1;
    return memoryRead(buf, kvfsSectorAddress(entry->firstSector), len) ? 0 : 1;
}

ISM_API int32_t ISM_CALL ismKVFSRead(const char* name, const char* path) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    if (kvfsLoad() != 0) return 1;
    const KvfsDirEntry* entry = kvfsFind(name);
    if (!entry || !path) return 1;
    // Only a regular file: a pipe would hold the call for ever, a device
    // would take the bytes. A file that is there keeps its bytes until the
    // copy is whole.
    os::PcFileCopy copy;
    if (!os::beginPcFileCopy(path, copy)) return 1;
    diagnostics::out("reading '%s'", name);
    uint32_t remaining = kvfsReadFile(*entry, copy.file);
    // Nothing is left in the buffer here; a close that fails all the same
    // leaves no byte of the PC file that can be trusted, and a whole copy
    // that cannot take the old file's place is not on the PC at all.
    if (!os::endPcFileCopy(copy, remaining == 0)) remaining = entry->size;
    diagnostics::out(" done\n");
    return static_cast<int32_t>(remaining);
}

} // extern "C"
