// The firmware's answers, request by request: the device information, memory
// and execution, the services, the UC loopback, the device program and the
// flash, each with its faults.
#include "firmware.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kippoemu {

using namespace kippo;

std::vector<uint8_t> screenTestPattern() {
    std::vector<uint8_t> frame(kScreenBytes, 0);
    for (uint32_t y = 0; y < kScreenHeight; ++y)
        for (uint32_t x = 0; x < kScreenWidth; ++x) {
            const uint32_t grey = (x / 16 + y / 16) % 4;
            const uint32_t pixel = y * kScreenWidth + x;
            frame[pixel / 4] |= static_cast<uint8_t>(grey << (6 - 2 * (pixel % 4)));
        }
    return frame;
}

namespace {

// The device information: a signature, the version, the KVFS area's bounds,
// and bytes of the device's own between them.
DeviceInfoRecord deviceInfoFor(const Settings& settings) {
    DeviceInfoRecord info{};
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(0x10 + i);
    std::memcpy(info.data(), "KIPO", 4);
    storeU16(&info[reply::DeviceInfo::version], settings.version);
    storeU32(&info[reply::DeviceInfo::kvfsAreaStart], settings.kvfsAreaStart);
    storeU32(&info[reply::DeviceInfo::kvfsAreaEnd], settings.kvfsAreaEnd);
    return info;
}

} // namespace

Firmware::Firmware(const Settings& settings)
    : settings_(settings), ram_(settings_.ramSize, 0), flash_(settings_.flashSize), info_(deviceInfoFor(settings_)) {
    const std::vector<uint8_t> frame = screenTestPattern();
    writeRam(settings_.screenAddress, frame.data(), frame.size());
}

bool Firmware::attachImage(std::string& error) {
    if (settings_.flashImage.empty() || imageAttached_) return true;
    if (!flash_.attachImage(settings_.flashImage, error)) return false;
    imageAttached_ = true;
    return true;
}

uint64_t Firmware::takeWorkTimeUs() { return std::exchange(workUs_, 0); }

