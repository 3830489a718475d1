// How a transfer of the traffic log reads in a test's failure message.
#include "traffic_log.h"

#include <cstdio>

namespace kippoemu {

std::string describe(const Transfer& transfer) {
    static const char* names[] = {"out", "in", "reset", "open", "refused"};
    std::string text = std::to_string(transfer.timeMs) + "ms " + names[static_cast<int>(transfer.kind)];
    if (!transfer.endpoint.empty()) text += " '" + transfer.endpoint + "'";
    char hex[4];
    for (size_t i = 0; i < transfer.bytes.size() && i < 32; ++i) {
        std::snprintf(hex, sizeof hex, " %02x", transfer.bytes[i]);
        text += hex;
    }
    if (transfer.bytes.size() > 32) text += " ... (" + std::to_string(transfer.bytes.size()) + " bytes)";
    return text;
}

} // namespace kippoemu
