// A device program's header and icon as bytes, as the sample files and the
// window's tests write them; the window's reading of them is tested with
// the window.
#include "program_format.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(ProgramFormat, HeaderOffsetsAreLittleEndianAtFourAndSix) {
    std::array<uint8_t, kippo::DeviceProgramHeader::size> bytes;
    bytes.fill(0xAB);
    kippo::DeviceProgramHeader{.titleOffset = 0x1234, .iconOffset = 0x01FF}.writeTo(bytes.data());
    std::array<uint8_t, kippo::DeviceProgramHeader::size> expected;
    expected.fill(0xAB);
    expected[4] = 0x34;
    expected[5] = 0x12;
    expected[6] = 0xFF;
    expected[7] = 0x01;
    EXPECT_EQ(bytes, expected);
}

// One pixel set in an icon of zeros changes one byte: rows of 8 bytes from
// the top, four pixels a byte, the leftmost in bits 7 and 6.
TEST(ProgramFormat, IconPixelsPackFourToAByteLeftmostHigh) {
    const struct {
        int x, y, level;
        size_t byte;
        uint8_t value;
    } cases[] = {
        {0, 0, 1, 0, 0x40}, {1, 0, 2, 0, 0x20}, {3, 0, 3, 0, 0x03},    {4, 0, 3, 1, 0xC0},
        {5, 2, 1, 17, 0x10}, {31, 31, 2, 255, 0x02}, {0, 1, 7, 8, 0xC0}, // only the level's low 2 bits
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> icon(kippo::kProgramIconBytes, 0);
        kippo::setProgramIconLevel(icon.data(), c.x, c.y, c.level);
        std::vector<uint8_t> expected(kippo::kProgramIconBytes, 0);
        expected[c.byte] = c.value;
        EXPECT_EQ(icon, expected) << "pixel " << c.x << "," << c.y;
    }
}

TEST(ProgramFormat, IconPixelTakesItsNewLevelAndLeavesItsNeighbours) {
    std::vector<uint8_t> icon(kippo::kProgramIconBytes, 0xFF);
    kippo::setProgramIconLevel(icon.data(), 1, 0, 0);
    kippo::setProgramIconLevel(icon.data(), 6, 0, 1);
    EXPECT_EQ(icon[0], 0xCF);
    EXPECT_EQ(icon[1], 0xF7);
    EXPECT_EQ(icon[2], 0xFF);
}

} // namespace
