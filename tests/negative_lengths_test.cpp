// The exported functions whose length is signed refuse a negative one: it
// would be taken as some 4 GiB of the caller's buffer.
#include "device_test.h"

#include "kippolink.h"
#include "probe.h"

#include <climits>
#include <functional>

using namespace kippotest;

namespace {

class NegativeLengthTest : public DeviceTest {};

TEST_F(NegativeLengthTest, IsRefusedWithOneBeforeAnythingIsSentOrTheBufferTouched) {
    struct Function {
        const char* name;
        std::function<int32_t(uint8_t*, int32_t)> call;
    };
    const std::vector<Function> functions = {
        {"ismUCRead", [](uint8_t* buffer, int32_t len) { return ismUCRead(buffer, len); }},
        {"ismUCWrite", [](uint8_t* buffer, int32_t len) { return ismUCWrite(buffer, len); }},
        {"ismLCDCaptureScreen", [](uint8_t* buffer, int32_t len) { return ismLCDCaptureScreen(buffer, len); }},
        {"ismKVFSDir", [](uint8_t* buffer, int32_t len) { return ismKVFSDir(reinterpret_cast<char*>(buffer), len, 0); }},
    };
    // The device has something to say to each: a UC read finds bytes
    // waiting, a capture finds its frame ready.
    auto& device = connectDevice();
    const Bytes waiting(256, 0xC3);
    ASSERT_EQ(ismUCWrite(waiting.data(), static_cast<int32_t>(waiting.size())), 0);
    // A buffer of 64 bytes, and room behind it for what a device might send
    // past its end (all of its RAM at most), so that nothing else is hit.
    constexpr size_t kBuffer = 64, kRoom = 4u << 20;
    for (const Function& function : functions) {
        for (int32_t len : {-1, -64, INT32_MIN}) {
            device.clearTraffic();
            clock.clearRecords();
            Bytes memory(kRoom, 0x5A);
            EXPECT_EQ(function.call(memory.data(), len), 1) << function.name << " " << len;
            EXPECT_TRUE(device.traffic().empty()) << function.name << " " << len;
            EXPECT_TRUE(clock.sleeps().empty()) << function.name << " " << len;
            EXPECT_EQ(memory, Bytes(kRoom, 0x5A)) << function.name << " " << len << " (the first " << kBuffer
                                                   << " bytes are the buffer)";
        }
    }
    // The same calls with a length of 64 reach the device.
    for (const Function& function : functions) {
        device.clearTraffic();
        Bytes memory(kBuffer, 0x5A);
        EXPECT_EQ(function.call(memory.data(), static_cast<int32_t>(kBuffer)), 0) << function.name;
        EXPECT_FALSE(device.traffic().empty()) << function.name;
    }
}

} // namespace
