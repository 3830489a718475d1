// The command channel and the memory and execution requests built on it.
//
// Nothing here checks the length of a reply or the count of a write: a closed
// pipe is the only failure the channel reports. A write that failed shows in
// its reply: a device that took no request answers nothing.
#include "channel.h"

#include "command_set.h"
#include "constants.h"
#include "kippolink.h"
#include "probe.h"
#include "slots.h"

namespace kippo {

using namespace os;

uint32_t lastReplyLength = 0;

int32_t channelSend(const void* request, uint32_t requestLength, const void* data, uint32_t dataLength) {
    HANDLE out = currentSlot->outPipe;
    if (out == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(out, request, requestLength, &written, nullptr);
    if (dataLength != 0)
        WriteFile(out, data, dataLength, &written, nullptr);
    else if (cachedVersion < CMD_NO_PAUSE_MIN_VERSION)
        SleepEx(kCommandOnlyPauseMs, 1);
    return 0;
}

std::optional<uint32_t> channelExchange(const void* request, uint32_t requestLength, void* reply,
                                        uint32_t replyLength) {
    HANDLE out = currentSlot->outPipe;
    if (out == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD written = 0;
    WriteFile(out, request, requestLength, &written, nullptr);
    HANDLE in = currentSlot->inPipe;
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD read = 0;
    ReadFile(in, reply, replyLength, &read, nullptr);
    return read;
}

std::optional<uint32_t> memoryRead(void* buffer, uint32_t address, uint32_t length) {
    const auto request = memoryRequest(ISM_CMD_READ_MEM, address, length);
    return channelExchange(request.data(), request.size(), buffer, length);
}

int32_t memoryWrite(const void* data, uint32_t address, uint32_t length) {
    const auto request = memoryRequest(ISM_CMD_WRITE_MEM, address, length);
    return channelSend(request.data(), request.size(), data, length);
}

} // namespace kippo

using namespace kippo;

extern "C" {

ISM_API int32_t ISM_CALL ismCmdW(const void* cmd, uint32_t cmdLen, const void* data, uint32_t dataLen) {
    return channelSend(cmd, cmdLen, data, dataLen);
}

// 0 once the request is written and its read made, whatever the read gave;
// its count goes to lastReplyLength.
ISM_API int32_t ISM_CALL ismCmdR(const void* cmd, uint32_t cmdLen, void* reply, uint32_t replyLen) {
    const std::optional<uint32_t> received = channelExchange(cmd, cmdLen, reply, replyLen);
    if (!received) return 1;
    lastReplyLength = *received;
    return 0;
}

ISM_API int32_t ISM_CALL ismReadMem(void* buf, uint32_t addr, uint32_t len) {
    const auto request = memoryRequest(ISM_CMD_READ_MEM, addr, len);
    return ismCmdR(request.data(), request.size(), buf, len);
}

ISM_API int32_t ISM_CALL ismWriteMem(const void* buf, uint32_t addr, uint32_t len) { return memoryWrite(buf, addr, len); }

// Bit 0 of the argument selects the other command byte; either way only the
// request goes out and no reply is read.
ISM_API int32_t ISM_CALL ismExec(uint32_t arg) {
    uint8_t request[kippo::request::Exec::size] = {(arg & 1) ? ISM_CMD_FLASH_ERASE : ISM_CMD_EXEC};
    storeU32(&request[kippo::request::Exec::argument], arg);
    return channelSend(request, sizeof request, nullptr, 0);
}

} // extern "C"
