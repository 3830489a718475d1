// Deleting a file of the KIPPO's volume, and formatting the volume: the two
// changes that write the master block alone.
#include "constants.h"
#include "kippolink.h"
#include "probe.h"
#include "program_control.h"
#include "volume.h"

using namespace kippo;

extern "C" {

ISM_API int32_t ISM_CALL ismKVFSDelete(const char* name) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    if (appControl(kAppModeStop) != 0) return 1;
    int32_t result = 1;
    if (kvfsLoad() == 0) {
        if (KvfsDirEntry* entry = kvfsFind(name)) {
            kvfsRemove(*entry);
            result = kvfsStore();
        }
    }
    appControl(kAppModeStart);
    return result;
}

ISM_API int32_t ISM_CALL ismKVFSInit(void) {
    if (!versionAtLeast(KVFS_MIN_VERSION)) return ISM_ERR_VERSION;
    // The load gives the area; the old master block it reads is dropped.
    if (kvfsLoad() != 0) return 1;
    kvfsFormat(kvfsImage, kvfsStart, kvfsSectorCount);
    if (appControl(kAppModeStop) != 0) return 1;
    const int32_t result = kvfsStore();
    appControl(kAppModeStart);
    return result;
}

} // extern "C"
