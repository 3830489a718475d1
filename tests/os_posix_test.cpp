// The POSIX OS layer: enumeration, transfers with USB bulk semantics, the
// reset request, named mutexes.
#include "device_test.h"
#include "kvfs_volume.h"

#include "command_set.h"

#include "interface_classes.h"
#include "kippolink.h"
#include "os/os.h"
#include "os/posix_device.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kippotest;
using namespace kippo::os;
using ::testing::ElementsAre;

namespace {

namespace posix = kippo::os::posix;
using namespace std::chrono_literals;

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A host end that opens `endpoint` of the device at `path` itself, sends
// `call`, waits a little (the device may start on the call) and closes, as a
// host that dies in the middle of its call.
void hostThatGoesAway(const std::string& path, const std::string& endpoint, const posix::FrameHeader& call) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    posix::FrameHeader open{};
    open.op = static_cast<uint8_t>(posix::Op::Open);
    open.length = static_cast<uint32_t>(endpoint.size());
    posix::FrameHeader answer{};
    ASSERT_TRUE(posix::sendFrame(fd, open, endpoint.data()) && posix::receiveHeader(fd, answer));
    ASSERT_EQ(answer.op, posix::kAnswerDone);
    ASSERT_TRUE(posix::sendFrame(fd, call, nullptr));
    std::this_thread::sleep_for(100ms);
    ::close(fd);
}

// A device at a socket path that keeps its callers waiting until it is told
// to serve: it takes no connection at all (its queue of connections is
// full), or it takes connections and no call, or it takes the opens of its
// handles and then nothing more. Once it serves it takes every connection
// and answers every call: a write as taken whole, a read with up to 4 bytes.
class SilentDevice {
public:
    enum Silence { TakesNoConnection, TakesNoCall, TakesOnlyOpens };

    SilentDevice(const std::string& path, Silence silence) : silence_(silence), path_(path) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress(path);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listenFd_, silence == TakesNoConnection ? 0 : 4), 0);
        if (silence == TakesNoConnection) {
            // One connection waiting fills a queue of length 0.
            filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        EXPECT_EQ(::pipe(wake_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentDevice() {
        (void)!::write(wake_[1], "q", 1);
        thread_.join();
        for (const Connection& connection : connections_) ::close(connection.fd);
        for (int fd : {listenFd_, filler_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    void serve() { (void)!::write(wake_[1], "s", 1); }

private:
    struct Connection {
        int fd;
        bool opened = false;
        bool gone = false;
    };

    void run() {
        bool serving = false;
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
            if (serving || silence_ != TakesNoConnection) fds.push_back({listenFd_, POLLIN, 0});
            std::vector<Connection*> watched;
            for (Connection& connection : connections_)
                if (!connection.gone && (serving || (silence_ == TakesOnlyOpens && !connection.opened))) {
                    fds.push_back({connection.fd, POLLIN, 0});
                    watched.push_back(&connection);
                }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char order = 'q';
                (void)!::read(wake_[0], &order, 1);
                if (order == 'q') return;
                serving = true;
                continue;
            }
            if (fds.size() > 1 && fds[1].fd == listenFd_ && fds[1].revents)
                connections_.push_back({::accept(listenFd_, nullptr, nullptr)});
            const size_t first = fds.size() - watched.size();
            for (size_t i = 0; i < watched.size(); ++i)
                if (fds[first + i].revents && !answer(*watched[i])) watched[i]->gone = true;
        }
    }

    static bool answer(Connection& connection) {
        posix::FrameHeader call{};
        if (!posix::receiveHeader(connection.fd, call) || !posix::discard(connection.fd, call.length)) return false;
        posix::FrameHeader done{};
        done.number = call.number;
        static const char bytes[4] = {'a', 'b', 'c', 'd'};
        if (call.op == static_cast<uint8_t>(posix::Op::Write)) done.value = call.length;
        if (call.op == static_cast<uint8_t>(posix::Op::Read)) done.length = std::min<uint32_t>(call.value, 4);
        connection.opened = true;
        return posix::sendFrame(connection.fd, done, bytes);
    }

    Silence silence_;
    std::string path_;
    int listenFd_ = -1;
    int filler_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<Connection> connections_;
};

// A device at a socket path whose bytes come slowly. It answers the open, or
// the first call after it, with an answer whose header promises `promised`
// bytes of data, sending the header and that data `chunk` bytes every
// `intervalMs`; or it takes the first call `chunk` bytes every `intervalMs`
// and never answers it. After `silentAfter` bytes it falls silent until told
// to go on.
class TricklingDevice {
public:
    enum Way { AnswersTheOpen, AnswersTheCall, TakesTheCall };
    struct Trickle {
        Way way;
        uint32_t promised;
        size_t chunk;
        int intervalMs;
        uint64_t silentAfter = UINT64_MAX;
    };

    TricklingDevice(const std::string& path, const Trickle& trickle) : trickle_(trickle), path_(path) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress(path);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listenFd_, 4), 0);
        EXPECT_EQ(::pipe(wake_), 0);
        EXPECT_EQ(::pipe(go_), 0);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~TricklingDevice() {
        (void)!::write(wake_[1], "q", 1);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& server : servers_) server.join();
        for (int fd : connections_) ::close(fd);
        for (int fd : {listenFd_, wake_[0], wake_[1], go_[0], go_[1]}) ::close(fd);
        ::unlink(path_.c_str());
    }
    // Ends the silence: the device goes on at its pace.
    void goOn() { (void)!::write(go_[1], "g", 1); }

private:
    void accept() {
        for (;;) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) return;
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits `ms`, or with `silent` until told to go on; false once the
    // device is going.
    bool pause(int ms, bool silent = false) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {go_[0], POLLIN, 0}};
        return ::poll(fds, silent ? 2 : 1, silent ? -1 : ms) >= 0 && !fds[0].revents;
    }

    // The bytes of the next step once `moved` have moved, after the silence
    // when it is due; 0 once the device is going.
    size_t nextStep(uint64_t moved, uint64_t total, bool& wentOn) {
        if (moved >= trickle_.silentAfter && !wentOn) {
            if (!pause(0, true)) return 0;
            wentOn = true;
        }
        if (!pause(trickle_.intervalMs)) return 0;
        const uint64_t before = wentOn || moved >= trickle_.silentAfter ? total : trickle_.silentAfter;
        return static_cast<size_t>(std::min<uint64_t>({trickle_.chunk, total - moved, before - moved}));
    }

    void serve(int fd) {
        posix::FrameHeader call{};
        if (!posix::receiveHeader(fd, call) || !posix::discard(fd, call.length)) return;
        if (trickle_.way != AnswersTheOpen) {
            posix::FrameHeader done{};
            done.number = call.number;
            if (!posix::sendFrame(fd, done, nullptr) || !posix::receiveHeader(fd, call)) return;
        }
        bool wentOn = false;
        std::vector<char> part(trickle_.chunk);
        if (trickle_.way == TakesTheCall) {
            for (uint64_t taken = 0; taken < call.length;) {
                const size_t step = nextStep(taken, call.length, wentOn);
                const ssize_t got = step ? ::recv(fd, part.data(), step, 0) : -1;
                if (got <= 0) return;
                taken += static_cast<uint64_t>(got);
            }
            return;
        }
        if (trickle_.way == AnswersTheCall && !posix::discard(fd, call.length)) return;
        posix::FrameHeader answer{};
        answer.number = call.number;
        answer.length = trickle_.promised;
        const auto* header = reinterpret_cast<const char*>(&answer);
        const uint64_t total = sizeof answer + uint64_t{trickle_.promised};
        for (uint64_t sent = 0; sent < total;) {
            const size_t step = nextStep(sent, total, wentOn);
            for (size_t i = 0; i < step; ++i) part[i] = sent + i < sizeof answer ? header[sent + i] : 'x';
            const ssize_t went = step ? ::send(fd, part.data(), step, MSG_NOSIGNAL) : -1;
            if (went <= 0) return;
            sent += static_cast<uint64_t>(went);
        }
    }

    Trickle trickle_;
    std::string path_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

