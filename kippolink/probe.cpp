// The version probe: the device's version and its information record, with a
// device reset when the version reply has the wrong length.
#include "probe.h"

#include "channel.h"
#include "command_set.h"
#include "constants.h"
#include "diagnostics.h"
#include "kippolink.h"
#include "slots.h"

#include <cstring>

namespace kippo {

int32_t cachedVersion = 0;
uint8_t cachedDeviceInfo[reply::DeviceInfo::size] = {};

int32_t probeDevice() {
    cachedVersion = -1;
    const uint8_t versionRequest[1] = {ISM_CMD_VERSION};
    for (int attempt = 1;; ++attempt) {
        const std::optional<uint32_t> received =
            channelExchange(versionRequest, sizeof versionRequest, cachedDeviceInfo, reply::Version::size);
        if (!received) return -1;
        if (*received == reply::Version::size) break;
        diagnostics::out("donef=%d dlen=%d derr=%d ResetDevice!!\n", 0, static_cast<int>(*received), 0);
        resetDevice(currentSlot->control);
        if (attempt == kVersionTries) return -1;
    }
    // Taken unsigned: a device above 32767 passes every minimum and is asked
    // for the whole record.
    const uint16_t version = loadU16(&cachedDeviceInfo[reply::Version::version]);
    if (version >= DEVICE_INFO_MIN_VERSION) {
        const auto length = static_cast<uint8_t>(version < DEVICE_INFO_FULL_MIN_VERSION ? reply::DeviceInfo::sizeWithoutArea
                                                                                         : reply::DeviceInfo::size);
        const uint8_t infoRequest[request::Info::size] = {ISM_CMD_VERSION, length};
        if (!channelExchange(infoRequest, sizeof infoRequest, cachedDeviceInfo, length)) return -1;
    }
    cachedVersion = version;
    return version;
}

} // namespace kippo

using namespace kippo;

// A failed probe leaves info untouched.
extern "C" ISM_API int32_t ISM_CALL ismGetVersion(void* info, int32_t probe) {
    if (probe != 0 && probeDevice() == -1) return -1;
    if (info) std::memcpy(info, cachedDeviceInfo, sizeof cachedDeviceInfo);
    return cachedVersion;
}
