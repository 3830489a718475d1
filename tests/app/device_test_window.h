// The window over a virtual KIPPO on threads of the test, through the real
// library: the device's flash is prepared and read bypassing the protocol, and
// the PC side shows a folder of the test's own.
#ifndef TOBRIK_DEVICE_TEST_WINDOW_H
#define TOBRIK_DEVICE_TEST_WINDOW_H

#include "MainWnd.h"
#include "kvfs_volume.h"
#include "virtual_clock.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

class QMimeData;

namespace devicewindow {

using kippotest::Bytes;

// A device program file: the header with the title at 24 (CP932, zero
// ended) and a 32 x 32 icon of 2-bit pixels after it; no title or no icon
// when they are empty.
Bytes programFile(const QString& title, const Bytes& icon, size_t size = 600);
// An icon whose grey level steps along the diagonal.
Bytes stripedIcon(int seed);
QByteArray cp932(const QString& text);
// A volume of `count` files: every sixth a device program with a title and
// an icon, the others of every kind of extension.
kippotest::VolumeImage volumeOfManyFiles(int count);

// Counts the paints of a widget.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;
    // Runs the program's events until the widget was drawn since its count
    // stood at `since` and a round of events draws it no more: all that was
    // due is drawn, in however many paints (a view that lays out its items
    // later draws again). False when that does not come in time.
    bool settledAfter(int since, QDeadlineTimer deadline = QDeadlineTimer(5000));

protected:
    bool eventFilter(QObject*, QEvent* event) override;
};

class Session {
public:
    Session();
    ~Session();

    // Starts the device with the volume in its flash.
    kippoemu::VirtualKippo& startDevice(const kippotest::VolumeImage& volume, kippoemu::Settings settings = {});
    // Opens the window on `folder` (empty: the test's PC folder).
    TfrmMain& openWindow(const QString& folder = {});
    void clickConnect();
    void closeWindow();

    // The rows of the device list: caption, file name and size columns.
    QStringList rows() const;
    QStringList deviceNames() const;
    // Selects the device list's items with these file names, and only them.
    void selectDevice(const QStringList& names);
    // Waits until the PC list shows the names, then selects them alone.
    bool selectPc(const QStringList& names);

    QString pcPath(const QString& name) const { return pcFolder + QLatin1Char('/') + name; }
    void writePcFile(const QString& name, const Bytes& bytes) const;
    static Bytes readPcFile(const QString& path);

    kippotest::VirtualClock clock;
    std::unique_ptr<kippotest::TemporaryFolder> runtime;
    std::unique_ptr<kippotest::TemporaryFolder> pcRoot;
    QString pcFolder;
    std::unique_ptr<kippoemu::VirtualKippo> device;
    std::unique_ptr<TfrmMain> form;
};

// Whether the library holds slot 0.
bool slotZeroClaimed();

// The popup menu shown by a right click on a list's viewport, or null; the
// menu is closed.
QString contextMenuOf(StyledListView* list, QPoint at);

// Drag events as Qt delivers them to a viewport: the drag enters at the
// first point, with a move there, and moves on to each further point;
// whether the last move was accepted, and the enter's own answer in
// `entered` (its drop action when taken, IgnoreAction otherwise). A drag
// over a viewport ends with a drop or a leave.
bool dragAlong(QWidget* viewport, QMimeData* data, const QList<QPoint>& points, Qt::DropAction* entered = nullptr);
bool dragMove(QWidget* viewport, QMimeData* data, QPoint at);
void drop(QWidget* viewport, QMimeData* data, QPoint at);
void leave(QWidget* viewport);
// A point over empty space of a list's view, and the centre of an item.
QPoint emptySpot(const StyledListView* list);
QPoint itemSpot(const StyledListView* list, int row);

// A point the mouse passes in a real drag: where, in a widget's
// coordinates, and in how many steps it gets there from the point before.
struct Waypoint {
    QWidget* widget;
    QPoint at;
    int steps = 10;
};

// A real drag with the mouse, on a window system: presses on `from` in
// `source` and moves far enough to start a drag. The drag runs its own loop
// until the button is released, so the moves through the waypoints and the
// release at the last one come from a timer, once the drag has started.
void dragWithTheMouse(QWidget* source, QPoint from, const QList<Waypoint>& path);

} // namespace devicewindow

#endif
