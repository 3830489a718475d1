// The library's platform calls on POSIX, the table's defaults (see
// system_calls.h).
//
// Divisions, in order:
//   1. handle objects and the handle table
//   2. the system clock (the clock in use and the time calls: clock.cpp)
//   3. device-interface enumeration (SetupDi*)
//   4. files on device and pipe paths (CreateFileA, ReadFile, WriteFile,
//      DeviceIoControl)
//   5. named mutexes
//   6. CloseHandle
//   7. PC files
//
// Devices are published by a driver of ours, the virtual KIPPO; the registry
// and the wire are described in posix_device.h.
#include "clock.h"
#include "system_calls.h"
#include "posix_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kippo::os {

// ---- 1. Handle objects and the handle table --------------------------------

namespace {

struct Object {
    virtual ~Object() = default;
};

// Made on first use, so that loading the library runs none of its code.
std::mutex tableMutex;
std::unordered_set<Object*>& table() {
    static auto* objects = new std::unordered_set<Object*>;
    return *objects;
}

HANDLE enter(Object* object) {
    std::lock_guard lock(tableMutex);
    table().insert(object);
    return object;
}

template <class T>
T* lookup(HANDLE handle) {
    std::lock_guard lock(tableMutex);
    auto* object = static_cast<Object*>(handle);
    if (!table().count(object)) return nullptr;
    return dynamic_cast<T*>(object);
}

} // namespace

// ---- 2. The system clock ---------------------------------------------------

namespace {

class SystemClock final : public Clock {
public:
    uint64_t nowMs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void pause(uint32_t ms, Pause) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

constinit SystemClock systemClockInstance;

} // namespace

Clock& systemClock() { return systemClockInstance; }

// ---- 3. Device-interface enumeration ---------------------------------------

namespace {

// A snapshot of the present interfaces of one class, taken when the set is made.
struct DeviceSet final : Object {
    GUID interfaceClass{};
    std::vector<std::string> paths;
};

} // namespace

HDEVINFO platform::SetupDiGetClassDevsA(const GUID* classGuid, const char*, HWND, DWORD flags) {
    if (!classGuid || !(flags & DIGCF_DEVICEINTERFACE)) return INVALID_HANDLE_VALUE;
    auto* set = new DeviceSet;
    set->interfaceClass = *classGuid;
    set->paths = posix::presentDevices(*classGuid);
    return enter(set);
}

BOOL platform::SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA*, const GUID* classGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data) {
    auto* set = lookup<DeviceSet>(handle);
    if (!set || !classGuid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return 0;
    if (!(*classGuid == set->interfaceClass) || memberIndex >= set->paths.size()) return 0;
    data->InterfaceClassGuid = *classGuid;
    data->Flags = 1; // active
    data->Reserved = memberIndex + 1;
    return 1;
}

BOOL platform::SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA*) {
    auto* set = lookup<DeviceSet>(handle);
    if (!set || !data || data->Reserved == 0 || data->Reserved > set->paths.size()) return 0;
    const std::string& path = set->paths[data->Reserved - 1];
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize) *requiredSize = needed;
    if (!detail || detailSize < needed) return 0;
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return 0;
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return 1;
}

BOOL platform::SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    auto* set = lookup<DeviceSet>(handle);
    if (!set) return 0;
    {
        std::lock_guard lock(tableMutex);
        table().erase(set);
    }
    delete set;
    return 1;
}

// ---- 4. Files on device and pipe paths -------------------------------------
//
// A call on a device handle waits for the device at most kDeviceWaitMs on the
// clock in use: to connect and take the open, to take a write, to answer a
// read or a device control. A call that runs out fails as a read of 0 bytes
// does, but its frame has gone to the device, which serves it when it comes
// back: its late answer is known by its number and dropped, and the handle
// goes on. While a device has left a call unanswered, the calls on its
// handles wait for it up to kStallLimitMs from that call's start; a device
// that has not answered by then is given up, and its handles fail every call
// at once from then on. The time bound holds however the bytes come: bytes
// that have come are taken, but a call waits for more only while its time
// lasts, so a device that trickles keeps no call past it. A call whose frame
// went out, or whose answer came in, only in part when the time ran out
// leaves its connection out of step, and its handle dead; so does an answer
// longer than any transfer (posix::kLongestTransfer), at once. A call that
// would send a longer transfer fails and sends nothing. The socket's own
// time-outs are short slices after which a waiting call looks at the clock,
// as it does after a signal and after each piece of a frame sent.

