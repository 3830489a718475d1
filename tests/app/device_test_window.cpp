/*
 * Test helpers for the main window run against a virtual KIPPO: builders for CP932 titles, striped
 * icons, program files and many-file volumes; a Session that owns the virtual clock, temporary
 * folders, device and form; readers and selectors for the device and PC lists; synthetic drag
 * events sent straight to a viewport; and a real mouse drag whose moves come from a chain of
 * timers. The Session's row and selection helpers dereference `form`, so openWindow must come
 * first, and the destructor undoes the constructor's setup in reverse order.
 */
#include "device_test_window.h"

#include "ZoShellListView.h"
#include "controls/ShellControls.h"
#include "kippolink.h"
#include "os/clock.h"
#include "os/posix_device.h"
#include "program_format.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDropEvent>
#include <QFile>
#include <QFileSystemModel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QStringEncoder>
#include <QTimer>
#include <QTest>
#include <QWindow>
#include <QToolButton>

#include <algorithm>
#include <vector>

namespace devicewindow {

QByteArray cp932(const QString& text) {
    // The result's length can differ from the text's character count, so callers take its size
    // from the returned array.
    QStringEncoder encoder("CP932");
    return encoder(text);
}

Bytes stripedIcon(int seed) {
    Bytes icon(kippo::kProgramIconBytes);
    // The level is ((x + y + seed) / 4) % 4, so bands four pixels wide run along the diagonal and
    // cycle through all four levels; with seed 0, x + y of 0–3 gives level 0, 4–7 gives 1, and 16
    // gives 0 again; the seed shifts the bands.
    for (int y = 0; y < kippo::kProgramIconSide; ++y)
        for (int x = 0; x < kippo::kProgramIconSide; ++x)
            kippo::setProgramIconLevel(icon.data(), x, y, ((x + y + seed) / 4) % 4);
    return icon;
}

Bytes programFile(const QString& title, const Bytes& icon, size_t size) {
    using kippo::DeviceProgramHeader;
    Bytes file(size, 0);
    // Body bytes are i * 7 cut to a byte (i = 40 gives 280, stored as 24), so every offset holds a
    // known value.
    for (size_t i = DeviceProgramHeader::size; i < size; ++i) file[i] = static_cast<uint8_t>(i * 7);
    const QByteArray text = cp932(title);
    DeviceProgramHeader header;
    uint16_t at = DeviceProgramHeader::size;
    // `at` moves past the text and its zero, so the icon starts right after the title, or at the
    // header's end when there is no title; an empty title or icon leaves that offset as the
    // header's default.
    if (!title.isEmpty()) {
        header.titleOffset = at;
        std::copy(text.begin(), text.end(), file.begin() + at);
        file[at + static_cast<size_t>(text.size())] = 0;
        at = static_cast<uint16_t>(at + text.size() + 1);
    }
    if (!icon.empty()) {
        header.iconOffset = at;
        std::copy(icon.begin(), icon.end(), file.begin() + at);
    }
    // The header goes in last, over the first bytes, which the fill loop left at zero.
    header.writeTo(file.data());
    return file;
}

kippotest::VolumeImage volumeOfManyFiles(int count) {
    static const char* const extensions[] = {".txt", ".zbl", ".zat", ".mod", ".wok"};
    kippotest::VolumeImage volume;
    for (int file = 0; file < count; ++file) {
        // Files 0, 6, 12… are programs; the others take extensions[file % 5], so file 1 is ".zbl",
        // file 5 ".txt" and file 7 ".zat"; the number in each name keeps every name distinct.
        if (file % 6 == 0) {
            volume.addFile("prog" + std::to_string(file) + ".zyb",
                           programFile(QStringLiteral("プログラム %1").arg(file), stripedIcon(file)));
        } else {
            volume.addFile("file" + std::to_string(file) + extensions[file % 5],
                           kippotest::patternBytes(100, static_cast<uint32_t>(file)));
        }
    }
    return volume;
}

bool PaintCount::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false lets each paint still reach the widget.
    return false;
}

bool PaintCount::settledAfter(int since, QDeadlineTimer deadline) {
    while (!deadline.hasExpired()) {
        const int before = paints;
        QCoreApplication::processEvents();
        // Settled means at least one paint since `since` and none in this round: with since 3, a
        // round taking 3 to 4 keeps waiting, and a following round that stays at 4 returns true.
        if (paints > since && paints == before) return true;
    }
    return false;
}

Session::Session()
    : runtime(std::make_unique<kippotest::TemporaryFolder>()),
      pcRoot(std::make_unique<kippotest::TemporaryFolder>(PC_FOLDERS)) {
    // The runtime folder exists before the library is pointed at it; the PC folder is "pc" under
    // the second folder, made here.
    kippo::os::posix::setRuntimeDirectory(runtime->path());
    kippo::os::setClock(&clock);
    pcFolder = QString::fromStdString(pcRoot->path()) + QStringLiteral("/pc");
    QDir().mkpath(pcFolder);
}