// SIGUSR1 every millisecond at the thread that makes it, caught by a handler
// installed without SA_RESTART, as a toolkit or a test runner may install
// one: every wait of that thread in a system call is cut short again and
// again.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = [](int) { ++caught; };
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGUSR1;
        event._sigev_un._tid = ::gettid();
        EXPECT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer_), 0);
        const itimerspec everyMillisecond{{0, 1'000'000}, {0, 1'000'000}};
        EXPECT_EQ(::timer_settime(timer_, 0, &everyMillisecond, nullptr), 0);
    }
    ~SignalStorm() {
        ::timer_delete(timer_);
        ::signal(SIGUSR1, SIG_IGN); // drops a signal still pending
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    static inline std::atomic<int> caught{0};

private:
    struct sigaction previous_ {};
    timer_t timer_{};
};

// A child process that runs as user and group 65534 (nobody): `asRoot` runs
// first, then the change of user, then `asStranger`; each returns false when
// it fails. Then the child says whether it is ready, runs `afterReady` with
// the pipe on which it may write a report, and stays until the object goes.
// The child makes system calls only: the parent's other threads are not there.
class StrangerProcess {
public:
    StrangerProcess(const std::function<bool()>& asRoot, const std::function<bool()>& asStranger,
                    const std::function<void(int report)>& afterReady = {}) {
        if (::geteuid() != 0 || ::pipe(report_) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report_[0]);
            ::close(hold_[1]);
            const gid_t group = 65534;
            const bool ready = asRoot() && ::setgroups(1, &group) == 0 && ::setgid(65534) == 0 &&
                               ::setuid(65534) == 0 && asStranger();
            (void)!::write(report_[1], ready ? "r" : "x", 1);
            if (ready && afterReady) afterReady(report_[1]);
            char byte;
            (void)!::read(hold_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report_[1]);
        ::close(hold_[0]);
        char byte = 0;
        ready_ = ::read(report_[0], &byte, 1) == 1 && byte == 'r';
    }
    ~StrangerProcess() {
        if (pid_ <= 0) return;
        ::close(hold_[1]);
        ::close(report_[0]);
        ::waitpid(pid_, nullptr, 0);
    }
    // Whether the child runs as the stranger and has done its work.
    bool ready() const { return ready_; }
    // The child's report after it was ready.
    int reportFd() const { return report_[0]; }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int hold_[2] = {-1, -1};
    bool ready_ = false;
};

#define SKIP_WITHOUT_STRANGER(stranger)                                                                          \
    if (!(stranger).ready())                                                                                     \
    GTEST_SKIP() << "cannot start a process of user 65534 here (it needs root and the right to change user)"

