// The window's device side over a virtual KIPPO, through the real library:
// connecting and disconnecting, the listing and its icons, the transfers,
// the context menus and drag and drop. Results are read from the device's
// flash and the PC folder.
#include "ZoShellListView.h"
#include "command_set.h"
#include "constants.h"
#include "controls/ImageList.h"
#include "controls/PanelStatusBar.h"
#include "controls/ShellControls.h"
#include "device_test_window.h"
#include "kippolink.h"
#include "sample_files.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileSystemModel>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <vector>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace devicewindow;
using kippotest::StoredVolume;
using kippotest::VolumeImage;

namespace {

constexpr int kAreaBytes = 496 * 4096;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// What the next modal message box showed; the box is closed with its OK
// button as soon as it shows.
struct ShownBox {
    QString text, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool shown = false;
    QTimer watch;

    ShownBox() {
        QObject::connect(&watch, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            text = box->text();
            caption = box->windowTitle();
            icon = box->icon();
            buttons = static_cast<int>(box->buttons().size());
            shown = true;
            watch.stop();
            box->button(QMessageBox::Ok)->click();
        });
        watch.start(10);
    }
};

bool deviceControlsEnabled(TfrmMain& form) {
    return form.lvKVFS->isEnabled() && form.tbrTools->isEnabled() && form.btnDownload->isEnabled() &&
           form.btnUpload->isEnabled() && form.btnDelete->isEnabled() && form.ToolButton4->isEnabled() &&
           form.btnRefresh->isEnabled();
}

bool deviceControlsDisabled(TfrmMain& form) {
    return !form.lvKVFS->isEnabled() && !form.tbrTools->isEnabled() && !form.btnDownload->isEnabled() &&
           !form.btnUpload->isEnabled() && !form.btnDelete->isEnabled() && !form.ToolButton4->isEnabled() &&
           !form.btnRefresh->isEnabled();
}

// The icons of item `row` in both image lists, as images.
QImage largeIcon(TfrmMain& form, int row) {
    const int index = form.lvKVFS->model()->index(row, 0).data(StyledListView::ImageIndexRole).toInt();
    return form.imlKVFS->image(index);
}

QImage expectedLarge(const QImage& image) {
    ImageList list(QSize(32, 32), false, Qt::white, nullptr);
    return list.image(list.add(image));
}

QImage smallIcon(TfrmMain& form, int row) {
    const int index = form.lvKVFS->model()->index(row, 0).data(StyledListView::ImageIndexRole).toInt();
    return form.imlKVFSSmall->image(index);
}

// A large icon drawn small, as the small image list keeps it.
QImage expectedSmall(const QImage& large) {
    ImageList list(QSize(16, 16), false, Qt::white, nullptr);
    return list.image(list.add(FourBitBitmap::drawn(large, 16, 16).toImage()));
}

// Where the device list's items lie in its current view.
QList<QRect> itemRects(TfrmMain& form) {
    QApplication::processEvents();
    const QAbstractItemView* view = form.lvKVFS->currentView();
    QList<QRect> rects;
    for (int row = 0; row < view->model()->rowCount(); ++row) rects << view->visualRect(view->model()->index(row, 0));
    return rects;
}

// The memory the process has allocated and not freed, and its resident set.
struct MemoryInUse {
    int64_t heapBytes;
    int64_t residentBytes;
};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
MemoryInUse memoryInUse() {
    MemoryInUse memory{};
#if defined(__SANITIZE_ADDRESS__)
    memory.heapBytes = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 heap = mallinfo2();
    memory.heapBytes = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
#endif
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) memory.residentBytes = line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return memory;
}

// A widget as its window shows it on the screen now, once the window has
// drawn what is due, and once the widget is drawn anew, as a resize of the
// window would.
QImage shownNow(QWidget* widget) {
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}
QImage onScreen(QWidget* widget) {
    QApplication::processEvents();
    return shownNow(widget);
}
QImage redrawnOnScreen(QWidget* widget) {
    widget->repaint();
    return onScreen(widget);
}

// Whether `picture` is drawn somewhere in `shown`: every pixel of it that
// is opaque, at some place.
bool drawnIn(const QImage& shown, const QImage& picture) {
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    const QImage screen = shown.convertToFormat(QImage::Format_RGB32);
    for (int top = 0; top + argb.height() <= screen.height(); ++top)
        for (int left = 0; left + argb.width() <= screen.width(); ++left) {
            bool same = true;
            for (int y = 0; same && y < argb.height(); ++y)
                for (int x = 0; same && x < argb.width(); ++x) {
                    const QRgb pixel = argb.pixel(x, y);
                    same = qAlpha(pixel) < 255 || (screen.pixel(left + x, top + y) & RGB_MASK) == (pixel & RGB_MASK);
                }
            if (same) return true;
        }
    return false;
}

} // namespace

class DeviceWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<Session> session;

    TfrmMain& form() { return *session->form; }

    // A device with alpha.txt and a program, and the window connected to it.
    kippoemu::VirtualKippo& connectWith(const VolumeImage& volume, kippoemu::Settings settings = {}) {
        auto& device = session->startDevice(volume, settings);
        session->openWindow();
        session->clickConnect();
        return device;
    }

    // devfile.txt on a device and pcfile.txt in the PC folder, the window
    // connected; then each selected in its list.
    kippoemu::VirtualKippo& connectWithAFileOnEachSide() {
        VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(10, 1));
        auto& device = connectWith(volume);
        session->writePcFile("pcfile.txt", Bytes(20, 2));
        return device;
    }
    bool selectTheFileOnEachSide() {
        if (!session->selectPc({"pcfile.txt"})) return false;
        session->selectDevice({"devfile.txt"});
        return true;
    }

    // The window's list named lvKVFS or slvFiles.
    StyledListView* list(const QString& name) {
        return name == QLatin1String("lvKVFS") ? form().lvKVFS : static_cast<StyledListView*>(form().slvFiles);
    }

