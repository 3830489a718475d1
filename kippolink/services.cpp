// Setting the device clock, reading the heap address and capturing the
// screen. The library gives none of these bytes a meaning of its own: the
// clock values and the frame are the firmware's.
#include "services.h"

#include "channel.h"
#include "command_set.h"
#include "constants.h"
#include "kippolink.h"
#include "os/os.h"
#include "probe.h"

using namespace kippo;

namespace kippo {

int32_t lcdCaptureMode(int32_t mode) {
    if (!versionAtLeast(LCD_CAPTURE_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[kippo::request::LcdCapture::size] = {ISM_CMD_LCD_CAPTURE, static_cast<uint8_t>(mode)};
    return channelSend(request, sizeof request, nullptr, 0);
}

int32_t lcdCaptureState(int32_t& ready, uint32_t& frameAddress) {
    if (!versionAtLeast(LCD_CAPTURE_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_LCD_STATE};
    uint8_t state[reply::LcdState::size] = {};
    // A state that came short carries no frame address: the request failed.
    if (channelExchange(request, sizeof request, state, sizeof state) != sizeof state) return 1;
    ready = state[reply::LcdState::ready];
    frameAddress = loadU32(&state[reply::LcdState::frameAddress]);
    return 0;
}

} // namespace kippo

extern "C" {

ISM_API int32_t ISM_CALL ismRTCSet(int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5,
                                   int32_t value6) {
    if (!versionAtLeast(RTC_MIN_VERSION)) return ISM_ERR_VERSION;
    using Fields = kippo::request::RtcSet;
    uint8_t request[Fields::size] = {ISM_CMD_RTC_SET};
    storeU16(&request[Fields::first], static_cast<uint16_t>(value1));
    request[Fields::second] = static_cast<uint8_t>(value2);
    request[Fields::third] = static_cast<uint8_t>(value3);
    request[Fields::fourth] = static_cast<uint8_t>(value4);
    request[Fields::fifth] = static_cast<uint8_t>(value5);
    request[Fields::sixth] = static_cast<uint8_t>(value6);
    return ismCmdW(request, sizeof request, nullptr, 0);
}

ISM_API int32_t ISM_CALL ismHeapGetAdrs(void* buffer) {
    if (!versionAtLeast(HEAP_ADRS_MIN_VERSION)) return ISM_ERR_VERSION;
    const uint8_t request[1] = {ISM_CMD_HEAP_ADRS};
    return ismCmdR(request, sizeof request, buffer, reply::kHeapAddressSize);
}

// Capture on, wait for a frame, read it, capture off. Every road that got its
// capture-on request written also switches the capture off. A negative
// length switches nothing on.
ISM_API int32_t ISM_CALL ismLCDCaptureScreen(void* buffer, int32_t len) {
    if (len < 0) return 1;
    int32_t result = lcdCaptureMode(1);
    if (result != 0) return result;
    for (int request = 0; request < kCaptureStateRequests; ++request) {
        int32_t ready = 0;
        uint32_t frameAddress = 0;
        result = lcdCaptureState(ready, frameAddress);
        if (result != 0) break;
        if (ready != 0) {
            result = memoryRead(buffer, frameAddress, static_cast<uint32_t>(len)) ? 0 : 1;
            break;
        }
        os::SleepEx(kCapturePauseMs, 1);
        result = ISM_ERR_TIMEOUT;
    }
    lcdCaptureMode(0);
    return result;
}

} // extern "C"
