// The KIPPO's file-system functions on whatever volume the fuzzer makes: the
// virtual KIPPO's firmware, reached in this thread through the library's
// table of platform calls on a virtual clock, gets the master block and the
// data sectors of each input in its flash; then up to four operations run
// on it: the listing, a copy to the PC, the first sector of a file, a
// delete, a write or a format.
//
// Input: four operation bytes, a mode byte, then either patches of a valid
// volume (even mode: 3 bytes each, a 12-bit offset into the master block and
// a value) or a raw master block (odd mode: 4096 bytes, 0xFF where the input
// ends) followed by the bytes of sectors 1, 2 and on.
#include "firmware.h"
#include "interface_classes.h"
#include "kvfs_format.h"
#include "replaced_call.h"
#include "virtual_clock.h"
#include "volume_image.h"

#include "kippolink.h"
#include "os/clock.h"
#include "os/posix_device.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kippo;

constexpr uint32_t kAreaStart = 0x810000;

constexpr uint32_t kAreaSize = KVFS_MAX_SECTORS * KVFS_SECTOR_SIZE;
// A PC file of the copy stops growing here (writes past it fail), so that a
// looping chain with a huge recorded size ends soon.
constexpr rlim_t kLargestPcFile = 256 * 1024;

struct Harness {
    std::string folder;
    kippotest::VirtualClock clock;
    std::unique_ptr<kippoemu::Firmware> device;
    kippoemu::VolumeImage baseVolume; // a valid volume with files
    Bytes erased;                     // the whole area erased
    int sourceFile = -1;
    int copyFile = -1;
    std::string sourcePath, copyPath;
};

Harness* harness = nullptr;

// ---- The device's driver in this process
//
// The platform calls of the device search, the device's files and its
// control go straight to the firmware: one KIPPO of the driver's own class
// at index 0, whose pipes answer at once.

namespace driver {

using namespace kippo::os;

const HDEVINFO kInterfaces = reinterpret_cast<HDEVINFO>(0x100);
const HANDLE kControl = reinterpret_cast<HANDLE>(0x200);
const HANDLE kInPipe = reinterpret_cast<HANDLE>(0x201);
const HANDLE kOutPipe = reinterpret_cast<HANDLE>(0x202);
constexpr char kPath[] = "kippo";

HDEVINFO getClassDevs(const GUID*, const char*, HWND, DWORD) { return kInterfaces; }

BOOL enumInterfaces(HDEVINFO, SP_DEVINFO_DATA*, const GUID* interfaceClass, DWORD index, SP_DEVICE_INTERFACE_DATA*) {
    return *interfaceClass == kippo::kKippoDriverClass && index == 0;
}

BOOL interfaceDetail(HDEVINFO, SP_DEVICE_INTERFACE_DATA*, SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size,
                     DWORD* required, SP_DEVINFO_DATA*) {
    const DWORD needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + sizeof kPath;
    if (required) *required = needed;
    if (!detail || size < needed) return 0;
    std::memcpy(detail->DevicePath, kPath, sizeof kPath);
    return 1;
}

BOOL destroyInterfaces(HDEVINFO) { return 1; }

HANDLE createFile(const char* path, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    const std::string name = path;
    if (name == kPath) return kControl;
    if (name == std::string(kPath) + "\\PIPE0") return kInPipe;
    if (name == std::string(kPath) + "\\PIPE1") return kOutPipe;
    return INVALID_HANDLE_VALUE;
}

// A read with no reply waiting fails as a read of nothing, as the POSIX
// layer's does once the device has kept it waiting too long.
BOOL readFile(HANDLE file, void* buffer, DWORD length, DWORD* read, OVERLAPPED*) {
    *read = 0;
    if (file != kInPipe) return 0;
    const std::optional<Bytes> reply = harness->device->takeReply(length);
    if (!reply) return 0;
    if (!reply->empty()) std::memcpy(buffer, reply->data(), reply->size());
    *read = static_cast<DWORD>(reply->size());
    return 1;
}

BOOL writeFile(HANDLE file, const void* buffer, DWORD length, DWORD* written, OVERLAPPED*) {
    *written = 0;
    if (file != kOutPipe) return 0;
    harness->device->receive(static_cast<const uint8_t*>(buffer), length);
    *written = length;
    return 1;
}

BOOL deviceControl(HANDLE device, DWORD code, void*, DWORD, void*, DWORD, DWORD* returned, OVERLAPPED*) {
    if (returned) *returned = 0;
    if (device != kControl || code != kippo::kResetDeviceCode) return 0;
    harness->device->reset();
    return 1;
}

BOOL closeHandle(HANDLE handle) { return handle == kControl || handle == kInPipe || handle == kOutPipe; }

// The calls stay replaced until the process ends.
void install() {
    using kippotest::ReplacedCall;
    static const ReplacedCall classDevs(systemCalls.SetupDiGetClassDevsA, getClassDevs);
    static const ReplacedCall interfaces(systemCalls.SetupDiEnumDeviceInterfaces, enumInterfaces);
    static const ReplacedCall detail(systemCalls.SetupDiGetDeviceInterfaceDetailA, interfaceDetail);
    static const ReplacedCall destroy(systemCalls.SetupDiDestroyDeviceInfoList, destroyInterfaces);
    static const ReplacedCall create(systemCalls.CreateFileA, createFile);
    static const ReplacedCall read(systemCalls.ReadFile, readFile);
    static const ReplacedCall write(systemCalls.WriteFile, writeFile);
    static const ReplacedCall control(systemCalls.DeviceIoControl, deviceControl);
    static const ReplacedCall close(systemCalls.CloseHandle, closeHandle);
}

} // namespace driver

