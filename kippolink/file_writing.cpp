// Writing a PC file onto the KIPPO's volume.
#include "file_writing.h"

#include "constants.h"
#include "diagnostics.h"
#include "flash.h"
#include "kippolink.h"
#include "os/os.h"
#include "pc_file.h"
#include "probe.h"
#include "program_control.h"
#include "volume.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kippo {

namespace {

bool nameCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; }

// The characters of `text` that may stand in a name, counted from its start.
size_t namePart(const char* text) {
    size_t length = 0;
    while (nameCharacter(text[length])) ++length;
    return length;
}

constexpr size_t kLongestBase = 8;
constexpr size_t kLongestExtension = 3;

// The free sectors from sector 1 on, ascending. Sector 0 is the master
// block's, also on a volume that never was formatted and marks it free.
int freeSectorsFrom1(uint16_t* sectors) {
    int count = 0;
    for (int32_t sector = 1; sector < kvfsSectorCount; ++sector)
        if (kvfsImage.sectorTable[sector] == KVFS_FREE) sectors[count++] = static_cast<uint16_t>(sector);
    return count;
}

} // namespace

int32_t checkFileName(const char* name) {
    if (!name) return kNameBadBase;
    const size_t base = namePart(name);
    if (base == 0 || base > kLongestBase) return kNameBadBase;
    if (name[base] == '\0') return kNameValid;
    if (name[base] != '.') return kNameBadAfterBase;
    const char* extension = name + base + 1;
    const size_t length = namePart(extension);
    if (length == 0 || length > kLongestExtension) return kNameBadExtension;
    return extension[length] == '\0' ? kNameValid : kNameBadAfterExtension;
}

// A replaced file stays whole on the device until the new master block is
// written, so the new data goes first into sectors that were free before,
// and into the old file's own sectors only when those are too few. Then the
// device's master block would list the old file over sectors that take new
// bytes, so the old file leaves it first, as a delete would: a write that
// breaks off leaves the file absent, never mixed.
int32_t kvfsWriteFile(const char* name, const uint8_t* data, int64_t size) {
    if (size <= 0) return 1;
    const int64_t needed = (size + KVFS_SECTOR_SIZE - 1) / KVFS_SECTOR_SIZE;

    uint16_t freeBefore[KVFS_MAX_SECTORS];
    const int freeBeforeCount = freeSectorsFrom1(freeBefore);
    if (KvfsDirEntry* old = kvfsFind(name)) kvfsRemove(*old);
    KvfsDirEntry* entry = kvfsFreeEntry();
    if (!entry) {
        diagnostics::out("%s", diagnostics::kDirectoryFull.local());
        return ISM_ERR_DIR_FULL;
    }

    uint16_t sectors[KVFS_MAX_SECTORS];
    int count = 0;
    for (int k = 0; k < freeBeforeCount && count < needed; ++k) sectors[count++] = freeBefore[k];
    const int freeBeforeTaken = count;
    if (count < needed) {
        // The replaced file's sectors, free only since its removal.
        uint16_t freeNow[KVFS_MAX_SECTORS];
        const int freeNowCount = freeSectorsFrom1(freeNow);
        for (int k = 0; k < freeNowCount && count < needed; ++k)
            if (!std::binary_search(freeBefore, freeBefore + freeBeforeCount, freeNow[k])) sectors[count++] = freeNow[k];
        std::sort(sectors, sectors + count);
    }
    if (count < needed) {
        diagnostics::out("%s", diagnostics::kNoSpace.local());
        return ISM_ERR_NO_SPACE;
    }
    if (count > freeBeforeTaken)
        if (const int32_t stored = kvfsStore(); stored != 0) return stored;

    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->name, name, std::min(std::strlen(name), KVFS_NAME_SIZE - 1));
    entry->size = static_cast<uint32_t>(size);
    entry->firstSector = sectors[0];
    int64_t written = 0;
    for (int k = 0; written < size; ++k) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(size - written, KVFS_SECTOR_SIZE));
        if (flashSector(kvfsSectorAddress(sectors[k]), data + written, chunk) != 0) return kDataSectorFailed;
        kvfsImage.sectorTable[sectors[k]] = k + 1 < count ? sectors[k + 1] : KVFS_END;
        written += chunk;
    }
    return 0;
}

} // namespace kippo

using namespace kippo;

namespace {

// Reads the PC file whole. A file too large for any volume is not read: a
// byte past the largest file's length shows that it cannot fit (and a long
// offset may be too short for its whole length). False when the file cannot
// be opened, measured or read in full.
bool readPcFile(const char* path, std::unique_ptr<uint8_t[]>& data, int64_t& size, bool& tooLarge) {
    // Only a regular file: a pipe would hold the call for ever, a device
    // would give whatever it gives.
    PcFile file(os::openRegularFile(path));
    if (!file) return false;
    if (std::fseek(file.get(), static_cast<long>(kKvfsLargestFile), SEEK_SET) != 0) return false;
    tooLarge = std::fgetc(file.get()) != EOF;
    if (tooLarge) return true;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file.get());
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    size = length;
    if (size == 0) return true;
    data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!data) return false;
    return std::fread(data.get(), 1, static_cast<size_t>(size), file.get()) == static_cast<size_t>(size);
}

} // namespace

extern "C" ISM_API int32_t ISM_CALL ismKVFSWrite(const char* name, const char* path) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    if (checkFileName(name) != kNameValid) return ISM_ERR_BAD_NAME;
    if (!path) return 1;
    std::unique_ptr<uint8_t[]> data;
    int64_t size = 0;
    bool tooLarge = false;
    if (!readPcFile(path, data, size, tooLarge)) return 1;
    if (appControl(kAppModeStop) != 0) return 1;
    int32_t result = 1;
    if (kvfsLoad() == 0) {
        // A file too large for any volume goes the same way, without its
        // data: the directory is looked at first, and then no space suffices.
        if (tooLarge) size = int64_t{kKvfsLargestFile} + 1;
        result = kvfsWriteFile(name, data.get(), size);
        if (result == 0) result = kvfsStore();
    }
    appControl(kAppModeStart);
    return result;
}