class OsPosixTest : public DeviceTest {
protected:
    // The device paths a full enumeration of a class gives, in order.
    std::vector<std::string> enumerate(const GUID& interfaceClass) {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) break;
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
            std::vector<char> storage(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required, nullptr));
            paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    HANDLE open(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(OsPosixTest, PresentDevicesAreEnumeratedInIndexOrderAndDeadOnesAreNot) {
    std::vector<std::string> expected;
    for (unsigned index : {12u, 3u, 7u}) {
        kippoemu::Settings settings;
        settings.index = index;
        addDevice(settings);
    }
    const std::string folder = kippo::os::posix::classDirectory(kippo::kKippoDriverClass);
    // What a device that died leaves behind: a socket file and an unheld lock.
    std::ofstream(folder + "/1");
    std::ofstream(folder + "/1.lock");
    EXPECT_THAT(enumerate(kippo::kKippoDriverClass), ElementsAre(folder + "/3", folder + "/7", folder + "/12"));
    EXPECT_TRUE(enumerate(kippo::kBulkUsbClass).empty());
    devices[1]->stop();
    EXPECT_THAT(enumerate(kippo::kKippoDriverClass), ElementsAre(folder + "/7", folder + "/12"));
}

// In $XDG_RUNTIME_DIR, named as the system names it however the variable
// spells it; without the variable, or with it empty, in the fallback folder.
TEST_F(OsPosixTest, TheRuntimeDirectoryIsPrivateToTheUser) {
    TemporaryFolder xdg;
    kippo::os::posix::setRuntimeDirectory({});
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string fallback = "/tmp/kippo-" + std::to_string(::getuid());
    struct Case {
        const char* what;
        std::optional<std::string> variable; // none: not set
        std::string folder;
    };
    for (const Case& c : {Case{"set", xdg.path(), xdg.path() + "/kippo"},
                          Case{"set with a trailing slash", xdg.path() + "/", xdg.path() + "/kippo"},
                          Case{"not set", std::nullopt, fallback}, Case{"empty", "", fallback}}) {
        SCOPED_TRACE(c.what);
        if (c.variable)
            ::setenv("XDG_RUNTIME_DIR", c.variable->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(kippo::os::posix::runtimeDirectory(), c.folder);
        struct stat status {};
        ASSERT_EQ(::stat(c.folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    if (previous)
        ::setenv("XDG_RUNTIME_DIR", previous, 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(OsPosixTest, EndpointsOpenByTheNamesTheDriverGives) {
    auto& device = addDevice();
    const std::string path = device.devicePath();
    struct Case {
        std::string path;
        bool opens;
    };
    for (const Case& c : {Case{path, true}, Case{path + "\\PIPE0", true}, Case{path + "\\PIPE1", true},
                          Case{path + "\\PIPE2", false}, Case{path + "\\if000pipe000", false},
                          Case{folder.path() + "/nothing", false}}) {
        HANDLE handle = open(c.path);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens) << c.path;
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
}

TEST_F(OsPosixTest, AWriteIsOneTransferAndAReadTakesAtMostOneTransfer) {
    auto& device = addDevice();
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    HANDLE out = open(device.devicePath() + "\\PIPE1");
    // Two megabytes into RAM in one transfer, then read back in one.
    std::vector<uint8_t> data(0x200000); // all of RAM
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    const auto write = kippo::memoryRequest(kippo::ISM_CMD_WRITE_MEM, 0x100000, static_cast<uint32_t>(data.size()));
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(out, write.data(), 9, &count, nullptr));
    EXPECT_EQ(count, 9u);
    EXPECT_TRUE(WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &count, nullptr));
    EXPECT_EQ(count, data.size());

    const auto read = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, static_cast<uint32_t>(data.size()));
    WriteFile(out, read.data(), 9, &count, nullptr);
    std::vector<uint8_t> back(data.size() + 100, 0);
    EXPECT_TRUE(ReadFile(in, back.data(), static_cast<DWORD>(back.size()), &count, nullptr));
    EXPECT_EQ(count, data.size());
    back.resize(count);
    EXPECT_EQ(back, data);

    // Asking for less than the transfer holds drops the rest of it.
    const auto small = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 100);
    WriteFile(out, small.data(), 9, &count, nullptr);
    WriteFile(out, small.data(), 9, &count, nullptr);
    uint8_t part[10];
    EXPECT_TRUE(ReadFile(in, part, 10, &count, nullptr));
    EXPECT_EQ(count, 10u);
    uint8_t whole[100];
    EXPECT_TRUE(ReadFile(in, whole, 100, &count, nullptr));
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(std::memcmp(whole, data.data(), 100), 0);
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(OsPosixTest, TheResetRequestGoesToTheControlHandleOnly) {
    auto& device = addDevice();
    HANDLE control = open(device.devicePath());
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    DWORD returned = 7;
    EXPECT_TRUE(DeviceIoControl(control, 0x220004, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(DeviceIoControl(control, 0x220008, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(DeviceIoControl(in, 0x220004, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(reset()));
    CloseHandle(control);
    CloseHandle(in);
}

TEST_F(OsPosixTest, AVanishedDeviceFailsReadsAndWritesEvenWhileAReadWaits) {
    auto& device = addDevice();
    HANDLE in = open(device.devicePath() + "\\PIPE0");
    HANDLE out = open(device.devicePath() + "\\PIPE1");
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.vanish();
    });
    uint8_t buffer[8];
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(in, buffer, 8, &count, nullptr)); // nothing was asked: it waits until the device goes
    EXPECT_EQ(count, 0u);
    unplug.join();
    EXPECT_FALSE(WriteFile(out, buffer, 1, &count, nullptr));
    EXPECT_EQ(open(device.devicePath()), INVALID_HANDLE_VALUE);
    CloseHandle(in);
    CloseHandle(out);
}

// The threads of this process, as /proc shows them.
long threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    return -1;
}

// A device stopped in the middle of a long transfer (all of RAM, 1.75 s on
// the link, in real time here) waits for that connection to end: no thread
// of it runs on once stop() has returned. The read gets nothing.
TEST(VirtualKippoStopTest, AStopInTheMiddleOfATransferReturnsWhenTheConnectionHasEnded) {
    TemporaryFolder folder;
    posix::setRuntimeDirectory(folder.path());
    const long threads = threadsOfThisProcess();
    {
        kippoemu::Settings settings;
        settings.link.enabled = true;
        kippoemu::VirtualKippo device(settings);
        std::string error;
        ASSERT_TRUE(device.start(error)) << error;
        auto open = [&](const std::string& path) {
            return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        };
        HANDLE in = open(device.devicePath() + "\\PIPE0");
        HANDLE out = open(device.devicePath() + "\\PIPE1");
        const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 0x200000);
        DWORD count = 0;
        ASSERT_TRUE(WriteFile(out, request.data(), static_cast<DWORD>(request.size()), &count, nullptr));
        std::thread reading([&] {
            std::vector<uint8_t> ram(0x200000);
            DWORD read = 99;
            EXPECT_FALSE(ReadFile(in, ram.data(), static_cast<DWORD>(ram.size()), &read, nullptr));
            EXPECT_EQ(read, 0u);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device.stop();
        reading.join();
        EXPECT_EQ(threadsOfThisProcess(), threads);
        CloseHandle(in);
        CloseHandle(out);
    }
    posix::setRuntimeDirectory({});
}

TEST_F(OsPosixTest, HandlesThatAreNotOpenAreRefused) {
    uint8_t buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_FALSE(WriteFile(nullptr, buffer, 4, &count, nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(WaitForSingleObjectEx(INVALID_HANDLE_VALUE, 0, 0), WAIT_FAILED);
}

TEST_F(OsPosixTest, ANamedMutexIsOneObjectOwnedByTheThreadThatWaited) {
    HANDLE first = CreateMutexA(nullptr, 0, "test_mutex");
    HANDLE second = CreateMutexA(nullptr, 0, "test_mutex");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WaitForSingleObjectEx(first, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(second, 0, 0), WAIT_OBJECT_0); // the owner again: recursive
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObjectEx(second, 20, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(first)); // not the owner
    });
    other.join();
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_FALSE(ReleaseMutex(first)); // no longer owned
    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObjectEx(second, 0, 0), WAIT_OBJECT_0);
        ReleaseMutex(second);
    });
    taker.join();
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(OsPosixTest, AWaitForAMutexHeldElsewhereTakesItsTimeoutOnTheClock) {
    HANDLE mine = CreateMutexA(nullptr, 0, "test_wait");
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        HANDLE theirs = CreateMutexA(nullptr, 0, "test_wait");
        WaitForSingleObjectEx(theirs, 0, 0);
        held = true;
        while (!done) std::this_thread::yield();
        ReleaseMutex(theirs);
        CloseHandle(theirs);
    });
    while (!held) std::this_thread::yield();
    const uint64_t start = clock.nowMs();
    EXPECT_EQ(WaitForSingleObjectEx(mine, 300, 0), WAIT_TIMEOUT);
    EXPECT_EQ(clock.nowMs() - start, 300u);
    EXPECT_TRUE(clock.sleeps().empty()); // waiting is not sleeping
    done = true;
    holder.join();
    EXPECT_EQ(WaitForSingleObjectEx(mine, 300, 0), WAIT_OBJECT_0);
    CloseHandle(mine);
}

TEST_F(OsPosixTest, ANamedMutexExcludesOtherProcessesAndIsFreedWhenItsHolderDies) {
    kippo::os::setClock(nullptr); // a real wait for a real process
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        HANDLE mutex = CreateMutexA(nullptr, 0, "test_process");
        if (WaitForSingleObjectEx(mutex, 0, 0) != WAIT_OBJECT_0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    HANDLE mutex = CreateMutexA(nullptr, 0, "test_process");
    EXPECT_EQ(WaitForSingleObjectEx(mutex, 30, 0), WAIT_TIMEOUT);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(WaitForSingleObjectEx(mutex, 1000, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(OsPosixTest, MutexNamesThatCannotBeFilesAreRefused) {
    for (const char* name : {"", "a/b", "a\\b", ".", ".."}) EXPECT_EQ(CreateMutexA(nullptr, 0, name), nullptr) << name;
    HANDLE unnamed = CreateMutexA(nullptr, 0, nullptr);
    EXPECT_NE(unnamed, nullptr);
    CloseHandle(unnamed);
}

TEST_F(OsPosixTest, TicksAndSleepsGoThroughTheClockInUse) {
    const DWORD before = GetTickCount();
    Sleep(10);
    SleepEx(15, 1);
    SleepEx(5, 0);
    EXPECT_EQ(GetTickCount() - before, 30u);
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0].kind, Clock::Pause::Sleep);
    EXPECT_EQ(sleeps[1].kind, Clock::Pause::AlertableSleep);
    EXPECT_EQ(sleeps[2].kind, Clock::Pause::Sleep);
}

// The calls on a device handle and what keeps each waiting on a silent device.
struct DeviceCall {
    const char* call;
    SilentDevice::Silence silence;
    bool opening; // the call opens the device; else it runs on a handle opened before
    DWORD length; // of the buffer
    bool goesOutWhole; // the call's frame goes out in full though it is never answered
};

const std::vector<DeviceCall>& deviceCalls() {
    static const std::vector<DeviceCall> calls = {
        {"open, connected but not answered", SilentDevice::TakesNoCall, true, 0, true},
        {"open, not connected", SilentDevice::TakesNoConnection, true, 0, false},
        {"write", SilentDevice::TakesOnlyOpens, false, 16, true},
        {"write of 2 MiB, not taken", SilentDevice::TakesOnlyOpens, false, 0x200000, false},
        {"read", SilentDevice::TakesOnlyOpens, false, 16, true},
        {"device control", SilentDevice::TakesOnlyOpens, false, 16, true},
    };
    return calls;
}

// Runs the call that `name` begins with ("open", "write", "read", else a
// device control) on `handle` with all of `buffer`, or opens `path`: the
// call's result, with the bytes it moved in `count`.
BOOL runCall(const std::string& name, const std::string& path, HANDLE handle, std::vector<uint8_t>& buffer,
             DWORD& count) {
    const auto length = static_cast<DWORD>(buffer.size());
    if (name.starts_with("open")) {
        count = 0;
        HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) return 0;
        CloseHandle(opened);
        return 1;
    }
    if (name.starts_with("write")) return WriteFile(handle, buffer.data(), length, &count, nullptr);
    if (name.starts_with("read")) return ReadFile(handle, buffer.data(), length, &count, nullptr);
    return DeviceIoControl(handle, 0x220004, nullptr, 0, buffer.data(), length, &count, nullptr);
}

BOOL runDeviceCall(const DeviceCall& call, const std::string& path, HANDLE handle, std::vector<uint8_t>& buffer,
                   DWORD& count) {
    return runCall(call.call, path, handle, buffer, count);
}

// Runs `call` on a thread of its own: it fails, moving no byte, once `ms`
// have passed on the clock and not before, or at once for 0. A call still
// waiting is ended by `unblock`.
void expectFailsAfter(VirtualClock& clock, uint32_t ms, const std::function<BOOL(DWORD& count)>& call,
                      const std::function<void()>& unblock) {
    std::atomic<int> result{-1};
    std::atomic<bool> started{false};
    DWORD count = 99;
    std::thread caller([&] {
        started = true;
        result = call(count);
    });
    while (!started) std::this_thread::yield();
    if (ms > 0) {
        std::this_thread::sleep_for(100ms);
        clock.advance(ms - 1);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(result, -1) << "gave up early";
        clock.advance(1);
    }
    for (int wait = 0; wait < 300 && result == -1; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_NE(result, -1) << "still waiting";
    if (result == -1) unblock(); // a call still waiting fails now
    caller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 0u);
}

// A silent device fails a call after five seconds on the clock, not before,
// as a read of 0 bytes, also while signals cut its waits short. A handle
// whose call went out whole goes on: its next call waits for the device
// until fifteen seconds after the first began; then the device is given up,
// and the handle fails every call at once. One whose call went out only in
// part fails every call at once from its time-out on. An open that runs out
// leaves no handle.
TEST_F(OsPosixTest, ASilentDeviceFailsACallAfterFiveSecondsAndIsGivenUpAfterFifteen) {
    const std::string path = folder.path() + "/silent";
    for (const bool signalled : {false, true})
        for (const DeviceCall& c : deviceCalls()) {
            SCOPED_TRACE(std::string(c.call) + (signalled ? ", under signals" : ""));
            std::vector<uint8_t> buffer(c.length);
            std::optional<SilentDevice> device;
            device.emplace(path, c.silence);
            HANDLE handle = c.opening ? nullptr : open(path);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            const auto failsAfter = [&](uint32_t ms) {
                expectFailsAfter(
                    clock, ms,
                    [&](DWORD& count) {
                        std::optional<SignalStorm> storm;
                        if (signalled) storm.emplace();
                        return runDeviceCall(c, path, handle, buffer, count);
                    },
                    [&] { device.reset(); });
            };
            failsAfter(5000);
            if (c.opening) continue;
            if (c.goesOutWhole) failsAfter(10000);
            DWORD count = 99;
            const uint64_t before = clock.nowMs();
            EXPECT_FALSE(runDeviceCall(c, path, handle, buffer, count));
            EXPECT_FALSE(runDeviceCall(c, path, handle, buffer, count));
            EXPECT_EQ(clock.nowMs(), before);
            CloseHandle(handle);
        }
}

// However the bytes come, a call ends by its time: an answer still under way
// then (one cut off part-way included), or a frame the device has not taken
// whole, leaves the connection out of step, and its handle fails every call
// at once from then on. An answer that says it is longer than any transfer
// fails its call at once. An open that fails leaves no handle.
TEST_F(OsPosixTest, ACallEndsByItsTimeHoweverSlowlyTheBytesCome) {
    constexpr uint32_t longest = posix::kLongestTransfer;
    constexpr auto opening = TricklingDevice::AnswersTheOpen;
    constexpr auto answering = TricklingDevice::AnswersTheCall;
    struct Case {
        const char* call; // as runCall takes it, and how its bytes come
        TricklingDevice::Trickle trickle;
        DWORD length; // of the buffer
        uint32_t failsAfterMs; // 0: at once
        bool goesOnWhenTheTimeRunsOut = false; // after its silence
    };
    const Case cases[] = {
        {"open, its answer a byte every millisecond", {opening, longest, 1, 1}, 0, 5000},
        {"open, an answer longer than any transfer", {opening, 0xFFFFFFFF, 1, 1}, 0, 0},
        {"read, its answer a byte every millisecond into the buffer", {answering, longest, 1, 1}, longest, 5000},
        {"read, its answer 4 KiB every 20 ms, most beyond the buffer", {answering, longest, 4096, 20}, 16, 5000},
        {"read, its answer cut off in its header", {answering, 16, 8, 1, 8}, 16, 5000},
        {"read, its answer cut off in its data", {answering, 16, 24, 1, 24}, 16, 5000},
        {"read, an answer longer than any transfer", {answering, longest + 1, 4096, 1}, 16, 0},
        {"write, its answer a byte every millisecond", {answering, longest, 1, 1}, 16, 5000},
        {"device control, its answer a byte every millisecond", {answering, longest, 1, 1}, 16, 5000},
        {"write of 2 MiB, taken 1 KiB every 5 ms", {TricklingDevice::TakesTheCall, 0, 1024, 5}, longest, 5000},
        {"write of 2 MiB, its second half taken fast once the time has run out",
         {TricklingDevice::TakesTheCall, 0, 64 * 1024, 5, longest / 2}, longest, 5000, true},
    };
    const std::string path = folder.path() + "/trickling";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        std::vector<uint8_t> buffer(c.length);
        std::optional<TricklingDevice> device;
        device.emplace(path, c.trickle);
        const bool opens = c.trickle.way == opening;
        HANDLE handle = opens ? nullptr : open(path);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        const auto call = [&](DWORD& count) { return runCall(c.call, path, handle, buffer, count); };
        if (c.goesOnWhenTheTimeRunsOut) clock.at(clock.nowMs() + c.failsAfterMs, [&] { device->goOn(); });
        expectFailsAfter(clock, c.failsAfterMs, call, [&] { device.reset(); });
        if (opens) continue;
        expectFailsAfter(clock, 0, call, [&] { device.reset(); });
        CloseHandle(handle);
    }
}

// A write or device control longer than any transfer the device has fails
// and sends nothing; the handle goes on.
TEST_F(OsPosixTest, ATransferLongerThanAnyTheDeviceHasIsNotSent) {
    auto& device = addDevice();
    HANDLE control = open(device.devicePath());
    HANDLE outPipe = open(device.devicePath() + "\\PIPE1");
    Bytes tooLong(posix::kLongestTransfer + 1, 0);
    DWORD count = 99;
    EXPECT_FALSE(WriteFile(outPipe, tooLong.data(), static_cast<DWORD>(tooLong.size()), &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(DeviceIoControl(control, 0x220004, tooLong.data(), static_cast<DWORD>(tooLong.size()), nullptr, 0,
                                 &count, nullptr));
    const uint8_t version = kippo::ISM_CMD_VERSION;
    EXPECT_TRUE(WriteFile(outPipe, &version, 1, &count, nullptr));
    EXPECT_TRUE(DeviceIoControl(control, 0x220004, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_THAT(conversation(device.traffic()), ElementsAre(out({version}), reset()));
    CloseHandle(control);
    CloseHandle(outPipe);
}

// A read gets at most the longest transfer, however much the device holds
// for it: a UC loopback holding more answers a longer read with the longest
// transfer, and the next read with the rest.
TEST_F(OsPosixTest, TheDeviceAnswersAReadWithAtMostTheLongestTransfer) {
    auto& device = addDevice();
    HANDLE inPipe = open(device.devicePath() + "\\PIPE0");
    HANDLE outPipe = open(device.devicePath() + "\\PIPE1");
    DWORD count = 0;
    Bytes reply(2 * posix::kLongestTransfer);
    const uint8_t ucOpen = kippo::ISM_CMD_UC_OPEN, ucWrite = kippo::ISM_CMD_UC_WRITE, ucRead = kippo::ISM_CMD_UC_READ;
    ASSERT_TRUE(WriteFile(outPipe, &ucOpen, 1, &count, nullptr));
    ASSERT_TRUE(ReadFile(inPipe, reply.data(), 28, &count, nullptr));
    const Bytes block = patternBytes(posix::kLongestTransfer, 7);
    for (int write = 0; write < 2; ++write) {
        ASSERT_TRUE(WriteFile(outPipe, &ucWrite, 1, &count, nullptr));
        ASSERT_TRUE(WriteFile(outPipe, block.data(), static_cast<DWORD>(block.size()), &count, nullptr));
    }
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        ASSERT_TRUE(WriteFile(outPipe, &ucRead, 1, &count, nullptr));
        ASSERT_TRUE(ReadFile(inPipe, reply.data(), static_cast<DWORD>(reply.size()), &count, nullptr));
        EXPECT_EQ(count, posix::kLongestTransfer);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), reply.begin()));
    }
    CloseHandle(inPipe);
    CloseHandle(outPipe);
}

// An answer after a stall ends it: a device that came back from a stall
// longer than a call's time has a call's whole time again in a later, short
// stall, a minute on, and its call outlasts it.
TEST_F(OsPosixTest, ADeviceBackFromAStallHasACallsWholeTimeInALaterOne) {
    auto& device = addDevice();
    device.writeMemory(0x100000, Bytes(16, 0xAA));
    HANDLE inPipe = open(device.devicePath() + "\\PIPE0");
    HANDLE outPipe = open(device.devicePath() + "\\PIPE1");
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 16);
    // The request's write, with the device stopped in it for `ms` on the
    // clock; the call's result.
    const auto writeThroughAStall = [&](uint32_t ms) {
        device.stopAfterTransfers(0, true);
        std::atomic<int> result{-1};
        std::thread caller([&] {
            DWORD count = 0;
            result = WriteFile(outPipe, request.data(), 9, &count, nullptr);
        });
        while (!device.stopped()) std::this_thread::sleep_for(1ms);
        clock.advance(ms - 1);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(result, -1) << "gave up early";
        clock.advance(1);
        if (ms < 5000) device.resume();
        caller.join();
        device.resume();
        return result.load();
    };
    const auto readsTheReply = [&] {
        uint8_t reply[16] = {};
        DWORD count = 0;
        return ReadFile(inPipe, reply, 16, &count, nullptr) && Bytes(reply, reply + count) == Bytes(16, 0xAA);
    };
    EXPECT_EQ(writeThroughAStall(5000), 0);
    EXPECT_TRUE(readsTheReply()); // the write was served when the device came back
    clock.advance(60'000);
    EXPECT_EQ(writeThroughAStall(1000), 1);
    EXPECT_TRUE(readsTheReply());
    CloseHandle(inPipe);
    CloseHandle(outPipe);
}

// A signal cuts a wait for the device short; the call waits on and succeeds
// once the device answers.
TEST_F(OsPosixTest, ACallWhoseWaitsASignalCutsShortSucceedsWhenTheDeviceAnswers) {
    const std::string path = folder.path() + "/slow";
    for (const DeviceCall& c : deviceCalls()) {
        SCOPED_TRACE(c.call);
        std::vector<uint8_t> buffer(c.length);
        SilentDevice device(path, c.silence);
        HANDLE handle = c.opening ? nullptr : open(path);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        SignalStorm::caught = 0;
        std::atomic<int> result{-1};
        DWORD count = 0;
        std::thread caller([&] {
            SignalStorm storm;
            result = runDeviceCall(c, path, handle, buffer, count);
        });
        std::this_thread::sleep_for(200ms);
        device.serve();
        caller.join();
        EXPECT_EQ(result, 1);
        EXPECT_GT(SignalStorm::caught, 0);
        const std::string name = c.call;
        if (name.starts_with("write")) {
            EXPECT_EQ(count, c.length);
        }
        if (name == "read") {
            EXPECT_EQ(count, 4u);
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "abcd");
        }
        if (!c.opening) CloseHandle(handle);
    }
}

// A call that ran out of time has gone to the device all the same, which
// serves it in its turn once it comes back; the call's late answer is
// dropped, never taken for the next call's, whether it comes before that
// call or while it waits.
TEST_F(OsPosixTest, ALateAnswerIsDroppedAndTheNextCallGetsItsOwn) {
    struct Case {
        const char* what;
        bool readRunsOut; // else the write of the request runs out
        bool backWhileTheNextCallWaits;
    };
    const Case cases[] = {
        {"a read, back before the next call", true, false},
        {"a read, back while the next call waits", true, true},
        {"a write, back before the next call", false, false},
        {"a write, back while the next call waits", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& device = addDevice();
        device.writeMemory(0x100000, Bytes(16, 0xAA));
        HANDLE inPipe = open(device.devicePath() + "\\PIPE0");
        HANDLE outPipe = open(device.devicePath() + "\\PIPE1");
        const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 16);
        DWORD count = 0;
        uint8_t reply[32] = {};
        if (c.readRunsOut) {
            ASSERT_TRUE(WriteFile(outPipe, request.data(), 9, &count, nullptr));
        }
        // The device does the next transfer and stops before its answer.
        device.stopAfterTransfers(0, true);
        std::atomic<int> result{-1};
        std::thread caller([&] {
            result = c.readRunsOut ? ReadFile(inPipe, reply, 16, &count, nullptr)
                                   : WriteFile(outPipe, request.data(), 9, &count, nullptr);
        });
        while (!device.stopped()) std::this_thread::sleep_for(1ms);
        clock.advance(5000);
        caller.join();
        ASSERT_EQ(result, 0);
        EXPECT_EQ(count, 0u);

        // Then the version request, written and read.
        const uint8_t version = kippo::ISM_CMD_VERSION;
        DWORD written = 0;
        std::vector<Bytes> replies;
        const auto nextCalls = [&] {
            EXPECT_TRUE(WriteFile(outPipe, &version, 1, &written, nullptr));
            for (int read = c.readRunsOut ? 1 : 2; read > 0; --read) {
                DWORD length = 0;
                EXPECT_TRUE(ReadFile(inPipe, reply, sizeof reply, &length, nullptr));
                replies.emplace_back(reply, reply + length);
            }
        };
        if (c.backWhileTheNextCallWaits) {
            std::thread next(nextCalls);
            std::this_thread::sleep_for(100ms);
            device.resume();
            next.join();
        } else {
            device.resume();
            std::this_thread::sleep_for(100ms); // the late answer comes in
            nextCalls();
        }
        EXPECT_EQ(written, 1u);
        // A write that ran out was served in its turn: its reply comes first.
        ASSERT_EQ(replies.size(), c.readRunsOut ? 1u : 2u);
        if (!c.readRunsOut) {
            EXPECT_EQ(replies.front(), Bytes(16, 0xAA));
        }
        ASSERT_EQ(replies.back().size(), 8u);
        EXPECT_EQ(kippo::loadU16(&replies.back()[4]), 288);
        CloseHandle(inPipe);
        CloseHandle(outPipe);
        devices.clear();
    }
}

TEST_F(OsPosixTest, AReadWhoseHostHasGoneLeavesTheReplyForTheNextReader) {
    auto& device = addDevice();
    HANDLE inPipe = open(device.devicePath() + "\\PIPE0");
    HANDLE outPipe = open(device.devicePath() + "\\PIPE1");
    posix::FrameHeader read{};
    read.op = static_cast<uint8_t>(posix::Op::Read);
    read.value = 16;
    hostThatGoesAway(device.devicePath(), "PIPE0", read); // its read waited in the device
    device.clearTraffic();
    const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 16);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(outPipe, request.data(), 9, &count, nullptr));
    std::this_thread::sleep_for(100ms); // time for a wrong reader to take the reply
    ASSERT_THAT(conversation(device.traffic()), ElementsAre(out(Bytes(request.begin(), request.end()))));
    uint8_t reply[16];
    EXPECT_TRUE(ReadFile(inPipe, reply, 16, &count, nullptr));
    EXPECT_EQ(count, 16u);
    CloseHandle(inPipe);
    CloseHandle(outPipe);
}

