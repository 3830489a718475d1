// The virtual KIPPO's firmware: the answer to each request of the command
// protocol, over a memory map of RAM and NOR flash.
#include "virtual_kippo.h"

#include "command_set.h"

#include <algorithm>
#include <cstring>

namespace kippoemu {

using namespace kippo;

void VirtualKippo::receiveLocked(const uint8_t* data, size_t length) {
    if (pendingWrite_.active) {
        // The data block of a memory write.
        pendingWrite_.active = false;
        writeRamLocked(pendingWrite_.address, data, std::min<size_t>(length, pendingWrite_.length));
        return;
    }
    if (length == 0) return;
    const uint8_t command = data[0];
    switch (command) {
    case ISM_CMD_VERSION:
        if (length == 1) {
            queueReplyLocked(command, std::vector<uint8_t>(info_.begin(), info_.begin() + reply::Version::size));
        } else {
            const size_t wanted = std::min<size_t>(data[request::Info::length], info_.size());
            // The information request is not subject to the version reply's fault.
            replies_.emplace_back(info_.begin(), info_.begin() + static_cast<ptrdiff_t>(wanted));
            changed_.notify_all();
        }
        break;
    case ISM_CMD_READ_MEM:
        if (length >= request::Memory::size) {
            const uint32_t address = loadU32(&data[request::Memory::address]);
            std::vector<uint8_t> bytes(loadU32(&data[request::Memory::length]));
            bytes.resize(readLocked(address, bytes.data(), bytes.size()));
            queueReplyLocked(command, std::move(bytes));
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
    default:
        break; // not understood: no answer
    }
}

void VirtualKippo::queueReplyLocked(uint8_t command, std::vector<uint8_t> reply) {
    auto rule = shortReplies_.find(command);
    if (rule != shortReplies_.end() && rule->second.count != 0) {
        if (reply.size() > rule->second.length) reply.resize(rule->second.length);
        if (rule->second.count > 0) --rule->second.count;
    }
    replies_.push_back(std::move(reply));
    changed_.notify_all();
}

// A reset drops every reply not yet read and any memory write still waiting
// for its data.
void VirtualKippo::resetLocked() {
    replies_.clear();
    pendingWrite_ = {};
}

bool VirtualKippo::flashOffset(uint32_t address, uint32_t length, uint32_t& offset) const {
    if (address < settings_.flashStart) return false;
    offset = address - settings_.flashStart;
    return offset < settings_.flashSize && length <= settings_.flashSize - offset;
}

// Copies the mapped bytes from `address` on; stops at the first address that
// holds no memory.
size_t VirtualKippo::readLocked(uint32_t address, uint8_t* out, size_t length) const {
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
void VirtualKippo::writeRamLocked(uint32_t address, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint64_t at = static_cast<uint64_t>(address) + i;
        if (at >= settings_.ramStart && at < static_cast<uint64_t>(settings_.ramStart) + settings_.ramSize)
            ram_[at - settings_.ramStart] = data[i];
    }
}

std::vector<uint8_t> VirtualKippo::readMemory(uint32_t address, uint32_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> bytes(length);
    bytes.resize(readLocked(address, bytes.data(), length));
    return bytes;
}

void VirtualKippo::writeMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    uint32_t offset = 0;
    if (flashOffset(address, static_cast<uint32_t>(bytes.size()), offset))
        std::memcpy(flash_.rawBytes() + offset, bytes.data(), bytes.size());
    else
        writeRamLocked(address, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> VirtualKippo::deviceInfo() const {
    std::lock_guard lock(mutex_);
    return info_;
}

void VirtualKippo::setDeviceInfo(const std::array<uint8_t, 32>& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
}

void VirtualKippo::setVersion(uint16_t version) {
    std::lock_guard lock(mutex_);
    storeU16(&info_[reply::Version::version], version);
}

uint32_t VirtualKippo::eraseCount(uint32_t flashAddress) const {
    std::lock_guard lock(mutex_);
    return flash_.eraseCount((flashAddress - settings_.flashStart) / kFlashSectorSize);
}

uint32_t VirtualKippo::programCount(uint32_t flashAddress) const {
    std::lock_guard lock(mutex_);
    return flash_.programCount((flashAddress - settings_.flashStart) / kFlashSectorSize);
}

std::vector<uint32_t> VirtualKippo::execRequests() const {
    std::lock_guard lock(mutex_);
    return execs_;
}

void VirtualKippo::shortenReplies(uint8_t command, uint32_t length, int count) {
    std::lock_guard lock(mutex_);
    shortReplies_[command] = {length, count};
}

} // namespace kippoemu
