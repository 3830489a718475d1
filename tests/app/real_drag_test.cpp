// Drags between the two lists with the mouse, on an X server: the drag
// runs its own loop until the button is released, so the moves and the
// release come from a timer.
#include "ShellControls.h"
#include "ZoShellListView.h"
#include "device_test_window.h"

#include <QAbstractItemView>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace devicewindow;

namespace {

// Presses on `from` in `source`, moves far enough to start a drag, and
// from within the drag moves to `to` in `target` and releases there.
void dragWithTheMouse(QWidget* source, QPoint from, QWidget* target, QPoint to) {
    QWidget* window = source->window();
    QWindow* handle = window->windowHandle();
    const QPoint start = source->mapTo(window, from);
    const QPoint end = target->mapTo(window, to);
    QTimer::singleShot(200, [handle, start, end] {
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(handle, start + (end - start) * step / 10);
            QTest::qWait(20);
        }
        QTest::mouseRelease(handle, Qt::LeftButton, {}, end);
    });
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 4; ++step) QTest::mouseMove(handle, start + QPoint(8 * step, 8 * step));
}

} // namespace

class RealDragTest : public QObject {
    Q_OBJECT
    std::unique_ptr<Session> session;

private slots:
    void init() { session = std::make_unique<Session>(); }
    void cleanup() { session.reset(); }

    void deviceFilesOntoThePCList() {
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        volume.addFile("other.txt", Bytes(30, 8));
        session->startDevice(volume);
        TfrmMain& form = session->openWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        session->clickConnect();
        QCOMPARE(session->deviceNames(), (QStringList{"devfile.txt", "other.txt"}));
        session->selectDevice({"devfile.txt"});
        QAbstractItemView* devices = form.lvKVFS->currentView();
        QAbstractItemView* files = form.slvFiles->currentView();
        dragWithTheMouse(devices->viewport(), itemSpot(form.lvKVFS, 0), files->viewport(), emptySpot(form.slvFiles));
        QTRY_VERIFY(QFile::exists(session->pcPath("devfile.txt")));
        QVERIFY(Session::readPcFile(session->pcPath("devfile.txt")) == Bytes(300, 7));
        QVERIFY(!QFile::exists(session->pcPath("other.txt")));
    }

    void pcFilesOntoTheDeviceList() {
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        auto& device = session->startDevice(volume);
        session->writePcFile("pcfile.txt", Bytes(5000, 3));
        TfrmMain& form = session->openWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        session->clickConnect();
        QVERIFY(session->selectPc({"pcfile.txt"}));
        QAbstractItemView* devices = form.lvKVFS->currentView();
        QAbstractItemView* files = form.slvFiles->currentView();
        dragWithTheMouse(files->viewport(), itemSpot(form.slvFiles, 0), devices->viewport(), emptySpot(form.lvKVFS));
        QTRY_COMPARE(session->deviceNames(), (QStringList{"devfile.txt", "pcfile.txt"}));
        QVERIFY(kippotest::StoredVolume(device).contents("pcfile.txt") == Bytes(5000, 3));
    }
};

QTEST_MAIN(RealDragTest)
#include "real_drag_test.moc"
