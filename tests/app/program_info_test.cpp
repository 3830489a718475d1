// Reading a device program's title and icon from its first 512 bytes, and
// the default icons by extension.
#include "DeviceProgram.h"
#include "MainWnd.h"
#include "controls/ImageList.h"
#include "fake_kippolink.h"

#include <QTest>

namespace {

// The start of a program file: a header with the two offsets, then zeros.
// Its bytes are written out here, not by the device's layout, so that the
// layout is tested too.
QByteArray programStart(uint16_t titleOffset, uint16_t iconOffset) {
    QByteArray bytes(512, '\0');
    bytes[4] = static_cast<char>(titleOffset & 0xff);
    bytes[5] = static_cast<char>(titleOffset >> 8);
    bytes[6] = static_cast<char>(iconOffset & 0xff);
    bytes[7] = static_cast<char>(iconOffset >> 8);
    return bytes;
}

void put(QByteArray& bytes, int at, const QByteArray& what) { bytes.replace(at, what.size(), what); }

// The bitmap's rows, 16 bytes each, top row first.
QByteArray bitmapBytes(const FourBitBitmap& bitmap) {
    QByteArray bytes;
    for (int y = 0; y < bitmap.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(bitmap.scanLine(y)), bitmap.bytesPerLine());
    return bytes;
}

// The bitmap bytes expected for icon bytes all equal to one value.
QByteArray uniformBitmap(char pair) { return QByteArray(32 * 16, pair); }

} // namespace

class ProgramInfoTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake_link::reset(); }

    void readsWithOneCallOfTheFirstSector() {
        fake_link::firstSectorResult = 0;
        fake_link::firstSector = programStart(0, 0);
        QString title = QStringLiteral("old");
        TfrmMain::ReadProgramInfo(QByteArray("game.zyb"), title);
        QCOMPARE(fake_link::calls(), QStringList{QStringLiteral("ismKVFSReadFirstSector(game.zyb,512)")});
    }

    void failedReadGivesNothing() {
        fake_link::firstSectorResult = 1;
        QString title = QStringLiteral("old");
        QVERIFY(!TfrmMain::ReadProgramInfo(QByteArray("game.zyb"), title).has_value());
        QCOMPARE(title, QString());
    }

    void title_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QString>("expected");
        QByteArray none = programStart(0, 0);
        put(none, 24, "ABC");
        QTest::newRow("offset 0: no title, whatever follows") << none << QString();
        QByteArray abc = programStart(24, 0);
        put(abc, 24, QByteArray("ABC\0", 4));
        QTest::newRow("offset 24, ABC") << abc << QStringLiteral("ABC");
        QByteArray empty = programStart(24, 0);
        put(empty, 25, "XYZ");
        QTest::newRow("first byte zero") << empty << QString();
        QByteArray longTitle = programStart(24, 0);
        put(longTitle, 24, QByteArray(300, 'T'));
        QTest::newRow("300 bytes: the first 256") << longTitle << QString(256, QLatin1Char('T'));
        QByteArray atEnd = programStart(500, 0);
        put(atEnd, 500, "abcdefghijkl");
        QTest::newRow("offset 500, no zero: 12 bytes") << atEnd << QStringLiteral("abcdefghijkl");
        QByteArray last = programStart(511, 0);
        put(last, 511, "Z");
        QTest::newRow("offset 511: one byte") << last << QStringLiteral("Z");
        QByteArray beyond = programStart(512, 0);
        QTest::newRow("offset 512: beyond the bytes read") << beyond << QString();
        QByteArray japanese = programStart(24, 0);
        put(japanese, 24, QByteArray("\x83\x51\x81\x5b\x83\x80\x5c", 7));
        QTest::newRow("code page 932") << japanese << QStringLiteral("ゲーム\\");
    }
    void title() {
        QFETCH(QByteArray, start);
        QFETCH(QString, expected);
        fake_link::firstSectorResult = 0;
        fake_link::firstSector = start;
        QString title = QStringLiteral("old");
        TfrmMain::ReadProgramInfo(QByteArray("game.zyb"), title);
        QCOMPARE(title, expected);
    }

    void icon_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<bool>("hasIcon");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("offset 0: none") << programStart(0, 0) << false << QByteArray();

        // Each icon row begins with a different byte, so the rows' order shows.
        QByteArray rows = programStart(24, 32);
        put(rows, 24, QByteArray("ABC\0", 4));
        QByteArray rowsExpected;
        for (int y = 0; y < 32; ++y) {
            rows[32 + y * 8] = static_cast<char>(y % 2 ? 0xff : 0x1b);
            rowsExpected.append(y % 2 ? QByteArray("\x00\x00", 2) : QByteArray("\xf8\x70", 2));
            rowsExpected.append(QByteArray(14, static_cast<char>(0xff)));
        }
        QTest::newRow("offset 32, bytes 32 to 287, top row first") << rows << true << rowsExpected;

        QByteArray end = programStart(0, 256);
        end.replace(256, 256, QByteArray(256, static_cast<char>(0xaa)));
        QTest::newRow("offset 256: bytes 256 to 511") << end << true << uniformBitmap(0x77);
        QByteArray over = programStart(0, 257);
        over.replace(257, 255, QByteArray(255, static_cast<char>(0xaa)));
        QTest::newRow("offset 257: not within the bytes read") << over << false << QByteArray();
        QTest::newRow("offset 0xffff") << programStart(0, 0xffff) << false << QByteArray();

        QTest::newRow("all 0x00: white") << programStart(0, 24) << true << uniformBitmap(static_cast<char>(0xff));
        QByteArray black = programStart(0, 24);
        black.replace(24, 256, QByteArray(256, static_cast<char>(0xff)));
        QTest::newRow("all 0xff: black") << black << true << uniformBitmap(0x00);
        QByteArray silver = programStart(0, 24);
        silver.replace(24, 256, QByteArray(256, 0x55));
        QTest::newRow("all 0x55: silver") << silver << true << uniformBitmap(static_cast<char>(0x88));
    }
    void icon() {
        QFETCH(QByteArray, start);
        QFETCH(bool, hasIcon);
        QFETCH(QByteArray, expected);
        fake_link::firstSectorResult = 0;
        fake_link::firstSector = start;
        QString title;
        const std::optional<FourBitBitmap> bitmap = TfrmMain::ReadProgramInfo(QByteArray("game.zyb"), title);
        QCOMPARE(bitmap.has_value(), hasIcon);
        if (!hasIcon) return;
        QCOMPARE(bitmap->width(), 32);
        QCOMPARE(bitmap->height(), 32);
        QCOMPARE(bitmapBytes(*bitmap), expected);
    }

    // The device list's small icon of a program: the icon sampled as it
    // stands has the pixels that matching the colours of its image in the
    // large list gives. Each small pixel comes from one pixel of its 2 by 2
    // block; in the four icons the block's pixels differ from each other
    // and each takes every grey level, so a pixel taken from elsewhere in
    // the block or mapped to another entry shows.
    void smallProgramIconHasTheMatchedColoursPixels_data() {
        QTest::addColumn<int>("shift");
        for (int shift = 0; shift < 4; ++shift) QTest::newRow(qPrintable(QString::number(shift))) << shift;
    }
    void smallProgramIconHasTheMatchedColoursPixels() {
        QFETCH(int, shift);
        static constexpr uint8_t paletteIndex[4] = {15, 8, 7, 0}; // white, silver, grey, black
        FourBitBitmap icon(32, 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const uint8_t index = paletteIndex[(shift + x % 2 + 2 * (y % 2)) % 4];
                uint8_t& pair = icon.scanLine(y)[x / 2];
                pair = static_cast<uint8_t>(x % 2 == 0 ? (pair & 0x0f) | index << 4 : (pair & 0xf0) | index);
            }
        ImageList large(QSize(32, 32), false, Qt::white, nullptr);
        large.add(icon.toImage());
        const FourBitBitmap matched = FourBitBitmap::drawn(large.image(0), 16, 16);
        const FourBitBitmap sampled = icon.sampled(16, 16);
        QCOMPARE(sampled.width(), 16);
        QCOMPARE(sampled.height(), 16);
        QCOMPARE(bitmapBytes(sampled), bitmapBytes(matched));
    }

    void iconColours() {
        // 0x1b: grey levels 0, 1, 2 and 3 from the left.
        QByteArray start = programStart(0, 24);
        start[24] = 0x1b;
        fake_link::firstSectorResult = 0;
        fake_link::firstSector = start;
        QString title;
        const QImage image = TfrmMain::ReadProgramInfo(QByteArray("game.zyb"), title)->toImage();
        QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(1, 0), qRgb(192, 192, 192));
        QCOMPARE(image.pixel(2, 0), qRgb(128, 128, 128));
        QCOMPARE(image.pixel(3, 0), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(4, 0), qRgb(255, 255, 255));
    }

    void defaultIconIndex_data() {
        QTest::addColumn<QByteArray>("ext");
        QTest::addColumn<int>("index");
        const struct { const char* ext; int index; } cases[] = {
            {".zbl", 1}, {".wil", 1}, {".qum", 1},
            {".zat", 2}, {".zor", 2}, {".zin", 2}, {".gsm", 2},
            {".qev", 3}, {".mod", 3}, {".xm", 3}, {".s3m", 3},
            {".wok", 4}, {".wyt", 4}, {".qab", 4},
            // The beginning of an extension matches too, in the groups' order.
            {".zb", 1}, {".", 1}, {".q", 1}, {".w", 1}, {".m", 3}, {".s", 3}, {".g", 2}, {".qa", 4},
            // Exact bytes only.
            {".zyb", 5}, {".Zbl", 5}, {".QUM", 5}, {"", 5}, {".txt", 5},
        };
        for (const auto& c : cases) QTest::newRow(*c.ext ? c.ext : "(empty)") << QByteArray(c.ext) << c.index;
    }
    void defaultIconIndex() {
        QFETCH(QByteArray, ext);
        QFETCH(int, index);
        QCOMPARE(GetDefaultIconIndex(ext), index);
    }
};

QTEST_GUILESS_MAIN(ProgramInfoTest)
#include "program_info_test.moc"
