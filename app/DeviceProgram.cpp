// The device's files as the window reads them, in three parts: device text
// in code page 932, a device program's title and icon, and the default
// icons by extension.
#include "DeviceProgram.h"

#include "KippoLink.h"
#include "MainWnd.h"
#include "controls/FourBitBitmap.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

// ---- device text ----

namespace {

struct DecodedText {
    QString text;
    bool exact;
};

// A lead byte of a double-byte character of code page 932.
bool isLeadByte(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc); }
bool isTrailByte(uint8_t byte) { return (byte >= 0x40 && byte <= 0x7e) || (byte >= 0x80 && byte <= 0xfc); }

// Each string on its own: a lead byte at the end is not kept for the next
// one. Exact when the text encodes back to the same bytes, so that no two
// device names give one text; otherwise each byte or pair of bytes that
// does not shows as the replacement character.
DecodedText decodeDeviceText(const QByteArray& bytes) {
    // One decoder and encoder for the window's thread: opening one costs
    // more than a name's decoding. Their error flags are not used, as
    // resetting them does not clear them.
    thread_local QStringDecoder decoder("CP932", QStringConverter::Flag::Stateless);
    thread_local QStringEncoder encoder("CP932", QStringConverter::Flag::Stateless);
    if (!decoder.isValid() || !encoder.isValid()) return {QString::fromLatin1(bytes), false};
    auto decodes = [](const QByteArray& part, QString& text) {
        text = decoder(part);
        return !text.isEmpty() && QByteArray(encoder(text)) == part;
    };
    QString text;
    if (bytes.isEmpty() || decodes(bytes, text)) return {text, true};
    text.clear();
    for (qsizetype at = 0; at < bytes.size();) {
        const auto lead = static_cast<uint8_t>(bytes[at]);
        const qsizetype length =
            isLeadByte(lead) && at + 1 < bytes.size() && isTrailByte(static_cast<uint8_t>(bytes[at + 1])) ? 2 : 1;
        QString character;
        text += decodes(bytes.mid(at, length), character) ? character : QString(QChar::ReplacementCharacter);
        at += length;
    }
    return {text, false};
}

} // namespace

QString fromDeviceText(const QByteArray& bytes) { return decodeDeviceText(bytes).text; }

std::optional<QString> exactDeviceText(const QByteArray& bytes) {
    DecodedText decoded = decodeDeviceText(bytes);
    if (!decoded.exact) return std::nullopt;
    return std::move(decoded.text);
}

// ---- a device program's title and icon ----

std::optional<FourBitBitmap> TfrmMain::ReadProgramInfo(const QByteArray& name, QString& title) {
    constexpr int iconBytes = static_cast<int>(kippo::kProgramIconBytes);
    std::vector<uint8_t> start(kProgramStartSize);
    std::vector<uint8_t> icon(iconBytes);
    title.clear();
    if (ismKVFSReadFirstSector(name.constData(), start.data(), kProgramStartSize) != 0) return std::nullopt;
    const DeviceProgramHeader header = DeviceProgramHeader::from(start.data());

    // The title runs to its zero byte, 256 bytes at most and never past the
    // bytes read.
    if (header.titleOffset != 0 && header.titleOffset < kProgramStartSize) {
        const uint8_t* from = start.data() + header.titleOffset;
        const uint8_t* limit = from + std::min(kProgramTitleMax, kProgramStartSize - header.titleOffset);
        const uint8_t* end = std::find(from, limit, 0);
        title = fromDeviceText(QByteArray(reinterpret_cast<const char*>(from), static_cast<int>(end - from)));
    }

    // The icon must lie wholly within the bytes read.
    if (header.iconOffset == 0 || header.iconOffset + iconBytes > kProgramStartSize) return std::nullopt;
    std::copy_n(start.begin() + header.iconOffset, iconBytes, icon.begin());

    // Grey levels 0 to 3, lightest first, as palette indices: white, silver,
    // grey, black. Two pixels a byte of the bitmap, the left one high.
    static constexpr std::array<uint8_t, 4> paletteIndex = {15, 8, 7, 0};
    auto pixel = [&icon](int x, int y) { return paletteIndex[static_cast<size_t>(kippo::programIconLevel(icon.data(), x, y))]; };
    FourBitBitmap bitmap(kippo::kProgramIconSide, kippo::kProgramIconSide);
    for (int y = 0; y < kippo::kProgramIconSide; ++y) {
        uint8_t* row = bitmap.scanLine(y);
        for (int x = 0; x < kippo::kProgramIconSide; x += 2)
            row[x / 2] = static_cast<uint8_t>(pixel(x, y) << 4 | pixel(x + 1, y));
    }
    return bitmap;
}

// ---- default icons ----

int GetDefaultIconIndex(const QByteArray& ext) {
    // Tried in this order; an extension matches a group when its bytes occur
    // in the group's string.
    static constexpr std::string_view groups[] = {".zbl.wil.qum", ".zat.zor.zin.gsm", ".qev.mod.mod.xm.s3m",
                                                  ".wok.wyt.qab"};
    const std::string_view bytes(ext.constData(), static_cast<size_t>(ext.size()));
    if (!bytes.empty())
        for (int group = 0; group < 4; ++group)
            if (groups[group].find(bytes) != std::string_view::npos) return group + 1;
    return 5;
}