// A data block travels as the OUT transfer that follows its request; nothing
// in the bytes marks it. A memory write says in its request how many bytes
// follow, and sends none when that is 0. A UC write carries no length, so
// the firmware takes the very next OUT transfer after a UC write request as
// its data, whatever it holds: the host sends the data at once, with no
// other request in between. A UC write of no bytes (the request alone) is
// therefore no command the device can tell apart: it takes the host's next
// request as UC data. A reset drops a data block still awaited.
void Firmware::receive(const uint8_t* data, size_t length) {
    if (pendingWrite_.active) {
        // The data block of a memory write.
        pendingWrite_.active = false;
        writeRam(pendingWrite_.address, data, std::min<size_t>(length, pendingWrite_.length));
        return;
    }
    if (ucWriteData_) {
        ucWriteData_ = false;
        if (ucOpen_) ucBytes_.insert(ucBytes_.end(), data, data + length);
        return;
    }
    if (length == 0) return;
    const uint8_t command = data[0];
    switch (command) {
    case ISM_CMD_VERSION:
        if (length == 1) {
            queueReply(command, std::vector<uint8_t>(info_.begin(), info_.begin() + reply::Version::size));
        } else {
            const size_t wanted = std::min<size_t>(data[request::Info::length], info_.size());
            // The information request is not subject to the version reply's fault.
            replies_.push_back({std::vector<uint8_t>(info_.begin(), info_.begin() + static_cast<ptrdiff_t>(wanted))});
        }
        break;
    case ISM_CMD_READ_MEM:
        if (length >= request::Memory::size) {
            queueReply(command, readMemory(loadU32(&data[request::Memory::address]),
                                           loadU32(&data[request::Memory::length])));
        }
        break;
    case ISM_CMD_WRITE_MEM:
        if (length >= request::Memory::size) {
            const uint32_t count = loadU32(&data[request::Memory::length]);
            if (count > 0) pendingWrite_ = {true, loadU32(&data[request::Memory::address]), count};
        }
        break;
    case ISM_CMD_EXEC:
        if (length >= request::Exec::size) execs_.push_back(loadU32(&data[request::Exec::argument]));
        break;
    case ISM_CMD_RTC_SET:
        if (length >= request::RtcSet::size) {
            clock_ = {loadU16(&data[request::RtcSet::first]), data[request::RtcSet::second],
                      data[request::RtcSet::third],           data[request::RtcSet::fourth],
                      data[request::RtcSet::fifth],           data[request::RtcSet::sixth]};
        }
        break;
    case ISM_CMD_HEAP_ADRS: {
        std::vector<uint8_t> address(reply::kHeapAddressSize);
        storeU32(address.data(), settings_.heapAddress);
        queueReply(command, std::move(address));
        break;
    }
    case ISM_CMD_LCD_CAPTURE:
        if (length >= request::LcdCapture::size) {
            captureOn_ = data[request::LcdCapture::mode] != 0;
            captureStateRequests_ = 0;
        }
        break;
    case ISM_CMD_LCD_STATE: {
        std::vector<uint8_t> state(reply::LcdState::size, 0);
        if (captureOn_) {
            ++captureStateRequests_;
            if (settings_.captureReadyAt > 0 && captureStateRequests_ >= settings_.captureReadyAt) {
                state[reply::LcdState::ready] = 1;
                storeU32(&state[reply::LcdState::frameAddress], settings_.screenAddress);
            }
        }
        queueReply(command, std::move(state));
        break;
    }
    case ISM_CMD_UC_READ:
    case ISM_CMD_UC_WRITE:
    case ISM_CMD_UC_STAT:
    case ISM_CMD_UC_OPEN:
    case ISM_CMD_UC_CLOSE:
        receiveUc(command);
        break;
    case ISM_CMD_APP_CONTROL:
        if (length >= request::AppControl::size) programControl(data[request::AppControl::mode]);
        break;
    case ISM_CMD_APP_STATUS: {
        std::vector<uint8_t> state(reply::Status::size);
        storeU16(state.data(), programStateRequest());
        queueReply(command, std::move(state));
        break;
    }
    case ISM_CMD_FLASH_ERASE:
        if (length >= request::FlashErase::size) answerFlashErase(loadU32(&data[request::FlashErase::address]));
        break;
    case ISM_CMD_FLASH_WRITE:
        if (length >= request::FlashWrite::size)
            answerFlashWrite(loadU32(&data[request::FlashWrite::destination]),
                             loadU32(&data[request::FlashWrite::source]),
                             loadU32(&data[request::FlashWrite::length]));
        break;
    default:
        break; // not understood: no answer
    }
}

// The UC channel of the virtual KIPPO is a loopback. Open answers 28 bytes:
// the channel's name, NUL-padded. Status answers 12 bytes, three 32-bit
// values: 1 when open (else 0), the bytes waiting to be read, 0. A read
// answers with up to the length the host asks of what waits, possibly
// nothing; a write's data waits to be read (dropped while closed). Close
// answers 0 when the channel was open, 0xFF when it was not, and drops what
// waits.
void Firmware::receiveUc(uint8_t command) {
    switch (command) {
    case ISM_CMD_UC_OPEN: {
        static constexpr char name[] = "virtual KIPPO UC loopback";
        static_assert(sizeof name <= reply::kUcOpenSize);
        std::vector<uint8_t> opened(reply::kUcOpenSize, 0);
        std::memcpy(opened.data(), name, sizeof name);
        ucOpen_ = true;
        queueReply(command, std::move(opened));
        break;
    }
    case ISM_CMD_UC_STAT: {
        std::vector<uint8_t> status(reply::kUcStatSize, 0);
        storeU32(&status[0], ucOpen_ ? 1 : 0);
        storeU32(&status[4], static_cast<uint32_t>(ucBytes_.size()));
        queueReply(command, std::move(status));
        break;
    }
    case ISM_CMD_UC_READ:
        replies_.push_back({{}, true});
        break;
    case ISM_CMD_UC_WRITE:
        ucWriteData_ = true;
        break;
    case ISM_CMD_UC_CLOSE:
        queueReply(command, {static_cast<uint8_t>(ucOpen_ ? 0x00 : 0xFF)});
        ucOpen_ = false;
        ucBytes_.clear();
        break;
    default:
        break;
    }
}