// ---- The operations

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Bytes pattern(size_t length, uint32_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 12));
    return bytes;
}

// A formatted volume with a program, a file in sectors 3, 7 and 8, an empty
// file and a file whose chain loops.
kippoemu::VolumeImage baseVolume() {
    kippoemu::VolumeImage volume(KVFS_MAX_SECTORS, kAreaStart);
    volume.addFile("prog.zyb", pattern(600, 1), {1});
    volume.addFile("data.bin", pattern(9000, 3), {3, 7, 8});
    volume.addFile("empty", pattern(0, 5), {5});
    volume.addFile("loop.dat", pattern(5000, 10), {10, 11});
    volume.link(11, 10);
    return volume;
}

// The name of the file the listing gives at `index`, if there is one.
std::string listedName(int32_t index) {
    char name[25] = {};
    int32_t size = 0;
    if (ismKVFSDirEx(index, name, &size) != 0) return "absent";
    return name;
}

void listing(uint8_t argument) {
    const int32_t count = ismKVFSDirEx(-1, nullptr, nullptr);
    char name[25];
    int32_t size = 0;
    for (int32_t index = -3; index <= std::min(count, KVFS_MAX_FILES) + 1; ++index) {
        std::memset(name, 0, sizeof name);
        ismKVFSDirEx(index, name, &size);
    }
    // A buffer of exactly the length given, so that a byte past it trips
    // AddressSanitizer.
    const int32_t length = argument * 97 % 4200;
    std::unique_ptr<char[]> text(new char[static_cast<size_t>(std::max(length, 1))]);
    ismKVFSDir(text.get(), length, 0);
}

void writeFile(Harness& h, uint8_t argument) {
    static const uint32_t sizes[] = {0, 1, 4096, 4097, 9000, 70000};
    const uint32_t size = sizes[argument % 6];
    const Bytes bytes = pattern(size, argument);
    if (::ftruncate(h.sourceFile, 0) != 0) std::abort();
    if (size && ::pwrite(h.sourceFile, bytes.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
    std::string name;
    switch (argument / 6 % 4) {
    case 0: name = "new.bin"; break;
    case 1: name = listedName(0); break; // a replacement, when the name passes
    case 2: name = listedName(argument % 3); break;
    default: name = "BAD name"; break;
    }
    ismKVFSWrite(name.c_str(), h.sourcePath.c_str());
}

void run(Harness& h, uint8_t operation) {
    const uint8_t argument = operation / 6;
    switch (operation % 6) {
    case 0: listing(argument); break;
    case 1: ismKVFSRead(listedName(argument % 5).c_str(), h.copyPath.c_str()); break;
    case 2: {
        const uint32_t length = argument * 409u % 9000;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<uint32_t>(length, 1)]);
        ismKVFSReadFirstSector(listedName(argument % 5).c_str(), buffer.get(), length);
        break;
    }
    case 3: ismKVFSDelete(listedName(argument % 5).c_str()); break;
    case 4: writeFile(h, argument); break;
    default: ismKVFSInit(); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto* h = new Harness;
    char pattern[] = "/tmp/kippo-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    h->folder = pattern;
    // libFuzzer ends a timed run with exit(): the runtime folder goes with it.
    std::atexit([] {
        std::error_code ignored;
        if (harness) std::filesystem::remove_all(harness->folder, ignored);
    });
    kippo::os::posix::setRuntimeDirectory(h->folder);
    kippo::os::setClock(&h->clock);
    kippoemu::Settings settings;
    settings.clock = &h->clock;
    h->device = std::make_unique<kippoemu::Firmware>(settings);
    harness = h;
    driver::install();
    if (ismInit() != 0) {
        std::fprintf(stderr, "kvfs fuzz: the library does not connect to the firmware\n");
        std::abort();
    }
    h->erased.assign(kAreaSize, 0xFF);
    h->baseVolume = baseVolume();
    // The PC files live in memory; the library opens them by their /proc path.
    h->sourceFile = ::memfd_create("pc.bin", MFD_CLOEXEC);
    h->copyFile = ::memfd_create("copy.bin", MFD_CLOEXEC);
    if (h->sourceFile < 0 || h->copyFile < 0) std::abort();
    h->sourcePath = procPath(h->sourceFile);
    h->copyPath = procPath(h->copyFile);
    const rlimit limit{kLargestPcFile, kLargestPcFile};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
    // The library's lines would drown libFuzzer's own report.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A write past the PC file's limit fails instead of ending the process;
    // libFuzzer installs its own handler after the initialisation.
    static const bool limitQuiet = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    if (!limitQuiet) std::abort();
    Harness& h = *harness;
    kippoemu::Firmware& device = *h.device;
    const size_t operations = std::min<size_t>(size, 4);
    const uint8_t mode = size > 4 ? data[4] : 0;
    const uint8_t* rest = size > 5 ? data + 5 : data + size;
    const size_t restSize = size > 5 ? size - 5 : 0;

    if (mode % 2 == 0) {
        device.writeMemory(kAreaStart, h.erased);
        h.baseVolume.writeTo(device);
        Bytes block = h.baseVolume.masterBlock();
        for (size_t at = 0; at + 3 <= restSize; at += 3)
            block[(rest[at] | (rest[at + 1] << 8)) % block.size()] = rest[at + 2];
        device.writeMemory(kAreaStart, block);
    } else {
        device.writeMemory(kAreaStart, h.erased);
        device.writeMemory(kAreaStart, Bytes(rest, rest + std::min<size_t>(restSize, kAreaSize)));
    }
    for (size_t i = 0; i < operations; ++i) run(h, data[i]);
    return 0;
}