// What a holder leaves half done (a reply not read, a memory write without
// its data) is gone when the device is opened anew after all its handles
// closed, and stays while one of them is open.
TEST_F(OsPosixTest, AnOpenAfterEveryHandleHasClosedForgetsTheHalfDoneExchange) {
    auto& device = addDevice();
    const std::string path = device.devicePath();
    struct Case {
        const char* what;
        bool keepControl;
        DWORD replyLength; // of the read after the version request
    };
    for (const Case& c : {Case{"every handle closed", false, 8}, Case{"the control handle kept", true, 16}}) {
        SCOPED_TRACE(c.what);
        HANDLE control = open(path);
        HANDLE outPipe = open(path + "\\PIPE1");
        DWORD count = 0;
        const auto read = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x100000, 16);
        const auto write = kippo::memoryRequest(kippo::ISM_CMD_WRITE_MEM, 0x100000, 4);
        WriteFile(outPipe, read.data(), 9, &count, nullptr);
        WriteFile(outPipe, write.data(), 9, &count, nullptr);
        CloseHandle(outPipe);
        if (!c.keepControl) CloseHandle(control);
        HANDLE inPipe = open(path + "\\PIPE0");
        outPipe = open(path + "\\PIPE1");
        const uint8_t version = kippo::ISM_CMD_VERSION;
        WriteFile(outPipe, &version, 1, &count, nullptr);
        uint8_t reply[32] = {};
        EXPECT_TRUE(ReadFile(inPipe, reply, 32, &count, nullptr));
        EXPECT_EQ(count, c.replyLength);
        if (c.replyLength == 8) {
            EXPECT_EQ(kippo::loadU16(&reply[4]), 288);
        }
        CloseHandle(inPipe);
        CloseHandle(outPipe);
        if (c.keepControl) CloseHandle(control);
    }
}

