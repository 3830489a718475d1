// How a device driver and the POSIX OS layer meet.
//
// The Windows side gets devices from SetupAPI and the KIPPO's USB driver. On
// POSIX the driver is a process (or thread) of ours, the virtual KIPPO, and
// this header is the contract between it and os_posix.cpp:
//
//   Registry. Under the runtime directory ($XDG_RUNTIME_DIR/kippo, else
//   /tmp/kippo-<uid>, mode 0700) each interface class has a folder named by
//   its GUID. A device published there at index N is a Unix-domain stream
//   socket N next to a lock file N.lock that the publisher holds locked for as
//   long as it lives, so a device whose process died is no longer present.
//   Enumeration lists the present devices of a class in ascending N. Named
//   mutexes live in the folder "mutex". These folders, and $XDG_RUNTIME_DIR
//   around them, count only while they are the user's own (see
//   folderProblem): anyone could make /tmp/kippo-<uid> first and publish a
//   device there.
//
//   Wire. The device path names the socket. Opening a path connects to it and
//   names the endpoint: "" for the control handle, or the text after the last
//   backslash of a pipe path ("PIPE0", "if000pipe001", ...); the driver
//   accepts or refuses the name. On a connection every call is one frame and
//   one answer: a write carries one whole transfer and is answered when the
//   device has taken it; a read asks for at most n bytes and is answered with
//   at most n bytes of one transfer (the device drops the rest of it); a
//   device control carries its code. A transfer holds at most
//   kLongestTransfer bytes, and a host sends none longer: a frame or an
//   answer that says it carries more comes from a peer out of step, and its
//   connection is given up before its data is read or made room for. A
//   connection that closes fails every call on it from then on. Each call
//   carries a number, one more than the last call's on its connection, and
//   its answer carries the same: a host that gave up waiting for an answer
//   knows it when it comes late, and drops it. The device serves the calls of
//   a connection in order, however late.
#ifndef KIPPOLINK_OS_POSIX_DEVICE_H
#define KIPPOLINK_OS_POSIX_DEVICE_H

#include "os.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/uio.h>

namespace kippo::os::posix {

// ---- Registry --------------------------------------------------------------

// The runtime directory: the override if a test set one, else the platform's,
// named as the system names it, however it is spelled. Created with mode 0700
// when missing, unless $XDG_RUNTIME_DIR, which holds it, is not the user's own
// (see runtimeProblem).
std::string runtimeDirectory();

// Internal: points this process at another runtime directory (tests run in
// parallel, each with a folder of its own). An empty path restores the
// platform's.
void setRuntimeDirectory(const std::string& path);

// "{00873FDF-61A8-11D1-AA5E-00C04FB1728B}"
std::string guidText(const GUID& guid);

std::string classDirectory(const GUID& interfaceClass);

// Why `path` cannot be a folder of the registry: it is not a real folder (a
// symbolic link, say), it is another user's, or group or others may write in
// it. Empty when it can.
std::string folderProblem(const std::string& path);
// The first problem of $XDG_RUNTIME_DIR when the runtime directory lies in it,
// then of the runtime directory, made when missing; empty when devices may be
// listed and mutexes made there.
std::string runtimeProblem();
// The first problem of the runtime directory and the class folder, both made
// when missing; empty when devices of the class may be published there.
std::string registryProblem(const GUID& interfaceClass);

// The socket paths of the present devices of a class, in enumeration order.
std::vector<std::string> presentDevices(const GUID& interfaceClass);

// A published device entry: holds the lock and the listening socket.
class Publication {
public:
    Publication() = default;
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;
    ~Publication();

    // Publishes at `index` under `interfaceClass`; false (with `error` set)
    // when another live device holds that index or the socket cannot be made.
    bool publish(const GUID& interfaceClass, unsigned index, std::string& error);
    // Removes the entry and closes the listening socket.
    void withdraw();

    bool published() const { return listenFd_ >= 0; }
    int listenFd() const { return listenFd_; }
    const std::string& path() const { return path_; }

private:
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string path_;
    std::string lockPath_;
};

// ---- Wire ------------------------------------------------------------------

enum class Op : uint8_t {
    Open = 1,    // data: the endpoint name
    Write = 2,   // data: the transfer
    Read = 3,    // value: the most bytes the reader takes
    Control = 4, // value: the device control code; data: the input buffer
};

struct FrameHeader {
    uint8_t op;     // Op in a call; 0 (done) or 1 (failed) in an answer
    uint8_t reserved[3];
    uint32_t value; // Read: length asked; Control: code; Write answer: bytes taken
    uint32_t length; // bytes of data that follow
    uint32_t number; // the call's number on its connection (the open's is 1); an answer's is its call's
};
static_assert(sizeof(FrameHeader) == 16);

inline constexpr uint8_t kAnswerDone = 0;
inline constexpr uint8_t kAnswerFailed = 1;

// The longest transfer a KIPPO has, in a frame's data or an answer's: all of
// its RAM, or all of its flash, in one read or write.
inline constexpr uint32_t kLongestTransfer = 0x200000;

// Sends a header and its data (length bytes) in full; false when the peer is
// gone. On a socket with a send time-out, `mayWaitMore` says whether to go on
// after each time-out, each signal and each piece sent while some of the
// frame remains, so a peer that takes the bytes slowly, or steadily, keeps
// the sender no longer than it allows; without it a time-out fails the send
// and a signal does not.
bool sendFrame(int fd, const FrameHeader& header, const void* data, const std::function<bool()>& mayWaitMore = {});
// Receives exactly `length` bytes; false when the peer is gone.
bool receiveAll(int fd, void* buffer, size_t length);
// Receives a header; false when the peer is gone.
bool receiveHeader(int fd, FrameHeader& header);
// Receives and drops `length` bytes.
bool discard(int fd, size_t length);
// Moves the `count` buffers at `next` past `bytes` bytes that a sendmsg or
// recvmsg has moved.
void advanceParts(iovec*& next, size_t& count, size_t bytes);

} // namespace kippo::os::posix

#endif
