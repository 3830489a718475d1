// The command channel and the memory and execution requests built on it.
//
// Nothing here checks the length of a reply or the count of a write: a closed
// pipe is the only failure the channel reports.
#include "channel.h"

#include "command_set.h"
#include "constants.h"
#include "kippolink.h"
#include "probe.h"
#include "slots.h"

namespace kippo {

uint32_t lastReplyLength = 0;

} // namespace kippo

using namespace kippo;
using namespace kippo::os;

extern "C" {

ISM_API int32_t ISM_CALL ismCmdW(const void* cmd, uint32_t cmdLen, const void* data, uint32_t dataLen) {
    HANDLE out = currentSlot->outPipe;
    if (out == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(out, cmd, cmdLen, &written, nullptr);
    if (dataLen != 0)
        WriteFile(out, data, dataLen, &written, nullptr);
    else if (cachedVersion < CMD_NO_PAUSE_MIN_VERSION)
        SleepEx(kCommandOnlyPauseMs, 1);
    return 0;
}

ISM_API int32_t ISM_CALL ismCmdR(const void* cmd, uint32_t cmdLen, void* reply, uint32_t replyLen) {
    HANDLE out = currentSlot->outPipe;
    if (out == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(out, cmd, cmdLen, &written, nullptr);
    HANDLE in = currentSlot->inPipe;
    if (in == INVALID_HANDLE_VALUE) return 1;
    DWORD read = 0;
    ReadFile(in, reply, replyLen, &read, nullptr);
    lastReplyLength = read;
    return 0;
}

ISM_API int32_t ISM_CALL ismReadMem(void* buf, uint32_t addr, uint32_t len) {
    const auto request = memoryRequest(ISM_CMD_READ_MEM, addr, len);
    return ismCmdR(request.data(), request.size(), buf, len);
}

ISM_API int32_t ISM_CALL ismWriteMem(const void* buf, uint32_t addr, uint32_t len) {
    const auto request = memoryRequest(ISM_CMD_WRITE_MEM, addr, len);
    return ismCmdW(request.data(), request.size(), buf, len);
}

// Bit 0 of the argument selects the other command byte; either way only the
// request goes out and no reply is read.
ISM_API int32_t ISM_CALL ismExec(uint32_t arg) {
    uint8_t request[kippo::request::Exec::size] = {(arg & 1) ? ISM_CMD_FLASH_ERASE : ISM_CMD_EXEC};
    storeU32(&request[kippo::request::Exec::argument], arg);
    return ismCmdW(request, sizeof request, nullptr, 0);
}

} // extern "C"
