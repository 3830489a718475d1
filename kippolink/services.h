// Device services of the later device versions: the clock, the heap address
// and the screen capture.
#ifndef KIPPOLINK_SERVICES_H
#define KIPPOLINK_SERVICES_H

#include <cstdint>

namespace kippo {

// A capture waits through at most this many state requests, pausing after
// each one that finds no frame ready.
inline constexpr int kCaptureStateRequests = 100;
inline constexpr uint32_t kCapturePauseMs = 20;

// Switches the device's screen capture on (1) or off (0); only the low byte
// of mode is sent. 0, 1 (OUT pipe closed) or ISM_ERR_VERSION.
int32_t lcdCaptureMode(int32_t mode);

// Asks whether a captured frame is ready and where it lies. 0 with both
// outputs written; 1 when the request failed or the reply came short,
// ISM_ERR_VERSION below the capture's version, in both cases with the outputs
// unchanged.
int32_t lcdCaptureState(int32_t& ready, uint32_t& frameAddress);

} // namespace kippo

#endif
