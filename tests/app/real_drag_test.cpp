// Drags between the two lists with the mouse, on an X server.
#include "ZoShellListView.h"
#include "controls/ShellControls.h"
#include "device_test_window.h"

#include <QAbstractItemView>
#include <QFile>
#include <QTest>

using namespace devicewindow;

namespace {

// The way into a list straight onto its first item: from just outside the
// viewport next to that item (`outside`, in the viewport's coordinates) in
// one step, so the drag enters over the item.
QList<Waypoint> enteringOverTheFirstItem(const StyledListView* list, QPoint outside) {
    QWidget* viewport = list->currentView()->viewport();
    return {{viewport, outside}, {viewport, itemSpot(list, 0), 1}};
}

} // namespace

class RealDragTest : public QObject {
    Q_OBJECT
    std::unique_ptr<Session> session;

    TfrmMain& openAndConnect() {
        TfrmMain& form = session->openWindow();
        form.activateWindow();
        if (!QTest::qWaitForWindowActive(&form)) qFatal("the window does not become active");
        session->clickConnect();
        return form;
    }

private slots:
    void init() { session = std::make_unique<Session>(); }
    void cleanup() { session.reset(); }

    void deviceFilesOntoThePCList() {
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        volume.addFile("other.txt", Bytes(30, 8));
        session->startDevice(volume);
        TfrmMain& form = openAndConnect();
        QCOMPARE(session->deviceNames(), (QStringList{"devfile.txt", "other.txt"}));
        session->selectDevice({"devfile.txt"});
        QAbstractItemView* devices = form.lvKVFS->currentView();
        QAbstractItemView* files = form.slvFiles->currentView();
        dragWithTheMouse(devices->viewport(), itemSpot(form.lvKVFS, 0), {{files->viewport(), emptySpot(form.slvFiles)}});
        QTRY_VERIFY(QFile::exists(session->pcPath("devfile.txt")));
        QVERIFY(Session::readPcFile(session->pcPath("devfile.txt")) == Bytes(300, 7));
        QVERIFY(!QFile::exists(session->pcPath("other.txt")));
    }

    void pcFilesOntoTheDeviceList() {
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        auto& device = session->startDevice(volume);
        session->writePcFile("pcfile.txt", Bytes(5000, 3));
        TfrmMain& form = openAndConnect();
        QVERIFY(session->selectPc({"pcfile.txt"}));
        QAbstractItemView* devices = form.lvKVFS->currentView();
        QAbstractItemView* files = form.slvFiles->currentView();
        dragWithTheMouse(files->viewport(), itemSpot(form.slvFiles, 0), {{devices->viewport(), emptySpot(form.lvKVFS)}});
        QTRY_COMPARE(session->deviceNames(), (QStringList{"devfile.txt", "pcfile.txt"}));
        QVERIFY(kippotest::StoredVolume(device).contents("pcfile.txt") == Bytes(5000, 3));
    }

    // A drag that enters a list over an item is taken once it moves on to
    // empty space there, and one that ends over an item copies nothing.
    // Either way no item stays highlighted, and a plain click afterwards
    // selects the clicked item alone.
    void enteringOverAnItem_data() {
        QTest::addColumn<bool>("ontoTheDevice");
        QTest::addColumn<bool>("endsOverTheItem");
        QTest::newRow("PC files, over a device file to empty space") << true << false;
        QTest::newRow("PC files, ending over a device file") << true << true;
        QTest::newRow("device files, over a PC file to empty space") << false << false;
        QTest::newRow("device files, ending over a PC file") << false << true;
    }
    void enteringOverAnItem() {
        QFETCH(bool, ontoTheDevice);
        QFETCH(bool, endsOverTheItem);
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        volume.addFile("other.txt", Bytes(30, 8));
        auto& device = session->startDevice(volume);
        session->writePcFile("pcfile.txt", Bytes(5000, 3));
        session->writePcFile("second.txt", Bytes(50, 4));
        TfrmMain& form = openAndConnect();
        QVERIFY(session->selectPc({"pcfile.txt"}));
        session->selectDevice({"devfile.txt"});

        StyledListView* from = ontoTheDevice ? static_cast<StyledListView*>(form.slvFiles) : form.lvKVFS;
        StyledListView* over = ontoTheDevice ? form.lvKVFS : static_cast<StyledListView*>(form.slvFiles);
        // Into the device list from the cool bar above it; into the PC list
        // from the folder tree next to it.
        const QPoint item = itemSpot(over, 0);
        const QPoint outside = ontoTheDevice ? QPoint(item.x(), -15) : QPoint(-12, item.y());
        QList<Waypoint> path = enteringOverTheFirstItem(over, outside);
        if (!endsOverTheItem) path.append({over->currentView()->viewport(), emptySpot(over)});
        dragWithTheMouse(from->currentView()->viewport(), itemSpot(from, 0), path);

        if (endsOverTheItem) {
            QTest::qWait(150);
            QCOMPARE(session->deviceNames(), (QStringList{"devfile.txt", "other.txt"}));
            QCOMPARE(kippotest::StoredVolume(device).files().size(), size_t{2});
            QVERIFY(!QFile::exists(session->pcPath("devfile.txt")));
        } else if (ontoTheDevice) {
            QTRY_COMPARE(session->deviceNames(), (QStringList{"devfile.txt", "other.txt", "pcfile.txt"}));
            QVERIFY(kippotest::StoredVolume(device).contents("pcfile.txt") == Bytes(5000, 3));
        } else {
            QTRY_VERIFY(QFile::exists(session->pcPath("devfile.txt")));
            QTRY_VERIFY(Session::readPcFile(session->pcPath("devfile.txt")) == Bytes(300, 7));
        }
        QVERIFY(!form.lvKVFS->dropTarget().isValid());
        QVERIFY(!form.slvFiles->dropTarget().isValid());

        // A plain click on another item of the source list selects it alone.
        QWidget* window = &form;
        const QPoint second = from->currentView()->viewport()->mapTo(window, itemSpot(from, 1));
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, second);
        QTRY_COMPARE(from->selectedItems().size(), qsizetype{1});
        QCOMPARE(from->selectedItems().first().row(), 1);
    }

    // A drag of device files dropped on the folder tree, where nothing takes
    // it, leaves the list as a plain click makes it.
    void clickAfterARefusedDrag() {
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        volume.addFile("other.txt", Bytes(30, 8));
        volume.addFile("third.txt", Bytes(30, 9));
        session->startDevice(volume);
        TfrmMain& form = openAndConnect();
        session->selectDevice({"devfile.txt", "third.txt"});
        QWidget* devices = form.lvKVFS->currentView()->viewport();
        // The drag starts over the item it drags, as it does by hand.
        const QPoint third = itemSpot(form.lvKVFS, 2);
        dragWithTheMouse(devices, third,
                         {{devices, third + QPoint(2, 2), 1}, {form.stvDirs->viewport(), QPoint(20, 20)}});
        QTest::qWait(150);
        QVERIFY(!QFile::exists(session->pcPath("devfile.txt")));
        QVERIFY(!form.lvKVFS->dropTarget().isValid());
        QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, devices->mapTo(&form, itemSpot(form.lvKVFS, 1)));
        QTRY_COMPARE(form.lvKVFS->selectedItems().size(), qsizetype{1});
        QCOMPARE(form.lvKVFS->selectedItems().first().row(), 1);
    }
};

QTEST_MAIN(RealDragTest)
#include "real_drag_test.moc"