namespace {

// Above the slowest answer a KIPPO gives: its longest transfer at full speed
// (2 MiB, 1.75 s), the program-state wait (100 requests 20 ms apart), an
// erase.
constexpr uint32_t kDeviceWaitMs = 5000;
// What a device that left a call unanswered has, from that call's start.
constexpr uint32_t kStallLimitMs = 15000;
constexpr suseconds_t kWaitSliceUs = 50'000;

// What the handles of one device share: whether it has left a call
// unanswered and since when, or has been given up.
struct DeviceLink {
    std::mutex guard;
    bool stalled = false;
    uint64_t stalledSinceMs = 0;
    bool givenUp = false;
};

std::mutex linksMutex;
std::map<std::string, std::weak_ptr<DeviceLink>>& links() {
    static auto* byDevice = new std::map<std::string, std::weak_ptr<DeviceLink>>;
    return *byDevice;
}

// The link of the device at `path`; a device given up starts afresh with the
// handles opened after.
std::shared_ptr<DeviceLink> linkFor(const std::string& path) {
    std::lock_guard lock(linksMutex);
    std::shared_ptr<DeviceLink> link = links()[path].lock();
    if (link) {
        std::lock_guard guard(link->guard);
        if (link->givenUp) link.reset();
    }
    if (!link) {
        link = std::make_shared<DeviceLink>();
        links()[path] = link;
    }
    return link;
}

struct DeviceFile final : Object {
    int fd = -1;
    uint32_t sent = 0;     // the number of the last call sent
    uint32_t answered = 0; // and of the last answer taken or dropped
    std::shared_ptr<DeviceLink> link;
    ~DeviceFile() override { fail(); }
    void fail() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One call's limit on waiting for the device.
class CallDeadline {
public:
    explicit CallDeadline(uint64_t endMs) : endMs_(endMs) {}
    // Before a wait for the device, and after a slice or a signal cut one
    // short: whether the call gives up.
    bool passed() const { return clock().reached(endMs_); }

private:
    uint64_t endMs_;
};

bool isWait(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// After a slice ran out or a signal cut it short.
bool waitMore(const CallDeadline& deadline) { return isWait(errno) && !deadline.passed(); }

// Receives into `parts` what has come, else waits for bytes a slice at a
// time while the deadline allows. An answer under way (`begun`) waits for
// no more once the deadline has passed; one not begun waits a slice first,
// for a device that answers at once. -1 with errno EAGAIN when the time ran
// out.
ssize_t receiveSome(int fd, iovec* parts, size_t count, bool begun, const CallDeadline& deadline) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
    while (got < 0 && isWait(errno)) {
        if (begun && deadline.passed()) break;
        got = ::recvmsg(fd, &message, 0);
        if (got < 0 && !waitMore(deadline)) break;
    }
    if (got < 0 && isWait(errno)) errno = EAGAIN;
    return got;
}

// How a wait for an answer ended. Late: the time ran out before any byte of
// the answer came, so the connection is still in step.
enum class Answer { Received, Late, Lost };

// Receives one answer: its header and at most `capacity` bytes of its data
// into `buffer`, in one recvmsg when the answer is there whole; the rest of
// the data is dropped. `taken` is the count of bytes in `buffer`.
Answer receiveAnswer(int fd, posix::FrameHeader& answer, void* buffer, uint32_t capacity, uint32_t& taken,
                     const CallDeadline& deadline) {
    iovec parts[2] = {{&answer, sizeof answer}, {buffer, capacity}};
    iovec* next = parts;
    size_t count = buffer && capacity ? 2 : 1;
    size_t received = 0;
    taken = 0;
    for (;;) {
        if (received >= sizeof answer) {
            if (answer.length > posix::kLongestTransfer) return Answer::Lost;
            taken = std::min(answer.length, capacity);
            const size_t payload = received - sizeof answer;
            if (payload >= taken) break;
            next->iov_len = taken - payload; // nothing beyond the answer's own data
        }
        const ssize_t got = receiveSome(fd, next, count, received > 0, deadline);
        if (got < 0 && received == 0 && errno == EAGAIN) return Answer::Late;
        if (got <= 0) return Answer::Lost;
        received += static_cast<size_t>(got);
        posix::advanceParts(next, count, static_cast<size_t>(got));
    }
    char scratch[4096];
    for (size_t left = answer.length - taken; left > 0;) {
        iovec part{scratch, std::min(left, sizeof scratch)};
        const ssize_t got = receiveSome(fd, &part, 1, true, deadline);
        if (got <= 0) return Answer::Lost;
        left -= static_cast<size_t>(got);
    }
    return Answer::Received;
}

// Sends a call and receives its answer, dropping first the late answers of
// calls that ran out of time. Lost when the device is gone or the
// connection is out of step.
Answer transfer(DeviceFile& file, posix::FrameHeader request, const void* data, posix::FrameHeader& answer,
                void* buffer, uint32_t capacity, uint32_t& taken, const CallDeadline& deadline) {
    taken = 0;
    request.number = ++file.sent;
    if (!posix::sendFrame(file.fd, request, data, [&deadline] { return !deadline.passed(); })) return Answer::Lost;
    for (;;) {
        const bool own = file.answered + 1 == file.sent;
        const Answer got = receiveAnswer(file.fd, answer, own ? buffer : nullptr, own ? capacity : 0, taken, deadline);
        if (got != Answer::Received) return got;
        if (answer.number != file.answered + 1) return Answer::Lost;
        file.answered = answer.number;
        if (own) return Answer::Received;
    }
}

// A call on an open handle and its answer; false when the device is gone,
// was given up or ran out of time, and for a transfer longer than any the
// device has (nothing is sent then, and the handle goes on).
bool exchange(DeviceFile& file, const posix::FrameHeader& request, const void* data, posix::FrameHeader& answer,
              void* buffer, uint32_t capacity, uint32_t& taken) {
    taken = 0;
    if (request.length > posix::kLongestTransfer) return false;
    DeviceLink& link = *file.link;
    const uint64_t startMs = clock().nowMs();
    uint64_t endMs = startMs + kDeviceWaitMs;
    {
        std::lock_guard lock(link.guard);
        if (link.givenUp) file.fail();
        if (link.stalled) endMs = link.stalledSinceMs + kStallLimitMs;
    }
    if (file.fd < 0) return false;
    const Answer got = transfer(file, request, data, answer, buffer, capacity, taken, CallDeadline(endMs));
    std::lock_guard lock(link.guard);
    if (got == Answer::Received) {
        link.stalled = false;
        return true;
    }
    if (got == Answer::Lost) {
        file.fail();
    } else if (link.stalled) {
        link.givenUp = true;
        file.fail();
    } else {
        link.stalled = true;
        link.stalledSinceMs = startMs;
    }
    return false;
}

// A pipe path is the device path, a backslash and the pipe's name.
void splitPath(const std::string& path, std::string& device, std::string& endpoint) {
    const size_t slash = path.rfind('\\');
    if (slash == std::string::npos || path.find('/', slash) != std::string::npos) {
        device = path;
        endpoint.clear();
    } else {
        device = path.substr(0, slash);
        endpoint = path.substr(slash + 1);
    }
}

// Connects to the device at `address`, which must run as this user.
bool connectDevice(int fd, const sockaddr_un& address, const CallDeadline& deadline) {
    const timeval slice{0, kWaitSliceUs};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) != 0)
        return false;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        if (!waitMore(deadline)) return false;
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

} // namespace

