/*
 * Models the device's NOR flash: it starts as an in-memory buffer of 0xFF and can be moved onto a
 * file mapped shared, so every change reaches the file. Erase and program both write through
 * bytes_, whichever backing it points at, and count per sector how often each happened.
 * attachImage drops the buffer's contents instead of copying them.
 */
#include "flash.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kippoemu {

Flash::Flash(uint32_t size)
    : size_(size), memory_(size, 0xFF), eraseCounts_(size / kFlashSectorSize), programCounts_(size / kFlashSectorSize) {
    bytes_ = memory_.data();
}

Flash::~Flash() {
    if (mapped_) {
        ::msync(bytes_, size_, MS_SYNC);
        ::munmap(bytes_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

bool Flash::attachImage(const std::string& path, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = "flash image " + path + " is not a regular file";
        return false;
    }
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // O_EXCL creates the file only when it is still missing, so a file that appears in between
    // makes the open fail rather than being sized over.
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0) {
        error = "cannot open flash image " + path + ": " + std::strerror(errno);
        return false;
    }
    // Checked again on the opened descriptor, since the path may have changed since the stat.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "flash image " + path + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (created) {
        if (::ftruncate(fd, size_) != 0) {
            error = "cannot size flash image " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
    } else if (static_cast<uint64_t>(status.st_size) != size_) {
        error = "flash image " + path + " holds " + std::to_string(status.st_size) + " bytes, not the " +
                std::to_string(size_) + " of this device's flash";
        ::close(fd);
        return false;
    }
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        error = "cannot map flash image " + path + ": " + std::strerror(errno);
        ::close(fd);
        // Only a file this call created is removed.
        if (created) ::unlink(path.c_str());
        return false;
    }
    bytes_ = static_cast<uint8_t*>(mapping);
    // A new image reads as erased flash.
    if (created) std::memset(bytes_, 0xFF, size_);
    mapped_ = true;
    fd_ = fd;
    memory_.clear();
    memory_.shrink_to_fit();
    return true;
}

void Flash::sync() {
    if (mapped_) ::msync(bytes_, size_, MS_SYNC);
}

void Flash::eraseSector(uint32_t offset) {
    const uint32_t sector = offset / kFlashSectorSize;
    std::memset(bytes_ + sector * kFlashSectorSize, 0xFF, kFlashSectorSize);
    ++eraseCounts_.at(sector);
}

void Flash::program(uint32_t offset, const uint8_t* data, uint32_t length) {
    // AND only clears bits: 0xF0 programmed with 0x3C leaves 0x30.
    for (uint32_t i = 0; i < length; ++i) bytes_[offset + i] &= data[i];
    // A zero length counts no sector; a range that crosses a sector boundary counts each sector it
    // touches.
    for (uint32_t sector = offset / kFlashSectorSize; length && sector <= (offset + length - 1) / kFlashSectorSize; ++sector)
        ++programCounts_.at(sector);
}

} // namespace kippoemu