private slots:
    void init() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        session = std::make_unique<Session>();
    }
    void cleanup() { session.reset(); }

    // ---- connecting

    void connectingShowsTheListing() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(5000, 1));
        connectWith(volume);
        QVERIFY(form().spbConnect->isChecked());
        QVERIFY(deviceControlsEnabled(form()));
        QCOMPARE(session->rows(), QStringList{"alpha.txt|alpha.txt|5000"});
        QCOMPARE(form().stbKVFS->panelText(1), text("493 セクタ、2,019,328 バイトの空き"));
        QCOMPARE(form().stbKVFS->panelText(0), QString());
        QCOMPARE(form().pbFreeArea->maximum(), kAreaBytes);
        QCOMPARE(form().pbFreeArea->value(), 3 * 4096);
    }

    void failedConnectionShowsTheBoxAndReleasesTheSlot() {
        session->openWindow();
        ShownBox box;
        session->clickConnect();
        QVERIFY(box.shown);
        QCOMPARE(box.text, QStringLiteral("KIPPO USB interface initialization error"));
        QCOMPARE(box.caption, QStringLiteral("ERROR"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, 1);
        // The failed-connection state.
        QVERIFY(form().spbConnect->isChecked());
        QVERIFY(deviceControlsDisabled(form()));
        QCOMPARE(form().lvKVFS->model()->rowCount(), 0);
        QCOMPARE(form().stbKVFS->panelText(1), QString());
        QCOMPARE(form().pbFreeArea->value(), 0);
        // The failed start's claim on slot 0 is given up.
        QVERIFY(!slotZeroClaimed());

        // The next click disconnects; with a device there, the one after it
        // connects.
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        session->startDevice(volume);
        session->clickConnect();
        QVERIFY(!form().spbConnect->isChecked());
        QVERIFY(deviceControlsDisabled(form()));
        session->clickConnect();
        QVERIFY(deviceControlsEnabled(form()));
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
    }

    void deviceBelowTheFileSystemsVersionListsNothing() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        kippoemu::Settings old;
        old.version = kippo::KVFS_MIN_VERSION - 1;
        ShownBox box;
        connectWith(volume, old);
        QVERIFY(!box.shown);
        QVERIFY(deviceControlsEnabled(form()));
        QCOMPARE(form().lvKVFS->model()->rowCount(), 0);
        QCOMPARE(form().stbKVFS->panelText(0), QString());
        QCOMPARE(form().stbKVFS->panelText(1), QString());
    }

    void disconnectingFromEachState_data() {
        QTest::addColumn<bool>("deviceThere");
        QTest::newRow("connected") << true;
        QTest::newRow("failed connection") << false;
    }
    void disconnectingFromEachState() {
        QFETCH(bool, deviceThere);
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        if (deviceThere) session->startDevice(volume);
        session->openWindow();
        ShownBox box;
        session->clickConnect();
        QCOMPARE(box.shown, !deviceThere);
        session->clickConnect();
        QVERIFY(!form().spbConnect->isChecked());
        QVERIFY(deviceControlsDisabled(form()));
        QCOMPARE(form().lvKVFS->model()->rowCount(), 0);
        QCOMPARE(form().stbKVFS->panelText(0), QString());
        QCOMPARE(form().stbKVFS->panelText(1), QString());
        QCOMPARE(form().pbFreeArea->value(), 0);
        // The slot is free again: another process could take the device.
        if (deviceThere) {
            QCOMPARE(ismInit(), 0);
            ismExit();
        }
    }

    // ---- the listing

    void listingShowsEachFile() {
        VolumeImage volume;
        const Bytes withIcon = programFile(text("テトリス"), stripedIcon(0));
        volume.addFile("GAME.ZYB", withIcon, {}, 0);
        volume.addFile("game.Zyb", programFile(text("迷路"), {}), {}, 3);
        volume.addFile("plain.zyb", programFile({}, {}), {}, 4);
        volume.addFile("game.zyb1", programFile(text("偽"), stripedIcon(1)), {}, 7);
        volume.addFile("zyb", Bytes(3, 1), {}, 8);
        volume.addFile("abcdefghijklmnopqrstuvwx", Bytes(2, 1), {}, 9);
        volume.addFile("big.dat", Bytes(1'234'567, 5), {}, 20);
        volume.addFile("song.mod", Bytes(100, 2), {}, 21);
        auto& device = connectWith(volume);
        QCOMPARE(session->rows(), (QStringList{text("テトリス|GAME.ZYB|600"), text("迷路|game.Zyb|600"),
                                               "plain.zyb|plain.zyb|600", "game.zyb1|game.zyb1|600", "zyb|zyb|3",
                                               "abcdefghijklmnopqrstuvwx|abcdefghijklmnopqrstuvwx|2",
                                               "big.dat|big.dat|1234567", "song.mod|song.mod|100"}));
        // The program's own icon; image 0 for programs without one; the
        // extension's icon for the rest.
        QVERIFY(largeIcon(form(), 0) != expectedLarge(form().imlKVFSDefault->image(0)));
        const QList<int> defaults = {-1, 0, 0, 5, 5, 5, 5, 3};
        for (int row = 1; row < defaults.size(); ++row)
            QCOMPARE(largeIcon(form(), row), expectedLarge(form().imlKVFSDefault->image(defaults[row])));
        // Sizes keep no grouping; the status text groups its numbers.
        const int free = StoredVolume(device).freeSectors();
        QCOMPARE(free, 495 - 309);
        QCOMPARE(form().stbKVFS->panelText(1), QStringLiteral("%1 セクタ、%2 バイトの空き")
                                                    .arg(free)
                                                    .arg(QLocale().toString(free * 4096)));
    }

    void programIconIsTheHeadersIcon() {
        VolumeImage volume;
        volume.addFile("first.txt", Bytes(1, 1));
        volume.addFile("game.zyb", programFile(text("テトリス"), stripedIcon(2)));
        connectWith(volume);
        QString title;
        // The same header read again gives the same picture.
        const std::optional<FourBitBitmap> icon = TfrmMain::ReadProgramInfo("game.zyb", title);
        QVERIFY(icon);
        QCOMPARE(title, text("テトリス"));
        QCOMPARE(largeIcon(form(), 1), expectedLarge(icon->toImage()));
        QCOMPARE(largeIcon(form(), 0), expectedLarge(form().imlKVFSDefault->image(GetDefaultIconIndex(".txt"))));
    }

    void emptyVolumeShowsItsFreeSpace() {
        VolumeImage volume;
        auto& device = connectWith(volume);
        (void)device;
        QCOMPARE(form().lvKVFS->model()->rowCount(), 0);
        QCOMPARE(form().imlKVFS->count(), 0);
        QCOMPARE(form().imlKVFSSmall->count(), 0);
        QCOMPARE(form().stbKVFS->panelText(1), text("495 セクタ、2,027,520 バイトの空き"));
        QCOMPARE(form().pbFreeArea->value(), 4096);
    }

    void freeSpaceTakesTheUsersSeparator() {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        VolumeImage volume;
        connectWith(volume);
        QCOMPARE(form().stbKVFS->panelText(1), text("495 セクタ、2.027.520 バイトの空き"));
    }

    void failingCountKeepsEverything() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        volume.addFile("beta.mod", Bytes(10, 1));
        auto& device = connectWith(volume);
        const QStringList before = session->rows();
        const QString status = form().stbKVFS->panelText(1);
        const int position = form().pbFreeArea->value();
        device.stop();
        QApplication::setOverrideCursor(Qt::CrossCursor);
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        QCOMPARE(session->rows(), before);
        QCOMPARE(form().imlKVFS->count(), 2);
        QCOMPARE(form().imlKVFSSmall->count(), 2);
        QCOMPARE(form().stbKVFS->panelText(1), status);
        QCOMPARE(form().pbFreeArea->value(), position);
        // Back to the default cursor, not to the one before.
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void listingEndsWithTheDefaultCursor() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        connectWith(volume);
        QApplication::setOverrideCursor(Qt::CrossCursor);
        form().mnuRefreshKVFS->trigger();
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
    }

    void failingProbeKeepsTheGaugesMaximum() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        auto& device = session->startDevice(volume);
        session->openWindow();
        session->clickConnect();
        QCOMPARE(form().pbFreeArea->maximum(), kAreaBytes);
        session->clickConnect();
        session->clickConnect();
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
        // The version replies come short from now on: the probe fails.
        form().pbFreeArea->setMaximum(100);
        device.withFirmware([&](auto& f) { f.shortenReplies(kippo::ISM_CMD_VERSION, 0, -1); });
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        QCOMPARE(form().pbFreeArea->maximum(), 100);
        QCOMPARE(form().pbFreeArea->value(), 0);
        // From then on the library refuses the file system: the listing stays.
        VolumeImage changed;
        changed.writeTo(device);
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
    }

    // Odd bounds of the file system's area: the gauge's range stays from 0
    // to the area's size and is set anew by the next device's listing.
    void gaugeAfterOddAreaBounds_data() {
        QTest::addColumn<uint32_t>("start");
        QTest::addColumn<uint32_t>("end");
        QTest::addColumn<int>("maximum");
        QTest::newRow("2 GiB") << 0x810000u << 0x80810000u << std::numeric_limits<int>::max();
        QTest::newRow("start equal to end") << 0x810000u << 0x810000u << 0;
    }
    void gaugeAfterOddAreaBounds() {
        QFETCH(uint32_t, start);
        QFETCH(uint32_t, end);
        QFETCH(int, maximum);
        kippoemu::Settings odd;
        odd.kvfsAreaStart = start;
        odd.kvfsAreaEnd = end;
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(5000, 1));
        connectWith(volume, odd);
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
        QProgressBar* gauge = form().pbFreeArea;
        QCOMPARE(gauge->minimum(), 0);
        QCOMPARE(gauge->maximum(), maximum);
        QVERIFY(gauge->value() >= 0);
        if (maximum == 0) {
            // An empty bar, not the bar of an operation of unknown length.
            const QImage shown = gauge->grab().toImage();
            QProgressBar empty;
            empty.setTextVisible(false);
            empty.setRange(0, 100);
            empty.resize(gauge->size());
            QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
                     empty.grab().toImage().convertToFormat(QImage::Format_RGB32));
        }

        // Another device with a common area.
        session->clickConnect();
        session->startDevice(volume);
        session->clickConnect();
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
        QCOMPARE(gauge->minimum(), 0);
        QCOMPARE(gauge->maximum(), kAreaBytes);
        QCOMPARE(gauge->value(), 3 * 4096);
    }

    // What the screen shows of the gauge once the window has drawn what is
    // due is what the gauge draws when it is drawn anew, after the space in
    // use fell by much, or rose or fell by a few pixels' worth.
    void gaugeOnScreenFollowsTheListing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<uint32_t>("onDevice");
        QTest::newRow("delete of all") << "delete" << 400'000u;
        QTest::newRow("download of 20 sectors") << "download" << 0u;
        QTest::newRow("refresh after the device lost 50 sectors") << "refresh" << 200'000u;
        QTest::newRow("refresh after the device lost 20 sectors") << "refresh" << 81'920u;
    }
    void gaugeOnScreenFollowsTheListing() {
        QFETCH(QString, action);
        QFETCH(uint32_t, onDevice);
        VolumeImage volume;
        if (onDevice > 0) volume.addFile("big.dat", kippotest::patternBytes(onDevice, 1));
        auto& device = connectWith(volume);
        session->writePcFile("new.dat", kippotest::patternBytes(20 * 4096, 2));
        QProgressBar* gauge = form().pbFreeArea;
        const QImage before = onScreen(gauge);
        QCOMPARE(before, redrawnOnScreen(gauge));
        const int position = gauge->value();

        if (action == QLatin1String("delete")) {
            session->selectDevice({"big.dat"});
            QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        } else if (action == QLatin1String("download")) {
            QVERIFY(session->selectPc({"new.dat"}));
            QTest::mouseClick(form().btnDownload, Qt::LeftButton);
        } else {
            VolumeImage().writeTo(device);
            QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        }
        QCOMPARE(gauge->value(), action == QLatin1String("download") ? 21 * 4096 : 4096);
        QVERIFY(gauge->value() != position);
        const QImage shown = onScreen(gauge);
        QCOMPARE(shown, redrawnOnScreen(gauge));
        QVERIFY(shown != before);
    }

    // The icon of a selected device file and the image of a disabled tool
    // button are drawn with the style's tint, as Qt's own icon of the same
    // picture draws them; never as the picture stands.
    void selectedAndDisabledIconsTakeTheStylesTint() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        volume.addFile("game.zyb", programFile(text("テトリス"), stripedIcon(3)));
        connectWith(volume);
        session->selectDevice({"game.zyb"});
        auto styled = [](const QImage& picture, QIcon::Mode mode) {
            return QIcon(QPixmap::fromImage(picture)).pixmap(picture.size(), mode).toImage();
        };
        const struct {
            StyledListView::ViewStyle style;
            ImageList* images;
        } views[] = {{StyledListView::vsIcon, form().imlKVFS}, {StyledListView::vsSmallIcon, form().imlKVFSSmall}};
        for (const auto& view : views) {
            form().lvKVFS->setViewStyle(view.style);
            const QImage shown = onScreen(form().lvKVFS->currentView()->viewport());
            auto image = [&](int row) {
                return view.images->image(form().lvKVFS->model()->index(row, 0).data(StyledListView::ImageIndexRole).toInt());
            };
            const QImage selected = styled(image(1), QIcon::Selected);
            QVERIFY(selected != image(1).convertToFormat(selected.format()));
            QVERIFY(drawnIn(shown, selected));
            QVERIFY(!drawnIn(shown, image(1)));
            // The file not selected shows its icon as it stands.
            QVERIFY(drawnIn(shown, image(0)));
        }

        QTest::mouseClick(form().spbConnect, Qt::LeftButton);
        QVERIFY(deviceControlsDisabled(form()));
        const QToolButton* buttons[] = {form().btnDownload, form().btnUpload, form().btnDelete, form().btnRefresh};
        for (int i = 0; i < 4; ++i) {
            const QImage shown = onScreen(const_cast<QToolButton*>(buttons[i]));
            const QImage picture = form().imlToolbar->image(i);
            const QImage disabled = styled(picture, QIcon::Disabled);
            QVERIFY(disabled != picture.convertToFormat(disabled.format()));
            QVERIFY2(drawnIn(shown, disabled), qPrintable(buttons[i]->objectName()));
            QVERIFY2(!drawnIn(shown, picture), qPrintable(buttons[i]->objectName()));
        }
    }

    void smallIconsMatchLargeOnesAfterChanges() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        volume.addFile("game.zyb", programFile(text("テトリス"), stripedIcon(3)));
        volume.addFile("song.mod", Bytes(10, 1));
        connectWith(volume);
        session->writePcFile("paint.wok", Bytes(20, 3));
        QVERIFY(session->selectPc({"paint.wok"}));
        QTest::mouseClick(form().btnDownload, Qt::LeftButton);
        session->selectDevice({"alpha.txt"});
        QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        QCOMPARE(session->deviceNames(), (QStringList{"game.zyb", "song.mod", "paint.wok"}));
        QCOMPARE(form().imlKVFS->count(), 3);
        QCOMPARE(form().imlKVFSSmall->count(), 3);
        for (int row = 0; row < 3; ++row) {
            const int index = form().lvKVFS->model()->index(row, 0).data(StyledListView::ImageIndexRole).toInt();
            QCOMPARE(index, row);
            ImageList small(QSize(16, 16), false, Qt::white, nullptr);
            small.add(FourBitBitmap::drawn(form().imlKVFS->image(index), 16, 16).toImage());
            QCOMPARE(form().imlKVFSSmall->image(index), small.image(0));
        }
        QCOMPARE(largeIcon(form(), 2), expectedLarge(form().imlKVFSDefault->image(4)));
    }

    // What the screen shows of the device list after a refresh is what the
    // list draws when it is drawn anew, its frame and scroll bar included,
    // also where the scroll bar comes or goes.
    void listOnScreenFollowsTheListing_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // Whether the first paint draws it whole: a scroll bar that comes
        // narrows the items' place after it.
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("a scroll bar comes") << 1 << 96 << false;
        QTest::newRow("the scroll bar goes") << 96 << 1 << true;
        QTest::newRow("more files under the scroll bar") << 60 << 96 << true;
        QTest::newRow("the same files") << 96 << 96 << true;
    }
    void listOnScreenFollowsTheListing() {
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(bool, atOnce);
        auto& device = session->startDevice(volumeOfManyFiles(before));
        session->openWindow();
        StyledListView* list = form().lvKVFS;
        PaintCount listPaints(list->currentView()->viewport());
        int paints = listPaints.paints;
        session->clickConnect();
        QVERIFY(listPaints.settledAfter(paints));
        const QImage shownBefore = onScreen(list);
        QCOMPARE(shownBefore, redrawnOnScreen(list));

        // The list's first paint after the listing draws its new items, not
        // an empty list before them.
        volumeOfManyFiles(after).writeTo(device);
        paints = listPaints.paints;
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] {
            QApplication::processEvents();
            return listPaints.paints > paints;
        }));
        const QImage firstDrawn = shownNow(list);
        QVERIFY(listPaints.settledAfter(paints));
        QCOMPARE(list->model()->rowCount(), after);
        const QImage shown = onScreen(list);
        QCOMPARE(shown, redrawnOnScreen(list));
        if (atOnce) QCOMPARE(firstDrawn, shown);
        QCOMPARE(shown != shownBefore, before != after);
    }

    // A program's icon is the one its header holds at each listing, in both
    // image lists, whatever the listing before showed under its name or
    // another's.
    void programIconsFollowTheirHeaders_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // The icons' patterns; -1: no icon. The other program shows 6, then 7.
        QTest::newRow("new pixels") << 4 << 12;
        QTest::newRow("icon taken out") << 4 << -1;
        QTest::newRow("icon put in") << -1 << 4;
        QTest::newRow("the other program's icon before") << 4 << 6;
    }
    void programIconsFollowTheirHeaders() {
        QFETCH(int, before);
        QFETCH(int, after);
        auto icon = [](int pattern) { return pattern < 0 ? Bytes{} : stripedIcon(pattern); };
        VolumeImage first;
        first.addFile("game.zyb", programFile(text("ゲーム"), icon(before)));
        first.addFile("other.zyb", programFile(text("別"), stripedIcon(6)));
        auto& device = connectWith(first);
        const QImage largeBefore = largeIcon(form(), 0);
        const QImage smallBefore = smallIcon(form(), 0);

        VolumeImage second;
        second.addFile("game.zyb", programFile(text("ゲーム"), icon(after)));
        second.addFile("other.zyb", programFile(text("別"), stripedIcon(7)));
        second.writeTo(device);
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        QCOMPARE(session->deviceNames(), (QStringList{"game.zyb", "other.zyb"}));
        for (int row = 0; row < 2; ++row) {
            QString title;
            const std::optional<FourBitBitmap> header =
                TfrmMain::ReadProgramInfo(row == 0 ? "game.zyb" : "other.zyb", title);
            const QImage large = expectedLarge(header ? header->toImage() : form().imlKVFSDefault->image(0));
            QCOMPARE(largeIcon(form(), row), large);
            QCOMPARE(smallIcon(form(), row), expectedSmall(large));
        }
        QVERIFY(largeIcon(form(), 0) != largeBefore);
        QVERIFY(smallIcon(form(), 0) != smallBefore);
    }

    // The items of a listing lie where the same listing puts them in a new
    // window, in each view style whose places follow the captions: a
    // caption that changed is measured anew.
    void itemsAreMeasuredByTheirCaptions_data() {
        QTest::addColumn<int>("style");
        QTest::newRow("large icons") << int(StyledListView::vsIcon);
        QTest::newRow("small icons") << int(StyledListView::vsSmallIcon);
        QTest::newRow("list") << int(StyledListView::vsList);
    }
    void itemsAreMeasuredByTheirCaptions() {
        QFETCH(int, style);
        const auto viewStyle = static_cast<StyledListView::ViewStyle>(style);
        VolumeImage first;
        first.addFile("a.txt", Bytes(10, 1));
        first.addFile("b.txt", Bytes(10, 2));
        auto& device = connectWith(first);
        form().lvKVFS->setViewStyle(viewStyle);
        const QList<QRect> before = itemRects(form());

        VolumeImage second;
        second.addFile("abcdefghijklmnopqrstuvwx", Bytes(10, 1));
        second.addFile("b.txt", Bytes(10, 2));
        second.writeTo(device);
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        const QList<QRect> refreshed = itemRects(form());
        QVERIFY(refreshed != before);

        session->closeWindow();
        session->openWindow();
        session->clickConnect();
        form().lvKVFS->setViewStyle(viewStyle);
        QCOMPARE(session->deviceNames(), (QStringList{"abcdefghijklmnopqrstuvwx", "b.txt"}));
        QCOMPARE(itemRects(form()), refreshed);
    }

    // ---- memory

    // Many refreshes of a listing of 96 files, each drawn: all that a
    // listing allocates is freed by the next one, so the memory in use and
    // the resident set stay where they were after the first few.
    void refreshesLeaveNoMemoryBehind_data() {
        QTest::addColumn<int>("style");
        QTest::newRow("large icons") << int(StyledListView::vsIcon);
        QTest::newRow("details") << int(StyledListView::vsReport);
    }
    void refreshesLeaveNoMemoryBehind() {
        QFETCH(int, style);
        auto& device = connectWith(volumeOfManyFiles(96));
        form().lvKVFS->setViewStyle(static_cast<StyledListView::ViewStyle>(style));
        PaintCount listPaints(form().lvKVFS->currentView()->viewport());
        auto refreshAndDraw = [&] {
            const int paints = listPaints.paints;
            QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
            device.clearTraffic();
            QApplication::processEvents();
            return listPaints.paints > paints && form().lvKVFS->model()->rowCount() == 96;
        };
        for (int refresh = 1; refresh <= 10; ++refresh) QVERIFY(refreshAndDraw());
        const MemoryInUse tenth = memoryInUse();
        // A listing that leaves anything behind raises the memory in use over
        // every 10 refreshes; the window's other work (the folder tree
        // following the folders of the tests running alongside this one) over a few.
        std::vector<int64_t> steps;
        int64_t heapBytes = tenth.heapBytes;
        for (int refresh = 11; refresh <= 300; ++refresh) {
            QVERIFY(refreshAndDraw());
            if (refresh % 10 != 0) continue;
            const int64_t now = memoryInUse().heapBytes;
            steps.push_back(now - heapBytes);
            heapBytes = now;
        }
        const MemoryInUse last = memoryInUse();
        qInfo("after the 10th and the 300th refresh: %lld and %lld bytes allocated, resident set %lld and %lld KiB",
              static_cast<long long>(tenth.heapBytes), static_cast<long long>(last.heapBytes),
              static_cast<long long>(tenth.residentBytes / 1024), static_cast<long long>(last.residentBytes / 1024));
        // Listings that each left even 16 bytes behind would show. Chunks that
        // malloc keeps for a thread count as in use: CTest turns its
        // per-thread caches off.
        // In the order they came, for whoever reads a failure: a leak raises
        // them all, the window's other work a few.
        QStringList inOrder;
        for (const int64_t step : steps) inOrder << QString::number(step);
        std::sort(steps.begin(), steps.end());
        const int64_t medianStep = steps[steps.size() / 2];
        if (kUnderAddressSanitizer || qgetenv("GLIBC_TUNABLES").contains("glibc.malloc.tcache_count=0"))
            QVERIFY2(medianStep < 160,
                     qPrintable(QStringLiteral("%1 bytes more allocated over 10 refreshes (each 10: %2)")
                                    .arg(medianStep)
                                    .arg(inOrder.join(QLatin1Char(' ')))));
        // The sanitizers keep freed memory back for a while.
        const int64_t residentGrowth = last.residentBytes - tenth.residentBytes;
        if (!kUnderAddressSanitizer)
            QVERIFY2(residentGrowth < 2 * 1024 * 1024,
                     qPrintable(QStringLiteral("resident set grew by %1 KiB").arg(residentGrowth / 1024)));
    }

    // ---- transfers

    void nothingSelectedOnlyLists_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("download") << "btnDownload";
        QTest::newRow("upload") << "btnUpload";
        QTest::newRow("delete") << "btnDelete";
    }
    void nothingSelectedOnlyLists() {
        QFETCH(QString, button);
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        auto& device = connectWith(volume);
        session->writePcFile("beta.txt", Bytes(10, 2));
        QVERIFY(session->selectPc({}));
        device.clearTraffic();
        QTest::mouseClick(form().btnRefresh, Qt::LeftButton);
        const std::vector<uint8_t> listing = kippotest::requestCommands(device);
        session->selectDevice({});
        device.clearTraffic();
        QTest::mouseClick(form().findChild<QToolButton*>(button), Qt::LeftButton);
        QCOMPARE(kippotest::requestCommands(device), listing);
        QCOMPARE(session->deviceNames(), QStringList{"alpha.txt"});
    }

    void downloadingSeveralFilesGoesOnPastAFailure() {
        VolumeImage volume;
        volume.addFile("beta.txt", Bytes(10, 9));
        auto& device = connectWith(volume);
        const Bytes alpha = kippotest::patternBytes(5000, 1), gamma = kippotest::patternBytes(70, 2),
                    beta = kippotest::patternBytes(9000, 3);
        session->writePcFile("alpha.txt", alpha);
        session->writePcFile("Bad-Name.txt", Bytes(10, 4));
        session->writePcFile("beta.txt", beta);
        session->writePcFile("gamma.txt", gamma);
        QVERIFY(session->selectPc({"alpha.txt", "Bad-Name.txt", "beta.txt", "gamma.txt"}));
        form().mnuDownloadToKIPPO->trigger();
        StoredVolume stored(device);
        QCOMPARE(stored.files().size(), size_t{3});
        QVERIFY(stored.contents("alpha.txt") == alpha);
        // The device file of the same name is replaced.
        QVERIFY(stored.contents("beta.txt") == beta);
        QVERIFY(stored.contents("gamma.txt") == gamma);
        QVERIFY(!stored.find("Bad-Name.txt"));
        QCOMPARE(session->deviceNames(), (QStringList{"beta.txt", "alpha.txt", "gamma.txt"}));
    }

    void uploadingGoesIntoTheTreesFolder() {
        VolumeImage volume;
        const Bytes program = programFile(text("テトリス"), stripedIcon(0), 5000);
        const Bytes song = kippotest::patternBytes(100, 4);
        volume.addFile("game.zyb", program);
        volume.addFile("song.mod", song);
        connectWith(volume);
        QCOMPARE(session->rows().first(), text("テトリス|game.zyb|5000"));
        session->selectDevice({"game.zyb", "song.mod"});
        QTest::mouseClick(form().btnUpload, Qt::LeftButton);
        QVERIFY(Session::readPcFile(session->pcPath("game.zyb")) == program);
        QVERIFY(Session::readPcFile(session->pcPath("song.mod")) == song);
        // The listing ran afterwards: the selection is gone.
        QVERIFY(form().lvKVFS->selectedItems().isEmpty());
    }

    // The root folder and no folder at all are window_test's: the copy
    // would land in the machine's root.
    void uploadGoesIntoTheSelectedFolder() {
        VolumeImage volume;
        volume.addFile("up.txt", Bytes(33, 7));
        connectWith(volume);
        const QString other = session->pcFolder + QStringLiteral("/other");
        QVERIFY(QDir().mkpath(other));
        form().stvDirs->setPath(other);
        QCOMPARE(form().stvDirs->path(), other);
        session->selectDevice({"up.txt"});
        form().mnuUploadToPC->trigger();
        QVERIFY(Session::readPcFile(other + QStringLiteral("/up.txt")) == Bytes(33, 7));
        QVERIFY(!QFile::exists(session->pcPath("up.txt")));
    }

    // The PC list shows a copied file's size and time by its own watching,
    // whether the copy wrote over a file of that name or made a new one.
    void copiedFileShowsItsSizeAndTime_data() {
        QTest::addColumn<bool>("fileThere");
        QTest::newRow("over a file of 2 bytes") << true;
        QTest::newRow("a new file") << false;
    }
    void copiedFileShowsItsSizeAndTime() {
        QFETCH(bool, fileThere);
        const QString name = text("日本語.txt");
        VolumeImage volume;
        volume.addFile(cp932(name).toStdString(), Bytes(19, 5));
        const QDateTime old(QDate(2020, 1, 2), QTime(3, 4));
        if (fileThere) {
            session->writePcFile(name, Bytes(2, 1));
            QFile file(session->pcPath(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        connectWith(volume);
        form().mnuPCStyleDetail->trigger();
        QFileSystemModel* files = form().slvFiles->files();
        auto shown = [&] { return files->index(session->pcPath(name)); };
        if (fileThere) {
            QTRY_COMPARE(files->size(shown()), 2);
            QTRY_COMPARE(files->lastModified(shown()), old);
            // The list has settled on the file as it was.
            QTest::qWait(300);
        }
        session->selectDevice({name});
        form().mnuUploadToPC->trigger();
        const QFileInfo copy(session->pcPath(name));
        QCOMPARE(copy.size(), 19);
        QTRY_COMPARE(files->size(shown()), 19);
        QCOMPARE(files->lastModified(shown()), copy.lastModified());
        QVERIFY(files->index(shown().row(), 1, shown().parent()).data().toString().startsWith(QLatin1String("19 ")));
    }

    void unsafeDeviceNamesAreSkipped() {
        VolumeImage volume;
        const char* const unsafe[] = {"../evil.txt", "sub/evil.txt", "..", ".", "back\\evil.txt", "ctl\x01.txt"};
        for (const char* name : unsafe) volume.addFile(name, Bytes(10, 6));
        volume.addFile("fine.txt", Bytes(12, 8));
        connectWith(volume);
        QDir(session->pcFolder).mkdir(QStringLiteral("sub"));
        QStringList all = session->deviceNames();
        QCOMPARE(all.size(), 7);
        session->selectDevice(all);
        QTest::mouseClick(form().btnUpload, Qt::LeftButton);
        const QDir pc(session->pcFolder);
        QCOMPARE(pc.entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"fine.txt"});
        QCOMPARE(QDir(session->pcFolder + QStringLiteral("/sub")).entryList(QDir::Files), QStringList{});
        QVERIFY(!QFile::exists(session->pcFolder + QStringLiteral("/../evil.txt")));
    }

    void deviceNamesAreDecodedForThePC() {
        VolumeImage volume;
        const QByteArray name = cp932(text("テスト.txt"));
        volume.addFile(name.toStdString(), Bytes(12, 8));
        auto& device = connectWith(volume);
        QCOMPARE(session->deviceNames(), QStringList{text("テスト.txt")});
        session->selectDevice({text("テスト.txt")});
        QTest::mouseClick(form().btnUpload, Qt::LeftButton);
        QVERIFY(Session::readPcFile(session->pcPath(text("テスト.txt"))) == Bytes(12, 8));
        QCOMPARE(QDir(session->pcFolder).entryList(QDir::Files), QStringList{text("テスト.txt")});
        // Deleting passes the device's own bytes.
        session->selectDevice({text("テスト.txt")});
        QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        QVERIFY(StoredVolume(device).files().empty());
    }

    // Each name is decoded on its own. A name that is not exactly code page
    // 932 shows with the replacement character and is not copied to the PC,
    // so that no two device files share a PC copy; the library still gets
    // the device's own bytes.
    void namesThatAreNotExactlyCodePage932() {
        VolumeImage volume;
        volume.addFile("abc\x82", Bytes(10, 1));
        volume.addFile("abc\x83", Bytes(11, 2));
        volume.addFile("\xa0x.txt", Bytes(12, 3));
        // A pair of the last lead byte's row is one character.
        volume.addFile("\x9f\x40\x82", Bytes(16, 7));
        // One character under two codes: only its own code is it.
        volume.addFile("\xed\x40.txt", Bytes(13, 4));
        volume.addFile("\xfa\x5c.txt", Bytes(14, 5));
        volume.addFile(cp932(text("テスト.txt")).toStdString(), Bytes(15, 6));
        auto& device = connectWith(volume);
        const QString replacement(QChar::ReplacementCharacter);
        QCOMPARE(session->deviceNames(), (QStringList{"abc" + replacement, "abc" + replacement,
                                                      replacement + "x.txt", text("檗") + replacement,
                                                      replacement + ".txt", text("纊.txt"), text("テスト.txt")}));
        QItemSelectionModel* selection = form().lvKVFS->selectionModel();
        for (int row = 0; row < 7; ++row)
            selection->select(form().lvKVFS->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTest::mouseClick(form().btnUpload, Qt::LeftButton);
        const QDir pc(session->pcFolder);
        QCOMPARE(pc.entryList(QDir::Files, QDir::Name), (QStringList{text("テスト.txt"), text("纊.txt")}));
        QVERIFY(Session::readPcFile(session->pcPath(text("纊.txt"))) == Bytes(14, 5));

        // Deleting the first of the two names shown alike deletes that one.
        selection->select(form().lvKVFS->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        QVERIFY(!StoredVolume(device).find("abc\x82"));
        QVERIFY(StoredVolume(device).find("abc\x83"));
    }

    void deletingAsksNothing() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        volume.addFile("game.zyb", programFile(text("テトリス"), stripedIcon(0)));
        volume.addFile("gamma.txt", Bytes(10, 1));
        auto& device = connectWith(volume);
        session->selectDevice({"alpha.txt", "game.zyb"});
        ShownBox box;
        form().mnuDeleteKVFSItem->trigger();
        QVERIFY(!box.shown);
        QCOMPARE(StoredVolume(device).files().size(), size_t{1});
        QVERIFY(StoredVolume(device).find("gamma.txt"));
        QCOMPARE(session->deviceNames(), QStringList{"gamma.txt"});
        QCOMPARE(StoredVolume(device).freeSectors(), 494);
    }

    void downloadWhileDisconnectedChangesNothing() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        auto& device = session->startDevice(volume);
        session->openWindow();
        session->writePcFile("beta.txt", Bytes(10, 2));
        QVERIFY(session->selectPc({"beta.txt"}));
        form().mnuDownloadToKIPPO->trigger();
        QCOMPARE(StoredVolume(device).files().size(), size_t{1});
        QCOMPARE(form().lvKVFS->model()->rowCount(), 0);
    }

    // ---- context menus

    void contextMenusFollowTheSelection() {
        VolumeImage volume;
        volume.addFile("alpha.txt", Bytes(10, 1));
        connectWith(volume);
        session->writePcFile("beta.txt", Bytes(10, 2));
        QDir(session->pcFolder).mkdir(QStringLiteral("folder"));
        QVERIFY(session->selectPc({"beta.txt"}));

        session->selectDevice({});
        QCOMPARE(contextMenuOf(form().lvKVFS, emptySpot(form().lvKVFS)), QStringLiteral("pmnuKVFS"));
        session->selectDevice({"alpha.txt"});
        // The mouse position plays no part.
        QCOMPARE(contextMenuOf(form().lvKVFS, emptySpot(form().lvKVFS)), QStringLiteral("pmnuKVFSItem"));

        QCOMPARE(contextMenuOf(form().slvFiles, emptySpot(form().slvFiles)), QStringLiteral("pmnuPCItems"));
        QVERIFY(!form().mnuExecuteSRF->isEnabled());
        QVERIFY(session->selectPc({}));
        QCOMPARE(contextMenuOf(form().slvFiles, emptySpot(form().slvFiles)), QStringLiteral("pmnuPC"));
        // A folder first in the selection: no menu at all, and the list's
        // menu stays what it was.
        form().slvFiles->setObjectTypes(ShellListView::otFolders | ShellListView::otNonFolders);
        QVERIFY(session->selectPc({"folder", "beta.txt"}));
        QCOMPARE(contextMenuOf(form().slvFiles, emptySpot(form().slvFiles)), QString());
        QCOMPARE(form().slvFiles->popupMenu(), form().pmnuPC);
    }

    // ---- the PC list's folder

    // Once another folder shows, no file of the one before stays selected:
    // the download copies nothing and the menu is the one for no selection.
    void noFileOfAnotherFolderStaysSelected_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("a click in the tree") << "click";
        QTest::newRow("a right click in the tree") << "right click";
        QTest::newRow("Backspace") << "backspace";
        QTest::newRow("F5") << "F5";
    }
    void noFileOfAnotherFolderStaysSelected() {
        QFETCH(QString, way);
        auto& device = session->startDevice(VolumeImage());
        const QString inner = session->pcFolder + QStringLiteral("/inner");
        QVERIFY(QDir().mkpath(inner));
        session->writePcFile(QStringLiteral("inner/innerpc.txt"), Bytes(10, 1));
        session->writePcFile(QStringLiteral("outerpc.txt"), Bytes(10, 2));
        session->openWindow(inner);
        session->clickConnect();
        QVERIFY(session->selectPc({"innerpc.txt"}));

        ShellTreeView* tree = form().stvDirs;
        // The tree reads its folders in the background and lays out its rows
        // as they come.
        const QModelIndex outer = tree->folders()->index(session->pcFolder);
        tree->scrollTo(outer);
        QTRY_VERIFY(!tree->visualRect(outer).intersected(tree->viewport()->rect()).isEmpty());
        const QRect outerItem = tree->visualRect(outer).intersected(tree->viewport()->rect());
        if (way == QLatin1String("click")) {
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, outerItem.center());
        } else if (way == QLatin1String("right click")) {
            QContextMenuEvent request(QContextMenuEvent::Mouse, outerItem.center(),
                                      tree->viewport()->mapToGlobal(outerItem.center()));
            QApplication::sendEvent(tree->viewport(), &request);
            if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
        } else if (way == QLatin1String("backspace")) {
            QTest::keyClick(form().slvFiles->currentView(), Qt::Key_Backspace);
        } else {
            QTest::keyClick(form().slvFiles->currentView(), Qt::Key_F5);
        }
        QCOMPARE(form().slvFiles->path(), way == QLatin1String("F5") ? inner : session->pcFolder);
        QCOMPARE(form().stvDirs->path(), form().slvFiles->path());

        QVERIFY(form().slvFiles->selectedItems().isEmpty());
        QCOMPARE(contextMenuOf(form().slvFiles, emptySpot(form().slvFiles)), QStringLiteral("pmnuPC"));
        QTest::mouseClick(form().btnDownload, Qt::LeftButton);
        QVERIFY(StoredVolume(device).files().empty());
    }

    // ---- drag and drop

    void dragAndDropTable_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("effect");
        QTest::newRow("PC files onto empty device list") << "slvFiles" << "lvKVFS empty" << true << "device";
        QTest::newRow("device files onto empty device list") << "lvKVFS" << "lvKVFS empty" << true << "device";
        QTest::newRow("PC files over a device file") << "slvFiles" << "lvKVFS item" << false << "";
        QTest::newRow("device files over a device file") << "lvKVFS" << "lvKVFS item" << false << "";
        QTest::newRow("device files onto empty PC list") << "lvKVFS" << "slvFiles empty" << true << "pc";
        QTest::newRow("device files over a PC file") << "lvKVFS" << "slvFiles item" << false << "";
        QTest::newRow("PC files onto empty PC list") << "slvFiles" << "slvFiles empty" << false << "";
        QTest::newRow("PC files over a PC file") << "slvFiles" << "slvFiles item" << false << "";
        QTest::newRow("PC files onto the tree") << "slvFiles" << "stvDirs" << false << "";
        QTest::newRow("device files onto the tree") << "lvKVFS" << "stvDirs" << false << "";
    }
    void dragAndDropTable() {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, accepted);
        QFETCH(QString, effect);
        auto& device = connectWithAFileOnEachSide();
        QVERIFY(selectTheFileOnEachSide());

        StyledListView* from = list(source);
        QMimeData* data = from->dragMimeData();
        QWidget* viewport = nullptr;
        QPoint at;
        StyledListView* over = nullptr;
        if (target == QLatin1String("stvDirs")) {
            viewport = form().stvDirs->viewport();
            at = QPoint(10, 10);
        } else {
            over = target.startsWith(QLatin1String("lvKVFS")) ? form().lvKVFS
                                                               : static_cast<StyledListView*>(form().slvFiles);
            viewport = over->currentView()->viewport();
            at = target.endsWith(QLatin1String("item")) ? itemSpot(over, 0) : emptySpot(over);
        }
        // The enter answers for its point as the move there does.
        Qt::DropAction entered = Qt::IgnoreAction;
        QCOMPARE(dragAlong(viewport, data, {at}, &entered), accepted);
        QCOMPARE(entered, accepted ? Qt::CopyAction : Qt::IgnoreAction);
        if (over && target == QLatin1String("slvFiles item") && source == QLatin1String("lvKVFS"))
            QVERIFY(!over->dropTarget().isValid());
        if (accepted) drop(viewport, data, at);
        else leave(viewport);
        delete data;

        StoredVolume stored(device);
        QCOMPARE(stored.find("pcfile.txt") != nullptr, effect == QLatin1String("device"));
        QCOMPARE(stored.files().size(), size_t(effect == QLatin1String("device") ? 2 : 1));
        QCOMPARE(QFile::exists(session->pcPath("devfile.txt")), effect == QLatin1String("pc"));
        if (effect == QLatin1String("device"))
            QCOMPARE(session->deviceNames(), (QStringList{"devfile.txt", "pcfile.txt"}));
    }

    // A drag of PC files over a PC file leaves the highlight on it while it
    // is there; the device list's drag has it cleared. Every drag starts
    // over the item it drags, and the highlight goes when the drag leaves.
    void dropTargetHighlight() {
        connectWithAFileOnEachSide();
        QVERIFY(selectTheFileOnEachSide());
        QWidget* viewport = form().slvFiles->currentView()->viewport();
        std::unique_ptr<QMimeData> pcData(form().slvFiles->dragMimeData());
        QVERIFY(!dragMove(viewport, pcData.get(), itemSpot(form().slvFiles, 0)));
        QVERIFY(form().slvFiles->dropTarget().isValid());
        leave(viewport);
        QVERIFY(!form().slvFiles->dropTarget().isValid());
        std::unique_ptr<QMimeData> deviceData(form().lvKVFS->dragMimeData());
        QVERIFY(!dragMove(viewport, deviceData.get(), itemSpot(form().slvFiles, 0)));
        QVERIFY(!form().slvFiles->dropTarget().isValid());
        leave(viewport);

        QWidget* devices = form().lvKVFS->currentView()->viewport();
        QVERIFY(!dragMove(devices, deviceData.get(), itemSpot(form().lvKVFS, 0)));
        QVERIFY(form().lvKVFS->dropTarget().isValid());
        leave(devices);
        QVERIFY(!form().lvKVFS->dropTarget().isValid());
    }

    // The answer at a point is the same however the drag got there: one
    // that enters over an item is refused there and taken over empty space,
    // and one that ends over an item is refused.
    void dropDependsOnlyOnTheLastPoint_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("PC files: device file, empty space") << "slvFiles" << "lvKVFS" << "item empty" << true;
        QTest::newRow("PC files: empty space, device file") << "slvFiles" << "lvKVFS" << "empty item" << false;
        QTest::newRow("device files: device file, empty space") << "lvKVFS" << "lvKVFS" << "item empty" << true;
        QTest::newRow("device files: PC file, empty space") << "lvKVFS" << "slvFiles" << "item empty" << true;
        QTest::newRow("device files: empty space, PC file") << "lvKVFS" << "slvFiles" << "empty item" << false;
        QTest::newRow("device files: empty, PC file, empty") << "lvKVFS" << "slvFiles" << "empty item empty" << true;
    }
    void dropDependsOnlyOnTheLastPoint() {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        auto& device = connectWithAFileOnEachSide();
        QVERIFY(selectTheFileOnEachSide());
        StyledListView* from = list(source);
        StyledListView* over = list(target);
        const bool ontoTheDevice = over == form().lvKVFS;
        QList<QPoint> points;
        for (const QString& step : path.split(QLatin1Char(' ')))
            points << (step == QLatin1String("item") ? itemSpot(over, 0) : emptySpot(over));
        std::unique_ptr<QMimeData> data(from->dragMimeData());
        QWidget* viewport = over->currentView()->viewport();
        QCOMPARE(dragAlong(viewport, data.get(), points), accepted);
        if (accepted) drop(viewport, data.get(), points.last());
        else leave(viewport);
        QVERIFY(!over->dropTarget().isValid());

        const bool copiedToTheDevice = StoredVolume(device).find("pcfile.txt") != nullptr;
        const bool copiedToThePC = QFile::exists(session->pcPath("devfile.txt"));
        QCOMPARE(copiedToTheDevice, accepted && ontoTheDevice);
        QCOMPARE(copiedToThePC, accepted && !ontoTheDevice);
    }

    // Only drags of this window's two lists are taken: a file manager's
    // files, or another window's list, are refused and drop nothing.
    void outsideDragsAreRefused_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::newRow("a file manager's file onto the device list") << "file manager" << "lvKVFS";
        QTest::newRow("a file manager's file onto the PC list") << "file manager" << "slvFiles";
        QTest::newRow("another window's PC files onto the device list") << "other slvFiles" << "lvKVFS";
        QTest::newRow("another window's device files onto the device list") << "other lvKVFS" << "lvKVFS";
        QTest::newRow("another window's device files onto the PC list") << "other lvKVFS" << "slvFiles";
    }
    void outsideDragsAreRefused() {
        QFETCH(QString, source);
        QFETCH(QString, target);
        VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(10, 1));
        auto& device = session->startDevice(volume);
        session->writePcFile("pcfile.txt", Bytes(20, 2));
        session->writePcFile("dragged.txt", Bytes(30, 3));
        session->openWindow();
        // The other window disconnects as it opens: before this one connects.
        TfrmMain other;
        other.stvDirs->setPath(session->pcFolder);
        session->clickConnect();
        QVERIFY(session->selectPc({"pcfile.txt"}));
        session->selectDevice({"devfile.txt"});

        // The outside drag's data; the other window's list knows it as the
        // data of its own drag.
        auto outsideData = [&]() -> std::unique_ptr<QMimeData> {
            if (source == QLatin1String("file manager")) {
                auto urls = std::make_unique<QMimeData>();
                urls->setUrls({QUrl::fromLocalFile(session->pcPath("dragged.txt"))});
                return urls;
            }
            StyledListView* from = source == QLatin1String("other lvKVFS") ? other.lvKVFS
                                                                          : static_cast<StyledListView*>(other.slvFiles);
            return std::unique_ptr<QMimeData>(from->dragMimeData());
        };
        std::unique_ptr<QMimeData> data = outsideData();
        StyledListView* over = list(target);
        QWidget* viewport = over->currentView()->viewport();
        QVERIFY(!dragMove(viewport, data.get(), emptySpot(over)));
        leave(viewport);
        // Nor does such a drag show the item under it.
        QVERIFY(!dragMove(viewport, data.get(), itemSpot(over, 0)));
        QVERIFY(!over->dropTarget().isValid());
        leave(viewport);
        // Even a drop that reaches the list, after an enter it took, copies
        // nothing: Qt hands a drop only to the control that took the enter.
        std::unique_ptr<QMimeData> own(form().lvKVFS->dragMimeData());
        QVERIFY(dragMove(viewport, own.get(), emptySpot(over)));
        data = outsideData();
        drop(viewport, data.get(), emptySpot(over));

        StoredVolume stored(device);
        QCOMPARE(stored.files().size(), size_t{1});
        QVERIFY(!QFile::exists(session->pcPath("devfile.txt")));
    }

    // After every choice of a view style, both lists take drops as before,
    // the checked style chosen again included.
    void dropsAfterAViewChange_data() {
        QTest::addColumn<QString>("item");
        for (const char* list : {"mnuKVFSStyle", "mnuPCStyle"})
            for (const char* style : {"LargeIcon", "SmallIcon", "List", "Detail"}) {
                const QByteArray item = QByteArray(list) + style;
                QTest::newRow(item.constData()) << QString::fromLatin1(item);
            }
    }
    void dropsAfterAViewChange() {
        QFETCH(QString, item);
        auto& device = connectWithAFileOnEachSide();
        form().findChild<QAction*>(item)->trigger();
        QVERIFY(selectTheFileOnEachSide());

        const bool deviceList = item.startsWith(QLatin1String("mnuKVFS"));
        StyledListView* over = deviceList ? form().lvKVFS : static_cast<StyledListView*>(form().slvFiles);
        StyledListView* from = deviceList ? static_cast<StyledListView*>(form().slvFiles) : form().lvKVFS;
        QWidget* viewport = over->currentView()->viewport();
        QVERIFY(viewport->acceptDrops());
        std::unique_ptr<QMimeData> data(from->dragMimeData());
        QVERIFY(dragMove(viewport, data.get(), emptySpot(over)));
        drop(viewport, data.get(), emptySpot(over));
        if (deviceList) QVERIFY(StoredVolume(device).find("pcfile.txt"));
        else QVERIFY(Session::readPcFile(session->pcPath("devfile.txt")) == Bytes(10, 1));
    }

    // Only the two lists and the tree take drags; the tree refuses them all.
    void onlyTheListsAndTheTreeTakeDrags() {
        session->openWindow();
        QList<QWidget*> taking;
        for (QWidget* widget : form().findChildren<QWidget*>())
            if (widget->acceptDrops()) taking << widget;
        QList<QWidget*> expected = {form().lvKVFS->iconView()->viewport(), form().lvKVFS->reportView()->viewport(),
                                    form().slvFiles->iconView()->viewport(), form().slvFiles->reportView()->viewport(),
                                    form().stvDirs->viewport()};
        std::sort(taking.begin(), taking.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(taking, expected);
    }

    // The picture of the window for the README: connected to a KIPPO with
    // the sample files, over a small home folder of its own.
    void screenshot() {
        QTemporaryDir home(QStringLiteral("/var/tmp/home-XXXXXX"));
        QVERIFY(home.isValid());
        const QString desktop = home.path() + QStringLiteral("/Desktop");
        for (const char* folder : {"/Desktop", "/Documents", "/Music", "/Pictures"})
            QVERIFY(QDir().mkpath(home.path() + QLatin1String(folder)));
        session->pcFolder = desktop;
        session->writePcFile(QStringLiteral("letter.txt"), Bytes(1'200, 'a'));
        session->writePcFile(QStringLiteral("melody.mod"), Bytes(18'432, 3));
        session->writePcFile(QStringLiteral("picture.wok"), Bytes(4'096, 5));
        session->writePcFile(QStringLiteral("race.zyb"), programFile(text("レース"), stripedIcon(5), 9'000));
        session->startDevice(VolumeImage());
        kippoemu::storeSampleVolume(*session->device);
        session->openWindow(desktop);
        session->clickConnect();
        QCOMPARE(form().lvKVFS->model()->rowCount(), 7);
        QVERIFY(session->selectPc({QStringLiteral("melody.mod")}));
        form().slvFiles->currentView()->setFocus();
        QTest::qWait(300);
        const QString path = QStringLiteral(SCREENSHOT_PATH);
        QVERIFY(form().grab().save(path));
    }
};

QTEST_MAIN(DeviceWindowTest)
#include "device_window_test.moc"