// The runtime folder, a class folder and the mutex folder count only while
// they are real folders of the user's own that no one else may write in.
TEST_F(OsPosixTest, RegistryFoldersCountOnlyWhileTheyAreTheUsersOwn) {
    const std::string guid = posix::guidText(kippo::kKippoDriverClass);
    struct Spoil {
        const char* what;
        std::function<void(const std::string&)> apply;
    };
    const std::vector<Spoil> spoils = {
        {"a symbolic link to a good folder",
         [](const std::string& path) {
             ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         }},
        {"writable by its group", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0770), 0); }},
        {"writable by others", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0707), 0); }},
    };
    struct Place {
        const char* what;
        std::string under; // the spoiled folder below the runtime folder
        bool devicesThere;
        bool mutexThere;
    };
    const std::vector<Place> places = {
        {"runtime folder", "", false, false},
        {"class folder", "/" + guid, false, true},
        {"mutex folder", "/mutex", true, false},
    };
    int run = 0;
    for (const Place& place : places)
        for (const Spoil& spoil : spoils) {
            SCOPED_TRACE(std::string(place.what) + " " + spoil.what);
            const std::string root = folder.path() + "/run" + std::to_string(run++);
            ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
            posix::setRuntimeDirectory(root);
            addDevice();
            CloseHandle(CreateMutexA(nullptr, 0, "test_registry")); // makes the mutex folder
            spoil.apply(root + place.under);
            EXPECT_EQ(enumerate(kippo::kKippoDriverClass).size(), place.devicesThere ? 1u : 0u);
            HANDLE mutex = CreateMutexA(nullptr, 0, "test_registry");
            EXPECT_EQ(mutex != nullptr, place.mutexThere);
            if (mutex) CloseHandle(mutex);
            if (!place.mutexThere) {
                CapturedStdout output;
                EXPECT_EQ(ismInitEx(0, 0), 2);
                EXPECT_EQ(output.text(), "Mutex作成失敗\n");
            }
            devices.back()->stop();
        }
}

