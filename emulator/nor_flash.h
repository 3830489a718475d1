// The virtual KIPPO's NOR flash: bytes that only an erase sets (a whole
// 4096-byte sector to 0xFF) and programming can only clear, with erase and
// program counts per sector.
//
// The bytes live in memory, or in an image file mapped shared, so that the
// file shows each erase and program the moment it is done; a process killed
// at any point leaves the image as the device would hold it after a power cut.
#ifndef EMULATOR_NOR_FLASH_H
#define EMULATOR_NOR_FLASH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kippoemu {

inline constexpr uint32_t kFlashSectorSize = 4096;

class NorFlash {
public:
    // An erased flash of `size` bytes (a whole number of sectors) in memory.
    explicit NorFlash(uint32_t size);
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;
    ~NorFlash();

    // Backs the flash by the image file at `path`: an existing file must be a
    // regular file of exactly size() bytes and is used as it is; a missing one
    // is created erased, written out in full before it takes that name. The
    // image is locked for as long as the flash uses it, so a second device on
    // it is refused. False, with `error` set and nothing written, when the
    // file cannot serve (in use, the wrong size, no room for it).
    bool attachImage(const std::string& path, std::string& error);
    // Writes the image's pages out (the mapping already holds every change).
    void sync();

    uint32_t size() const { return size_; }
    const uint8_t* bytes() const { return bytes_; }
    // Direct access for preparing a device in tests, bypassing the NOR rules.
    uint8_t* rawBytes() { return bytes_; }

    // Sets the sector holding `offset` to 0xFF.
    void eraseSector(uint32_t offset);
    // ANDs `length` bytes into the flash at `offset` (bits go only from 1 to 0).
    void program(uint32_t offset, const uint8_t* data, uint32_t length);

    uint32_t eraseCount(uint32_t sector) const { return eraseCounts_.at(sector); }
    uint32_t programCount(uint32_t sector) const { return programCounts_.at(sector); }

private:
    uint32_t size_;
    uint8_t* bytes_ = nullptr;
    std::vector<uint8_t> memory_;
    bool mapped_ = false;
    int fd_ = -1;
    std::vector<uint32_t> eraseCounts_;
    std::vector<uint32_t> programCounts_;
};

} // namespace kippoemu

#endif