// An open that runs out of time leaves no handle: its connection closes, and
// the device takes nothing from it.
HANDLE platform::CreateFileA(const char* path, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD, HANDLE) {
    if (!path || disposition != OPEN_EXISTING) return INVALID_HANDLE_VALUE;
    std::string device, endpoint;
    splitPath(path, device, endpoint);
    sockaddr_un address{};
    if (device.size() >= sizeof address.sun_path) return INVALID_HANDLE_VALUE;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, device.c_str(), device.size() + 1);

    auto file = std::make_unique<DeviceFile>();
    file->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const CallDeadline deadline(clock().nowMs() + kDeviceWaitMs);
    if (file->fd < 0 || !connectDevice(file->fd, address, deadline)) return INVALID_HANDLE_VALUE;
    posix::FrameHeader open{};
    open.op = static_cast<uint8_t>(posix::Op::Open);
    open.length = static_cast<uint32_t>(endpoint.size());
    posix::FrameHeader answer{};
    uint32_t taken = 0;
    if (transfer(*file, open, endpoint.data(), answer, nullptr, 0, taken, deadline) != Answer::Received ||
        answer.op != posix::kAnswerDone)
        return INVALID_HANDLE_VALUE;
    file->link = linkFor(device);
    return enter(file.release());
}

BOOL platform::ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED*) {
    if (bytesRead) *bytesRead = 0;
    auto* file = lookup<DeviceFile>(handle);
    if (!file || (!buffer && length)) return 0;
    posix::FrameHeader request{};
    request.op = static_cast<uint8_t>(posix::Op::Read);
    request.value = length;
    posix::FrameHeader answer{};
    uint32_t taken = 0;
    if (!exchange(*file, request, nullptr, answer, buffer, length, taken) || answer.op != posix::kAnswerDone) return 0;
    if (bytesRead) *bytesRead = taken;
    return 1;
}