std::optional<std::vector<uint8_t>> Firmware::takeReply(uint32_t asked) {
    if (replies_.empty()) return std::nullopt;
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.fromUcChannel) {
        const size_t taken = std::min<size_t>(asked, ucBytes_.size());
        reply.bytes.assign(ucBytes_.begin(), ucBytes_.begin() + static_cast<ptrdiff_t>(taken));
        ucBytes_.erase(ucBytes_.begin(), ucBytes_.begin() + static_cast<ptrdiff_t>(taken));
    }
    if (reply.bytes.size() > asked) reply.bytes.resize(asked); // the rest of the transfer is lost
    return std::move(reply.bytes);
}

void Firmware::queueReply(uint8_t command, std::vector<uint8_t> reply) {
    auto rule = faults_.shortReplies.find(command);
    if (rule != faults_.shortReplies.end() && rule->second.count != 0) {
        if (reply.size() > rule->second.length) reply.resize(rule->second.length);
        if (rule->second.count > 0) --rule->second.count;
    }
    replies_.push_back({std::move(reply)});
}

// ---- The device program

// kAppModeStart starts the program, kAppModeStop stops it; the new state
// shows once the settling requests and time have passed.
void Firmware::programControl(uint8_t mode) {
    if (mode != kAppModeStart && mode != kAppModeStop) return;
    program_.target = mode == kAppModeStart ? kProgramRunning : kProgramStopped;
    if (program_.state == program_.target) return;
    program_.state = kProgramChanging;
    program_.requestsLeft = settings_.programSettleRequests;
    program_.readyAtMs = clockMs(settings_) + settings_.programSettleMs;
}

uint16_t Firmware::programStateRequest() {
    if (program_.state == kProgramChanging && !faults_.programStalled) {
        if (program_.requestsLeft > 0)
            --program_.requestsLeft;
        else if (clockMs(settings_) >= program_.readyAtMs)
            program_.state = program_.target;
    }
    return faults_.answeredProgramState ? *faults_.answeredProgramState : program_.state;
}

void Firmware::setProgramSettling(uint32_t stateRequests, uint32_t milliseconds) {
    settings_.programSettleRequests = stateRequests;
    settings_.programSettleMs = milliseconds;
}

// ---- Flash erase and program
//
// Each request changes the flash (the image file, when there is one, shows
// the change at once through its shared mapping) before its status reply is
// queued.

const FlashFault* Firmware::flashFault(FlashFault::Operation operation, uint32_t address) {
    for (FirmwareFaults::ArmedFlashFault& armed : faults_.flash) {
        const FlashFault& fault = armed.fault;
        if (fault.operation != operation) continue;
        if (fault.sectorAddress && (*fault.sectorAddress < settings_.flashStart || address < settings_.flashStart ||
                                    (*fault.sectorAddress - settings_.flashStart) / kFlashSectorSize !=
                                        (address - settings_.flashStart) / kFlashSectorSize))
            continue;
        ++armed.seen;
        if (armed.seen < fault.nth || (fault.count >= 0 && armed.hits >= fault.count)) continue;
        ++armed.hits;
        return &fault;
    }
    return nullptr;
}

void Firmware::queueFlashStatus(uint8_t command, uint16_t status, uint32_t replyLength) {
    std::vector<uint8_t> bytes(reply::Status::size);
    storeU16(bytes.data(), status);
    bytes.resize(std::min<size_t>(replyLength, bytes.size()));
    queueReply(command, std::move(bytes));
}

// The erase request: sets the whole sector holding `address` to 0xFF.
void Firmware::answerFlashErase(uint32_t address) {
    const FlashFault* fault = flashFault(FlashFault::Operation::Erase, address);
    uint32_t offset = 0;
    uint16_t status = kFlashDone;
    if (fault && fault->status != kFlashDone)
        status = fault->status;
    else if (!flashOffset(address, 1, offset))
        status = kFlashBadAddress;
    else {
        flash_.eraseSector(offset);
        workUs_ += settings_.link.sectorEraseUs;
    }
    queueFlashStatus(ISM_CMD_FLASH_ERASE, status, fault ? fault->replyLength : reply::Status::size);
}

