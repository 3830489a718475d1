// Tobrik under a window manager (openbox, or a stand-in that frames late)
// on an X server, read back from the X server itself: the window's outer
// size once it is framed, the status line of a window narrower than that,
// the error box's title, the context menu by keys, and what the window leaves
// on the screen after drags.
#include "ZoShellListView.h"
#include "controls/CoolBar.h"
#include "controls/PanelStatusBar.h"
#include "controls/ShellControls.h"
#include "device_test_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QtGui/qguiapplication_platform.h>
#include <QProcess>
#include <QProgressBar>
#include <QRect>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

using namespace devicewindow;

namespace {

// A connection of the test's own to the X server.
class XServer {
public:
    XServer() : connection_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XServer() { xcb_disconnect(connection_); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                            nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    // A property's bytes, or none when the window lacks it.
    std::optional<QByteArray> property(xcb_window_t window, const char* name) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            nullptr);
        std::optional<QByteArray> value;
        if (reply && reply->type != XCB_ATOM_NONE)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }
    uint32_t cardinal(xcb_window_t window, const char* name) {
        const std::optional<QByteArray> value = property(window, name);
        uint32_t number = 0;
        if (value && value->size() >= 4) std::memcpy(&number, value->constData(), 4);
        return number;
    }

    std::vector<xcb_window_t> children(xcb_window_t window, xcb_window_t* parent = nullptr) {
        auto* reply = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        std::vector<xcb_window_t> found;
        if (!reply) return found;
        const xcb_window_t* first = xcb_query_tree_children(reply);
        found.assign(first, first + xcb_query_tree_children_length(reply));
        if (parent) *parent = reply->parent;
        std::free(reply);
        return found;
    }

    // The window that the running window manager names as its own, or none.
    xcb_window_t windowManagerCheck() {
        const xcb_window_t check = cardinal(root_, "_NET_SUPPORTING_WM_CHECK");
        return check != XCB_WINDOW_NONE && cardinal(check, "_NET_SUPPORTING_WM_CHECK") == check ? check
                                                                                              : xcb_window_t{XCB_WINDOW_NONE};
    }

    // What a client's frame adds to its size, by the window manager's word.
    QSize frameExtents(xcb_window_t client) {
        const std::optional<QByteArray> value = property(client, "_NET_FRAME_EXTENTS");
        uint32_t extents[4] = {};
        if (value && value->size() == sizeof extents) std::memcpy(extents, value->constData(), sizeof extents);
        return QSize(int(extents[0] + extents[1]), int(extents[2] + extents[3]));
    }

    // Where a window lies in its parent, with its border.
    QRect geometry(xcb_window_t window) {
        auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        QRect rect;
        if (reply)
            rect = QRect(reply->x, reply->y, reply->width + 2 * reply->border_width,
                         reply->height + 2 * reply->border_width);
        std::free(reply);
        return rect;
    }
    QSize outerSize(xcb_window_t window) { return geometry(window).size(); }

    // The window that the window manager put around a client: the client's
    // ancestor just below the root.
    xcb_window_t frameOf(xcb_window_t client) {
        xcb_window_t window = client;
        for (;;) {
            xcb_window_t parent = XCB_WINDOW_NONE;
            children(window, &parent);
            if (parent == XCB_WINDOW_NONE || parent == root_) return window;
            window = parent;
        }
    }

    // Every window of the tree under `window` that a client named so.
    std::vector<xcb_window_t> named(const QByteArray& name, xcb_window_t window = XCB_WINDOW_NONE) {
        if (window == XCB_WINDOW_NONE) window = root_;
        std::vector<xcb_window_t> found;
        for (xcb_window_t child : children(window)) {
            if (property(child, "_NET_WM_NAME") == name) found.push_back(child);
            for (xcb_window_t below : named(name, child)) found.push_back(below);
        }
        return found;
    }

