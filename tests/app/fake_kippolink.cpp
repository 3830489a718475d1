/*
 * Implements the device link's C functions for tests: each call appends its name and arguments to
 * calls(), then answers from the fake_link values a test has set. ismKVFSReadFirstSector and
 * ismKVFSDirEx read those values; the other functions answer fixed results. reset() puts every
 * value back to its default.
 */
#include "fake_kippolink.h"

#include "KippoLink.h"
#include "kvfs_format.h"

#include <algorithm>
#include <cstring>

namespace fake_link {

// A function-local static exists on first use, whichever function or static initialiser records
// first.
QStringList& calls() {
    static QStringList recorded;
    return recorded;
}

// Nonzero by default, so first-sector reads fail until a test sets 0.
int firstSectorResult = 1;
QByteArray firstSector;
std::optional<QList<DeviceFile>> directory;
int32_t freeSectors = 0;

// Called from each test's init, so no recorded call or answer carries from one test into the next.
void reset() {
    calls().clear();
    firstSectorResult = 1;
    firstSector.clear();
    directory.reset();
    freeSectors = 0;
}

} // namespace fake_link

using fake_link::calls;

extern "C" {

int32_t ismInit(void) {
    calls() << QStringLiteral("ismInit()");
    return 1;
}

int32_t ismExit(void) {
    calls() << QStringLiteral("ismExit()");
    return 0;
}

int32_t ismGetVersion(void*, int32_t probe) {
    calls() << QStringLiteral("ismGetVersion(%1)").arg(probe);
    return -1;
}

int32_t ismKVFSWrite(const char* name, const char* path) {
    calls() << QStringLiteral("ismKVFSWrite(%1,%2)").arg(QString::fromUtf8(name), QString::fromUtf8(path));
    return 0;
}

int32_t ismKVFSRead(const char* name, const char* path) {
    calls() << QStringLiteral("ismKVFSRead(%1,%2)").arg(QString::fromUtf8(name), QString::fromUtf8(path));
    return 0;
}

int32_t ismKVFSDelete(const char* name) {
    calls() << QStringLiteral("ismKVFSDelete(%1)").arg(QString::fromUtf8(name));
    return 0;
}

int32_t ismKVFSReadFirstSector(const char* name, void* buf, uint32_t len) {
    calls() << QStringLiteral("ismKVFSReadFirstSector(%1,%2)").arg(QString::fromUtf8(name)).arg(len);
    // A failing result leaves the caller's buffer untouched.
    if (fake_link::firstSectorResult != 0) return fake_link::firstSectorResult;
    // The buffer is zeroed, then gets at most len bytes. For example, len 512 with 100 set bytes
    // gives those 100 bytes followed by 412 zeros.
    std::memset(buf, 0, static_cast<size_t>(len));
    std::memcpy(buf, fake_link::firstSector.constData(),
                static_cast<size_t>(std::min<qsizetype>(len, fake_link::firstSector.size())));
    return 0;
}

int32_t ismKVFSDirEx(int32_t index, char* name, int32_t* size) {
    calls() << QStringLiteral("ismKVFSDirEx(%1)").arg(index);
    if (!fake_link::directory) return -1;
    const QList<fake_link::DeviceFile>& files = *fake_link::directory;
    // The two query indexes are checked before the range test, so they get the count or the free
    // sectors rather than -1.
    if (index == kippo::KVFS_DIR_COUNT) return static_cast<int32_t>(files.size());
    if (index == kippo::KVFS_DIR_FREE_SECTORS) return fake_link::freeSectors;
    if (index < 0 || index >= files.size()) return -1;
    const fake_link::DeviceFile& file = files[index];
    // A file's nonzero result comes back with name and size left unwritten.
    if (file.result != 0) return file.result;
    // The name's field, zero-filled after it.
    std::memset(name, 0, kippo::KVFS_NAME_SIZE);
    // A name shorter than the field keeps the zeros after it; a longer one is cut to the field's
    // size.
    std::memcpy(name, file.name.constData(),
                std::min(kippo::KVFS_NAME_SIZE, static_cast<size_t>(file.name.size())));
    *size = file.size;
    return 0;
}

} // extern "C"