// The flash write request: programs `length` bytes of RAM from `source` into
// flash at `destination`; bits only go from 1 to 0.
void Firmware::answerFlashWrite(uint32_t destination, uint32_t source, uint32_t length) {
    const FlashFault* fault = flashFault(FlashFault::Operation::Program, destination);
    uint32_t offset = 0;
    uint16_t status = kFlashDone;
    const bool sourceInRam = source >= settings_.ramStart && source - settings_.ramStart <= settings_.ramSize &&
                             length <= settings_.ramSize - (source - settings_.ramStart);
    if (fault && fault->status != kFlashDone)
        status = fault->status;
    else if (!flashOffset(destination, length, offset) || !sourceInRam)
        status = kFlashBadAddress;
    else {
        flash_.program(offset, ram_.data() + (source - settings_.ramStart), length);
        workUs_ += uint64_t{settings_.link.sectorProgramUs} * length / kFlashSectorSize;
    }
    queueFlashStatus(ISM_CMD_FLASH_WRITE, status, fault ? fault->replyLength : reply::Status::size);
}

// A reset drops every reply not yet read and any memory write still waiting
// for its data.
void Firmware::reset() {
    replies_.clear();
    pendingWrite_ = {};
    ucWriteData_ = false;
}

bool Firmware::flashOffset(uint32_t address, uint32_t length, uint32_t& offset) const {
    if (address < settings_.flashStart) return false;
    offset = address - settings_.flashStart;
    return offset < settings_.flashSize && length <= settings_.flashSize - offset;
}

// Copies the mapped bytes from `address` on; stops at the first address that
// holds no memory.
size_t Firmware::read(uint32_t address, uint8_t* out, size_t length) const {
    size_t done = 0;
    while (done < length) {
        const uint64_t at = static_cast<uint64_t>(address) + done;
        const uint8_t* source = nullptr;
        uint64_t available = 0;
        if (at >= settings_.ramStart && at < static_cast<uint64_t>(settings_.ramStart) + settings_.ramSize) {
            source = ram_.data() + (at - settings_.ramStart);
            available = settings_.ramStart + static_cast<uint64_t>(settings_.ramSize) - at;
        } else if (at >= settings_.flashStart && at < static_cast<uint64_t>(settings_.flashStart) + settings_.flashSize) {
            source = flash_.bytes() + (at - settings_.flashStart);
            available = settings_.flashStart + static_cast<uint64_t>(settings_.flashSize) - at;
        } else {
            break;
        }
        const size_t part = static_cast<size_t>(std::min<uint64_t>(available, length - done));
        std::memcpy(out + done, source, part);
        done += part;
    }
    return done;
}

// Plain stores reach RAM only; flash changes by erase and program alone.
void Firmware::writeRam(uint32_t address, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint64_t at = static_cast<uint64_t>(address) + i;
        if (at >= settings_.ramStart && at < static_cast<uint64_t>(settings_.ramStart) + settings_.ramSize)
            ram_[at - settings_.ramStart] = data[i];
    }
}

// A read asking for more than the memory map holds gets what is mapped from
// its address on; no run of mapped bytes is longer than RAM and flash
// together, so no more is ever set aside for it.
std::vector<uint8_t> Firmware::readMemory(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> bytes(std::min<uint64_t>(length, uint64_t{settings_.ramSize} + settings_.flashSize));
    bytes.resize(read(address, bytes.data(), bytes.size()));
    return bytes;
}

void Firmware::writeMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    uint32_t offset = 0;
    if (flashOffset(address, static_cast<uint32_t>(bytes.size()), offset))
        std::memcpy(flash_.rawBytes() + offset, bytes.data(), bytes.size());
    else
        writeRam(address, bytes.data(), bytes.size());
}

void Firmware::setVersion(uint16_t version) {
    storeU16(&info_[reply::DeviceInfo::version], version);
}

uint32_t Firmware::eraseCount(uint32_t flashAddress) const {
    return flash_.eraseCount((flashAddress - settings_.flashStart) / kFlashSectorSize);
}

uint32_t Firmware::programCount(uint32_t flashAddress) const {
    return flash_.programCount((flashAddress - settings_.flashStart) / kFlashSectorSize);
}

} // namespace kippoemu
