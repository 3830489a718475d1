// The virtual KIPPO's NOR flash: its bytes in memory or in a mapped image
// file, and the erase and program that follow the NOR rules.
#include "nor_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kippoemu {

NorFlash::NorFlash(uint32_t size)
    : size_(size), memory_(size, 0xFF), eraseCounts_(size / kFlashSectorSize), programCounts_(size / kFlashSectorSize) {
    bytes_ = memory_.data();
}

NorFlash::~NorFlash() {
    if (mapped_) {
        ::msync(bytes_, size_, MS_SYNC);
        ::munmap(bytes_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr uint32_t kFillChunk = 64 * 1024;

// Gives the open image `fd` the blocks of all `size` bytes, so that no write
// into its mapping can find the disk full. 0 or an errno value.
int reserveImage(int fd, uint32_t size) { return ::posix_fallocate(fd, 0, static_cast<off_t>(size)); }

// Writes `size` bytes of 0xFF, an erased flash, from the start of `fd`.
int writeErased(int fd, uint32_t size) {
    const std::vector<uint8_t> erased(kFillChunk, 0xFF);
    for (uint32_t done = 0; done < size;) {
        const ssize_t written = ::pwrite(fd, erased.data(), std::min(kFillChunk, size - done), done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;
        done += static_cast<uint32_t>(written);
    }
    return 0;
}

std::string roomError(const std::string& path, uint32_t size, int error) {
    const std::string what = "no room for flash image " + path + " (" + std::to_string(size) + " bytes): ";
    if (error == EFBIG) return what + "larger than the file-size limit allows";
    return what + std::strerror(error);
}

// Takes the image for this process alone; another process (or another
// device here) that holds it is refused.
bool lockImage(int fd, const std::string& path, std::string& error) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    error = errno == EWOULDBLOCK ? "flash image " + path + " is in use by another virtual KIPPO"
                                 : "cannot lock flash image " + path + ": " + std::strerror(errno);
    return false;
}

// A new image is made whole under a name of its own and only then given its
// real name, so a disk that fills up or a process that dies on the way
// leaves no file there that a later start would take for an image. The
// result: the open, locked image; -1 with `error` set; or -2 when another
// process gave that name a file first.
int createImage(const std::string& path, uint32_t size, std::string& error) {
    std::string temporary = path + ".new-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open flash image " + path + ": " + std::strerror(errno);
        return -1;
    }
    const auto fail = [&](std::string message) {
        error = std::move(message);
        ::unlink(temporary.c_str());
        ::close(fd);
        return -1;
    };
    if (!lockImage(fd, temporary, error)) return fail(error);
    if (const int result = reserveImage(fd, size); result != 0 && result != EOPNOTSUPP && result != EINVAL)
        return fail(roomError(path, size, result));
    if (const int result = writeErased(fd, size); result != 0) return fail(roomError(path, size, result));
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return fd;
    const int renameError = errno;
    ::unlink(temporary.c_str());
    ::close(fd);
    if (renameError == EEXIST) return -2;
    error = "cannot create flash image " + path + ": " + std::strerror(renameError);
    return -1;
}

} // namespace

bool NorFlash::attachImage(const std::string& path, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = "flash image " + path + " is not a regular file";
        return false;
    }
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != ENOENT) {
            error = "cannot open flash image " + path + ": " + std::strerror(errno);
            return false;
        }
        fd = createImage(path, size_, error);
        if (fd == -1) return false;
    }
    if (fd < 0) {
        error = "cannot open flash image " + path + ": it keeps changing";
        return false;
    }
    const auto fail = [&](std::string message) {
        error = std::move(message);
        ::close(fd);
        return false;
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return fail("flash image " + path + " is not a regular file");
    if (!lockImage(fd, path, error)) return fail(error);
    if (static_cast<uint64_t>(status.st_size) != size_)
        return fail("flash image " + path + " holds " + std::to_string(status.st_size) + " bytes, not the " +
                    std::to_string(size_) + " of this device's flash");
    // An image that has holes (a sparse copy) gets its blocks now.
    if (const int result = reserveImage(fd, size_); result != 0 && result != EOPNOTSUPP && result != EINVAL)
        return fail(roomError(path, size_, result));
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return fail("cannot map flash image " + path + ": " + std::strerror(errno));
    bytes_ = static_cast<uint8_t*>(mapping);
    mapped_ = true;
    fd_ = fd;
    memory_.clear();
    memory_.shrink_to_fit();
    return true;
}

void NorFlash::sync() {
    if (mapped_) ::msync(bytes_, size_, MS_SYNC);
}

void NorFlash::eraseSector(uint32_t offset) {
    const uint32_t sector = offset / kFlashSectorSize;
    std::memset(bytes_ + sector * kFlashSectorSize, 0xFF, kFlashSectorSize);
    ++eraseCounts_.at(sector);
}

void NorFlash::program(uint32_t offset, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) bytes_[offset + i] &= data[i];
    for (uint32_t sector = offset / kFlashSectorSize; length && sector <= (offset + length - 1) / kFlashSectorSize; ++sector)
        ++programCounts_.at(sector);
}

} // namespace kippoemu
