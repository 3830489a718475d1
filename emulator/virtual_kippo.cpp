// The virtual KIPPO's USB side: the published interface, the endpoints
// behind it, the traffic log, the link model and the connection faults, in
// front of the firmware. One thread accepts connections; each open endpoint
// is served by a thread of its own, and each takes the device's lock for
// every transfer it hands to the firmware. A connection's thread and record
// go when it ends, so a device that serves for days holds only its live ones.
#include "virtual_kippo.h"

#include "interface_classes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kippoemu {

using kippo::os::posix::FrameHeader;
using kippo::os::posix::Op;
namespace wire = kippo::os::posix;

namespace {

constexpr uint32_t kLongestEndpointName = 256;

// The answer to the call numbered `number`.
bool answer(int fd, uint32_t number, uint8_t status, uint32_t value = 0, const std::vector<uint8_t>* data = nullptr) {
    FrameHeader header{};
    header.op = status;
    header.number = number;
    header.value = value;
    header.length = data ? static_cast<uint32_t>(data->size()) : 0;
    return wire::sendFrame(fd, header, data ? data->data() : nullptr);
}

} // namespace

struct VirtualKippo::Connection {
    int fd = -1;
    bool open = false; // the host's open was accepted
    std::thread worker;
};

namespace {

// Whether the host end of a connection has closed: a host that died, or one
// that gave up waiting, takes nothing from the device any more, as a
// cancelled bulk transfer takes no data.
bool hostGone(int fd) {
    pollfd host{fd, POLLRDHUP, 0};
    return fd < 0 || (::poll(&host, 1, 0) > 0 && (host.revents & (POLLHUP | POLLRDHUP | POLLERR)));
}

// How often a read waiting for a reply looks whether its host is still there.
constexpr std::chrono::milliseconds kHostCheckInterval{20};

} // namespace

// A handle other than `connection` that its host holds open.
bool VirtualKippo::otherHandleOpenLocked(const Connection& connection) const {
    for (const auto& other : connections_)
        if (other.get() != &connection && other->open && !hostGone(other->fd)) return true;
    return false;
}

VirtualKippo::VirtualKippo(Settings settings) : settings_(std::move(settings)), firmware_(settings_) {}

VirtualKippo::~VirtualKippo() { stop(); }

bool VirtualKippo::attachImage(std::string& error) {
    std::lock_guard lock(mutex_);
    return firmware_.attachImage(error);
}

std::string VirtualKippo::publishingProblem() const {
    return kippo::os::posix::registryProblem(kippo::interfaceClassOfRow(settings_.interfaceClass));
}

bool VirtualKippo::start(std::string& error) {
    stop();
    if (!attachImage(error)) return false;
    std::lock_guard lock(mutex_);
    if (!publication_.publish(kippo::interfaceClassOfRow(settings_.interfaceClass), settings_.index, error)) return false;
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        publication_.withdraw();
        error = "cannot make a pipe";
        return false;
    }
    devicePath_ = publication_.path();
    running_ = true;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void VirtualKippo::shutdownLocked() {
    if (!running_) return;
    running_ = false;
    publication_.withdraw();
    for (auto& connection : connections_)
        if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    if (wakeFds_[1] >= 0) {
        char byte = 0;
        (void)!::write(wakeFds_[1], &byte, 1);
    }
    changed_.notify_all();
}

