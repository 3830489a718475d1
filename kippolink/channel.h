// The command channel: every request goes out on the current slot's OUT pipe,
// every reply comes in on its IN pipe.
#ifndef KIPPOLINK_CHANNEL_H
#define KIPPOLINK_CHANNEL_H

#include <cstdint>

namespace kippo {

inline constexpr uint32_t kCommandOnlyPauseMs = 15;

// Bytes delivered by the last read of ismCmdR; only the version probe looks.
extern uint32_t lastReplyLength;

} // namespace kippo

#endif
