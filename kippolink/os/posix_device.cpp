// The registry and the wire between the POSIX OS layer and a device driver.
#include "posix_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kippo::os::posix {

namespace {

std::mutex overrideMutex;
std::string& runtimeOverride() {
    static auto* path = new std::string;
    return *path;
}

// A folder that cannot be made shows in the check of it that follows.
void makeDirectory(const std::string& path) { ::mkdir(path.c_str(), 0700); }

bool isNumber(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// True when some live process holds the lock file at `path`.
bool lockIsHeld(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The runtime directory, and in `base` the folder it lies in when that must
// be the user's own too: $XDG_RUNTIME_DIR, in which no one else may rename
// our folder away and put theirs in its place. /tmp's sticky bit keeps
// /tmp/kippo-<uid>, and a test's folder is its own affair.
std::string runtimePath(std::string& base) {
    {
        std::lock_guard lock(overrideMutex);
        if (!runtimeOverride().empty()) return runtimeOverride();
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (!xdg || !*xdg) return "/tmp/kippo-" + std::to_string(::getuid());
    base = xdg;
    return base + "/kippo";
}

// `path` as the system names it, its symbolic links, "." and ".." and its
// repeated and trailing slashes resolved; as it stands when it cannot be.
std::string canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string canonical = resolved;
    std::free(resolved);
    return canonical;
}

} // namespace

// Named as the system names it, so that every device path and mutex made
// from it is one however $XDG_RUNTIME_DIR is spelled; the checks of the
// folders look at them as spelled.
std::string runtimeDirectory() {
    std::string base;
    const std::string root = runtimePath(base);
    if (base.empty() || folderProblem(base).empty()) makeDirectory(root);
    return canonicalPath(root);
}

std::string runtimeProblem() {
    std::string base;
    const std::string root = runtimePath(base);
    if (!base.empty())
        if (std::string problem = folderProblem(base); !problem.empty()) return problem;
    makeDirectory(root);
    return folderProblem(root);
}

void setRuntimeDirectory(const std::string& path) {
    std::lock_guard lock(overrideMutex);
    runtimeOverride() = path;
}

std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

std::string classDirectory(const GUID& interfaceClass) {
    return runtimeDirectory() + "/" + guidText(interfaceClass);
}

std::string folderProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return path + ": " + std::strerror(errno);
    if (S_ISLNK(status.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return path + " is not a folder";
    if (status.st_uid != ::geteuid())
        return path + " belongs to user id " + std::to_string(status.st_uid) + ", not " + std::to_string(::geteuid());
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return path + " may be written by group or others";
    return {};
}

std::string registryProblem(const GUID& interfaceClass) {
    if (std::string problem = runtimeProblem(); !problem.empty()) return problem;
    const std::string folder = classDirectory(interfaceClass);
    makeDirectory(folder);
    return folderProblem(folder);
}

std::vector<std::string> presentDevices(const GUID& interfaceClass) {
    const std::string folder = classDirectory(interfaceClass);
    std::vector<std::pair<unsigned long, std::string>> found;
    if (!runtimeProblem().empty() || !folderProblem(folder).empty()) return {};
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (!isNumber(entry->d_name)) continue;
            const std::string path = folder + "/" + entry->d_name;
            if (lockIsHeld(path + ".lock"))
                found.emplace_back(std::strtoul(entry->d_name, nullptr, 10), path);
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [index, path] : found) paths.push_back(std::move(path));
    return paths;
}

Publication::~Publication() { withdraw(); }

bool Publication::publish(const GUID& interfaceClass, unsigned index, std::string& error) {
    withdraw();
    if (std::string problem = registryProblem(interfaceClass); !problem.empty()) {
        error = "unsafe folder: " + problem;
        return false;
    }
    const std::string folder = classDirectory(interfaceClass);
    path_ = folder + "/" + std::to_string(index);
    lockPath_ = path_ + ".lock";

    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) {
        error = "device path too long for a socket: " + path_;
        return false;
    }
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        error = "cannot create " + lockPath_ + ": " + std::strerror(errno);
        return false;
    }
    // An enumerator may hold the lock for a moment while it looks; a live
    // device holds it for good.
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
        if (!locked) ::usleep(1000);
    }
    if (!locked) {
        error = "another device is published at " + path_;
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    ::unlink(path_.c_str()); // a socket left by a device that died
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        withdraw();
        return false;
    }
    return true;
}

void Publication::withdraw() {
    if (listenFd_ >= 0) {
        ::unlink(path_.c_str());
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (lockFd_ >= 0) {
        ::unlink(lockPath_.c_str());
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

// A sender with a time to keep sends at most this much in one call, and
// looks at its time between the calls, however fast the peer takes them.
constexpr size_t kLongestPiece = 64 * 1024;

// Header and data go out in one call where the socket takes them whole.
bool sendFrame(int fd, const FrameHeader& header, const void* data, const std::function<bool()>& mayWaitMore) {
    iovec parts[2] = {{const_cast<FrameHeader*>(&header), sizeof header},
                      {const_cast<void*>(data), data ? header.length : 0}};
    iovec* next = parts;
    size_t count = 2;
    while (count > 0) {
        iovec piece[2];
        size_t pieces = 0;
        for (size_t room = mayWaitMore ? kLongestPiece : SIZE_MAX; pieces < count && room > 0; ++pieces) {
            piece[pieces] = next[pieces];
            piece[pieces].iov_len = std::min(piece[pieces].iov_len, room);
            room -= piece[pieces].iov_len;
        }
        msghdr message{};
        message.msg_iov = piece;
        message.msg_iovlen = pieces;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        const bool interrupted = sent < 0 && errno == EINTR;
        const bool timedOut = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if ((interrupted || timedOut) && (mayWaitMore ? mayWaitMore() : interrupted)) continue;
        if (sent <= 0) return false;
        advanceParts(next, count, static_cast<size_t>(sent));
        if (count > 0 && mayWaitMore && !mayWaitMore()) return false;
    }
    return true;
}

void advanceParts(iovec*& next, size_t& count, size_t bytes) {
    while (count > 0 && bytes >= next->iov_len) {
        bytes -= next->iov_len;
        ++next;
        --count;
    }
    if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + bytes;
        next->iov_len -= bytes;
    }
}

bool receiveAll(int fd, void* buffer, size_t length) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, bytes + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receiveHeader(int fd, FrameHeader& header) { return receiveAll(fd, &header, sizeof header); }

bool discard(int fd, size_t length) {
    char scratch[4096];
    while (length > 0) {
        size_t part = std::min(length, sizeof scratch);
        if (!receiveAll(fd, scratch, part)) return false;
        length -= part;
    }
    return true;
}

} // namespace kippo::os::posix
