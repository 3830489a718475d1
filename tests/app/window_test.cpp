// Tobrik's window: its components, the view styles, F5, the context menus
// of the lists and Shift+F10, the layout on resizing, and a picture of it.
#include "Application.h"
#include "MainWnd.h"
#include "ZoShellListView.h"
#include "controls/CoolBar.h"
#include "controls/ImageList.h"
#include "controls/PanelStatusBar.h"
#include "controls/ShellControls.h"
#include "controls/StyledListView.h"
#include "fake_kippolink.h"

#include <QAbstractItemModel>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Builds the path from QDir::homePath(), which follows HOME. It points into the test's own home
// folder only after initTestCase has set HOME, and every test's PC list expects to open on this
// folder.
QString desktop() { return QDir::homePath() + QStringLiteral("/Desktop"); }

// A home folder of the test's own.
QTemporaryDir& home() {
    // Made once, on the first call, and kept until the program ends. The PC_FOLDERS parent is
    // created first because QTemporaryDir makes its folder from the template inside a folder that
    // must already exist.
    static QTemporaryDir folder = [] {
        QDir().mkpath(QStringLiteral(PC_FOLDERS));
        return QTemporaryDir(QStringLiteral(PC_FOLDERS "/tobrik-window-XXXXXX"));
    }();
    return folder;
}

// Each file holds one byte, so the Japanese size column shows "1 バイト" for a.txt. If the open
// fails, the failure is recorded and this helper returns without writing.
void writeFile(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// The names an item view shows under its root, in order.
QStringList shownNames(const StyledListView* list) {
    // Reads column 0 of each row under the current view's root index. The model loads folders in
    // the background, so callers that expect a listing wrap this in QTRY_COMPARE until the rows
    // arrive.
    QStringList names;
    const QAbstractItemView* view = list->currentView();
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < list->model()->rowCount(root); ++row)
        names << list->model()->index(row, 0, root).data().toString();
    return names;
}

// A separator is shown as "-", which is how the captions column of menus_data writes the N1 to N4
// separators.
QStringList itemCaptions(const QMenu* menu) {
    QStringList captions;
    for (const QAction* action : menu->actions()) captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return captions;
}

// An item that opens a submenu is named by the submenu's objectName, such as mnuKVFSStyle, and not
// by its action's name, which is what menus_data lists.
QStringList itemNames(const QMenu* menu) {
    QStringList names;
    for (const QAction* action : menu->actions())
        names << (action->menu() ? action->menu()->objectName() : action->objectName());
    return names;
}

// A right click as the window system delivers it: to the window, at a point.
void rightClick(QWidget* widget, QPoint at) {
    // The click goes to the window handle at the point mapped into the window. Qt then picks the
    // widget under that point, as it would for a real click, instead of having the event sent
    // straight to the widget.
    QWidget* window = widget->window();
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, widget->mapTo(window, at));
}

// A device file in the device list, as a listing shows it.
void addDeviceItem(TfrmMain& form, const QByteArray& deviceName) {
    // The model is cast to QStandardItemModel. Each row has three cells: the shown caption, the
    // file name with the raw bytes under DeviceNameRole (the upload code reads these), and a size
    // of "1".
    auto* items = qobject_cast<QStandardItemModel*>(form.lvKVFS->model());
    const QString shown = QString::fromLatin1(deviceName);
    auto* name = new QStandardItem(shown);
    name->setData(deviceName, TfrmMain::DeviceNameRole);
    items->appendRow({new QStandardItem(shown), name, new QStandardItem("1")});
}

// Returns the centre of the row's visual rectangle in the list's own coordinates, which is what
// rightClick maps from. mapTo needs a non-const parent, hence the const_cast.
QPoint itemCentre(const StyledListView* list, int row) {
    const QAbstractItemView* view = list->currentView();
    const QModelIndex item = list->model()->index(row, 0, view->rootIndex());
    return view->viewport()->mapTo(const_cast<StyledListView*>(list), view->visualRect(item).center());
}

} // namespace

