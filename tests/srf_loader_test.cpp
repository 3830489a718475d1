// Loading SRF program images: the lines printed, the memory writes on the
// wire, the bytes that land in device RAM and the program stop and start.
#include "device_test.h"

#include "kippolink.h"
#include "srf_loader.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kippotest;
using ::testing::ElementsAre;

namespace {

// While set, the loader's work buffer cannot be had.
std::atomic<bool> refuseWorkBuffer{false};

} // namespace

// Replaces the global nothrow array new for the whole test program. A request of exactly
// kippo::kSrfWorkBufferSize bytes is refused only while refuseWorkBuffer is set. Every other size
// goes to the throwing form, and a failure there becomes nullptr, because the nothrow form must
// return rather than throw.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (refuseWorkBuffer && size == kippo::kSrfWorkBufferSize) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// An SRF file put together field by field. Bytes the loader does not use
// hold 0xA5, so a field read from the wrong place shows.
class SrfImage {
public:
    // Grows to the full header size even though only two fields are written, so every image holds
    // at least a whole header unless cutAt shortens it.
    SrfImage(uint16_t kind, uint32_t firstSection) {
        put(kippo::SrfHeader::kind, kind, 2);
        put(kippo::SrfHeader::firstSection, firstSection, 4);
        grow(kippo::SrfHeader::size);
    }
    // A section header can be placed anywhere, and the chain between headers comes only from each
    // header's next value. A later data() or section() over the same bytes overwrites them.
    SrfImage& section(uint32_t at, uint32_t next, uint32_t address, uint32_t dataOffset, uint32_t size) {
        using Fields = kippo::SrfSectionHeader;
        grow(at + Fields::size);
        put(at + Fields::nextSection, next, 4);
        put(at + Fields::loadAddress, address, 4);
        put(at + Fields::dataOffset, dataOffset, 4);
        put(at + Fields::dataSize, size, 4);
        return *this;
    }
    SrfImage& data(uint32_t at, const Bytes& data) {
        grow(at + data.size());
        std::copy(data.begin(), data.end(), bytes_.begin() + at);
        return *this;
    }
    // Used to end a file mid-field or mid-data. A length past the end pads with zeros, not 0xA5.
    SrfImage& cutAt(size_t length) {
        bytes_.resize(length);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    void grow(size_t length) {
        if (bytes_.size() < length) bytes_.resize(length, 0xA5);
    }
    // Writes big-endian, most significant byte first: put(at, 0x120000, 4) gives 00 12 00 00. The
    // requests that readWire decodes from the wire are little-endian instead.
    void put(size_t at, uint32_t value, int width) {
        grow(at + width);
        for (int i = 0; i < width; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
    Bytes bytes_;
};

// Neighbouring bytes differ, and the i/251 term shifts the 256-byte cycle of i*13, so the pattern
// does not simply repeat every 256 bytes. For example, pattern(4, 1) is 1, 14, 27, 40.
Bytes pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
    return bytes;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct MemoryWrite {
    uint32_t address;
    uint32_t length;
    bool operator==(const MemoryWrite&) const = default;
};
void PrintTo(const MemoryWrite& write, std::ostream* os) {
    *os << std::hex << "0x" << write.address << "+" << std::dec << write.length;
}

// The wire read back: the memory writes (each request and its data block)
// and the program-control requests, in order.
struct Wire {
    std::vector<MemoryWrite> writes;
    std::vector<uint8_t> programModes;
    // firstWrite and stop keep the smallest index, while lastWrite and start keep the largest.
    // Their SIZE_MAX and 0 starting values are only compared when writes were seen.
    size_t firstWrite = SIZE_MAX, lastWrite = 0, stop = SIZE_MAX, start = 0;
};
Wire readWire(const kippoemu::VirtualKippo& device) {
    Wire wire;
    const auto outs = device.outTransfers();
    for (size_t i = 0; i < outs.size(); ++i) {
        const Bytes& bytes = outs[i];
        // A memory-write request is 0x03 followed by address and length as little-endian 32-bit
        // values. The cast before each top shift keeps a top byte of 0x80 or more from overflowing
        // int.
        if (bytes.size() == 9 && bytes[0] == 0x03) {
            const uint32_t address = bytes[1] | bytes[2] << 8 | bytes[3] << 16 | static_cast<uint32_t>(bytes[4]) << 24;
            const uint32_t length = bytes[5] | bytes[6] << 8 | bytes[7] << 16 | static_cast<uint32_t>(bytes[8]) << 24;
            wire.writes.push_back({address, length});
            wire.firstWrite = std::min(wire.firstWrite, i);
            wire.lastWrite = i;
            // Skipping the data block keeps a 9-byte block that happens to begin with 0x03 from
            // being read as another request.
            if (length != 0) ++i; // its data block
        } else if (bytes.size() == 2 && bytes[0] == 0x04) {
            wire.programModes.push_back(bytes[1]);
            // Mode 3 is counted as the stop and mode 1 as the start. Keeping the first stop and
            // the last start lets each be compared against all the writes.
            if (bytes[1] == 3) wire.stop = std::min(wire.stop, i);
            if (bytes[1] == 1) wire.start = i;
        }
    }
    return wire;
}

class SrfLoaderTest : public DeviceTest {
protected:
    // Each call with the default name overwrites the same file in the test folder.
    std::string writeFile(const Bytes& bytes, const std::string& name = "image.srf") {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// Lies inside 0x110000..0x13FFFF, the range each case first fills with 0xAA, so bytes the loader
// does not write read back as 0xAA.
constexpr uint32_t kLoad = 0x120000; // in the device's RAM

TEST_F(SrfLoaderTest, FilesOfEveryShape) {
    struct Landing {
        uint32_t address;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        Bytes file;
        int32_t result;
        std::string printed;
        std::vector<MemoryWrite> writes;
        std::vector<Landing> landed;
    };
    // big spans three 32768-byte chunks, since 70000 = 32768 + 32768 + 4464, which gives the write
    // lengths expected below.
    const Bytes four = pattern(4, 1), big = pattern(70000, 2), eight = pattern(8, 3), sixteen = pattern(16, 4);
    const Bytes twelve = pattern(12, 9);
    // Results seen here are 0 for a loaded file, 2 for the 15-byte file, and 3 for any kind other
    // than 6 or 14. A section of size 0 or data offset 0 prints and writes nothing. A chain ends
    // at a header already visited, past the file, or cut short. The expected landings put zeros
    // where the file holds too few bytes: with data at 136 and the file cut at 144, only 8 of 32
    // bytes exist.
    const std::vector<Case> cases = {
        {"15 bytes", SrfImage(14, 0).cutAt(15).bytes(), 2, "", {}, {}},
        {"kind 6 without sections", SrfImage(6, 0).bytes(), 0, "\n", {}, {}},
        {"kind 14 without sections", SrfImage(14, 0).bytes(), 0, "\n", {}, {}},
        {"kind 7", SrfImage(7, 16).section(16, 0, kLoad, 60, 4).data(60, four).bytes(), 3, "", {}, {}},
        {"kind 15", SrfImage(15, 16).section(16, 0, kLoad, 60, 4).data(60, four).bytes(), 3, "", {}, {}},
        {"kind 262", SrfImage(262, 16).section(16, 0, kLoad, 60, 4).data(60, four).bytes(), 3, "", {}, {}},
        {"one section", SrfImage(14, 16).section(16, 0, kLoad, 60, 4).data(60, four).bytes(), 0,
         "\n  120000-120003\n", {{kLoad, 4}}, {{kLoad, four}}},
        {"70000 bytes in three chunks", SrfImage(6, 16).section(16, 0, kLoad, 60, 70000).data(60, big).bytes(), 0,
         "\n  120000-13116f\n", {{kLoad, 32768}, {kLoad + 32768, 32768}, {kLoad + 65536, 4464}}, {{kLoad, big}}},
        {"sections of size 0 and of data offset 0 are skipped",
         SrfImage(14, 16)
             .section(16, 60, 0x110000, 200, 0)
             .section(60, 104, 0x118000, 0, 8)
             .section(104, 0, kLoad, 148, 8)
             .data(148, eight)
             .data(200, eight)
             .bytes(),
         0, "\n  120000-120007\n", {{kLoad, 8}}, {{kLoad, eight}, {0x110000, Bytes(8, 0xAA)}, {0x118000, Bytes(8, 0xAA)}}},
        {"a second header past the end", SrfImage(14, 16).section(16, 500, kLoad, 60, 4).data(60, four).bytes(), 0,
         "\n  120000-120003\n", {{kLoad, 4}}, {{kLoad, four}}},
        {"a second header cut short",
         SrfImage(14, 16).section(16, 64, kLoad, 60, 4).data(60, four).section(64, 0, 0x130000, 16, 4).cutAt(107).bytes(),
         0, "\n  120000-120003\n", {{kLoad, 4}}, {{kLoad, four}, {0x130000, Bytes(4, 0xAA)}}},
        {"a chain that loops back to its first header",
         SrfImage(14, 16)
             .section(16, 60, kLoad, 104, 4)
             .section(60, 16, kLoad + 16, 108, 8)
             .data(104, four)
             .data(108, eight)
             .bytes(),
         0, "\n  120000-120003\n  120010-120017\n", {{kLoad, 4}, {kLoad + 16, 8}}, {{kLoad, four}, {kLoad + 16, eight}}},
        {"a header that links to itself", SrfImage(14, 16).section(16, 16, kLoad, 60, 4).data(60, four).bytes(), 0,
         "\n  120000-120003\n", {{kLoad, 4}}, {{kLoad, four}}},
        {"a chain that loops back to its second header",
         SrfImage(14, 16)
             .section(16, 60, kLoad, 148, 4)
             .section(60, 104, kLoad + 16, 152, 4)
             .section(104, 60, kLoad + 32, 156, 4)
             .data(148, twelve)
             .bytes(),
         0, "\n  120000-120003\n  120010-120013\n  120020-120023\n", {{kLoad, 4}, {kLoad + 16, 4}, {kLoad + 32, 4}},
         {{kLoad, Bytes(twelve.begin(), twelve.begin() + 4)}, {kLoad + 16, Bytes(twelve.begin() + 4, twelve.begin() + 8)}}},
        {"a file that ends inside a section",
         SrfImage(14, 16).section(16, 0, kLoad, 60, 100).data(60, sixteen).bytes(), 0, "\n  120000-120063\n",
         {{kLoad, 100}}, {{kLoad, concat(sixteen, Bytes(84, 0))}, {kLoad + 100, Bytes(4, 0xAA)}}},
        {"a file that ends in the first of two chunks",
         SrfImage(14, 16).section(16, 0, kLoad, 60, 40000).data(60, sixteen).bytes(), 0, "\n  120000-129c3f\n",
         {{kLoad, 32768}, {kLoad + 32768, 7232}}, {{kLoad, concat(sixteen, Bytes(40000 - 16, 0))}}},
        // The work buffer still holds earlier bytes where these chunks come short.
        {"a file that ends in the second of three chunks",
         SrfImage(14, 16).section(16, 0, kLoad, 60, 70000).data(60, Bytes(big.begin(), big.begin() + 40000)).bytes(), 0,
         "\n  120000-13116f\n", {{kLoad, 32768}, {kLoad + 32768, 32768}, {kLoad + 65536, 4464}},
         {{kLoad, concat(Bytes(big.begin(), big.begin() + 40000), Bytes(30000, 0))}}},
        {"a file that ends inside its second section",
         SrfImage(14, 16)
             .section(16, 60, kLoad, 104, 32)
             .section(60, 0, kLoad + 64, 136, 32)
             .data(104, Bytes(big.begin(), big.begin() + 40))
             .cutAt(144)
             .bytes(),
         0, "\n  120000-12001f\n  120040-12005f\n", {{kLoad, 32}, {kLoad + 64, 32}},
         {{kLoad, Bytes(big.begin(), big.begin() + 32)},
          {kLoad + 64, concat(Bytes(big.begin() + 32, big.begin() + 40), Bytes(24, 0))}}},
        {"data past the end of the file", SrfImage(14, 16).section(16, 0, kLoad, 5000, 8).bytes(), 0,
         "\n  120000-120007\n", {{kLoad, 8}}, {{kLoad, Bytes(8, 0)}}},
        {"an address of more than six digits",
         SrfImage(14, 16).section(16, 0, 0x12345678, 60, 16).data(60, sixteen).bytes(), 0, "\n  12345678-12345687\n",
         {{0x12345678, 16}}, {}},
        {"a section that wraps at 4 GiB", SrfImage(14, 16).section(16, 0, 0xFFFFFFF8, 60, 16).data(60, sixteen).bytes(),
         0, "\n  fffffff8-000007\n", {{0xFFFFFFF8, 16}}, {}},
        {"low addresses padded to six digits", SrfImage(14, 16).section(16, 0, 0x1000, 60, 16).data(60, sixteen).bytes(),
         0, "\n  001000-00100f\n", {{0x1000, 16}}, {}},
    };
    // Each case runs with and without stopApp on a freshly connected device. ismExit and
    // devices.clear at the end let the next run connect anew.
    for (const Case& c : cases) {
        for (int32_t stopApp : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (stopApp ? ", program stopped" : ""));
            auto& device = connectDevice();
            // The fill is followed by clearing the traffic, so the fill is not read back as the
            // loader's writes.
            device.writeMemory(0x110000, Bytes(0x30000, 0xAA));
            device.clearTraffic();
            const std::string path = writeFile(c.file);
            CapturedStdout output;
            EXPECT_EQ(ismWriteSrfFile(path.c_str(), stopApp), c.result);
            // The printout is a line feed and then one line per loaded section, giving start and
            // last address in hex padded to six digits. The last address is address + size - 1 in
            // 32 bits: 0x120000 + 70000 - 1 = 0x13116f, and 0xFFFFFFF8 + 16 - 1 wraps to 000007.
            EXPECT_EQ(output.text(), c.printed);

            const Wire wire = readWire(device);
            EXPECT_EQ(wire.writes, c.writes);
            for (const Landing& landing : c.landed)
                EXPECT_EQ(device.readMemory(landing.address, static_cast<uint32_t>(landing.bytes.size())), landing.bytes)
                    << std::hex << landing.address;
            // With stopApp, even files rejected with 2 or 3 show exactly one stop followed by one
            // start. The order checks apply only where writes happened.
            if (stopApp) {
                EXPECT_THAT(wire.programModes, ElementsAre(3, 1));
                if (!c.writes.empty()) {
                    EXPECT_LT(wire.stop, wire.firstWrite);
                    EXPECT_GT(wire.start, wire.lastWrite);
                }
            } else {
                EXPECT_TRUE(wire.programModes.empty());
            }
            // Either way the device program is running once the call returns.
            EXPECT_EQ(device.withFirmware([&](auto& f) { return f.programState(); }), kippoemu::kProgramRunning);
            ismExit();
            devices.clear();
        }
    }
}

TEST_F(SrfLoaderTest, TheOneSectionExampleOnTheWire) {
    // kind 14, first section at 16; the section: next 0, load address
    // 0x1000, data at 60, 4 bytes.
    Bytes file(64, 0);
    // The file's fields are big-endian, so each small value sits in the last byte of its field.
    // Unset bytes here are 0 rather than 0xA5.
    file[1] = 14;
    file[11] = 16;
    file[16 + 12] = 0x10;
    file[16 + 37] = 60;
    file[16 + 41] = 4;
    file[60] = 0xC0, file[61] = 0xFF, file[62] = 0xEE, file[63] = 0x01;
    auto& device = connectDevice();
    const std::string path = writeFile(file);
    CapturedStdout output;
    EXPECT_EQ(ismWriteSrfFile(path.c_str(), 0), 0);
    EXPECT_EQ(output.text(), "\n  001000-001003\n");
    // The whole conversation is one little-endian request for address 0x1000 and length 4,
    // followed by the four data bytes as their own transfer. Without stopApp no program-control
    // request is sent.
    EXPECT_THAT(conversation(device.traffic()),
                ElementsAre(out({0x03, 0x00, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}), out({0xC0, 0xFF, 0xEE, 0x01})));
}

// Only a regular file is loaded: a pipe's open would wait for a writer, a
// folder or a device is no image. None stops the device program.
TEST_F(SrfLoaderTest, AFileThatCannotBeOpenedSendsNothing) {
    auto& device = connectDevice();
    const std::string fifo = folder.path() + "/fifo.srf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each of these must return 1, print nothing and send nothing, with or without stopApp.
    const std::vector<const char*> paths = {nullptr, "/no/such/folder/missing.srf", fifo.c_str(), folder.path().c_str(),
                                            "/dev/zero"};
    for (const char* path : paths) {
        for (int32_t stopApp : {0, 1}) {
            const std::string name = path ? path : "null";
            CapturedStdout output;
            // Runs on another thread so that a loader blocking in its open shows up as a failure
            // after five seconds instead of hanging the test.
            auto call = std::async(std::launch::async, [&] { return ismWriteSrfFile(path, stopApp); });
            int unblocker = -1;
            if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
                ADD_FAILURE() << name << ": the call waits";
                // Opening the FIFO for writing without blocking succeeds while the loader waits as
                // its reader, which lets that open return. With no reader it fails, and unblocker
                // stays negative.
                unblocker = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC); // a writer lets the open end
            }
            // get also waits for the thread, so output and traffic are checked only after the call
            // has ended.
            EXPECT_EQ(call.get(), 1) << name;
            if (unblocker >= 0) ::close(unblocker);
            EXPECT_EQ(output.text(), "") << name;
            EXPECT_TRUE(device.traffic().empty()) << name;
        }
    }
}

TEST_F(SrfLoaderTest, WithoutItsWorkBufferTheLoaderLeavesTheDeviceAlone) {
    auto& device = connectDevice();
    const std::string path = writeFile(SrfImage(14, 16).section(16, 0, kLoad, 60, 4).data(60, pattern(4, 1)).bytes());
    // The image is well formed, so the result of 1 comes from the refused work buffer.
    refuseWorkBuffer = true;
    CapturedStdout output;
    EXPECT_EQ(ismWriteSrfFile(path.c_str(), 1), 1);
    // Cleared straight after the call, so only that call sees allocations of this size refused.
    refuseWorkBuffer = false;
    EXPECT_EQ(output.text(), "");
    // Even with stopApp set to 1, nothing reaches the device, so no stop is sent that would need a
    // matching start.
    EXPECT_TRUE(device.traffic().empty());
    // And with it, the same file loads.
    EXPECT_EQ(ismWriteSrfFile(path.c_str(), 1), 0);
    EXPECT_EQ(device.readMemory(kLoad, 4), pattern(4, 1));
}

// No device is connected here, yet the call returns 0 and prints the section as if it had loaded.
TEST_F(SrfLoaderTest, WithNoSlotOpenAWellFormedFileStillLoadsToNowhere) {
    const std::string path = writeFile(SrfImage(14, 16).section(16, 0, kLoad, 60, 4).data(60, pattern(4, 1)).bytes());
    CapturedStdout output;
    EXPECT_EQ(ismWriteSrfFile(path.c_str(), 1), 0);
    EXPECT_EQ(output.text(), "\n  120000-120003\n");
}

// Offsets from 2 GiB on are unsigned and reach that far into the file.
TEST_F(SrfLoaderTest, OffsetsPast2GiBReachIntoTheFile) {
    // Both offsets have the top bit set, so reading them as signed 32-bit values would make them
    // negative.
    const uint32_t header = 0x80000000u, data = 0xC0000000u;
    const Bytes start = SrfImage(14, header).bytes();
    // Takes the section header's bytes from an image where it was built at offset 16, so they can
    // be written on their own at header.
    const Bytes section = [] {
        Bytes bytes = SrfImage(14, 0).section(16, 0, kLoad, data, 8).bytes();
        return Bytes(bytes.begin() + 16, bytes.end());
    }();
    const Bytes contents = pattern(8, 7);
    const std::string path = folder.path() + "/sparse.srf";
    // Writing at these offsets leaves holes that read back as zeros, so the file is over 3 GiB
    // long while holding only these few bytes of content.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    ASSERT_EQ(::pwrite(fd, section.data(), section.size(), header), static_cast<ssize_t>(section.size()));
    ASSERT_EQ(::pwrite(fd, contents.data(), contents.size(), data), static_cast<ssize_t>(contents.size()));
    ::close(fd);

    auto& device = connectDevice();
    CapturedStdout output;
    EXPECT_EQ(ismWriteSrfFile(path.c_str(), 0), 0);
    EXPECT_EQ(output.text(), "\n  120000-120007\n");
    EXPECT_EQ(device.readMemory(kLoad, 8), contents);
}

} // namespace