// Once the acceptor has ended no connection is added. The live ones are
// taken from the list, so their threads, ending, leave nothing behind to
// join; the thread of the last one that ended joins the one before it.
void VirtualKippo::joinWorkers() {
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Connection>> live;
    std::thread ended;
    {
        std::lock_guard lock(mutex_);
        live.swap(connections_);
        ended = std::move(ended_);
    }
    for (auto& connection : live) connection->worker.join();
    if (ended.joinable()) ended.join();
    std::lock_guard lock(mutex_);
    for (int& fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void VirtualKippo::stop() {
    {
        std::lock_guard lock(mutex_);
        shutdownLocked();
    }
    joinWorkers();
    std::lock_guard lock(mutex_);
    firmware_.syncImage();
}

bool VirtualKippo::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string VirtualKippo::devicePath() const {
    std::lock_guard lock(mutex_);
    return devicePath_;
}

// ---- The link model

void VirtualKippo::chargeLocked(uint64_t us) {
    if (!settings_.link.enabled) return;
    linkTimeUs_ += us;
    chargedUs_ += us;
}

void VirtualKippo::chargeTransferLocked(size_t bytes) {
    chargeLocked(settings_.link.transferUs + bytes * 1'000'000ull / settings_.link.bulkBytesPerSecond);
}

// A virtual clock moves in whole milliseconds, so the part of a millisecond
// left over waits for the next answer; real time is slept to the microsecond.
void VirtualKippo::passChargedTime() {
    uint64_t us = 0;
    {
        std::lock_guard lock(mutex_);
        us = settings_.clock ? chargedUs_ - chargedUs_ % 1000 : chargedUs_;
        chargedUs_ -= us;
    }
    if (us == 0) return;
    if (settings_.clock)
        settings_.clock->pause(static_cast<uint32_t>(us / 1000), kippo::os::Clock::Pause::Device);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

uint64_t VirtualKippo::linkTimeUs() const {
    std::lock_guard lock(mutex_);
    return linkTimeUs_;
}

void VirtualKippo::powerCutAfterTransfers(int64_t transfers, std::function<void()> cut) {
    std::lock_guard lock(mutex_);
    faults_.transfersBeforePowerCut = transfers;
    faults_.powerCut = std::move(cut);
}

void VirtualKippo::stopAfterTransfers(int64_t transfers, bool beforeAnswer) {
    std::lock_guard lock(mutex_);
    faults_.transfersBeforeStop = transfers;
    faults_.stopBeforeAnswer = beforeAnswer;
}

bool VirtualKippo::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void VirtualKippo::resume() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    changed_.notify_all();
}

// The transfer just counted stops the device when it is due: at once, or
// once it is done and before its answer (true).
bool VirtualKippo::stopIfDueLocked(std::unique_lock<std::mutex>& lock) {
    if (faults_.transfersBeforeStop < 0) return false;
    if (faults_.transfersBeforeStop-- > 0) return false;
    if (faults_.stopBeforeAnswer) return true;
    stopped_ = true;
    holdWhileStoppedLocked(lock);
    return false;
}

void VirtualKippo::holdWhileStoppedLocked(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !stopped_ || !running_; });
}

void VirtualKippo::holdWhileStopped(bool stopNow) {
    std::unique_lock lock(mutex_);
    if (stopNow) stopped_ = true;
    holdWhileStoppedLocked(lock);
}

void VirtualKippo::countTransferLocked() {
    if (faults_.transfersBeforePowerCut < 0) return;
    if (faults_.transfersBeforePowerCut == 0 && faults_.powerCut) {
        faults_.transfersBeforePowerCut = -1;
        faults_.powerCut();
        return;
    }
    --faults_.transfersBeforePowerCut;
}

void VirtualKippo::logLocked(Transfer::Kind kind, std::vector<uint8_t> bytes, std::string endpoint) {
    if (kind == Transfer::Kind::Out || kind == Transfer::Kind::In) ++transferCount_;
    if (settings_.recordTraffic) log_.push_back({kind, clockMs(settings_), std::move(bytes), std::move(endpoint)});
}

uint64_t VirtualKippo::transferCount() const {
    std::lock_guard lock(mutex_);
    return transferCount_;
}

std::vector<Transfer> VirtualKippo::traffic() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void VirtualKippo::clearTraffic() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::vector<std::vector<uint8_t>> VirtualKippo::outTransfers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> outs;
    for (const Transfer& transfer : log_)
        if (transfer.kind == Transfer::Kind::Out) outs.push_back(transfer.bytes);
    return outs;
}

void VirtualKippo::refuseOpen(const std::string& endpoint, int count) {
    std::lock_guard lock(mutex_);
    faults_.refusedOpens[endpoint] = count;
}

void VirtualKippo::vanishAfterWrites(int writes) {
    std::lock_guard lock(mutex_);
    faults_.writesBeforeVanish = writes;
}

// Pipe names as this class's driver gives them: its pipe format for an
// empty device path, without the backslash.
bool VirtualKippo::endpointFor(const std::string& name, Endpoint& endpoint) const {
    if (name.empty()) {
        endpoint = Endpoint::Control;
        return true;
    }
    for (const auto& [number, pipe] : {std::pair{0, Endpoint::In}, std::pair{1, Endpoint::Out}}) {
        char path[32];
        std::snprintf(path, sizeof path, kippo::interfaceClassRow(settings_.interfaceClass).pipeFormat, "", number);
        if ("\\" + name == path) {
            endpoint = pipe;
            return true;
        }
    }
    return false;
}

void VirtualKippo::acceptLoop() {
    const int listenFd = publication_.listenFd();
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (!running_) {
            ::close(fd);
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connections_.push_back(connection);
        connection->worker = std::thread([this, connection] { serve(connection); });
    }
}

// The end of a connection, on its own thread: its descriptor and record go,
// and its thread joins the one that ended before it and is left to be joined
// by the next to end, or by stop(). A connection that stop() has taken from
// the list already is joined there.
void VirtualKippo::retire(Connection& connection) {
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        ::close(connection.fd);
        connection.fd = -1;
        const auto record = std::find_if(connections_.begin(), connections_.end(),
                                         [&](const auto& live) { return live.get() == &connection; });
        if (record == connections_.end()) return;
        previous = std::exchange(ended_, std::move(connection.worker));
        connections_.erase(record);
    }
    if (previous.joinable()) previous.join();
}

