// A device-independent bitmap of 4 bits a pixel over the fixed 16-colour
// palette: each row holds two pixels a byte, the left one in the high four
// bits. Qt has no such image format, so the bytes are kept here and turned
// into an 8-bit indexed image for drawing.
#ifndef TOBRIK_FOURBITBITMAP_H
#define TOBRIK_FOURBITBITMAP_H

#include <QImage>

#include <array>
#include <cstdint>
#include <vector>

class FourBitBitmap {
public:
    // The fixed palette; entries 0, 7, 8 and 15 are black, grey, silver and
    // white, the four grey levels of a device program's icon.
    static const std::array<QRgb, 16>& palette();

    FourBitBitmap(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerLine() const { return (width_ + 1) / 2; }
    uint8_t* scanLine(int y) { return bits_.data() + static_cast<size_t>(y) * bytesPerLine(); }
    const uint8_t* scanLine(int y) const { return bits_.data() + static_cast<size_t>(y) * bytesPerLine(); }
    // The palette index of one pixel.
    int pixelIndex(int x, int y) const;
    // All rows' bytes, the top row first.
    const std::vector<uint8_t>& bits() const { return bits_; }

    QImage toImage() const;
    // A new bitmap of the given size, no larger, made of this one's pixels
    // as drawn() would take them from this one's image: without smoothing,
    // so no colour has to be matched.
    FourBitBitmap sampled(int width, int height) const;
    // A new bitmap of the given size with image drawn into its whole area,
    // pixel for pixel without smoothing, each pixel the nearest colour of
    // the palette.
    static FourBitBitmap drawn(const QImage& image, int width, int height);

private:
    int width_;
    int height_;
    std::vector<uint8_t> bits_;
};

#endif