BOOL platform::WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED*) {
    if (bytesWritten) *bytesWritten = 0;
    auto* file = lookup<DeviceFile>(handle);
    if (!file || (!buffer && length)) return 0;
    posix::FrameHeader request{};
    request.op = static_cast<uint8_t>(posix::Op::Write);
    request.length = length;
    posix::FrameHeader answer{};
    uint32_t taken = 0;
    if (!exchange(*file, request, buffer, answer, nullptr, 0, taken) || answer.op != posix::kAnswerDone) return 0;
    if (bytesWritten) *bytesWritten = answer.value;
    return 1;
}

BOOL platform::DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED*) {
    if (bytesReturned) *bytesReturned = 0;
    auto* file = lookup<DeviceFile>(handle);
    if (!file || (!in && inSize) || (!out && outSize)) return 0;
    posix::FrameHeader request{};
    request.op = static_cast<uint8_t>(posix::Op::Control);
    request.value = code;
    request.length = inSize;
    posix::FrameHeader answer{};
    uint32_t taken = 0;
    if (!exchange(*file, request, in, answer, out, outSize, taken) || answer.op != posix::kAnswerDone) return 0;
    if (bytesReturned) *bytesReturned = taken;
    return 1;
}

// ---- 5. Named mutexes ------------------------------------------------------
//
// A named mutex is a lock file in the runtime directory's "mutex" folder: the
// lock excludes other processes and goes with its holder's death. A folder
// that is not the user's own makes no mutex (see posix::folderProblem).
// Inside the process one object stands for one name, owned by the thread that
// waited for it, recursively, as on Windows.

namespace {

struct MutexObject {
    int fd = -1; // the lock file; -1 for an unnamed mutex
    std::mutex guard;
    bool owned = false;
    std::thread::id owner;
    unsigned count = 0;
    ~MutexObject() {
        if (fd >= 0) ::close(fd);
    }
};

struct MutexHandle final : Object {
    std::shared_ptr<MutexObject> mutex;
};

std::mutex namesMutex;
std::map<std::string, std::weak_ptr<MutexObject>>& names() {
    static auto* byName = new std::map<std::string, std::weak_ptr<MutexObject>>;
    return *byName;
}

bool validName(const std::string& name) {
    return !name.empty() && name.size() < 240 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Takes the mutex for the calling thread if it can, at once.
bool tryTake(MutexObject& mutex) {
    std::lock_guard lock(mutex.guard);
    const auto self = std::this_thread::get_id();
    if (mutex.owned) {
        if (mutex.owner != self) return false;
        ++mutex.count;
        return true;
    }
    if (mutex.fd >= 0 && ::flock(mutex.fd, LOCK_EX | LOCK_NB) != 0) return false;
    mutex.owned = true;
    mutex.owner = self;
    mutex.count = 1;
    return true;
}

} // namespace

HANDLE platform::CreateMutexA(SECURITY_ATTRIBUTES*, BOOL initialOwner, const char* name) {
    std::shared_ptr<MutexObject> mutex;
    if (name) {
        const std::string key = name;
        if (!validName(key)) return nullptr;
        std::lock_guard lock(namesMutex);
        mutex = names()[key].lock();
        if (!mutex) {
            if (!posix::runtimeProblem().empty()) return nullptr;
            const std::string root = posix::runtimeDirectory();
            const std::string folder = root + "/mutex";
            ::mkdir(folder.c_str(), 0700);
            if (!posix::folderProblem(folder).empty()) return nullptr;
            const std::string path = folder + "/" + key;
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return nullptr;
            mutex = std::make_shared<MutexObject>();
            mutex->fd = fd;
            names()[key] = mutex;
        }
    } else {
        mutex = std::make_shared<MutexObject>();
    }
    if (initialOwner) tryTake(*mutex);
    auto* handle = new MutexHandle;
    handle->mutex = std::move(mutex);
    return enter(handle);
}

DWORD platform::WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    auto* found = lookup<MutexHandle>(handle);
    if (!found) return WAIT_FAILED;
    std::shared_ptr<MutexObject> mutex = found->mutex;
    const uint64_t start = clock().nowMs();
    for (;;) {
        if (tryTake(*mutex)) return WAIT_OBJECT_0;
        const uint64_t waited = clock().nowMs() - start;
        if (milliseconds != INFINITE && waited >= milliseconds) return WAIT_TIMEOUT;
        clock().pause(1, Clock::Pause::Wait);
    }
}

