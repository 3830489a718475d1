/*
 * Keeps 4-bit palette indexes, two pixels a byte with the left one in the high four bits, and
 * turns them into and out of Qt images. drawn() scales a QImage without smoothing and matches each
 * pixel to its nearest palette entry; sampled() resizes an existing bitmap by picking source
 * pixels, so no colour is matched; toImage() spreads the indexes into an 8-bit indexed image. All
 * three reach rows through scanLine(), whose stride is (width + 1) / 2 bytes.
 */
#include "FourBitBitmap.h"

const std::array<QRgb, 16>& FourBitBitmap::palette() {
    static constexpr std::array<QRgb, 16> colours = {
        0xff000000, 0xff800000, 0xff008000, 0xff808000, 0xff000080, 0xff800080, 0xff008080, 0xff808080,
        0xffc0c0c0, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff,
    };
    return colours;
}

FourBitBitmap::FourBitBitmap(int width, int height)
    : width_(width), height_(height), bits_(static_cast<size_t>((width + 1) / 2) * height, 0) {}

int FourBitBitmap::pixelIndex(int x, int y) const {
    const uint8_t pair = scanLine(y)[x / 2];
    // For x = 3 this reads byte 1, low four bits.
    return x % 2 == 0 ? pair >> 4 : pair & 0x0f;
}

QImage FourBitBitmap::toImage() const {
    // Made once and shared by every image.
    static const QList<QRgb> colourTable(palette().begin(), palette().end());
    QImage image(width_, height_, QImage::Format_Indexed8);
    image.setColorTable(colourTable);
    for (int y = 0; y < height_; ++y) {
        const uint8_t* pairs = scanLine(y);
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width_; ++x) row[x] = static_cast<uchar>(x % 2 == 0 ? pairs[x / 2] >> 4 : pairs[x / 2] & 0x0f);
    }
    return image;
}

FourBitBitmap FourBitBitmap::sampled(int width, int height) const {
    FourBitBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y) {
        // Nearest source row: from height 32 to 16, y = 5 takes row 10; the division floors, so it
        // stays below height_.
        const int sourceY = y * height_ / height;
        uint8_t* row = bitmap.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const int index = pixelIndex(x * width_ / width, sourceY);
            uint8_t& pair = row[x / 2];
            // The byte may already hold its other pixel, so only this pixel's four bits are
            // cleared before the index goes in.
            pair = static_cast<uint8_t>(x % 2 == 0 ? (pair & 0x0f) | index << 4 : (pair & 0xf0) | index);
        }
    }
    return bitmap;
}

FourBitBitmap FourBitBitmap::drawn(const QImage& image, int width, int height) {
    const QImage scaled =
        image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB32);
    // Icons hold few colours, in runs: each colour is matched once.
    QRgb lastColour = 0;
    int lastIndex = -1;
    auto nearestOf = [&](QRgb colour) {
        // lastIndex starts at -1, so the first pixel is always matched.
        if (lastIndex >= 0 && colour == lastColour) return lastIndex;
        int nearest = 0;
        int nearestDistance = 1 << 30;
        for (int i = 0; i < 16; ++i) {
            const QRgb c = palette()[static_cast<size_t>(i)];
            const int dr = qRed(c) - qRed(colour), dg = qGreen(c) - qGreen(colour), db = qBlue(c) - qBlue(colour);
            const int distance = dr * dr + dg * dg + db * db;
            // Strict less-than keeps the lower index on a tie.
            if (distance < nearestDistance) {
                nearest = i;
                nearestDistance = distance;
            }
        }
        lastColour = colour;
        lastIndex = nearest;
        return nearest;
    };
    FourBitBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y) {
        const auto* source = reinterpret_cast<const QRgb*>(scaled.constScanLine(y));
        uint8_t* row = bitmap.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const int nearest = nearestOf(source[x] | 0xff000000u);
            uint8_t& pair = row[x / 2];
            pair = static_cast<uint8_t>(x % 2 == 0 ? (pair & 0x0f) | nearest << 4 : (pair & 0xf0) | nearest);
        }
    }
    return bitmap;
}
