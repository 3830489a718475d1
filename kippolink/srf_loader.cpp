// Loading an SRF program image into device memory, section by section, with
// memory writes. The loader only loads: it starts nothing on the device.
#include "srf_loader.h"

#include "channel.h"
#include "diagnostics.h"
#include "kippolink.h"
#include "os/os.h"
#include "pc_file.h"
#include "program_control.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace kippo;

namespace {

// The chain's end, beyond every header offset.
constexpr uint64_t kChainEnd = uint64_t{1} << 32;

// Reads the section header at `offset`; false when the file does not hold
// all of its bytes there.
bool readSectionHeader(std::FILE* file, uint64_t offset, uint8_t* header) {
    if (offset >= kChainEnd || os::seekFile(file, offset) != 0) return false;
    return std::fread(header, 1, SrfSectionHeader::size, file) == SrfSectionHeader::size;
}

// Where the walk goes from `link`: a header offset from the file, or the end
// when the link is 0 or names a header that cannot be read in full.
uint64_t headerAt(std::FILE* file, uint64_t link) {
    uint8_t header[SrfSectionHeader::size];
    return link != 0 && readSectionHeader(file, link, header) ? link : kChainEnd;
}

uint64_t headerAfter(std::FILE* file, uint64_t offset) {
    uint8_t header[SrfSectionHeader::size];
    if (!readSectionHeader(file, offset, header)) return kChainEnd;
    return headerAt(file, readU32BE(&header[SrfSectionHeader::nextSection]));
}

// The number of different section headers on the chain from `first`. A chain
// that comes back to a header already on it is counted up to the link that
// closes the loop, so each header counts once. (Brent's cycle finding: it
// keeps nothing of the chain, whatever its length.)
uint64_t headersOnChain(std::FILE* file, uint64_t first) {
    uint64_t power = 1, loopLength = 1;
    uint64_t tortoise = first, hare = headerAfter(file, first);
    while (tortoise != hare) {
        if (power == loopLength) {
            tortoise = hare;
            power *= 2;
            loopLength = 0;
        }
        hare = headerAfter(file, hare);
        ++loopLength;
    }
    tortoise = hare = first;
    for (uint64_t i = 0; i < loopLength; ++i) hare = headerAfter(file, hare);
    uint64_t leadLength = 0;
    while (tortoise != hare) {
        tortoise = headerAfter(file, tortoise);
        hare = headerAfter(file, hare);
        ++leadLength;
    }
    // A chain that ends loops only at its end.
    return tortoise == kChainEnd ? leadLength : leadLength + loopLength;
}

// Sends a section's bytes in chunks of the work buffer. Where the file ends
// inside the section, the rest of the section goes out as zeros.
void loadSection(std::FILE* file, const uint8_t* header, uint8_t* buffer) {
    uint32_t size = readU32BE(&header[SrfSectionHeader::dataSize]);
    if (size == 0) return;
    uint32_t address = readU32BE(&header[SrfSectionHeader::loadAddress]);
    const uint32_t dataOffset = readU32BE(&header[SrfSectionHeader::dataOffset]);
    if (dataOffset == 0) return;
    diagnostics::out("  %06x-%06x\n", address, address + size - 1);
    // Once a read comes short the file has no more of this section.
    bool ended = os::seekFile(file, dataOffset) != 0;
    size_t dirty = kSrfWorkBufferSize; // the buffer holds zeros from here on
    while (size != 0) {
        const size_t chunk = std::min<size_t>(size, kSrfWorkBufferSize);
        const size_t got = ended ? 0 : std::fread(buffer, 1, chunk, file);
        ended = got < chunk;
        if (got < chunk && got < dirty) std::memset(buffer + got, 0, std::min(chunk, dirty) - got);
        if (dirty <= chunk) dirty = got;
        memoryWrite(buffer, address, static_cast<uint32_t>(chunk));
        address += static_cast<uint32_t>(chunk);
        size -= static_cast<uint32_t>(chunk);
    }
}

} // namespace

namespace kippo {

int32_t srfLoad(std::FILE* file, uint8_t* workBuffer) {
    uint8_t header[SrfHeader::size];
    if (os::seekFile(file, 0) != 0 || std::fread(header, 1, sizeof header, file) != sizeof header) return 2;
    if (!srfKindAccepted(readU16BE(&header[SrfHeader::kind]))) return 3;
    diagnostics::out("\n");

    const uint64_t first = headerAt(file, readU32BE(&header[SrfHeader::firstSection]));
    uint64_t offset = first;
    for (uint64_t left = headersOnChain(file, first); left != 0; --left) {
        uint8_t section[SrfSectionHeader::size];
        if (!readSectionHeader(file, offset, section)) break;
        offset = readU32BE(&section[SrfSectionHeader::nextSection]);
        loadSection(file, section, workBuffer);
    }
    return 0;
}

} // namespace kippo

extern "C" ISM_API int32_t ISM_CALL ismWriteSrfFile(const char* path, int32_t stopApp) {
    // Only a regular file: a pipe's open would wait for a writer for ever.
    PcFile file(path ? os::openRegularFile(path) : nullptr);
    if (!file) return 1;
    // Taken before the device program is stopped: without it the load cannot
    // start, and the device is left as it was.
    std::unique_ptr<uint8_t[]> workBuffer(new (std::nothrow) uint8_t[kSrfWorkBufferSize]);
    if (!workBuffer) return 1;
    if (stopApp != 0) appControl(kAppModeStop);
    const int32_t result = srfLoad(file.get(), workBuffer.get());
    // The file is closed before the device program starts again.
    workBuffer.reset();
    file.reset();
    if (stopApp != 0) appControl(kAppModeStart);
    return result;
}