BOOL platform::ReleaseMutex(HANDLE handle) {
    auto* found = lookup<MutexHandle>(handle);
    if (!found) return 0;
    MutexObject& mutex = *found->mutex;
    std::lock_guard lock(mutex.guard);
    if (!mutex.owned || mutex.owner != std::this_thread::get_id()) return 0;
    if (--mutex.count == 0) {
        mutex.owned = false;
        if (mutex.fd >= 0) ::flock(mutex.fd, LOCK_UN);
    }
    return 1;
}

// ---- 6. CloseHandle --------------------------------------------------------

BOOL platform::CloseHandle(HANDLE handle) {
    Object* object = nullptr;
    {
        std::lock_guard lock(tableMutex);
        auto found = table().find(static_cast<Object*>(handle));
        if (found == table().end()) return 0;
        object = *found;
        table().erase(found);
    }
    delete object;
    return 1;
}

// ---- 7. PC files -----------------------------------------------------------

static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

int seekFile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

namespace {

// The stream of `fd` once it shows a regular file, with the open's
// O_NONBLOCK cleared; null, with `fd` closed, otherwise.
std::FILE* regularFileStream(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    struct stat status {};
    std::FILE* file = nullptr;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::fcntl(fd, F_SETFL, 0) == 0) file = ::fdopen(fd, mode);
    if (!file) ::close(fd);
    return file;
}

} // namespace

// A pipe's open would wait for a writer, and a device's open may do
// something of its own: neither is opened. The open does not wait either,
// should the path change in between.
std::FILE* openRegularFile(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    return regularFileStream(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), "rb");
}

namespace {

// The folder's name of the file open as `fd`, through any link to it; empty
// when no folder names it (a memory file, or one deleted while open, reached
// through /proc/self/fd).
std::string namedPath(const char* path, int fd) {
    struct stat opened {}, named {};
    char* resolved = ::realpath(path, nullptr);
    std::string name = resolved ? resolved : "";
    std::free(resolved);
    if (name.empty() || ::fstat(fd, &opened) != 0 || ::stat(name.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return {};
    return name;
}

// The new file beside the regular file at `path` that a copy replaces: made
// in the folder of the file a link leads to, with the old file's owner where
// that may be set and its permission bits.
bool beginReplacement(const char* path, PcFileCopy& copy) {
    // The old file must take writing, as it had to when copies went into it.
    const int old = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (old < 0) return false;
    struct stat status {};
    if (::fstat(old, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(old);
        return false;
    }
    copy.path = namedPath(path, old);
    if (copy.path.empty()) {
        // A file that no folder names has no place to be taken: the copy goes
        // into it.
        copy.path = path;
        if (::ftruncate(old, 0) != 0) {
            ::close(old);
            return false;
        }
        copy.file = regularFileStream(old, "wb");
        return copy.file != nullptr;
    }
    ::close(old);
    std::string temporary = copy.path + ".new-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Only a privileged process may give a file away; otherwise the new file
    // is this user's. Set-user and set-group bits are not carried over.
    [[maybe_unused]] const int owned = ::fchown(fd, status.st_uid, status.st_gid);
    std::FILE* file = ::fchmod(fd, status.st_mode & 0777) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    copy.file = file;
    copy.temporary = std::move(temporary);
    return true;
}

} // namespace

// A pipe's open for writing would wait for a reader (or fail without one,
// opened without waiting), and a device would take the bytes: neither is
// opened.
bool beginPcFileCopy(const char* path, PcFileCopy& copy) {
    copy = PcFileCopy{};
    struct stat status {};
    if (::stat(path, &status) == 0) return S_ISREG(status.st_mode) && beginReplacement(path, copy);
    // Nothing there: the copy makes the file, and never empties one that came
    // in the meantime. A link to nothing makes its target, as it always did.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && ::lstat(path, &status) == 0 && S_ISLNK(status.st_mode))
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    copy.file = regularFileStream(fd, "wb");
    copy.path = path;
    return copy.file != nullptr;
}

bool endPcFileCopy(PcFileCopy& copy, bool whole) {
    std::FILE* file = std::exchange(copy.file, nullptr);
    if (copy.temporary.empty()) return std::fclose(file) == 0;
    const bool synced = whole && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!whole) {
        ::unlink(copy.temporary.c_str());
        return closed;
    }
    const bool replaced = synced && closed && ::rename(copy.temporary.c_str(), copy.path.c_str()) == 0;
    if (!replaced) ::unlink(copy.temporary.c_str());
    return replaced;
}

} // namespace kippo::os