    // Whether the window manager frames a window mapped now: one of the
    // test's own, mapped again until it is framed, then destroyed. A window
    // manager that has just taken the screen can still drop a window mapped
    // while it was starting, which then never shows.
    bool framesNewWindows() {
        const xcb_window_t probe = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        bool framed = false;
        for (int attempt = 0; attempt < 40 && !framed; ++attempt) {
            xcb_map_window(connection_, probe);
            xcb_flush(connection_);
            framed = QTest::qWaitFor([&] { return frameOf(probe) != probe; }, 500);
        }
        xcb_destroy_window(connection_, probe);
        xcb_flush(connection_);
        return framed;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

// The windows directly under the root that a connection made.
std::set<xcb_window_t> windowsOf(XServer& server, xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    std::set<xcb_window_t> found;
    for (xcb_window_t window : server.children(server.root()))
        if ((window & ~setup->resource_id_mask) == setup->resource_id_base) found.insert(window);
    return found;
}

void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(XDOTOOL_PATH), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

// A template for QTemporaryDir among the tests' PC folders.
QString inPcFolders(const char* pattern) {
    QDir().mkpath(QStringLiteral(PC_FOLDERS));
    return QStringLiteral(PC_FOLDERS "/") + QLatin1String(pattern);
}

// Tobrik as its own process, without a device, over a home folder of its
// own, with further environment variables; ended when this goes.
struct Tobrik {
    explicit Tobrik(XServer& x, const QList<std::pair<QString, QString>>& variables = {}) : server(x) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : variables) environment.insert(name, value);
        QDir().mkpath(home.path() + QStringLiteral("/Desktop"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TOBRIK_PATH), {});
        process.waitForStarted();
    }
    ~Tobrik() {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished();
    }

    // Waits for the main window, named Tobrik, framed by the window manager.
    bool framed() {
        const auto pid = static_cast<uint32_t>(process.processId());
        auto find = [&] {
            for (xcb_window_t candidate : server.named("Tobrik"))
                if (server.cardinal(candidate, "_NET_WM_PID") == pid &&
                    server.property(candidate, "_NET_FRAME_EXTENTS") && server.frameOf(candidate) != candidate) {
                    window = candidate;
                    return true;
                }
            return false;
        };
        return QTest::qWaitFor(find, 15000);
    }

    XServer& server;
    QTemporaryDir home{inPcFolders("home-XXXXXX")}, runtime;
    QProcess process;
    xcb_window_t window = XCB_WINDOW_NONE;
};

} // namespace

class WindowManagerTest : public QObject {
    Q_OBJECT
    QProcess windowManager;
    std::unique_ptr<XServer> server;

    // Starts a window manager and waits until it has the screen.
    bool startWindowManager(const QString& program, const QStringList& arguments) {
        windowManager.start(program, arguments);
        return windowManager.waitForStarted() &&
               QTest::qWaitFor([&] { return server->windowManagerCheck() != XCB_WINDOW_NONE; }, 10000);
    }
    // Stops it and waits until the X server has let its windows go.
    bool stopWindowManager() {
        windowManager.terminate();
        if (!windowManager.waitForFinished(5000)) windowManager.kill();
        windowManager.waitForFinished();
        return QTest::qWaitFor([&] { return server->windowManagerCheck() == XCB_WINDOW_NONE; }, 5000);
    }

private slots:
    void initTestCase() { server = std::make_unique<XServer>(); }
    void init() {
        QVERIFY(startWindowManager(QStringLiteral(OPENBOX_PATH), {}));
        QVERIFY(server->framesNewWindows());
    }
    void cleanup() { QVERIFY(stopWindowManager()); }
    void cleanupTestCase() { server.reset(); }

    // Tobrik as its own process, without a device: its window's outer
    // size, frame included, once the window manager has framed it, at once
    // or late, with borders all round or a title bar only. A size the user
    // gave the window before its frame came stays.
    void outerSizeOnceFramed_data() {
        // The stand-in's frame delay in ms, its frame's left, right, top and
        // bottom, and the user's size; none: openbox.
        QTest::addColumn<QStringList>("standIn");
        QTest::addColumn<QSize>("outer");
        QTest::newRow("openbox, framing at once") << QStringList{} << QSize(740, 524);
        QTest::newRow("framing after 500 ms") << QStringList{"500", "4,4,24,4"} << QSize(740, 524);
        QTest::newRow("a title bar only, after 200 ms") << QStringList{"200", "0,0,22,0"} << QSize(740, 524);
        QTest::newRow("resized by the user just before the frame")
            << QStringList{"300", "4,4,24,4", "600x400"} << QSize(608, 428);
    }
    void outerSizeOnceFramed() {
        QFETCH(QStringList, standIn);
        QFETCH(QSize, outer);
        if (!standIn.isEmpty()) {
            QVERIFY(stopWindowManager());
            QVERIFY(startWindowManager(QStringLiteral(STAND_IN_PATH), standIn));
        }
        Tobrik tobrik(*server);
        QVERIFY(tobrik.framed());
        // The frame and the window in it are sized one after the other: the
        // size counts once the window fills its frame within the extents.
        auto outerSize = [&] {
            const QSize frame = server->outerSize(server->frameOf(tobrik.window));
            const QSize filled = server->outerSize(tobrik.window) + server->frameExtents(tobrik.window);
            return frame == filled ? frame : QSize();
        };
        QTRY_COMPARE_WITH_TIMEOUT(outerSize(), outer, 10000);
        // And stays so: the window sizes itself to its frame once at most.
        QTest::qWait(300);
        QCOMPARE(outerSize(), outer);
    }

