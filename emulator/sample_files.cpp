#include "sample_files.h"

#include "command_set.h"
#include "kvfs_format.h"
#include "program_format.h"
#include "virtual_kippo.h"
#include "volume_image.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kippoemu {

namespace {

using Bytes = std::vector<uint8_t>;

// A program's icon with the grey level of each pixel.
Bytes drawIcon(const std::function<int(int x, int y)>& level) {
    Bytes icon(kippo::kProgramIconBytes, 0);
    for (int y = 0; y < kippo::kProgramIconSide; ++y)
        for (int x = 0; x < kippo::kProgramIconSide; ++x) kippo::setProgramIconLevel(icon.data(), x, y, level(x, y));
    return icon;
}

// A well of falling blocks: dark walls, a stack of outlined bricks at the
// bottom and one piece on its way down.
Bytes blocksIcon() {
    return drawIcon([](int x, int y) {
        if (x < 3 || x > 28 || y > 28) return 3;
        const bool outline = (x - 3) % 5 == 0 || (y - 4) % 5 == 0;
        const int column = (x - 3) / 5, row = (y - 4) / 5;
        // Bricks fill the lowest two rows but for one gap, and a third row
        // in part; the piece is a T three columns wide.
        const bool brick = (row == 4 && column != 3) || (row == 3 && (column == 0 || column == 1 || column == 4));
        const bool piece = (row == 0 && column >= 1 && column <= 3) || (row == 1 && column == 2);
        if (brick) return outline ? 3 : 1 + (column + row) % 2;
        if (piece) return outline ? 3 : 2;
        return 0;
    });
}

// A maze under a starry sky: walls in the lower half, stars above.
Bytes mazeIcon() {
    static const char* const rows[] = {
        "################",
        "#.....#........#",
        "#.###.#.######.#",
        "#.#...#......#.#",
        "#.#.#####.##.#.#",
        "#...#.........##",
        "#####.#########.",
        "................",
    };
    return drawIcon([](int x, int y) {
        if (y < 16) {
            const int stars[][2] = {{4, 3}, {12, 9}, {20, 4}, {27, 11}, {8, 13}, {24, 1}, {16, 12}};
            for (const auto& star : stars)
                if (std::abs(x - star[0]) + std::abs(y - star[1]) <= 1) return 0;
            return y < 8 ? 3 : 2;
        }
        const int row = (y - 16) / 2, column = x / 2;
        return rows[row][column] == '#' ? 3 : 1;
    });
}

// A program file: header, title, icon, then code and data of its own.
Bytes programFile(const Bytes& title, const Bytes& icon, size_t size, uint32_t seed) {
    Bytes file(size, 0);
    const kippo::DeviceProgramHeader header{.titleOffset = kippo::DeviceProgramHeader::size, .iconOffset = 64};
    const size_t titleAt = header.titleOffset;
    const size_t iconAt = header.iconOffset;
    std::memcpy(file.data(), "ZYB\x01", 4);
    header.writeTo(file.data());
    std::copy(title.begin(), title.end(), file.begin() + titleAt);
    std::copy(icon.begin(), icon.end(), file.begin() + iconAt);
    uint32_t state = seed;
    for (size_t i = iconAt + kippo::kProgramIconBytes; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        file[i] = static_cast<uint8_t>(state >> 16);
    }
    return file;
}

Bytes textFile(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes that look like a recording: a rising and falling wave.
Bytes waveFile(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(128 + ((i % 64) < 32 ? i % 32 : 31 - i % 32) * 3);
    return bytes;
}

} // namespace

std::vector<SampleFile> sampleFiles() {
    // Titles in code page 932: "ブロックおとし" and "ほしぞら迷路".
    const Bytes blocksTitle = {0x83, 0x75, 0x83, 0x8D, 0x83, 0x62, 0x83, 0x4E, 0x82, 0xA8, 0x82, 0xC6, 0x82, 0xB5};
    const Bytes mazeTitle = {0x82, 0xD9, 0x82, 0xB5, 0x82, 0xBC, 0x82, 0xE7, 0x96, 0xC0, 0x98, 0x48};
    return {
        {"blocks.zyb", programFile(blocksTitle, blocksIcon(), 98'304, 1)},
        {"maze.zyb", programFile(mazeTitle, mazeIcon(), 65'536, 2)},
        {"scores.zbl", textFile("1 KIP 12800\n2 ZOE 9400\n3 ANN 7710\n")},
        {"beep.zat", waveFile(24'576)},
        {"tune.mod", waveFile(184'320)},
        {"sketch.wok", Bytes(2'048, 0x55)},
        {"readme.txt", textFile("These files came with the virtual KIPPO.\n")},
    };
}

namespace {

// The bounds of the KVFS area, as the device's information record gives them.
struct KvfsArea {
    uint32_t start;
    uint32_t end;
};

KvfsArea kvfsArea(const VirtualKippo& device) {
    using kippo::reply::DeviceInfo;
    const std::array<uint8_t, DeviceInfo::size> info = device.withFirmware([&](auto& f) { return f.deviceInfo(); });
    return {kippo::loadU32(&info[DeviceInfo::kvfsAreaStart]), kippo::loadU32(&info[DeviceInfo::kvfsAreaEnd])};
}

} // namespace

bool kvfsAreaErased(const VirtualKippo& device) {
    const Bytes block = device.readMemory(kvfsArea(device).start, kippo::KVFS_SECTOR_SIZE);
    return !block.empty() && std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; });
}

void storeSampleVolume(VirtualKippo& device) {
    const KvfsArea area = kvfsArea(device);
    VolumeImage volume(kippo::kvfsSectorsOfArea(area.start, area.end), area.start);
    for (const SampleFile& file : sampleFiles())
        if (volume.addFile(file.name, file.bytes) < 0) break;
    volume.writeTo(device);
}

} // namespace kippoemu
