// KVFS volumes in the virtual KIPPO's flash, bypassing the protocol: prepared
// for a test (formatted, with given files, with damaged or looping chains,
// never formatted) and read back to check what the device holds.
#ifndef TESTS_SUPPORT_KVFS_VOLUME_H
#define TESTS_SUPPORT_KVFS_VOLUME_H

#include "device_test.h"
#include "kvfs_format.h"
#include "virtual_kippo.h"
#include "volume_image.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kippotest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kAreaStart = 0x810000;

// Volumes for a test's device: the emulator's builder.
using kippoemu::VolumeImage;

// The volume as the device's flash holds it.
class StoredVolume {
public:
    explicit StoredVolume(const kippoemu::VirtualKippo& device, uint32_t start = kAreaStart);

    struct File {
        int position;
        std::string name;
        uint32_t size;
        bool operator==(const File&) const = default;
    };
    // The entries in use, in directory order.
    std::vector<File> files() const;
    const kippo::KvfsDirEntry* find(const std::string& name) const;
    // The sectors of a file's chain (a looping chain stops where it repeats).
    std::vector<uint16_t> chain(const std::string& name) const;
    // The file's bytes along its chain, up to its size.
    Bytes contents(const std::string& name) const;
    int32_t freeSectors(int32_t sectorCount = kippo::KVFS_MAX_SECTORS) const;
    const kippo::KvfsMasterBlock& block() const { return block_; }

private:
    const kippoemu::VirtualKippo& device_;
    uint32_t start_;
    kippo::KvfsMasterBlock block_{};
};

// What kippoemu's flash image holds, read from its file, not through
// kippoemu (which keeps the image to itself), into a device of the test's
// own, in memory only.
class FlashCopy {
public:
    explicit FlashCopy(const std::filesystem::path& image);
    StoredVolume volume() const { return StoredVolume(device_); }

private:
    kippoemu::VirtualKippo device_;
};

// Bytes that differ from sector to sector and from seed to seed.
Bytes patternBytes(size_t length, uint32_t seed = 1);

// Command bytes, for comparing with requestCommands().
inline constexpr uint8_t kProgramControl = 0x04; // the program-control request, start or stop
inline constexpr uint8_t kState = 0x05, kRead = 0x02, kStage = 0x03, kErase = 0x08, kProgram = 0x09;

// The command bytes of the requests the host sent, in order (data blocks
// left out).
std::vector<uint8_t> requestCommands(const kippoemu::VirtualKippo& device);
// The lengths of the program requests the host sent, in order.
std::vector<uint32_t> programLengths(const kippoemu::VirtualKippo& device);

// The fixture of the file-system tests: a device holding a prepared volume,
// and PC files in the test's folder.
class FileSystemTest : public DeviceTest {
protected:
    // Connects to a device whose area has `sectors` sectors, with `volume`
    // in its flash; traffic and clock records start empty.
    kippoemu::VirtualKippo& connectVolume(const VolumeImage& volume, uint32_t sectors = kippo::KVFS_MAX_SECTORS);
    std::string pcPath(const std::string& name) const { return folder.path() + "/" + name; }
    // Writes a PC file and returns its path.
    std::string writePcFile(const std::string& name, const Bytes& bytes) const;
    static Bytes readPcFile(const std::string& path);
    static bool pcFileExists(const std::string& path);
};

} // namespace kippotest

#endif
