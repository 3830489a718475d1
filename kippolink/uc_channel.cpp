// The UC channel: five commands that carry the caller's bytes to the device
// and the device's bytes back, unchanged. Whether the channel is open is the
// device's business; the library keeps nothing of it.
#include "command_set.h"
#include "constants.h"
#include "kippolink.h"
#include "probe.h"

using namespace kippo;

extern "C" {

ISM_API int32_t ISM_CALL ismUCOpen(void* buf) {
    if (!versionAtLeast(UC_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_UC_OPEN};
    return ismCmdR(request, sizeof request, buf, reply::kUcOpenSize);
}

// The device's one-byte answer lands on the request byte and is dropped.
ISM_API int32_t ISM_CALL ismUCClose(void) {
    if (!versionAtLeast(UC_MIN_VERSION)) return ISM_ERR_VERSION;
    uint8_t request[1] = {ISM_CMD_UC_CLOSE};
    return ismCmdR(request, sizeof request, request, reply::kUcCloseSize);
}

// The data follows the command byte as a second write; with len 0 the
// command byte goes alone. A negative length is no length at all.
ISM_API int32_t ISM_CALL ismUCWrite(const void* data, int32_t len) {
    if (len < 0) return 1;
    if (!versionAtLeast(UC_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_UC_WRITE};
    return ismCmdW(request, sizeof request, data, static_cast<uint32_t>(len));
}

// One read of up to len bytes; the caller is not told how many came.
ISM_API int32_t ISM_CALL ismUCRead(void* buf, int32_t len) {
    if (len < 0) return 1;
    if (!versionAtLeast(UC_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_UC_READ};
    return ismCmdR(request, sizeof request, buf, static_cast<uint32_t>(len));
}

ISM_API int32_t ISM_CALL ismUCGetStat(void* buf) {
    if (!versionAtLeast(UC_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_UC_STAT};
    return ismCmdR(request, sizeof request, buf, reply::kUcStatSize);
}

} // extern "C"