TEST_F(OsPosixTest, ARuntimeFolderThatAStrangerMadeFirstHoldsNoDeviceAndNoMutex) {
    TemporaryFolder shared; // anyone may make folders in it, as in /tmp
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string root = shared.path() + "/kippo";
    const std::string classFolder = root + "/" + posix::guidText(kippo::kKippoDriverClass);
    const std::string socketPath = classFolder + "/0", lockPath = socketPath + ".lock";
    const sockaddr_un address = socketAddress(socketPath);
    StrangerProcess stranger([] { return true; },
                             [&] {
                                 if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir(classFolder.c_str(), 0700) != 0)
                                     return false;
                                 const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
                                 const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                 return lock >= 0 && ::flock(lock, LOCK_EX) == 0 &&
                                        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                                        ::listen(fd, 4) == 0;
                             });
    SKIP_WITHOUT_STRANGER(stranger);
    posix::setRuntimeDirectory(root);
    ASSERT_TRUE(enumerate(kippo::kKippoDriverClass).empty());
    CapturedStdout output;
    EXPECT_EQ(ismInitEx(0, 0), 2);
    EXPECT_EQ(output.text(), "Mutex作成失敗\n");
    EXPECT_NE(::access((root + "/mutex").c_str(), F_OK), 0) << "made a folder in the stranger's";
}