Session::~Session() {
    // The window closes first, then the device; only then are the clock and runtime directory
    // taken from the library.
    closeWindow();
    device.reset();
    kippo::os::setClock(nullptr);
    kippo::os::posix::setRuntimeDirectory({});
}

kippoemu::VirtualKippo& Session::startDevice(const kippotest::VolumeImage& volume, kippoemu::Settings settings) {
    // The device runs on the session's clock; a start failure ends the test run, and the volume
    // goes into flash only after the start, replacing any device made before.
    settings.clock = &clock;
    device = std::make_unique<kippoemu::VirtualKippo>(settings);
    std::string error;
    if (!device->start(error)) qFatal("the virtual KIPPO does not start: %s", error.c_str());
    volume.writeTo(*device);
    return *device;
}

TfrmMain& Session::openWindow(const QString& folder) {
    form = std::make_unique<TfrmMain>();
    form->stvDirs->setPath(folder.isEmpty() ? pcFolder : folder);
    form->show();
    // Any earlier form is replaced; a window that never shows ends the test run.
    if (!QTest::qWaitForWindowExposed(form.get())) qFatal("the window does not show");
    return *form;
}

void Session::clickConnect() { QTest::mouseClick(form->spbConnect, Qt::LeftButton); }

void Session::closeWindow() {
    // A drag that a failed check left over the window leaves it first: Qt
    // keeps the control that took a drag's enter until the drag leaves.
    if (form) leave(form.get());
    form.reset();
}

QStringList Session::rows() const {
    QStringList shown;
    const QAbstractItemModel* items = form->lvKVFS->model();
    for (int row = 0; row < items->rowCount(); ++row)
        shown << items->index(row, 0).data().toString() + QLatin1Char('|') + items->index(row, 1).data().toString() +
                     QLatin1Char('|') + items->index(row, 2).data().toString();
    return shown;
}

QStringList Session::deviceNames() const {
    QStringList names;
    const QAbstractItemModel* items = form->lvKVFS->model();
    for (int row = 0; row < items->rowCount(); ++row) names << items->index(row, 1).data().toString();
    return names;
}

