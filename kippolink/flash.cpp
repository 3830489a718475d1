// Flash sector writing: the erase and program requests with their 16-bit
// status, and the three steps of one sector write.
#include "flash.h"

#include "channel.h"
#include "command_set.h"
#include "constants.h"
#include "diagnostics.h"
#include "kippolink.h"
#include "probe.h"

namespace kippo {

namespace {

// Sends a flash request whose status reply lands over the request's first
// two bytes. A reply of fewer than two bytes is a failed request, not a
// status made of what is left of the request.
int32_t flashRequest(uint8_t* request, uint32_t length, int32_t& status) {
    if (channelExchange(request, length, request, reply::Status::size) != reply::Status::size) return 1;
    status = loadS16(request);
    return 0;
}

} // namespace

int32_t flashErase(uint32_t address, int32_t& status) {
    if (!versionAtLeast(FLASH_MIN_VERSION)) return ISM_ERR_VERSION;
    uint8_t request[request::FlashErase::size] = {ISM_CMD_FLASH_ERASE};
    storeU32(&request[request::FlashErase::address], address);
    if (flashRequest(request, sizeof request, status) != 0) return 1;
    diagnostics::out("FlashErase %x %x\n", address, static_cast<uint32_t>(status));
    return 0;
}

int32_t flashWrite(uint32_t destination, uint32_t source, uint32_t length, int32_t& status) {
    if (!versionAtLeast(FLASH_MIN_VERSION)) return ISM_ERR_VERSION;
    uint8_t request[request::FlashWrite::size] = {ISM_CMD_FLASH_WRITE};
    storeU32(&request[request::FlashWrite::destination], destination);
    storeU32(&request[request::FlashWrite::source], source);
    storeU32(&request[request::FlashWrite::length], length);
    if (flashRequest(request, sizeof request, status) != 0) return 1;
    diagnostics::out("FlashWrite %x %x %x %x\n", destination, source, length, static_cast<uint32_t>(status));
    return 0;
}

// One erase covers one sector, so a longer write would program flash that
// was never erased: such lengths are refused before anything goes out.
int32_t flashSector(uint32_t address, const uint8_t* data, int32_t length) {
    if (length < 1 || length > static_cast<int32_t>(KVFS_SECTOR_SIZE)) return 1;
    const auto bytes = static_cast<uint32_t>(length);
    if (memoryWrite(data, FLASH_STAGING_ADDRESS, bytes) != 0) return 1;
    int32_t status = 0;
    if (flashErase(address, status) != 0) return 1;
    if (status != 0) return status;
    if (flashWrite(address, FLASH_STAGING_ADDRESS, bytes, status) != 0) return 1;
    return status;
}

} // namespace kippo