    // Scaled twice over, the outer size does not fit the screen of 1280 x
    // 1024 pixels: the window takes the screen's free area, and no more.
    void outerSizeWithinTheScreen() {
        Tobrik tobrik(*server, {{QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2")}});
        QVERIFY(tobrik.framed());
        const QRect screen(0, 0, 1280, 1024);
        // Qt gives the window's size in pixels of the scale, two a side, and
        // rounds the frame's odd widths to them.
        auto fills = [&] {
            const QRect frame = server->geometry(server->frameOf(tobrik.window));
            return screen.contains(frame) && frame.width() >= 1280 - 4 && frame.height() >= 1024 - 4;
        };
        QTRY_VERIFY_WITH_TIMEOUT(fills(), 5000);
        // And it stays so.
        QTest::qWait(300);
        QVERIFY(fills());
    }

    // A window narrower than its own size keeps the free-space text whole
    // and the whole gauge in view: the gauge narrows first. It runs as the
    // window opens, which twice scaled on this screen is capped at the
    // screen, and once the user has made it as narrow as it goes.
    void freeSpaceTextStaysWholeWhenNarrow() {
        Session session;
        session.startDevice(kippotest::VolumeImage());
        TfrmMain& form = session.openWindow();
        session.clickConnect();
        const QString freeSpace = form.stbKVFS->panelText(1);
        QVERIFY(freeSpace.endsWith(QStringLiteral("バイトの空き")));
        const int outerWidth = std::min(740, form.screen()->availableGeometry().width());
        if (form.devicePixelRatio() == 2) QVERIFY(outerWidth < 740);
        QTRY_COMPARE_WITH_TIMEOUT(form.frameGeometry().width(), outerWidth, 30000);

        auto inWindow = [&form](const QWidget* widget) {
            return form.rect().contains(QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size()));
        };
        auto check = [&] {
            PanelStatusBar* bar = form.stbKVFS;
            QLabel* panel = bar->panel(1);
            QCOMPARE(panel->text(), freeSpace);
            QVERIFY(inWindow(bar));
            // The bar's right end, or where its size grip starts.
            int end = bar->width();
            for (const QWidget* child : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child != bar->panel(0) && child != panel && child->isVisible()) end = std::min(end, child->x());
            QVERIFY2(panel->geometry().right() < end && panel->width() >= panel->sizeHint().width(),
                     qPrintable(QStringLiteral("the free space shown %1 of %2 wide, up to %3 of %4")
                                    .arg(panel->width())
                                    .arg(panel->sizeHint().width())
                                    .arg(panel->geometry().right())
                                    .arg(end)));
            QVERIFY(inWindow(form.cbrKVFS));
            QVERIFY(form.pbFreeArea->width() > 0);
            QVERIFY2(form.cbrKVFS->rect().contains(form.pbFreeArea->geometry()),
                     qPrintable(QStringLiteral("the gauge from %1 to %2 in a bar %3 wide")
                                    .arg(form.pbFreeArea->x())
                                    .arg(form.pbFreeArea->geometry().right())
                                    .arg(form.cbrKVFS->width())));
        };
        check();
        if (QTest::currentTestFailed()) return;
        form.resize(1, form.height());
        QTRY_COMPARE_WITH_TIMEOUT(form.width(), form.minimumWidth(), 30000);
        check();
    }

    // The title of the box of a failed connection, exactly as given.
    void errorBoxTitle() {
        Tobrik tobrik(*server);
        QVERIFY(tobrik.framed());
        // 接続 in the cool bar, under the PC list.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(tobrik.window),
                 QStringLiteral("211"), QStringLiteral("166"), QStringLiteral("click"), QStringLiteral("1")});
        xcb_window_t box = XCB_WINDOW_NONE;
        auto findBox = [&] {
            for (xcb_window_t candidate : server->children(server->root()))
                for (xcb_window_t client : server->children(candidate))
                    if (server->cardinal(client, "WM_TRANSIENT_FOR") == tobrik.window) {
                        box = client;
                        return true;
                    }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(findBox(), 10000);
        QCOMPARE(server->property(box, "_NET_WM_NAME"), std::optional<QByteArray>("ERROR"));
    }

    // Shift+F10 opens the menu that the context-menu key opens, at the same
    // place, in both lists, with a selection and without: keys typed on the
    // X server into the list that has the focus. One window for all cases:
    // each row of a test starts the window manager anew.
    void shiftF10OpensTheContextKeysMenu() {
        Session session;
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        session.startDevice(volume);
        session.writePcFile(QStringLiteral("pcfile.txt"), Bytes(20, 2));
        TfrmMain& form = session.openWindow();
        session.clickConnect();
        QCOMPARE(session.deviceNames(), QStringList{"devfile.txt"});
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form, 30000));

