/*
 * Gives each device test its own environment: a temporary folder that becomes the library's
 * runtime directory, a virtual clock installed as the library's clock, and virtual devices started
 * on that clock. The fixture's destructor undoes this in order: it exits the library, destroys the
 * devices, and then unsets the clock and the directory. CapturedStdout wraps gtest's stdout
 * capture so that the capture ends even when no text is taken. conversation, out, in and reset
 * reduce logged traffic to (kind, bytes) steps that tests can compare.
 */
#include "device_test.h"

#include "kippolink.h"
#include "os/posix_device.h"
#include "slots.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace kippotest {

TemporaryFolder::TemporaryFolder(const std::string& parent) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    std::string pattern = parent + "/kippo-test-XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place, so the string's buffer must be writable. A
    // failed creation aborts, because everything after it relies on the folder.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

DeviceTest::DeviceTest() {
    kippo::os::posix::setRuntimeDirectory(folder.path());
    kippo::os::setClock(&clock);
}

DeviceTest::~DeviceTest() {
    // The library exits while the devices still exist, and the clock they were given is removed
    // only after both are gone.
    ismExit();
    devices.clear();
    kippo::os::setClock(nullptr);
    kippo::os::posix::setRuntimeDirectory({});
}

kippoemu::VirtualKippo& DeviceTest::addDevice(kippoemu::Settings settings) {
    // Every device shares the fixture's clock, so a device's own time and the library's pauses
    // move the same clock.
    settings.clock = &clock;
    devices.push_back(std::make_unique<kippoemu::VirtualKippo>(settings));
    std::string error;
    // A failed start is reported with the emulator's error text, but the device is returned all
    // the same.
    EXPECT_TRUE(devices.back()->start(error)) << error;
    return *devices.back();
}

kippoemu::VirtualKippo& DeviceTest::connectDevice(kippoemu::Settings settings) {
    kippoemu::VirtualKippo& device = addDevice(settings);
    EXPECT_EQ(ismInit(), 0);
    device.clearTraffic();
    clock.clearRecords();
    return device;
}

void DeviceTest::closeInPipe() {
    kippo::os::CloseHandle(kippo::currentSlot->inPipe);
    kippo::currentSlot->inPipe = kippo::os::INVALID_HANDLE_VALUE;
}

CapturedStdout::CapturedStdout() { ::testing::internal::CaptureStdout(); }

// Taking the text here ends the capture even if the test never read it, so a later capture can
// begin.
CapturedStdout::~CapturedStdout() { text(); }

std::string CapturedStdout::text() {
    if (!taken_) {
        text_ = ::testing::internal::GetCapturedStdout();
        taken_ = true;
    }
    return text_;
}

std::vector<Step> conversation(const std::vector<kippoemu::Transfer>& log) {
    std::vector<Step> steps;
    for (const auto& transfer : log) {
        using Kind = kippoemu::Transfer::Kind;
        // Only Out, In and Reset transfers become steps; other kinds in the log are dropped.
        if (transfer.kind == Kind::Out || transfer.kind == Kind::In || transfer.kind == Kind::Reset)
            steps.push_back({transfer.kind, transfer.bytes});
    }
    return steps;
}

Step out(Bytes bytes) { return {kippoemu::Transfer::Kind::Out, std::move(bytes)}; }
Step in(Bytes bytes) { return {kippoemu::Transfer::Kind::In, std::move(bytes)}; }
Step reset() { return {kippoemu::Transfer::Kind::Reset, {}}; }

void PrintTo(const Step& step, std::ostream* os) {
    *os << kippoemu::describe({step.kind, 0, step.bytes, {}});
}

} // namespace kippotest