// Each test runs on a fresh TfrmMain made in init and destroyed in cleanup. The HOME folder and
// the files in it are set up once, so tests that add files remove them again.
class WindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TfrmMain> form;

    // Shows a new window over a desktop folder of a.txt, b.txt and a folder.
    void openWindow() {
        // Waits in order: exposed, then active, then for the PC list to show a.txt and b.txt.
        // Tests can click and type at once, and the desktop's subfolder does not appear because
        // the list shows non-folders only.
        form = std::make_unique<TfrmMain>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTRY_COMPARE(shownNames(form->slvFiles), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    }

private slots:
    // HOME must be set before any window exists, so that desktop(), QDir::homePath() and the
    // tree's start folder all point into the temporary home. The tree then holds Desktop with
    // folder/inner, other, and the files a.txt, b.txt, f.txt, i.txt, h.txt and o.txt.
    void initTestCase() {
        // As the program sets up its application.
        setUpApplication(*qApp);
        QVERIFY(home().isValid());
        qputenv("HOME", QFile::encodeName(home().path()));
        QDir().mkpath(desktop() + QStringLiteral("/folder/inner"));
        QDir().mkpath(QDir::homePath() + QStringLiteral("/other"));
        writeFile(desktop() + QStringLiteral("/folder/f.txt"));
        writeFile(desktop() + QStringLiteral("/folder/inner/i.txt"));
        writeFile(QDir::homePath() + QStringLiteral("/h.txt"));
        writeFile(QDir::homePath() + QStringLiteral("/other/o.txt"));
        writeFile(desktop() + QStringLiteral("/b.txt"));
        writeFile(desktop() + QStringLiteral("/a.txt"));
        QFile::remove(desktop() + QStringLiteral("/new.txt"));
    }

    // The fake library's log is reset before the window is made. The log then holds only this
    // window's calls, which is why settings can expect exactly one ismExit from the disconnected
    // start.
    void init() {
        fake_link::reset();
        openWindow();
    }

    // Destroying the window comes first, and it adds the closing ismExit to the log. new.txt and
    // renamed.txt come from the refresh and rename tests and would otherwise appear in the next
    // window's listing.
    void cleanup() {
        form.reset();
        QFile::remove(desktop() + QStringLiteral("/new.txt"));
        QFile::remove(desktop() + QStringLiteral("/renamed.txt"));
    }

    // One row per component: class name, parent's objectName (empty for the window), geometry in
    // the parent, caption, tool tip and enabled state. The geometry of frmMain is checked only by
    // its size, and that size includes the frame.
    void components_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");  // an empty size: not fixed
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("enabled");
        const struct {
            const char* name;
            const char* className;
            const char* parent;
            QRect geometry;
            const char* caption;
            const char* hint;
            bool enabled;
        } rows[] = {
            {"frmMain", "TfrmMain", "", QRect(0, 0, 740, 524), "Tobrik", "", true},
            {"splVertical", "QSplitter", "frmMain", QRect(0, 0, 736, 520), "", "", true},
            {"stvDirs", "ShellTreeView", "splVertical", QRect(0, 0, 169, 520), "", "", true},
            {"pnlContainer", "QWidget", "splVertical", QRect(172, 0, 564, 520), "", "", true},
            {"splHorizontal", "QSplitter", "pnlContainer", QRect(0, 0, 564, 520), "", "", true},
            {"slvFiles", "TZoShellListView", "splHorizontal", QRect(0, 0, 564, 150), "", "", true},
            {"pnlKVFS", "QWidget", "splHorizontal", QRect(0, 153, 564, 367), "", "", true},
            {"cbrKVFS", "CoolBar", "pnlKVFS", QRect(0, 0, 564, 26), "", "", true},
            {"pnlConnection", "QWidget", "cbrKVFS", QRect(11, 0, 56, 26), "", "", true},
            {"spbConnect", "QToolButton", "pnlConnection", QRect(2, 2, 53, 22), "接続", "", true},
            {"tbrTools", "QToolBar", "cbrKVFS", QRect(80, 2, 100, 22), "", "", false},
            {"btnDownload", "QToolButton", "tbrTools", QRect(0, 0, 23, 22), "",
             "PC から KIPPO へファイルをダウンロードします。", false},
            {"btnUpload", "QToolButton", "tbrTools", QRect(23, 0, 23, 22), "",
             "KIPPO から PC へファイルをアップロードします", false},
            {"btnDelete", "QToolButton", "tbrTools", QRect(46, 0, 23, 22), "", "KIPPO のファイルを削除します。", false},
            {"ToolButton4", "QFrame", "tbrTools", QRect(69, 0, 8, 22), "", "", false},
            {"btnRefresh", "QToolButton", "tbrTools", QRect(77, 0, 23, 22), "", "KVFS の表示内容を更新します。", false},
            {"pbFreeArea", "QProgressBar", "cbrKVFS", QRect(367, 0, 195, 25), "", "", true},
            {"lvKVFS", "StyledListView", "pnlKVFS", QRect(0, 26, 564, 322), "", "", false},
            {"stbKVFS", "PanelStatusBar", "pnlKVFS", QRect(0, 348, 564, 19), "", "", true},
        };
        for (const auto& row : rows)
            QTest::newRow(row.name) << QString::fromLatin1(row.name) << QString::fromLatin1(row.className)
                                    << QString::fromLatin1(row.parent) << row.geometry << QString::fromUtf8(row.caption)
                                    << QString::fromUtf8(row.hint) << row.enabled;
    }
    // The window is matched by its own objectName because findChild searches only its children.
    // The parent is compared by objectName, so a row's parent column names an object and does not
    // test its type.
    void components() {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(QString, hint);
        QFETCH(bool, enabled);
        // The widget is looked up by objectName. A name missing from the form stops the row at the
        // QVERIFY below.
        QWidget* widget = name == form->objectName() ? form.get() : form->findChild<QWidget*>(name);
        QVERIFY(widget);
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
        QCOMPARE(widget->parent() ? widget->parent()->objectName() : QString(), parent);
        // The window's size is its outer size, its frame included.
        if (widget->isWindow()) QCOMPARE(widget->frameGeometry().size(), geometry.size());
        else QCOMPARE(widget->geometry(), geometry);
        // The caption column applies to tool buttons (their text) and to the window (its title).
        // For other widgets the rows leave it empty and it is not compared.
        if (auto* button = qobject_cast<QToolButton*>(widget)) QCOMPARE(button->text(), caption);
        else if (widget->isWindow()) QCOMPARE(widget->windowTitle(), caption);
        QCOMPARE(widget->toolTip(), hint);
        QCOMPARE(widget->isEnabled(), enabled);
    }

    // Checks the window's settings one group at a time: fonts, splitters, the tool bar, cool bar
    // bands, the gauge, the status panels, the two lists and the tree.
    void settings() {
        // The font of every control but the status bar.
        QCOMPARE(form->font().family(), QStringLiteral("ＭＳ Ｐゴシック"));
        QCOMPARE(form->font().pixelSize(), 12);
        // QFontInfo reports the font actually matched on this system, not the one requested, so
        // this checks what the device list really draws with.
        QCOMPARE(QFontInfo(form->lvKVFS->font()).family(), QStringLiteral("IPAPGothic"));
        QCOMPARE(form->slvFiles->font(), form->font());
        QVERIFY(form->stbKVFS->font() != form->font());

        // Both splitters have 3-pixel handles. This is the gap between stvDirs at 169 and
        // pnlContainer at 172 in components, and one of the terms of the height sum in
        // resizingKeepsTheTreeAndThePCList.
        QCOMPARE(form->splVertical->handleWidth(), 3);
        QCOMPARE(form->splHorizontal->handleWidth(), 3);
        QCOMPARE(form->splVertical->orientation(), Qt::Horizontal);
        QCOMPARE(form->splHorizontal->orientation(), Qt::Vertical);

        // The tool bar's buttons in order, with their images.
        QStringList buttons;
        // widgetForAction yields each action's widget in tool bar order, including the separator
        // ToolButton4, which components shows to be a QFrame.
        for (QAction* action : form->tbrTools->actions()) buttons << form->tbrTools->widgetForAction(action)->objectName();
        QCOMPARE(buttons, (QStringList{"btnDownload", "btnUpload", "btnDelete", "ToolButton4", "btnRefresh"}));
        const QToolButton* images[] = {form->btnDownload, form->btnUpload, form->btnDelete, form->btnRefresh};
        // Button images 0 to 3 must match image list entries 0 to 3. The separator is skipped, so
        // btnRefresh takes image 3.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(images[i]->icon().pixmap(16, 16).toImage(), form->imlToolbar->image(i));

        // The cool bar's three bands in one row.
        const QList<CoolBar::Band>& bands = form->cbrKVFS->bands();
        // Each band records its control, minimum height, minimum width and starting width.
        // Together these drive the layout that bandsGiveWayFromTheLast traces with numbers.
        QCOMPARE(bands.size(), 3);
        const struct { QWidget* control; int minHeight, minWidth, width; } expected[] = {
            {form->pnlConnection, 26, 56, 69}, {form->tbrTools, 22, 110, 287}, {form->pbFreeArea, 25, 200, 200}};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(bands[i].control, expected[i].control);
            QCOMPARE(bands[i].minHeight, expected[i].minHeight);
            QCOMPARE(bands[i].minWidth, expected[i].minWidth);
            QCOMPARE(bands[i].width, expected[i].width);
        }

        QVERIFY(form->spbConnect->isCheckable());
        QVERIFY(!form->spbConnect->isChecked());
        QCOMPARE(form->pbFreeArea->minimum(), 0);
        QCOMPARE(form->pbFreeArea->maximum(), 100);
        QCOMPARE(form->pbFreeArea->value(), 0);

        // Two status panels start empty. Panel 1 later holds the free-space text that
        // statusPanelsKeepTheirWidths and the window manager test check.
        QCOMPARE(form->stbKVFS->panelCount(), 2);
        for (int i = 0; i < 2; ++i) QCOMPARE(form->stbKVFS->panelText(i), QString());

        // The device list: its columns, image lists and settings.
        StyledListView* device = form->lvKVFS;
        // Header captions and report column widths of the device list, column by column; the size
        // column is right-aligned.
        const QStringList captions = {"タイトル", "ファイル名", "ファイルサイズ"};
        const int widths[] = {200, 150, 100};
        QCOMPARE(device->model()->columnCount(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(device->model()->headerData(i, Qt::Horizontal).toString(), captions[i]);
            QCOMPARE(device->reportView()->columnWidth(i), widths[i]);
        }
        QCOMPARE(device->columns()[2].alignment, Qt::AlignRight);
        QCOMPARE(device->model()->rowCount(), 0);
        QCOMPARE(device->largeImages(), form->imlKVFS);
        QCOMPARE(device->smallImages(), form->imlKVFSSmall);
        QCOMPARE(device->viewStyle(), StyledListView::vsIcon);
        QCOMPARE(device->currentView()->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(device->currentView()->dragEnabled());
        // The device list hides its selection when it loses focus, and the PC list does not;
        // neither has a popup menu attached at start.
        QVERIFY(device->hideSelection());
        QVERIFY(!device->readOnly());
        QCOMPARE(device->popupMenu(), nullptr);

        // The PC side: the tree shows folders, the list the folder's files.
        TZoShellListView* files = form->slvFiles;
        QCOMPARE(files->viewStyle(), StyledListView::vsList);
        // Only non-folders are listed, which is why every expected listing in this file leaves out
        // subfolders.
        QCOMPARE(files->objectTypes(), ShellListView::ObjectTypes(ShellListView::otNonFolders));
        QVERIFY(files->autoRefresh());
        QVERIFY(files->sorted());
        QVERIFY(files->autoNavigate);
        QVERIFY(files->autoContextMenus);
        QVERIFY(!files->hideSelection());
        QVERIFY(!files->readOnly());
        QCOMPARE(files->currentView()->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(files->currentView()->dragEnabled());
        QCOMPARE(files->popupMenu(), nullptr);
        QCOMPARE(files->shellTreeView(), form->stvDirs);
        QCOMPARE(form->stvDirs->shellListView(), files);
        // The list and the tree open on the desktop folder with the home folder expanded.
        // noFoldersAfterVisitingThem and backspaceShowsTheParentFolder start from here.
        QCOMPARE(files->path(), desktop());
        QCOMPARE(form->stvDirs->path(), desktop());
        QVERIFY(form->stvDirs->isExpanded(form->stvDirs->folders()->index(QDir::homePath())));
        QCOMPARE(form->stvDirs->indentation(), 19);
        QVERIFY(!form->stvDirs->rootIsDecorated());
        QVERIFY(form->stvDirs->autoContextMenus);

        // The window's disconnected start: one ismExit and nothing else.
        QCOMPARE(fake_link::calls(), QStringList{"ismExit()"});
    }

    // Only imlKVFSDefault and imlToolbar hold images at start. The two device lists start empty
    // and get entries added by the icon tests.
    void imageLists_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("masked");
        QTest::addColumn<int>("count");
        QTest::newRow("imlKVFS") << "imlKVFS" << QSize(32, 32) << false << 0;
        QTest::newRow("imlKVFSSmall") << "imlKVFSSmall" << QSize(16, 16) << false << 0;
        QTest::newRow("imlKVFSDefault") << "imlKVFSDefault" << QSize(32, 32) << false << 6;
        QTest::newRow("imlToolbar") << "imlToolbar" << QSize(16, 16) << true << 4;
    }
    // Each image list is found by name and must be owned directly by the form.
    void imageLists() {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(bool, masked);
        QFETCH(int, count);
        auto* images = form->findChild<ImageList*>(name);
        QVERIFY(images);
        QCOMPARE(images->parent(), form.get());
        QCOMPARE(images->size(), size);
        QCOMPARE(images->masked(), masked);
        QCOMPARE(images->count(), count);
        for (int i = 0; i < count; ++i) {
            const QImage& image = images->image(i);
            QCOMPARE(image.size(), size);
            // Unmasked images stand on white; masked ones on a transparent
            // ground; every image draws something.
            const QRgb corner = image.pixel(0, 0);
            // The top-left pixel stands for the ground: transparent black when the list is masked,
            // white when it is not.
            QCOMPARE(corner, masked ? qRgba(0, 0, 0, 0) : qRgb(255, 255, 255));
            // Counts the pixels that differ from the ground. More than twice the side is required,
            // for example more than 64 of 1024 for a 32-pixel image, so a near-empty image fails.
            int drawn = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x) drawn += image.pixel(x, y) != corner;
            QVERIFY2(drawn > 2 * size.width(), qPrintable(QStringLiteral("image %1").arg(i)));
            // Each image is compared with all earlier ones, so no two images in a list are the
            // same.
            for (int j = 0; j < i; ++j) QVERIFY(images->image(j) != image);
        }
    }

    // Rows name a menu, its items' object names in order and their captions. A submenu is named by
    // its menu, and separators are named N1 to N4.
    void menus_data() {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("captions");
        QTest::newRow("pmnuKVFSItem") << "pmnuKVFSItem" << QStringList{"mnuUploadToPC", "N1", "mnuDeleteKVFSItem"}
                                      << QStringList{"PC へアップロード(&U)", "-", "削除(&D)"};
        QTest::newRow("pmnuKVFS") << "pmnuKVFS" << QStringList{"mnuKVFSStyle", "N2", "mnuRefreshKVFS"}
                                  << QStringList{"表示(&V)", "-", "最新の情報に更新(&E)"};
        QTest::newRow("mnuKVFSStyle")
            << "mnuKVFSStyle"
            << QStringList{"mnuKVFSStyleLargeIcon", "mnuKVFSStyleSmallIcon", "mnuKVFSStyleList", "mnuKVFSStyleDetail"}
            << QStringList{"大きいアイコン(&G)", "小さいアイコン(&M)", "一覧(&L)", "詳細(&D)"};
        QTest::newRow("pmnuPC") << "pmnuPC" << QStringList{"mnuPCStyle", "N3", "mnuPCRefresh"}
                                << QStringList{"表示(&V)", "-", "最新の情報に更新(&E)"};
        QTest::newRow("mnuPCStyle")
            << "mnuPCStyle"
            << QStringList{"mnuPCStyleLargeIcon", "mnuPCStyleSmallIcon", "mnuPCStyleList", "mnuPCStyleDetail"}
            << QStringList{"大きいアイコン(&G)", "小さいアイコン(&M)", "一覧(&L)", "詳細(&D)"};
        QTest::newRow("pmnuPCItems") << "pmnuPCItems" << QStringList{"mnuDownloadToKIPPO", "N4", "mnuExecuteSRF"}
                                     << QStringList{"KIPPO へダウンロード(&D)", "-", "SRF を送って実行(&X)"};
    }
    // Menus are found by objectName among the form's children; they are not taken from the form's
    // members.
    void menus() {
        QFETCH(QString, menu);
        QFETCH(QStringList, names);
        QFETCH(QStringList, captions);
        auto* popup = form->findChild<QMenu*>(menu);
        QVERIFY(popup);
        QCOMPARE(itemNames(popup), names);
        QCOMPARE(itemCaptions(popup), captions);
    }

    // Checks default actions, the one shortcut and the initial checks of the view-style groups.
    void menuItemSettings() {
        QCOMPARE(form->pmnuKVFSItem->defaultAction(), form->mnuUploadToPC);
        QCOMPARE(form->pmnuPCItems->defaultAction(), form->mnuDownloadToKIPPO);
        QCOMPARE(form->pmnuKVFS->defaultAction(), nullptr);
        QCOMPARE(form->pmnuPC->defaultAction(), nullptr);
        QVERIFY(!form->mnuExecuteSRF->isEnabled());
        QCOMPARE(form->mnuPCRefresh->shortcut(), QKeySequence(Qt::Key_F5));
        // Walks every QAction under the form. Only mnuPCRefresh may carry a shortcut, so a second
        // F5 binding would fail here by name.
        for (QAction* action : form->findChildren<QAction*>())
            if (action != form->mnuPCRefresh) QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->objectName()));
        // The view groups: the large icons of the device list, the PC list's
        // list style.
        const QList<QAction*> checked = {form->mnuKVFSStyleLargeIcon, form->mnuPCStyleList};
        // All style items are checkable. The checked ones match the starting styles in settings:
        // vsIcon for the device list and vsList for the PC list.
        for (QMenu* submenu : {form->mnuKVFSStyle, form->mnuPCStyle})
            for (QAction* item : submenu->actions()) {
                QVERIFY(item->isCheckable());
                QCOMPARE(item->isChecked(), checked.contains(item));
            }
    }

    // The style goes into an int column and is cast back to StyledListView::ViewStyle in the test.
    void viewStyles_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("style");
        const struct { const char* item; const char* list; StyledListView::ViewStyle style; } rows[] = {
            {"mnuPCStyleLargeIcon", "slvFiles", StyledListView::vsIcon},
            {"mnuPCStyleSmallIcon", "slvFiles", StyledListView::vsSmallIcon},
            {"mnuPCStyleList", "slvFiles", StyledListView::vsList},
            {"mnuPCStyleDetail", "slvFiles", StyledListView::vsReport},
            {"mnuKVFSStyleLargeIcon", "lvKVFS", StyledListView::vsIcon},
            {"mnuKVFSStyleSmallIcon", "lvKVFS", StyledListView::vsSmallIcon},
            {"mnuKVFSStyleList", "lvKVFS", StyledListView::vsList},
            {"mnuKVFSStyleDetail", "lvKVFS", StyledListView::vsReport},
        };
        for (const auto& row : rows) QTest::newRow(row.item) << row.item << row.list << int(row.style);
    }
    // Starts from each style of the group in turn and switches to the chosen one, checking the
    // shown list's style, its visible page and the checks of the group.
    void viewStyles() {
        QFETCH(QString, item);
        QFETCH(QString, list);
        QFETCH(int, style);
        auto* chosen = form->findChild<QAction*>(item);
        auto* shown = form->findChild<StyledListView*>(list);
        // The other list's style is recorded so that switching one list's style can be shown to
        // leave the other alone.
        auto* other = shown == form->lvKVFS ? static_cast<StyledListView*>(form->slvFiles) : form->lvKVFS;
        const StyledListView::ViewStyle otherStyle = other->viewStyle();
        const QList<QAction*> group = chosen->actionGroup()->actions();
        // From each style to the chosen one: the check moves to the item.
        for (QAction* from : group) {
            from->trigger();
            // Triggering an item that is already checked clears its check. A second trigger checks
            // it again, so each round starts from "from" checked.
            if (!from->isChecked()) from->trigger();
            chosen->trigger();
            // The style follows the chosen item even when that item was already checked and its
            // trigger cleared the check; the loop's check below covers that case.
            QCOMPARE(shown->viewStyle(), StyledListView::ViewStyle(style));
            // The stacked page on show must be the view for the new style, so the style change
            // also switches the visible page.
            QCOMPARE(shown->currentWidget(), shown->currentView());
            // The item already checked clears its check: no item is checked.
            for (QAction* member : group) QCOMPARE(member->isChecked(), member == chosen && from != chosen);
        }
        // The other list's style is unchanged, and the PC list still shows the desktop's two files
        // after its style changes.
        QCOMPARE(other->viewStyle(), otherStyle);
        QCOMPARE(shownNames(form->slvFiles), (QStringList{"a.txt", "b.txt"}));
    }

    void detailColumns() {
        form->mnuKVFSStyleDetail->trigger();
        QTreeView* report = form->lvKVFS->reportView();
        QVERIFY(report->isVisible());
        QCOMPARE(report->header()->count(), 3);
        // The device list's report view shows the three columns, with the size column at the 100
        // pixels settings expects.
        QCOMPARE(report->header()->sectionSize(2), 100);
        form->mnuPCStyleDetail->trigger();
        QVERIFY(form->slvFiles->reportView()->isVisible());
        QCOMPARE(form->slvFiles->reportView()->header()->count(), 4);
        // Widths the user gives the PC list's columns stay when another
        // folder shows.
        form->slvFiles->reportView()->header()->resizeSection(0, 321);
        // Changing the tree's path repopulates the list. The 321-pixel width the user gave column
        // 0 must survive this, and column 1 keeps its 80.
        form->stvDirs->setPath(desktop() + QStringLiteral("/folder"));
        QCOMPARE(form->slvFiles->path(), desktop() + QStringLiteral("/folder"));
        QCOMPARE(form->slvFiles->reportView()->header()->sectionSize(0), 321);
        QCOMPARE(form->slvFiles->reportView()->header()->sectionSize(1), 80);
    }

    // Qt's own texts follow the user's language, as the PC list's cells do;
    // CTest runs this under LANG=ja_JP.UTF-8 and LANG=C too.
    void qtTextsInTheUsersLanguage() {
        // The details view is switched on first. The column headers are then read from the PC
        // list's model, and a.txt's size cell comes from the model's files() index.
        form->mnuPCStyleDetail->trigger();
        const QAbstractItemModel* files = form->slvFiles->model();
        QStringList headers;
        for (int column = 0; column < files->columnCount(); ++column)
            headers << files->headerData(column, Qt::Horizontal).toString();
        // Only Japanese and C/English locales have expected texts; any other locale runs without
        // comparing.
        if (QLocale().language() == QLocale::Japanese) {
            QCOMPARE(headers, (QStringList{"名前", "サイズ", "タイプ", "更新日"}));
            const QModelIndex a = form->slvFiles->files()->index(desktop() + QStringLiteral("/a.txt"));
            // a.txt holds one byte (writeFile), so the size cell reads "1 バイト".
            QCOMPARE(a.siblingAtColumn(1).data().toString(), QStringLiteral("1 バイト"));
        } else if (QLocale().language() == QLocale::C || QLocale().language() == QLocale::English) {
            QCOMPARE(headers, (QStringList{"Name", "Size", "Type", "Date Modified"}));
        }
    }

    // The device list draws an item's icon from imlKVFS in the large-icon
    // style and from imlKVFSSmall in the others.
    void deviceIconsByStyle_data() {
        // Each style is paired with the colour of the image list it should draw from and that
        // image's side in pixels.
        QTest::addColumn<QString>("item");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("side");
        QTest::newRow("large icons") << "mnuKVFSStyleLargeIcon" << qRgb(255, 0, 0) << 32;
        QTest::newRow("small icons") << "mnuKVFSStyleSmallIcon" << qRgb(0, 0, 255) << 16;
        QTest::newRow("list") << "mnuKVFSStyleList" << qRgb(0, 0, 255) << 16;
        QTest::newRow("details") << "mnuKVFSStyleDetail" << qRgb(0, 0, 255) << 16;
    }
    // Adds one pure-red 32-pixel image and one pure-blue 16-pixel image at index 0 of the two
    // lists, and one item that uses image 0.
    void deviceIconsByStyle() {
        QFETCH(QString, item);
        QFETCH(QRgb, colour);
        QFETCH(int, side);
        QImage large(32, 32, QImage::Format_RGB32);
        large.fill(qRgb(255, 0, 0));
        QImage small(16, 16, QImage::Format_RGB32);
        small.fill(qRgb(0, 0, 255));
        QCOMPARE(form->imlKVFS->add(large), 0);
        QCOMPARE(form->imlKVFSSmall->add(small), 0);
        auto* items = qobject_cast<QStandardItemModel*>(form->lvKVFS->model());
        auto* entry = new QStandardItem(QStringLiteral("game"));
        entry->setData(0, StyledListView::ImageIndexRole);
        items->appendRow({entry, new QStandardItem(QStringLiteral("game.zyb")), new QStandardItem(QStringLiteral("1234"))});
        // The device list starts disabled (components), so it is enabled before its view is
        // grabbed.
        form->lvKVFS->setEnabled(true);
        form->findChild<QAction*>(item)->trigger();
        // A short wait lets the new style lay out and paint before the viewport is grabbed.
        QTest::qWait(50);
        const QImage shown = form->lvKVFS->currentView()->viewport()->grab().toImage();
        int large_ = 0, small_ = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                large_ += shown.pixel(x, y) == qRgb(255, 0, 0);
                small_ += shown.pixel(x, y) == qRgb(0, 0, 255);
            }
        // Exactly side × side pixels of the expected colour and none of the other. For large icons
        // that is 1024 red and 0 blue; for the others, 256 blue and 0 red.
        QCOMPARE(colour == qRgb(255, 0, 0) ? large_ : small_, side * side);
        QCOMPARE(colour == qRgb(255, 0, 0) ? small_ : large_, 0);
    }

    // Every listing asks the library the same things in the same order,
    // whatever the listing before it showed: the count, each file, the
    // first sector of each program, the free sectors, then the device probe.
    // A file whose query fails is asked nothing more.
    void listingsAskTheLibraryTheSameThings() {
        QByteArray start(512, '\0');
        // The first sector is 512 bytes. A header built from 24 and 32 goes at its start.
        kippo::DeviceProgramHeader{24, 32}.writeTo(reinterpret_cast<uint8_t*>(start.data()));
        // "ABC" and its zero terminator are placed at offset 24. The rows for game.zyb and
        // GAME2.ZYB then show ABC as their caption.
        start.replace(24, 4, QByteArray("ABC\0", 4));
        // The 256 bytes from offset 32 hold the values 0 to 255 in turn.
        for (int i = 0; i < 256; ++i) start[32 + i] = static_cast<char>(i);
        fake_link::firstSectorResult = 0;
        fake_link::firstSector = start;
        // Five files. lost.zyb carries a third value of 1 and gets no sector read, and the four
        // rows expected below leave it out. notes.txt and song.mod are not read either.
        fake_link::directory = QList<fake_link::DeviceFile>{
            {"game.zyb", 600}, {"notes.txt", 10}, {"lost.zyb", 0, 1}, {"song.mod", 5}, {"GAME2.ZYB", 700}};
        fake_link::freeSectors = 100;
        // One query per file index, with -1 and -2 before and after the file queries. The sector
        // read follows game.zyb and GAME2.ZYB, so the extension check ignores case.
        const QStringList listing = {"ismKVFSDirEx(-1)",
                                     "ismKVFSDirEx(0)",
                                     "ismKVFSReadFirstSector(game.zyb,512)",
                                     "ismKVFSDirEx(1)",
                                     "ismKVFSDirEx(2)",
                                     "ismKVFSDirEx(3)",
                                     "ismKVFSDirEx(4)",
                                     "ismKVFSReadFirstSector(GAME2.ZYB,512)",
                                     "ismKVFSDirEx(-2)",
                                     "ismGetVersion(1)"};
        // Three refreshes in a row, each compared against the same list. The log is cleared before
        // each, so a listing that depended on the previous one would differ on the second or third
        // pass.
        for (int refresh = 1; refresh <= 3; ++refresh) {
            fake_link::calls().clear();
            form->mnuRefreshKVFS->trigger();
            QCOMPARE(fake_link::calls(), listing);
            const QAbstractItemModel* items = form->lvKVFS->model();
            // Four rows from five files. Rows 0 and 3 are game.zyb and GAME2.ZYB, and their
            // caption comes from the sector's bytes.
            QCOMPARE(items->rowCount(), 4);
            QCOMPARE(items->index(0, 0).data().toString(), QStringLiteral("ABC"));
            QCOMPARE(items->index(3, 0).data().toString(), QStringLiteral("ABC"));
        }
    }

    // In the details view only the caption column is edited in place: F2 on
    // any cell of a row edits the row's caption, a click on a selected cell
    // of another column edits nothing.
    void onlyTheCaptionIsEdited_data() {
        // Rows give the cell's column, whether F2 or a click is used, and whether an editor should
        // open.
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<bool>("edited");
        QTest::newRow("F2 on the caption") << 0 << true << true;
        QTest::newRow("F2 on the file name") << 1 << true << true;
        QTest::newRow("F2 on the size") << 2 << true << true;
        QTest::newRow("click on the selected file name") << 1 << false << false;
        QTest::newRow("click on the selected size") << 2 << false << false;
    }
    // One row is added to the device list, which is then shown in details view. The cell of the
    // chosen column is made current and F2 is pressed or the cell is clicked.
    void onlyTheCaptionIsEdited() {
        QFETCH(int, column);
        QFETCH(bool, byKey);
        QFETCH(bool, edited);
        // A click on a selected cell edits once the double-click time has
        // passed without a second click; a short one keeps the waits short.
        QStyleHints* hints = QGuiApplication::styleHints();
        // The double-click interval is lowered to 100 ms. The scope guard restores it when the
        // test returns, also when a check fails early.
        const int interval = hints->mouseDoubleClickInterval();
        hints->setMouseDoubleClickInterval(100);
        const auto restore = qScopeGuard([&] { hints->setMouseDoubleClickInterval(interval); });
        auto* items = qobject_cast<QStandardItemModel*>(form->lvKVFS->model());
        items->appendRow({new QStandardItem(QStringLiteral("game")), new QStandardItem(QStringLiteral("game.zyb")),
                          new QStandardItem(QStringLiteral("1234"))});
        form->lvKVFS->setEnabled(true);
        form->mnuKVFSStyleDetail->trigger();
        QTreeView* view = form->lvKVFS->reportView();
        view->setFocus();
        QTRY_VERIFY(view->hasFocus());
        const QModelIndex cell = items->index(0, column);
        // Making the cell current also selects it. The wait after it exceeds the double-click
        // interval, so the later click is a click on a selected cell and not the second half of a
        // double click.
        view->setCurrentIndex(cell);
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        if (byKey) {
            QTest::keyClick(view, Qt::Key_F2);
        } else {
            // The second wait lets the double-click time pass without a second click, which is
            // when a click on a selected cell would start editing.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(cell).center());
            QTest::qWait(QApplication::doubleClickInterval() + 50);
        }
        // An open editor takes the focus, so a QLineEdit as focus widget means an edit began.
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QCOMPARE(editor != nullptr, edited);
        if (editor) {
            editor->selectAll();
            QTest::keyClicks(editor, QStringLiteral("zz"));
            QTest::keyClick(editor, Qt::Key_Return);
            // Whatever cell F2 was pressed on, the new text lands in column 0, the caption.
            QTRY_COMPARE(items->index(0, 0).data().toString(), QStringLiteral("zz"));
        }
        // The file name and size columns are unchanged in every row, including the ones where an
        // editor opened.
        QCOMPARE(items->index(0, 1).data().toString(), QStringLiteral("game.zyb"));
        QCOMPARE(items->index(0, 2).data().toString(), QStringLiteral("1234"));
    }

    // The large icons' first row keeps the same blank above its icons as
    // the rows below it.
    void largeIconRowsHaveTheirMarginAbove() {
        // Twelve items share one black 32-pixel icon, enough to fill two rows in the device list's
        // default width; the check on secondRow confirms this.
        auto* items = qobject_cast<QStandardItemModel*>(form->lvKVFS->model());
        QImage icon(32, 32, QImage::Format_RGB32);
        icon.fill(Qt::black);
        QCOMPARE(form->imlKVFS->add(icon), 0);
        for (int i = 0; i < 12; ++i) {
            auto* entry = new QStandardItem(QStringLiteral("f%1").arg(i));
            entry->setData(0, StyledListView::ImageIndexRole);
            items->appendRow({entry, new QStandardItem(QStringLiteral("f%1").arg(i)), new QStandardItem("1")});
        }
        form->lvKVFS->setEnabled(true);
        form->mnuKVFSStyleLargeIcon->trigger();
        QTest::qWait(50);
        // The grab uses contentsRect, so the frame is not counted in the blank above the first
        // row.
        QListView* view = form->lvKVFS->iconView();
        // The list inside its frame.
        const QImage shown = view->grab(view->contentsRect()).toImage();
        // The rows of pixels that hold an icon's black, from the top.
        QList<int> iconLines;
        // Collects each pixel row that holds any black, from the top. Each icon row appears as a
        // run of consecutive y values.
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (shown.pixel(x, y) == qRgb(0, 0, 0)) {
                    iconLines << y;
                    break;
                }
        QVERIFY(!iconLines.isEmpty());
        int secondRow = -1;
        // The first break in the run marks the second icon row. For example, y 10 to 41 and then
        // 96 gives secondRow 96.
        for (qsizetype i = 1; i < iconLines.size(); ++i)
            if (iconLines[i] > iconLines[i - 1] + 1) {
                secondRow = iconLines[i];
                break;
            }
        QVERIFY2(secondRow > 0, "the icons fill two rows");
        // Above the second row's icons: the first row's labels and then blank.
        int labelsEnd = secondRow - 1;
        // A line is blank when it matches the top-left pixel, which is taken as the view's
        // background.
        auto blankLine = [&](int y) {
            for (int x = 0; x < shown.width(); ++x)
                if (shown.pixel(x, y) != shown.pixel(0, 0)) return false;
            return true;
        };
        while (labelsEnd > 0 && blankLine(labelsEnd)) --labelsEnd;
        // Walking up from just above the second row over blank lines ends on the last inked line
        // of the first row's labels. The gap is the blank lines in between.
        const int blankBetweenRows = secondRow - labelsEnd - 1;
        // The blank above the first row's icons, iconLines.first(), must be within 3 pixels of
        // that gap.
        QVERIFY(blankBetweenRows > 10);
        // As far as the eye tells: a label's ink ends a little above its line.
        QVERIFY2(std::abs(iconLines.first() - blankBetweenRows) <= 3,
                 qPrintable(QStringLiteral("%1 above the first row, %2 between rows")
                                .arg(iconLines.first())
                                .arg(blankBetweenRows)));
    }

    // The status bar's panels are 300 pixels wide while the bar has room for
    // them. When it has not, the first gives way as far as the second's text
    // needs, down to what its own needs; the second is cut off at the bar's
    // end only beyond that, or when it has no text to keep whole.
    void statusPanelsKeepTheirWidths_data() {
        // Three window widths, each with an empty second panel and with a free-space text in it.
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<QString>("freeSpace");
        const QString freeSpace = QStringLiteral("249 セクタ、1,019,904 バイトの空き");
        QTest::newRow("room for both") << 1000 << QString();
        QTest::newRow("the window's own width") << 740 << QString();
        QTest::newRow("room for the first only") << 420 << QString();
        QTest::newRow("room for both, with the free space") << 1000 << freeSpace;
        QTest::newRow("the window's own width, with the free space") << 740 << freeSpace;
        QTest::newRow("room for the first only, with the free space") << 420 << freeSpace;
    }
    // The text is set before the resize, and the resize is awaited by comparing the status bar
    // with the device list, since both span pnlKVFS.
    void statusPanelsKeepTheirWidths() {
        QFETCH(int, windowWidth);
        QFETCH(QString, freeSpace);
        PanelStatusBar* bar = form->stbKVFS;
        bar->setPanelText(1, freeSpace);
        form->resize(windowWidth, 524);
        QTRY_COMPARE(bar->width(), form->lvKVFS->width());
        const QRect first = bar->panel(0)->geometry(), second = bar->panel(1)->geometry();
        // The bar's right end, or where its size grip starts.
        int end = bar->width();
        // Any other visible direct child, such as the size grip, moves the usable end of the bar
        // to its left edge.
        for (const QWidget* child : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child != bar->panel(0) && child != bar->panel(1) && child->isVisible()) end = std::min(end, child->x());
        QVERIFY(second.left() > first.right());
        // The second panel fills what is left up to the end, at most 300 and at least 0. For
        // example, with end 560 and the panel starting at 304, it is 256 wide.
        QCOMPARE(second.width(), std::clamp(end - second.left(), 0, 300));
        const int textNeeds = bar->panel(1)->sizeHint().width();
        // The first panel keeps 300 when there is no text to keep whole, or when 2 + 300 + 2 plus
        // the text's width fits before the end. A 200-pixel text thus needs an end of at least
        // 504.
        if (freeSpace.isEmpty() || 2 + 300 + 2 + textNeeds <= end) {
            QCOMPARE(first.width(), 300);
        } else {
            QVERIFY(first.width() < 300);
            QCOMPARE(second.right(), end - 1);
            QCOMPARE(second.width(), textNeeds);
        }
        // At the window's own 740 width the second panel is cut but still wider than 200.
        if (windowWidth == 740) QVERIFY(second.width() > 200 && second.width() < 300);
    }

    // In a row narrower than the bands, the gauge's band narrows first, to
    // its minimum width, then the tool bar's and the connect button's, each
    // to its own, and then the gauge's below its minimum; each control stays
    // in its band and in the bar.
    void bandsGiveWayFromTheLast_data() {
        // Widths of the three bands for a bar of the given width. At 600, the connect and tool bar
        // bands keep 69 and 287, and the last band takes the remaining 244.
        QTest::addColumn<int>("barWidth");
        QTest::addColumn<QList<int>>("widths");
        QTest::newRow("wider than the bands") << 600 << QList<int>{69, 287, 244};
        QTest::newRow("the bands' widths") << 556 << QList<int>{69, 287, 200};
        QTest::newRow("the tool bar's band gives way") << 500 << QList<int>{69, 231, 200};
        QTest::newRow("the connect button's band gives way") << 360 << QList<int>{56, 110, 194};
        QTest::newRow("narrower than the minimum widths") << 300 << QList<int>{56, 110, 134};
    }
    // A standalone CoolBar with plain widgets set to the same sizes and band values as the
    // window's. The band layout is tested apart from the form.
    void bandsGiveWayFromTheLast() {
        QFETCH(int, barWidth);
        QFETCH(QList<int>, widths);
        CoolBar bar;
        QWidget connection, tools, gauge;
        connection.resize(56, 26);
        tools.resize(100, 22);
        gauge.resize(200, 25);
        bar.addBand(&connection, 26, 56, 69);
        bar.addBand(&tools, 22, 110, 287);
        bar.addBand(&gauge, 0, 200, 200);
        bar.resize(barWidth, 26);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        int x = 0;
        for (int i = 0; i < 3; ++i) {
            // Bands lie side by side from x 0 with the bar's full height, each starting where the
            // previous one ends. At 360, that gives 56, 110 and the remaining 194, below the
            // gauge's 200 minimum.
            QCOMPARE(bar.bandRect(i), QRect(x, 0, widths[i], 26));
            const QWidget* control = bar.bands()[i].control;
            QVERIFY(control->x() >= x && control->geometry().right() < x + widths[i]);
            x += widths[i];
        }
        // The gauge is narrower than its band by the gripper space and the gap. With the 244-pixel
        // band, it is 244 − gripperSpace − bandGap.
        QCOMPARE(gauge.width(), widths[2] - CoolBar::gripperSpace - CoolBar::bandGap);
        QVERIFY(bar.rect().contains(gauge.geometry()));
    }

    // A copy to the PC goes into the tree's folder; into the file system's
    // root without a second separator, and there too when no folder is
    // selected. The stand-in library only notes where.
    void uploadDestinationsAtTheRoot_data() {
        // The root folder "/" and no folder at all, shown by an empty tree path.
        QTest::addColumn<QString>("folder");
        QTest::newRow("root folder") << "/";
        QTest::newRow("no folder") << "";
    }
    // Clearing the tree's current index gives an empty path, and setting "/" gives the root. Both
    // must send the file to /up.txt.
    void uploadDestinationsAtTheRoot() {
        QFETCH(QString, folder);
        addDeviceItem(*form, "up.txt");
        if (folder.isEmpty()) form->stvDirs->setCurrentIndex(QModelIndex());
        else form->stvDirs->setPath(folder);
        QCOMPARE(form->stvDirs->path(), folder);
        form->lvKVFS->selectionModel()->select(form->lvKVFS->model()->index(0, 0), QItemSelectionModel::Select);
        fake_link::calls().clear();
        form->mnuUploadToPC->trigger();
        // Only the first call is compared: the read of up.txt into /up.txt, with a single slash.
        QCOMPARE(fake_link::calls().first(), QStringLiteral("ismKVFSRead(up.txt,/up.txt)"));
    }

    // A device file named "." or ".." names the folder or the one above
    // it: the window copies it nowhere and does not ask the library, and
    // goes on with the next file.
    void dotNamesAreNotCopied_data() {
        // Rows give the name of the device file placed before up.txt.
        QTest::addColumn<QByteArray>("name");
        QTest::newRow(".") << QByteArray(".");
        QTest::newRow("..") << QByteArray("..");
    }
    // Both rows are selected. Filtering the log to ismKVFSRead ignores any other calls, so exactly
    // one read, of up.txt into the desktop folder the PC list shows, is allowed.
    void dotNamesAreNotCopied() {
        QFETCH(QByteArray, name);
        addDeviceItem(*form, name);
        addDeviceItem(*form, "up.txt");
        QItemSelectionModel* selection = form->lvKVFS->selectionModel();
        for (int row = 0; row < 2; ++row)
            selection->select(form->lvKVFS->model()->index(row, 0), QItemSelectionModel::Select);
        fake_link::calls().clear();
        form->mnuUploadToPC->trigger();
        const QStringList reads = fake_link::calls().filter(QStringLiteral("ismKVFSRead("));
        QCOMPARE(reads, QStringList{QStringLiteral("ismKVFSRead(up.txt,%1/up.txt)").arg(desktop())});
    }

    // F5 reaches the list either through pmnuPC's attached item or through the list's own key
    // handling.
    void refreshKeyRereadsTheFolder_data() {
        QTest::addColumn<bool>("menuAttached");
        QTest::newRow("pmnuPC attached: its item's shortcut") << true;
        QTest::newRow("no menu: the list's own key") << false;
    }
    // With watching off and the list re-read once, new.txt appears only after another re-read.
    void refreshKeyRereadsTheFolder() {
        QFETCH(bool, menuAttached);
        TZoShellListView* files = form->slvFiles;
        // Without watching, only a re-read shows a new file.
        files->setAutoRefresh(false);
        files->Refresh();
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt"}));
        if (menuAttached) files->setPopupMenu(form->pmnuPC);
        writeFile(desktop() + QStringLiteral("/new.txt"));
        // A short wait confirms the new file stays hidden without a re-read, so a later appearance
        // comes from F5.
        QTest::qWait(100);
        QCOMPARE(shownNames(files), (QStringList{"a.txt", "b.txt"}));

        QSignalSpy item(form->mnuPCRefresh, &QAction::triggered);
        files->currentView()->setFocus();
        QTRY_VERIFY(files->currentView()->hasFocus());
        // F5 goes to the focused view. With pmnuPC attached, the spy counts one trigger of
        // mnuPCRefresh; without it, none, yet the list still re-reads. The device side logs only
        // the start's ismExit.
        QTest::keyClick(files->currentView(), Qt::Key_F5);
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt", "new.txt"}));
        QCOMPARE(item.count(), menuAttached ? 1 : 0);
        // The device list is not touched.
        QCOMPARE(fake_link::calls(), QStringList{"ismExit()"});
    }

    // Triggering the menu item directly re-reads the folder with watching turned off.
    void refreshItemRereadsTheFolder() {
        TZoShellListView* files = form->slvFiles;
        files->setAutoRefresh(false);
        files->Refresh();
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt"}));
        writeFile(desktop() + QStringLiteral("/new.txt"));
        form->mnuPCRefresh->trigger();
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt", "new.txt"}));
    }

    // Watching is on by default (settings), so a file written or removed shows without any
    // refresh.
    void changesShowWithoutRefresh() {
        writeFile(desktop() + QStringLiteral("/new.txt"));
        QTRY_COMPARE(shownNames(form->slvFiles), (QStringList{"a.txt", "b.txt", "new.txt"}));
        QFile::remove(desktop() + QStringLiteral("/new.txt"));
        QTRY_COMPARE(shownNames(form->slvFiles), (QStringList{"a.txt", "b.txt"}));
    }

    // A name edited in the list shows whole, also when the list does not
    // watch its folder.
    void renamingAFileInPlace_data() {
        // The rename runs with the folder watched and with watching turned off.
        QTest::addColumn<bool>("watching");
        QTest::newRow("watching the folder") << true;
        QTest::newRow("not watching") << false;
    }
    // new.txt is created while the list still watches, so it shows before watching is set for the
    // row.
    void renamingAFileInPlace() {
        QFETCH(bool, watching);
        TZoShellListView* files = form->slvFiles;
        writeFile(desktop() + QStringLiteral("/new.txt"));
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt", "new.txt"}));
        files->setAutoRefresh(watching);
        // The list has settled on the new file.
        QTest::qWait(300);
        QAbstractItemView* view = files->currentView();
        view->setFocus();
        // Sorted by name, row 2 is new.txt, which F2 then renames on disk through the list's
        // editor.
        view->setCurrentIndex(files->model()->index(2, 0, view->rootIndex()));
        QTest::keyClick(view, Qt::Key_F2);
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor);
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("renamed.txt"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(QFile::exists(desktop() + QStringLiteral("/renamed.txt")));
        QVERIFY(!QFile::exists(desktop() + QStringLiteral("/new.txt")));
        QTRY_COMPARE(shownNames(files), (QStringList{"a.txt", "b.txt", "renamed.txt"}));
        // The item takes the width of its new name, not of the old one.
        const QModelIndex renamed = files->files()->index(desktop() + QStringLiteral("/renamed.txt"));
        // The item must be at least as wide as its size hint for the new, longer name; a width
        // kept from new.txt would fail here.
        QTRY_VERIFY(view->visualRect(renamed).width() >= view->sizeHintForIndex(renamed).width());
    }

    void doubleClickWidensABand() {
        CoolBar* bar = form->cbrKVFS;
        // A double click 4 pixels into band 1, near its left edge, widens that band as far as the
        // others' minimum widths allow.
        QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(bar->bandRect(1).left() + 4, 10));
        QCOMPARE(bar->bandRect(0).width(), 56);
        QCOMPARE(bar->bandRect(1).width(), bar->width() - 56 - 200);
        QCOMPARE(bar->bandRect(2).width(), 200);
        // Bands 0 and 2 fall to their minimums of 56 and 200, and band 1 takes the rest. Each
        // control starts gripperSpace into its band.
        QCOMPARE(form->tbrTools->x(), 56 + CoolBar::gripperSpace);
        QCOMPARE(form->pbFreeArea->x(), bar->width() - 200 + CoolBar::gripperSpace);
    }

    // Backspace in the list moves both list and tree from the desktop to its parent, the home
    // folder. Setting the tree's path back to the desktop then moves the list back with it.
    void backspaceShowsTheParentFolder() {
        form->slvFiles->currentView()->setFocus();
        QTest::keyClick(form->slvFiles->currentView(), Qt::Key_Backspace);
        QCOMPARE(form->slvFiles->path(), QDir::homePath());
        QCOMPARE(form->stvDirs->path(), QDir::homePath());
        form->stvDirs->setPath(desktop());
        QCOMPARE(form->slvFiles->path(), desktop());
        QTRY_COMPARE(shownNames(form->slvFiles), (QStringList{"a.txt", "b.txt"}));
    }

    // The list shows files only, also in a folder above one shown before.
    // Steps: "click X" clicks folder X (under the home folder) in the tree,
    // "path X" sets the tree's path, "back" is Backspace in the list.
    void noFoldersAfterVisitingThem_data() {
        // Each row gives the steps, the folder shown at the end relative to home, and the names
        // expected there.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("names");
        const QStringList desktopFiles{"a.txt", "b.txt"};
        const QStringList homeFiles{"h.txt"};
        QTest::newRow("a sibling, then the parent, by clicks") << QStringList{"click other", "click "} << ""
                                                                << homeFiles;
        QTest::newRow("the start folder, then Backspace") << QStringList{"back"} << "" << homeFiles;
        QTest::newRow("a child by a click, then Backspace")
            << QStringList{"click Desktop/folder", "back"} << "Desktop" << desktopFiles;
        QTest::newRow("a grandchild by the tree's path, then a click")
            << QStringList{"path Desktop/folder/inner", "click Desktop"} << "Desktop" << desktopFiles;
        QTest::newRow("a grandchild, then Backspace twice")
            << QStringList{"path Desktop/folder/inner", "back", "back"} << "Desktop" << desktopFiles;
        QTest::newRow("a grandchild, then the home folder by the tree's path")
            << QStringList{"path Desktop/folder/inner", "path "} << "" << homeFiles;
    }
    // Runs the steps and checks after each that list and tree agree on the expected folder; then
    // checks the final folder and its listing.
    void noFoldersAfterVisitingThem() {
        QFETCH(QStringList, steps);
        QFETCH(QString, shown);
        QFETCH(QStringList, names);
        ShellTreeView* tree = form->stvDirs;
        TZoShellListView* files = form->slvFiles;
        auto under = [](const QString& relative) {
            return relative.isEmpty() ? QDir::homePath() : QDir::homePath() + QLatin1Char('/') + relative;
        };
        for (const QString& step : steps) {
            // The word before the first space selects the action, and the rest is the folder under
            // home. "click " and "path " name the home folder itself; "back" has no folder part,
            // and its expected folder comes from the path before the key.
            const QString how = step.section(QLatin1Char(' '), 0, 0);
            const QString folder = under(step.section(QLatin1Char(' '), 1));
            const QString before = files->path();
            if (how == QLatin1String("click")) {
                const QModelIndex item = tree->folders()->index(folder);
                QVERIFY(item.isValid());
                // The item is scrolled into view and awaited before the click, which lands 8
                // pixels in from its left edge.
                tree->scrollTo(item);
                QTRY_VERIFY(tree->visualRect(item).intersects(tree->viewport()->rect()));
                const QRect rect = tree->visualRect(item);
                QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 8, rect.center().y()));
            } else if (how == QLatin1String("path")) {
                tree->setPath(folder);
            } else {
                files->currentView()->setFocus();
                QTest::keyClick(files->currentView(), Qt::Key_Backspace);
            }
            // Backspace expects the parent of the previous path. For example,
            // home/Desktop/folder/inner goes to home/Desktop/folder.
            const QString expected = how == QLatin1String("back") ? QFileInfo(before).path() : folder;
            QCOMPARE(files->path(), expected);
            QCOMPARE(tree->path(), expected);
            // Let the list read the folder, as a user looks at it.
            QTRY_VERIFY(files->model()->rowCount(files->currentView()->rootIndex()) > 0);
        }
        QCOMPARE(files->path(), under(shown));
        QTRY_COMPARE(shownNames(files), names);
        // Nothing comes in late.
        QTest::qWait(100);
        // A 100 ms wait and a second comparison. A listing from a folder visited earlier arriving
        // late would change the names here.
        QCOMPARE(shownNames(files), names);
    }

    // A shown folder that is deleted gives way to the nearest folder above
    // it that is still there, never to a neighbour. Folders under the home
    // folder: k5 with k.txt and k5/sub with s.txt, and k6 next to k5.
    void deletedFolderGivesWayToTheNearestAbove_data() {
        // Rows give the folder shown, the folder deleted, the folder expected afterwards and its
        // files.
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("the shown folder") << "k5" << "k5" << "" << QStringList{"h.txt"};
        QTest::newRow("a folder above the shown one") << "k5/sub" << "k5" << "" << QStringList{"h.txt"};
        QTest::newRow("the shown folder, its parent stays") << "k5/sub" << "k5/sub" << "k5" << QStringList{"k.txt"};
    }
    // The folders are made here under home. The scope guard removes k5 and k6 whatever the
    // outcome, so other tests see the home folder unchanged.
    void deletedFolderGivesWayToTheNearestAbove() {
        QFETCH(QString, shown);
        QFETCH(QString, deleted);
        QFETCH(QString, then);
        QFETCH(QStringList, names);
        auto under = [](const QString& relative) {
            return relative.isEmpty() ? QDir::homePath() : QDir::homePath() + QLatin1Char('/') + relative;
        };
        const auto removeFolders = qScopeGuard([&] {
            QDir(under(QStringLiteral("k5"))).removeRecursively();
            QDir(under(QStringLiteral("k6"))).removeRecursively();
        });
        QVERIFY(QDir().mkpath(under(QStringLiteral("k5/sub"))));
        QVERIFY(QDir().mkpath(under(QStringLiteral("k6"))));
        writeFile(under(QStringLiteral("k5/k.txt")));
        writeFile(under(QStringLiteral("k5/sub/s.txt")));
        writeFile(under(QStringLiteral("k6/n.txt")));
        ShellTreeView* tree = form->stvDirs;
        TZoShellListView* files = form->slvFiles;
        // The wait for k6 in the tree's model puts the neighbour in the tree before the deletion,
        // so it is there to be wrongly chosen.
        QTRY_VERIFY(tree->folders()->index(under(QStringLiteral("k6"))).isValid());
        tree->setPath(under(shown));
        QCOMPARE(files->path(), under(shown));
        // One file shows either way: k.txt in k5 or s.txt in k5/sub.
        QTRY_COMPARE(shownNames(files).size(), 1);

        // Deleting the folder recursively also removes any shown child. The tree's path then moves
        // to the nearest remaining ancestor, and the list follows.
        QVERIFY(QDir(under(deleted)).removeRecursively());
        QTRY_COMPARE(tree->path(), under(then));
        QCOMPARE(files->path(), under(then));
        QTRY_COMPARE(shownNames(files), names);
        // Nothing moves on later.
        QTest::qWait(200);
        // After 200 ms, tree and list are still on the same folder.
        QCOMPARE(tree->path(), under(then));
        QCOMPARE(files->path(), under(then));
    }

    // Rows give whether a file is selected, which menu is attached, whether the handler marks the
    // request handled, and which popup should open.
    void contextPopupOfThePCList_data() {
        QTest::addColumn<bool>("selectFile");
        QTest::addColumn<QString>("attached");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QString>("shown");
        QTest::newRow("selected file, no menu") << true << QString() << false << QString();
        QTest::newRow("nothing selected, no menu") << false << QString() << false << QString();
        QTest::newRow("selected file, pmnuPCItems") << true << "pmnuPCItems" << false << "pmnuPCItems";
        QTest::newRow("nothing selected, pmnuPC") << false << "pmnuPC" << false << "pmnuPC";
        QTest::newRow("handled: no menu") << true << "pmnuPCItems" << true << QString();
    }
    // A handler is installed that records each call's sender and mouse position and sets the
    // handled flag.
    void contextPopupOfThePCList() {
        QFETCH(bool, selectFile);
        QFETCH(QString, attached);
        QFETCH(bool, handled);
        QFETCH(QString, shown);
        TZoShellListView* files = form->slvFiles;
        files->setPopupMenu(attached.isEmpty() ? nullptr : form->findChild<QMenu*>(attached));
        QList<QObject*> senders;
        QList<QPoint> positions;
        // The flag arrives false, and the row decides whether the handler sets it. A true flag
        // must suppress the attached menu.
        files->OnContextPopup = [&](QObject* sender, QPoint mousePos, bool& flag) {
            senders << sender;
            positions << mousePos;
            QVERIFY(!flag);
            flag = handled;
        };
        // The click point is row 0's centre with a selection, and a point 5 pixels in from the
        // list's bottom-right corner without one.
        const QPoint at = itemCentre(files, 0);
        if (selectFile) files->selectionModel()->select(files->model()->index(0, 0, files->currentView()->rootIndex()),
                                                        QItemSelectionModel::Select);
        else files->selectionModel()->clearSelection();
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
        // The handler runs once for the list, with the click point in the list's coordinates.
        rightClick(files, selectFile ? at : QPoint(files->width() - 5, files->height() - 5));
        QCOMPARE(senders, QList<QObject*>{files});
        QCOMPARE(positions.first(), selectFile ? at : QPoint(files->width() - 5, files->height() - 5));
        QWidget* popup = QApplication::activePopupWidget();
        // Without an attached menu, no popup opens, where plainShellListOpensTheDesktopMenu shows
        // the base list opening the desktop menu.
        QCOMPARE(popup ? popup->objectName() : QString(), shown);
        if (popup) popup->close();
    }

    // A keyboard context-menu event sent to the viewport opens the attached pmnuPC.
    void contextKeyOfThePCList() {
        QPoint position;
        form->slvFiles->OnContextPopup = [&](QObject*, QPoint mousePos, bool&) { position = mousePos; };
        form->slvFiles->setPopupMenu(form->pmnuPC);
        // The event's own point is (10, 10), but the handler receives (-1, -1), marking the
        // request as coming from the keyboard.
        QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(10, 10), form->slvFiles->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(form->slvFiles->currentView()->viewport(), &key);
        QCOMPARE(position, QPoint(-1, -1));
        QCOMPARE(QApplication::activePopupWidget(), form->pmnuPC);
        form->pmnuPC->close();
    }

    // Shift+F10 on a list is a request for its context menu from the
    // keyboard: the context-popup step runs with no mouse position, and the
    // list's menu opens where the context-menu key opens it, with a
    // selection and without. F10 alone or with another modifier asks for
    // nothing.
    void shiftF10AsksForTheContextMenu_data() {
        // Rows give the list, whether its first row is selected, the modifiers held with F10, and
        // whether a context request should follow.
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("selectFirst");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("asks");
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        QTest::newRow("device list, Shift+F10") << "lvKVFS" << false << shift << true;
        QTest::newRow("device list, a file selected, Shift+F10") << "lvKVFS" << true << shift << true;
        QTest::newRow("PC list, Shift+F10") << "slvFiles" << false << shift << true;
        QTest::newRow("PC list, a file selected, Shift+F10") << "slvFiles" << true << shift << true;
        QTest::newRow("PC list, F10") << "slvFiles" << true << Qt::KeyboardModifiers() << false;
        QTest::newRow("PC list, Ctrl+Shift+F10") << "slvFiles" << true << (shift | Qt::ControlModifier) << false;
        QTest::newRow("device list, Alt+Shift+F10") << "lvKVFS" << true << (shift | Qt::AltModifier) << false;
    }
    // The device list gets two rows and is enabled, since it starts disabled and empty. The PC
    // list already shows a.txt and b.txt.
    void shiftF10AsksForTheContextMenu() {
        QFETCH(QString, list);
        QFETCH(bool, selectFirst);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, asks);
        StyledListView* target = list == QLatin1String("lvKVFS") ? form->lvKVFS : static_cast<StyledListView*>(form->slvFiles);
        if (target == form->lvKVFS) {
            addDeviceItem(*form, "one.txt");
            addDeviceItem(*form, "two.txt");
            form->lvKVFS->setEnabled(true);
        }
        QMenu* menu = target == form->lvKVFS ? form->pmnuKVFS : form->pmnuPC;
        target->setPopupMenu(menu);
        QList<QPoint> positions;
        target->OnContextPopup = [&](QObject*, QPoint mousePos, bool&) { positions << mousePos; };
        // Row 1 is made current with NoUpdate, so it has the focus without being selected; row 0
        // is selected only in the rows that ask for it.
        QAbstractItemView* view = target->currentView();
        // The focused item is the second, the selection the first or none.
        view->selectionModel()->setCurrentIndex(target->model()->index(1, 0, view->rootIndex()),
                                                QItemSelectionModel::NoUpdate);
        if (selectFirst)
            view->selectionModel()->select(target->model()->index(0, 0, view->rootIndex()), QItemSelectionModel::Select);
        view->setFocus();
        QTRY_VERIFY(view->hasFocus());

        // The menu a request opens and where, closed again.
        auto opened = [](const std::function<void()>& request) -> std::pair<QWidget*, QPoint> {
            // No wait follows the request, so the menu must be open when the key or event has been
            // handled. Its position is read and it is closed at once.
            request();
            QWidget* popup = QApplication::activePopupWidget();
            const QPoint at = popup ? popup->pos() : QPoint();
            if (popup) popup->close();
            return {popup, at};
        };
        const auto byShiftF10 = opened([&] { QTest::keyClick(view, Qt::Key_F10, modifiers); });
        // Plain F10 and F10 with Ctrl or Alt added must neither call the handler nor open a popup.
        if (!asks) {
            QCOMPARE(positions, QList<QPoint>{});
            QCOMPARE(byShiftF10.first, nullptr);
            return;
        }
        // The handler runs once with (-1, -1), the keyboard form of a context request.
        QCOMPARE(positions, QList<QPoint>{QPoint(-1, -1)});
        QCOMPARE(byShiftF10.first, menu);
        // The context-menu key's request as the window system hands it to
        // the window.
        const auto byMenuKey = opened([&] {
            // A keyboard context event with empty points, sent to the window handle as the window
            // system hands over the context-menu key. The focused view then takes it.
            QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
            QApplication::sendEvent(form->windowHandle(), &key);
        });
        QCOMPARE(byMenuKey.first, menu);
        // Shift+F10 and the context-menu key open the same menu at the same position.
        QCOMPARE(byShiftF10.second, byMenuKey.second);
    }

    // The shell list that the PC list derives from opens the desktop's menu
    // of a selected file; the PC list does not.
    void plainShellListOpensTheDesktopMenu() {
        // A bare ShellListView, set up like the PC list, stands alone as its own window.
        ShellListView plain;
        plain.setObjectTypes(ShellListView::otNonFolders);
        plain.setPath(desktop());
        plain.resize(300, 200);
        plain.setViewStyle(StyledListView::vsList);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        QTRY_COMPARE(shownNames(&plain), (QStringList{"a.txt", "b.txt"}));
        plain.selectionModel()->select(plain.model()->index(0, 0, plain.currentView()->rootIndex()),
                                       QItemSelectionModel::Select);
        // With row 0 selected, the right click on it opens the desktop's menu, named
        // shellContextMenu, which the PC list does not show.
        rightClick(&plain, itemCentre(&plain, 0));
        QWidget* popup = QApplication::activePopupWidget();
        QVERIFY(popup);
        QCOMPARE(popup->objectName(), QStringLiteral("shellContextMenu"));
        popup->close();
    }

    // A right click on a folder in the tree opens the desktop's menu for it, makes it the tree's
    // folder, and the list follows.
    void contextPopupOfTheFolderTree() {
        ShellTreeView* tree = form->stvDirs;
        const QModelIndex folder = tree->folders()->index(desktop() + QStringLiteral("/folder"));
        // The folder needs a valid visual rectangle before the click, so the wait lets the tree
        // load and lay it out.
        QTRY_VERIFY(tree->visualRect(folder).isValid());
        tree->scrollTo(folder);
        const QRect item = tree->visualRect(folder);
        QVERIFY(tree->viewport()->rect().contains(item.topLeft() + QPoint(8, 0)));
        // The point is 8 pixels into the item, mapped from the viewport to the tree, since
        // rightClick maps from the widget it is given.
        const QPoint at = tree->viewport()->mapTo(tree, QPoint(item.left() + 8, item.center().y()));
        rightClick(tree, at);
        // The folder becomes the tree's path before the menu is closed. The list shows it once the
        // menu has gone.
        QCOMPARE(tree->path(), desktop() + QStringLiteral("/folder"));
        QWidget* popup = QApplication::activePopupWidget();
        QVERIFY(popup);
        QCOMPARE(popup->objectName(), QStringLiteral("shellContextMenu"));
        popup->close();
        QCOMPARE(form->slvFiles->path(), desktop() + QStringLiteral("/folder"));
    }

    // With the window at 1000 × 700, the extra room goes to the device list. The tree, the PC
    // list, the cool bar, the status bar and its panels keep their sizes.
    void resizingKeepsTheTreeAndThePCList() {
        form->resize(1000, 700);
        QTRY_COMPARE(form->stvDirs->width(), 169);
        QCOMPARE(form->slvFiles->height(), 150);
        QCOMPARE(form->cbrKVFS->height(), 26);
        QCOMPARE(form->stbKVFS->height(), 19);
        QCOMPARE(form->stbKVFS->panel(0)->width(), 300);
        QCOMPARE(form->stbKVFS->panel(1)->width(), 300);
        // The height is the window's minus the PC list, the 3-pixel handle, the cool bar and the
        // status bar: 700 − 150 − 3 − 26 − 19 = 502. The width is 1000 − 169 − 3 = 828.
        QCOMPARE(form->lvKVFS->height(), 700 - 150 - 3 - 26 - 19);
        QCOMPARE(form->lvKVFS->width(), 1000 - 169 - 3);
        // The last band takes the rest of the row.
        QCOMPARE(form->cbrKVFS->bandRect(2).width(), 1000 - 172 - 69 - 287);
        // The last band takes the rest of the 828-pixel bar: 828 − 69 − 287 = 472. The gauge is
        // that less gripperSpace and bandGap.
        QCOMPARE(form->pbFreeArea->width(), 1000 - 172 - 69 - 287 - CoolBar::gripperSpace - CoolBar::bandGap);
    }

    // Shrinking the window to its least and enlarging it again leaves the
    // folder tree scrolled sideways as it was, the folders above the shown
    // one in view: while the tree was narrow, a folder came in and the
    // tree scrolled sideways to keep the shown folder's name in view.
    void treeAfterShrinkingAndEnlarging() {
        // The scroll position and the current item's rectangle are recorded once the tree has laid
        // out that item and settled for 100 ms.
        ShellTreeView* tree = form->stvDirs;
        QTRY_VERIFY(tree->visualRect(tree->currentIndex()).isValid());
        QTest::qWait(100);
        const int sideways = tree->horizontalScrollBar()->value();
        const QRect shown = tree->visualRect(tree->currentIndex());
        // Resizing to 1 × 1 shrinks the window to its minimum size hint, which the QTRY awaits.
        form->resize(1, 1);
        QTRY_COMPARE(form->size(), form->minimumSizeHint());
        // The new folder "late" under home is removed by the scope guard whatever the outcome.
        const auto removeLate = qScopeGuard([] { QDir(QDir::homePath() + QStringLiteral("/late")).removeRecursively(); });
        QVERIFY(QDir().mkpath(QDir::homePath() + QStringLiteral("/late")));
        QTRY_VERIFY(tree->folders()->index(QDir::homePath() + QStringLiteral("/late")).isValid());
        // While the tree is narrow, the new folder must make it scroll further right than before.
        // Otherwise the test would not show that the scroll is restored.
        QTRY_VERIFY(tree->horizontalScrollBar()->value() > sideways);
        form->resize(740, 524);
        QTRY_COMPARE(form->stvDirs->width(), 169);
        // After the window regains its own size, the scroll returns to the recorded value and the
        // current item starts at the same x.
        QTRY_COMPARE(tree->horizontalScrollBar()->value(), sideways);
        QCOMPARE(tree->visualRect(tree->currentIndex()).left(), shown.left());
    }

    void tabOrder() {
        QWidget* device = form->lvKVFS->currentView();
        QWidget* files = form->slvFiles->currentView();
        // The device list starts disabled and could not take the focus, so it is enabled first.
        form->lvKVFS->setEnabled(true);
        // Tab moves from the device view to the PC list's view, then to the folder tree.
        device->setFocus();
        QTRY_VERIFY(device->hasFocus());
        QTest::keyClick(device, Qt::Key_Tab);
        QTRY_VERIFY(files->hasFocus());
        QTest::keyClick(files, Qt::Key_Tab);
        QTRY_VERIFY(form->stvDirs->hasFocus());
    }

    void closingDisconnects() {
        // Closing and then destroying the window must add exactly one ismExit to the one from its
        // start.
        form->close();
        form.reset();
        QCOMPARE(fake_link::calls(), (QStringList{"ismExit()", "ismExit()"}));
    }
};

// QTEST_MAIN creates the application object and runs WindowTest's private slots in order, with
// init and cleanup around each one.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