void VirtualKippo::serve(std::shared_ptr<Connection> connection) {
    const int fd = connection->fd;
    auto finish = [&] { retire(*connection); };
    FrameHeader header{};
    if (!wire::receiveHeader(fd, header) || header.op != static_cast<uint8_t>(Op::Open) ||
        header.length > kLongestEndpointName)
        return finish();
    std::string name(header.length, '\0');
    if (!wire::receiveAll(fd, name.data(), name.size())) return finish();

    Endpoint endpoint{};
    bool accepted = false;
    {
        std::unique_lock lock(mutex_);
        holdWhileStoppedLocked(lock);
        if (hostGone(fd)) {
            lock.unlock();
            return finish();
        }
        accepted = running_ && endpointFor(name, endpoint);
        auto refusal = faults_.refusedOpens.find(name);
        if (accepted && refusal != faults_.refusedOpens.end() && refusal->second != 0) {
            accepted = false;
            if (refusal->second > 0) --refusal->second;
        }
        logLocked(accepted ? Transfer::Kind::Open : Transfer::Kind::Refused, {}, name);
        // A new holder: what the last one left half done is forgotten, as a
        // driver resets its pipes when it is opened.
        if (accepted && !otherHandleOpenLocked(*connection)) firmware_.reset();
        connection->open = accepted;
    }
    if (!answer(fd, header.number, accepted ? wire::kAnswerDone : wire::kAnswerFailed) || !accepted) return finish();

    std::vector<uint8_t> data;
    // A frame longer than any transfer comes from a host out of step: its
    // connection ends before room is made for it.
    while (wire::receiveHeader(fd, header) && header.length <= wire::kLongestTransfer) {
        data.resize(header.op == static_cast<uint8_t>(Op::Read) ? 0 : header.length);
        if (!wire::receiveAll(fd, data.data(), data.size())) break;
        std::unique_lock lock(mutex_);
        holdWhileStoppedLocked(lock);
        if (!running_) break;
        bool stopBeforeAnswer = false;
        if (header.op == static_cast<uint8_t>(Op::Write) && endpoint == Endpoint::Out) {
            if (hostGone(fd)) break;
            if (faults_.writesBeforeVanish == 0) {
                shutdownLocked();
                break;
            }
            if (faults_.writesBeforeVanish > 0) --faults_.writesBeforeVanish;
            countTransferLocked();
            stopBeforeAnswer = stopIfDueLocked(lock);
            if (!running_ || hostGone(fd)) break;
            logLocked(Transfer::Kind::Out, data);
            chargeTransferLocked(data.size());
            firmware_.receive(data);
            chargeLocked(firmware_.takeWorkTimeUs());
            if (firmware_.replyWaiting()) changed_.notify_all();
            const auto taken = static_cast<uint32_t>(data.size());
            lock.unlock();
            passChargedTime();
            holdWhileStopped(stopBeforeAnswer);
            if (!answer(fd, header.number, wire::kAnswerDone, taken)) break;
        } else if (header.op == static_cast<uint8_t>(Op::Read) && endpoint == Endpoint::In) {
            countTransferLocked();
            stopBeforeAnswer = stopIfDueLocked(lock);
            while (running_ && (stopped_ || !firmware_.replyWaiting()) && !hostGone(fd))
                changed_.wait_for(lock, kHostCheckInterval);
            if (!running_ || hostGone(fd)) break;
            // One transfer at the most, however much waits (the UC loopback's).
            std::vector<uint8_t> reply = *firmware_.takeReply(std::min(header.value, wire::kLongestTransfer));
            logLocked(Transfer::Kind::In, reply);
            chargeTransferLocked(reply.size());
            lock.unlock();
            passChargedTime();
            holdWhileStopped(stopBeforeAnswer);
            if (!answer(fd, header.number, wire::kAnswerDone, 0, &reply)) break;
        } else if (header.op == static_cast<uint8_t>(Op::Control) && endpoint == Endpoint::Control &&
                   header.value == kippo::kResetDeviceCode) {
            if (hostGone(fd)) break;
            logLocked(Transfer::Kind::Reset, {});
            chargeLocked(settings_.link.transferUs);
            firmware_.reset();
            lock.unlock();
            passChargedTime();
            holdWhileStopped(false);
            if (!answer(fd, header.number, wire::kAnswerDone)) break;
        } else {
            lock.unlock();
            if (!answer(fd, header.number, wire::kAnswerFailed)) break;
        }
    }
    finish();
}

// ---- The firmware's own, under the device's lock

std::vector<uint8_t> VirtualKippo::readMemory(uint32_t address, uint32_t length) const {
    std::lock_guard lock(mutex_);
    return firmware_.readMemory(address, length);
}

void VirtualKippo::writeMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    firmware_.writeMemory(address, bytes);
}

} // namespace kippoemu