// $XDG_RUNTIME_DIR holds our runtime folder: where another user may write in
// it, or owns it, they can rename our folder away and put theirs in its
// place. No device is listed there and no mutex made, and nothing is made in
// it.
TEST_F(OsPosixTest, AnXdgRuntimeDirThatIsNotTheUsersOwnHoldsNoDeviceAndNoMutex) {
    struct Case {
        const char* what;
        std::function<int(const char*)> spoil;
    };
    std::vector<Case> cases = {
        {"writable by all", [](const char* path) { return ::chmod(path, 0777); }},
        {"writable by its group", [](const char* path) { return ::chmod(path, 0770); }},
    };
    const bool root = ::geteuid() == 0; // only root may give a folder away
    if (root) cases.push_back({"another user's", [](const char* path) { return ::chown(path, 65534, 65534); }});
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = previous ? previous : "";
    posix::setRuntimeDirectory({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder xdg;
        ::setenv("XDG_RUNTIME_DIR", xdg.path().c_str(), 1);
        addDevice();
        ASSERT_EQ(enumerate(kippo::kKippoDriverClass).size(), 1u);
        ASSERT_EQ(c.spoil(xdg.path().c_str()), 0);
        EXPECT_TRUE(enumerate(kippo::kKippoDriverClass).empty());
        EXPECT_EQ(CreateMutexA(nullptr, 0, "test_registry"), nullptr);
        {
            CapturedStdout output;
            EXPECT_EQ(ismInitEx(0, 0), 2);
            EXPECT_EQ(output.text(), "Mutex作成失敗\n");
        }
        devices.clear();
        // A new runtime folder is not made in it.
        std::filesystem::remove_all(xdg.path() + "/kippo");
        EXPECT_TRUE(enumerate(kippo::kKippoDriverClass).empty());
        EXPECT_EQ(CreateMutexA(nullptr, 0, "test_registry"), nullptr);
        EXPECT_NE(::access((xdg.path() + "/kippo").c_str(), F_OK), 0);
    }
    if (previous)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    if (!root) GTEST_SKIP() << "the case of another user's folder needs root, to give the folder away";
}

TEST_F(OsPosixTest, ADevicePublishedByAnotherUsersProcessIsNotTalkedTo) {
    const std::string classFolder = posix::classDirectory(kippo::kKippoDriverClass);
    ASSERT_EQ(::mkdir(classFolder.c_str(), 0700), 0);
    const std::string socketPath = classFolder + "/0", lockPath = socketPath + ".lock";
    const sockaddr_un address = socketAddress(socketPath);
    int listenFd = -1;
    // Made in our folder as root, then served by user 65534.
    StrangerProcess stranger(
        [&] {
            const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
            listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            return lock >= 0 && ::flock(lock, LOCK_EX) == 0 &&
                   ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        },
        [&] { return ::listen(listenFd, 4) == 0; },
        [&](int report) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            char bytes[64];
            const ssize_t got = fd < 0 ? -1 : ::read(fd, bytes, sizeof bytes);
            const posix::FrameHeader done{0, {}, 0, 0, 1}; // the answer to an open
            if (got > 0) (void)!::write(fd, &done, sizeof done);
            const char received = static_cast<char>(got);
            (void)!::write(report, &received, 1);
        });
    SKIP_WITHOUT_STRANGER(stranger);
    ASSERT_EQ(enumerate(kippo::kKippoDriverClass).size(), 1u); // present: the folder is ours
    EXPECT_EQ(open(socketPath), INVALID_HANDLE_VALUE);
    char received = -1;
    ASSERT_EQ(::read(stranger.reportFd(), &received, 1), 1);
    EXPECT_EQ(received, 0) << "bytes went to the stranger";
}

} // namespace
