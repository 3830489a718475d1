// Every transfer the virtual KIPPO sees, in order, with the time of the clock
// in use, so tests can assert the exact traffic.
#ifndef EMULATOR_TRAFFIC_LOG_H
#define EMULATOR_TRAFFIC_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace kippoemu {

struct Transfer {
    enum class Kind {
        Out,     // bytes the host wrote on the OUT pipe
        In,      // bytes delivered to the host on the IN pipe
        Reset,   // the reset request on the control handle
        Open,    // an endpoint opened ("" is the control handle)
        Refused, // an endpoint that was refused
    };
    Kind kind;
    uint64_t timeMs;
    std::vector<uint8_t> bytes; // Out and In
    std::string endpoint;       // Open and Refused
};

std::string describe(const Transfer& transfer);

} // namespace kippoemu

#endif
