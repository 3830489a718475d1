// The command channel: every request goes out on the current slot's OUT pipe,
// every reply comes in on its IN pipe.
//
// The library's own code sends through the functions here; the exported
// ismCmdW, ismCmdR, ismReadMem and ismWriteMem are thin wrappers over them.
#ifndef KIPPOLINK_CHANNEL_H
#define KIPPOLINK_CHANNEL_H

#include <cstdint>
#include <optional>

namespace kippo {

inline constexpr uint32_t kCommandOnlyPauseMs = 15;

// Writes a request and then, when dataLength is not 0, its data block; a
// request alone is followed by a pause below CMD_NO_PAUSE_MIN_VERSION. 0, or
// 1 when the OUT pipe is closed (nothing written).
int32_t channelSend(const void* request, uint32_t requestLength, const void* data, uint32_t dataLength);
// Writes a request and reads at most replyLength bytes of its reply into
// `reply`, in one read: the number of bytes that arrived (0 when the read
// failed), or none when a pipe is closed (then nothing is read).
std::optional<uint32_t> channelExchange(const void* request, uint32_t requestLength, void* reply,
                                        uint32_t replyLength);
// Reads `length` bytes of device memory from `address` into `buffer`: the
// bytes that arrived, or none when a pipe is closed.
std::optional<uint32_t> memoryRead(void* buffer, uint32_t address, uint32_t length);
// Writes `length` bytes of `data` to device memory at `address`; as
// channelSend.
int32_t memoryWrite(const void* data, uint32_t address, uint32_t length);

// Bytes delivered by the last read of ismCmdR, for its callers outside the
// library; the library's own requests take their count from channelExchange.
extern uint32_t lastReplyLength;

} // namespace kippo

#endif
