// The fixture of the library's device tests: a runtime directory of the
// test's own, a virtual clock, and virtual KIPPOs published there.
#ifndef TESTS_SUPPORT_DEVICE_TEST_H
#define TESTS_SUPPORT_DEVICE_TEST_H

#include "virtual_clock.h"
#include "virtual_kippo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kippotest {

// A fresh folder under `parent` (made if missing), removed with everything
// in it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& parent = "/tmp");
    ~TemporaryFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest();
    ~DeviceTest() override;

    // Starts a virtual KIPPO on this test's folder and clock.
    kippoemu::VirtualKippo& addDevice(kippoemu::Settings settings = {});
    // Starts one device and connects slot 0 to it; the traffic of the
    // connection is cleared, and so are the clock's records.
    kippoemu::VirtualKippo& connectDevice(kippoemu::Settings settings = {});
    // Closes the current slot's IN pipe, leaving the OUT pipe open.
    static void closeInPipe();

    TemporaryFolder folder;
    VirtualClock clock;
    std::vector<std::unique_ptr<kippoemu::VirtualKippo>> devices;
};

// Standard output written while it lives.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    std::string text();

private:
    bool taken_ = false;
    std::string text_;
};

using Bytes = std::vector<uint8_t>;

// The transfers of a log that carry bytes, as (kind, bytes) pairs, for
// comparing whole conversations.
struct Step {
    kippoemu::Transfer::Kind kind;
    Bytes bytes;
    bool operator==(const Step&) const = default;
};
std::vector<Step> conversation(const std::vector<kippoemu::Transfer>& log);
Step out(Bytes bytes);
Step in(Bytes bytes);
Step reset();
void PrintTo(const Step& step, std::ostream* os);

} // namespace kippotest

#endif