        struct Case {
            StyledListView* list;
            QStringList selected;
            const char* menu;
        };
        const Case cases[] = {
            {form.lvKVFS, {}, "pmnuKVFS"},
            {form.lvKVFS, {"devfile.txt"}, "pmnuKVFSItem"},
            {form.slvFiles, {}, "pmnuPC"},
            {form.slvFiles, {"pcfile.txt"}, "pmnuPCItems"},
        };
        for (const Case& c : cases) {
            if (c.list == form.lvKVFS) session.selectDevice(c.selected);
            else QVERIFY(session.selectPc(c.selected));
            QAbstractItemView* view = c.list->currentView();
            view->setFocus();
            QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
            // The menu a key opens and where, closed again.
            auto opened = [&](const QString& key) -> std::pair<QString, QPoint> {
                xdotool({QStringLiteral("key"), key});
                if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 30000)) return {};
                QWidget* popup = QApplication::activePopupWidget();
                const std::pair<QString, QPoint> shown{popup->objectName(), popup->pos()};
                popup->close();
                const bool closed =
                    QTest::qWaitFor([&] { return !QApplication::activePopupWidget() && view->hasFocus(); }, 30000);
                return closed ? shown : std::pair<QString, QPoint>{};
            };
            const auto byMenuKey = opened(QStringLiteral("Menu"));
            QCOMPARE(byMenuKey.first, QLatin1String(c.menu));
            const auto byShiftF10 = opened(QStringLiteral("shift+F10"));
            QCOMPARE(byShiftF10.first, QLatin1String(c.menu));
            QCOMPARE(byShiftF10.second, byMenuKey.second);
        }
    }

    // A drag shows its picture in a window of its own; none is left on the
    // X server once the drag has ended.
    void dragsLeaveNoWindows() {
        Session session;
        kippotest::VolumeImage volume;
        volume.addFile("devfile.txt", Bytes(300, 7));
        session.startDevice(volume);
        TfrmMain& form = session.openWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        session.clickConnect();
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QVERIFY(x11);
        QTest::qWait(200);
        const std::set<xcb_window_t> before = windowsOf(*server, x11->connection());

        session.selectDevice({"devfile.txt"});
        QAbstractItemView* devices = form.lvKVFS->currentView();
        QAbstractItemView* files = form.slvFiles->currentView();
        for (int drag = 0; drag < 2; ++drag) {
            QFile::remove(session.pcPath("devfile.txt"));
            session.selectDevice({"devfile.txt"});
            dragWithTheMouse(devices->viewport(), itemSpot(form.lvKVFS, 0), {{files->viewport(), emptySpot(form.slvFiles)}});
            QTRY_VERIFY(QFile::exists(session.pcPath("devfile.txt")));
        }
        QTest::qWait(200);
        std::set<xcb_window_t> left;
        for (xcb_window_t window : windowsOf(*server, x11->connection()))
            if (!before.count(window)) left.insert(window);
        QCOMPARE(left.size(), size_t{0});
    }
};

QTEST_MAIN(WindowManagerTest)
#include "window_manager_test.moc"