void Session::selectDevice(const QStringList& names) {
    QItemSelectionModel* selection = form->lvKVFS->selectionModel();
    selection->clearSelection();
    const QAbstractItemModel* items = form->lvKVFS->model();
    for (int row = 0; row < items->rowCount(); ++row)
        if (names.contains(items->index(row, 1).data().toString()))
            selection->select(items->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

bool Session::selectPc(const QStringList& names) {
    ShellListView* list = form->slvFiles;
    // The list's own order: folders first, then names regardless of case.
    struct Shown {
        bool folder;
        QString name;
    };
    auto shown = [list] {
        std::vector<Shown> all;
        const QModelIndex root = list->currentView()->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            const QModelIndex item = list->model()->index(row, 0, root);
            all.push_back({list->files()->isDir(item), item.data().toString()});
        }
        return all;
    };
    auto inOrder = [](const Shown& a, const Shown& b) {
        // Folders sort before files, then names compare without regard to case.
        if (a.folder != b.folder) return a.folder;
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    };
    // The list sorts its files a moment after it has read them.
    for (int tries = 0; tries < 500; ++tries) {
        const std::vector<Shown> all = shown();
        bool complete = true;
        for (const QString& name : names)
            complete = complete && std::any_of(all.begin(), all.end(), [&](const Shown& s) { return s.name == name; });
        if (complete && std::is_sorted(all.begin(), all.end(), inOrder)) break;
        QTest::qWait(10);
    }
    QItemSelectionModel* selection = list->selectionModel();
    selection->clearSelection();
    const QModelIndex root = list->currentView()->rootIndex();
    int selected = 0;
    for (int row = 0; row < list->model()->rowCount(root); ++row) {
        const QModelIndex item = list->model()->index(row, 0, root);
        if (names.contains(item.data().toString())) {
            selection->select(item, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            ++selected;
        }
    }
    // A name given twice is selected once, so the count falls short and the result is false.
    return selected == names.size();
}

void Session::writePcFile(const QString& name, const Bytes& bytes) const {
    QFile file(pcPath(name));
    // An existing file of that name is overwritten; one that cannot be opened ends the test run.
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write a PC file");
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

Bytes Session::readPcFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty, like an empty file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

QString contextMenuOf(StyledListView* list, QPoint at) {
    QWidget* viewport = list->currentView()->viewport();
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &request);
    // The menu is found as the application's active popup, and its object name is what the caller
    // gets; an empty string means no menu opened.
    QWidget* popup = QApplication::activePopupWidget();
    const QString name = popup ? popup->objectName() : QString();
    if (popup) popup->close();
    return name;
}

bool dragAlong(QWidget* viewport, QMimeData* data, const QList<QPoint>& points, Qt::DropAction* entered) {
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(points.first(), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    // Each move starts out with the answer given before it, as the window
    // system has it; a control that did not take the enter is not asked.
    bool accepted = enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction;
    if (entered) *entered = accepted ? enter.dropAction() : Qt::IgnoreAction;
    for (const QPoint& at : points) {
        QDragMoveEvent move(at, actions, data, Qt::LeftButton, Qt::NoModifier);
        // Each move starts with the previous answer: CopyAction and accepted when the last event
        // was taken, not accepted otherwise.
        if (accepted) move.setDropAction(Qt::CopyAction);
        move.setAccepted(accepted);
        QApplication::sendEvent(viewport, &move);
        accepted = move.isAccepted() && move.dropAction() != Qt::IgnoreAction;
    }
    return accepted;
}

// A single point gives the enter and one move at the same place.
bool dragMove(QWidget* viewport, QMimeData* data, QPoint at) { return dragAlong(viewport, data, {at}); }

void leave(QWidget* viewport) {
    QDragLeaveEvent event;
    QApplication::sendEvent(viewport, &event);
}

void drop(QWidget* viewport, QMimeData* data, QPoint at) {
    QDropEvent event(QPointF(at), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
}

QPoint emptySpot(const StyledListView* list) {
    const QWidget* viewport = list->currentView()->viewport();
    // Four pixels in from the viewport's lower right corner, empty only while the items do not
    // reach it.
    return QPoint(viewport->width() - 4, viewport->height() - 4);
}

QPoint itemSpot(const StyledListView* list, int row) {
    const QAbstractItemView* view = list->currentView();
    // The centre of the row's rectangle under the view's root, in viewport coordinates.
    return view->visualRect(list->model()->index(row, 0, view->rootIndex())).center();
}

namespace {

// The drags of `window` now: a new one is the drag the press started.
QList<QPointer<QDrag>> dragsOf(QWidget* window) {
    QList<QPointer<QDrag>> drags;
    // Children are searched at every depth; a QPointer reads null once its drag is deleted, so
    // such a drag never matches one in `before`.
    for (QDrag* drag : window->findChildren<QDrag*>()) drags.append(drag);
    return drags;
}

// Waits, in steps of the event loop, until a drag that is not one of
// `before` runs, then moves through the points and releases at the last.
// Events may be processed before the drag starts; a release sent then
// would leave the drag, once it starts, waiting for one for good. Without
// a drag after `patienceMs`, the button is released where it was pressed.
void moveWhenDragging(QWidget* window, QList<QPointer<QDrag>> before, QPoint start,
                      QList<std::pair<QPoint, int>> points, int patienceMs) {
    QWindow* handle = window->windowHandle();
    const QList<QPointer<QDrag>> now = dragsOf(window);
    const bool started = std::any_of(now.begin(), now.end(), [&](const QPointer<QDrag>& drag) { return !before.contains(drag); });
    // The call retries every 10 ms and lowers the patience by 10, so 5000 gives about 500 tries.
    if (!started && patienceMs > 0) {
        QTimer::singleShot(10, window, [=] { moveWhenDragging(window, before, start, points, patienceMs - 10); });
        return;
    }
    QPoint here = start;
    if (started)
        for (const auto& [there, steps] : points) {
            for (int step = 1; step <= steps; ++step) {
                // Points step evenly toward the target: from (0,0) to (100,50) in 10 steps, step 3
                // is (30,15).
                QTest::mouseMove(handle, here + (there - here) * step / steps);
                QTest::qWait(10);
            }
            here = there;
        }
    // The release comes at the last waypoint, or at the press point when no drag started.
    QTest::mouseRelease(handle, Qt::LeftButton, {}, here);
}

} // namespace

void dragWithTheMouse(QWidget* source, QPoint from, const QList<Waypoint>& path) {
    QWidget* window = source->window();
    QWindow* handle = window->windowHandle();
    const QPoint start = source->mapTo(window, from);
    QList<std::pair<QPoint, int>> points;
    for (const Waypoint& point : path) points.append({point.widget->mapTo(window, point.at), point.steps});
    // Taken before the press, so the drag the press starts is the only new one.
    const QList<QPointer<QDrag>> before = dragsOf(window);
    // Queued before the press because the drag's own loop then holds control; the timer fires
    // inside that loop.
    QTimer::singleShot(10, window, [=] { moveWhenDragging(window, before, start, points, 5000); });
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    // Four moves of 8 pixels on each axis carry the mouse 32 pixels down and right of the press.
    for (int step = 1; step <= 4; ++step) QTest::mouseMove(handle, start + QPoint(8 * step, 8 * step));
}

} // namespace devicewindow
