#include "MainWnd.h"

#include "KippoLink.h"
#include "ZoShellListView.h"
#include "controls/CoolBar.h"
#include "controls/ImageList.h"
#include "controls/PanelStatusBar.h"
#include "controls/ShellControls.h"
#include "controls/StoredImages.h"
#include "controls/StyledListView.h"

#include "command_set.h"
#include "kvfs_format.h"

#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QFrame>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

// ---- the window ----

namespace {

const QString kWindowFontFamily = QStringLiteral("ＭＳ Ｐゴシック");

// The window's size, its frame included.
constexpr QSize kOuterSize(740, 524);

// The window's size, its frame included, as far as the free area of its
// screen holds it: where the screen is too small for it, or scaled up, it
// opens as large as the screen lets it, not partly off it.
QSize outerSizeOn(const QScreen* screen) {
    return screen ? kOuterSize.boundedTo(screen->availableGeometry().size()) : kOuterSize;
}

// The window's font, 12 pixels high; where it is missing, the proportional
// IPA P Gothic stands in for it.
QFont windowFont() {
    QFont::insertSubstitution(kWindowFontFamily, QStringLiteral("IPAPGothic"));
    QFont font(kWindowFontFamily);
    font.setPixelSize(12);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

template <typename Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QAction* menuItem(QMenu* menu, const char* name, const QString& caption) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

QAction* separatorItem(QMenu* menu, const char* name) {
    QAction* action = menu->addSeparator();
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

// The submenu 表示(&V) of a list's menu with its four view-style items, named
// for the submenu and their style. Choosing an item checks it and clears the
// others; choosing the checked one clears its check.
QMenu* viewStyleSubmenu(QMenu* menu, const QString& name, QActionGroup*& group,
                        const std::array<QAction**, 4>& items) {
    QMenu* submenu = menu->addMenu(QStringLiteral("表示(&V)"));
    submenu->setObjectName(name);
    group = new QActionGroup(submenu);
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    static const char* const styles[] = {"LargeIcon", "SmallIcon", "List", "Detail"};
    static const QString captions[] = {QStringLiteral("大きいアイコン(&G)"), QStringLiteral("小さいアイコン(&M)"),
                                       QStringLiteral("一覧(&L)"), QStringLiteral("詳細(&D)")};
    for (size_t i = 0; i < items.size(); ++i) {
        QAction* item = submenu->addAction(captions[i]);
        item->setObjectName(name + QLatin1String(styles[i]));
        item->setCheckable(true);
        group->addAction(item);
        *items[i] = item;
    }
    return submenu;
}

// The usage gauge. An area of no size shows an empty bar, not Qt's bar of
// an operation of unknown length.
class UsageGauge : public QProgressBar {
public:
    explicit UsageGauge(QWidget* parent) : QProgressBar(parent) {
        // Qt's bar draws a new value only when it lies some pixels from the
        // one its own paint drew last, which this paint does not record; the
        // smooth bar shows every change.
        connect(this, &QProgressBar::valueChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        if (option.minimum == option.maximum) option.maximum = option.minimum + 1;
        painter.drawControl(QStyle::CE_ProgressBar, option);
    }
};

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Tobrik"));
    setFont(windowFont());
    createImageLists();
    createMenus();
    createControls();
    wireEvents();
    resize(outerSizeOn(screen()));
    FormCreate(this);
}

TfrmMain::~TfrmMain() { FormDestroy(this); }

void TfrmMain::createImageLists() {
    imlKVFS = named(new ImageList(QSize(32, 32), false, Qt::white, this), "imlKVFS");
    imlKVFSSmall = named(new ImageList(QSize(16, 16), false, Qt::white, this), "imlKVFSSmall");
    imlKVFSDefault = named(new ImageList(QSize(32, 32), false, Qt::white, this), "imlKVFSDefault");
    imlToolbar = named(new ImageList(QSize(16, 16), true, Qt::transparent, this), "imlToolbar");
    for (const QImage& image : drawDefaultFileIcons()) imlKVFSDefault->add(image);
    for (const QImage& image : drawToolButtonImages()) imlToolbar->add(image);
}

void TfrmMain::createMenus() {
    pmnuKVFSItem = named(new QMenu(this), "pmnuKVFSItem");
    mnuUploadToPC = menuItem(pmnuKVFSItem, "mnuUploadToPC", QStringLiteral("PC へアップロード(&U)"));
    pmnuKVFSItem->setDefaultAction(mnuUploadToPC);
    N1 = separatorItem(pmnuKVFSItem, "N1");
    mnuDeleteKVFSItem = menuItem(pmnuKVFSItem, "mnuDeleteKVFSItem", QStringLiteral("削除(&D)"));

    pmnuKVFS = named(new QMenu(this), "pmnuKVFS");
    mnuKVFSStyle = viewStyleSubmenu(pmnuKVFS, QStringLiteral("mnuKVFSStyle"), kvfsStyleGroup,
                                    {&mnuKVFSStyleLargeIcon, &mnuKVFSStyleSmallIcon, &mnuKVFSStyleList,
                                     &mnuKVFSStyleDetail});
    mnuKVFSStyleLargeIcon->setChecked(true);
    N2 = separatorItem(pmnuKVFS, "N2");
    mnuRefreshKVFS = menuItem(pmnuKVFS, "mnuRefreshKVFS", QStringLiteral("最新の情報に更新(&E)"));

    pmnuPC = named(new QMenu(this), "pmnuPC");
    mnuPCStyle = viewStyleSubmenu(pmnuPC, QStringLiteral("mnuPCStyle"), pcStyleGroup,
                                  {&mnuPCStyleLargeIcon, &mnuPCStyleSmallIcon, &mnuPCStyleList, &mnuPCStyleDetail});
    mnuPCStyleList->setChecked(true);
    N3 = separatorItem(pmnuPC, "N3");
    mnuPCRefresh = menuItem(pmnuPC, "mnuPCRefresh", QStringLiteral("最新の情報に更新(&E)"));
    mnuPCRefresh->setShortcut(QKeySequence(Qt::Key_F5));

    pmnuPCItems = named(new QMenu(this), "pmnuPCItems");
    mnuDownloadToKIPPO = menuItem(pmnuPCItems, "mnuDownloadToKIPPO", QStringLiteral("KIPPO へダウンロード(&D)"));
    pmnuPCItems->setDefaultAction(mnuDownloadToKIPPO);
    N4 = separatorItem(pmnuPCItems, "N4");
    mnuExecuteSRF = menuItem(pmnuPCItems, "mnuExecuteSRF", QStringLiteral("SRF を送って実行(&X)"));
    mnuExecuteSRF->setEnabled(false);
}

void TfrmMain::createControls() {
    auto* formLayout = new QHBoxLayout(this);
    formLayout->setContentsMargins(0, 0, 0, 0);
    splVertical = named(new QSplitter(Qt::Horizontal, this), "splVertical");
    splVertical->setHandleWidth(3);
    splVertical->setChildrenCollapsible(false);
    formLayout->addWidget(splVertical);

    // The right column, top to bottom: the PC list, a splitter, then the
    // device side with the cool bar, the device list and the status bar.
    pnlContainer = named(new QWidget(splVertical), "pnlContainer");
    auto* containerLayout = new QVBoxLayout(pnlContainer);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    splHorizontal = named(new QSplitter(Qt::Vertical, pnlContainer), "splHorizontal");
    splHorizontal->setHandleWidth(3);
    splHorizontal->setChildrenCollapsible(false);
    containerLayout->addWidget(splHorizontal);

    pnlKVFS = named(new QWidget(splHorizontal), "pnlKVFS");
    auto* deviceLayout = new QVBoxLayout(pnlKVFS);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    deviceLayout->setSpacing(0);

    cbrKVFS = named(new CoolBar(pnlKVFS), "cbrKVFS");
    pnlConnection = named(new QWidget(cbrKVFS), "pnlConnection");
    pnlConnection->setFixedSize(56, 26);
    spbConnect = named(new QToolButton(pnlConnection), "spbConnect");
    spbConnect->setText(QStringLiteral("接続"));
    spbConnect->setCheckable(true);
    spbConnect->setFocusPolicy(Qt::NoFocus);
    spbConnect->setGeometry(2, 2, 53, 22);

    tbrTools = named(new QToolBar(cbrKVFS), "tbrTools");
    tbrTools->setMovable(false);
    tbrTools->setFloatable(false);
    tbrTools->setIconSize(QSize(16, 16));
    tbrTools->setToolButtonStyle(Qt::ToolButtonIconOnly);
    tbrTools->setContentsMargins(0, 0, 0, 0);
    tbrTools->layout()->setContentsMargins(0, 0, 0, 0);
    tbrTools->layout()->setSpacing(0);
    tbrTools->setStyleSheet(QStringLiteral("QToolBar { border: none; background: transparent; padding: 0px; spacing: 0px; }"));
    auto toolButton = [this](const char* name, int image, const QString& hint) {
        auto* button = named(new QToolButton(tbrTools), name);
        button->setIcon(imlToolbar->icon(image));
        button->setToolTip(hint);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(23, 22);
        tbrTools->addWidget(button);
        return button;
    };
    btnDownload = toolButton("btnDownload", 0, QStringLiteral("PC から KIPPO へファイルをダウンロードします。"));
    btnUpload = toolButton("btnUpload", 1, QStringLiteral("KIPPO から PC へファイルをアップロードします"));
    btnDelete = toolButton("btnDelete", 2, QStringLiteral("KIPPO のファイルを削除します。"));
    auto* separator = named(new QFrame(tbrTools), "ToolButton4");
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedSize(8, 22);
    ToolButton4 = separator;
    tbrTools->addWidget(ToolButton4);
    btnRefresh = toolButton("btnRefresh", 3, QStringLiteral("KVFS の表示内容を更新します。"));
    tbrTools->setFixedSize(tbrTools->sizeHint().width(), 22);

    pbFreeArea = named(new UsageGauge(cbrKVFS), "pbFreeArea");
    pbFreeArea->setRange(0, 100);
    pbFreeArea->setValue(0);
    pbFreeArea->setTextVisible(false);
    pbFreeArea->resize(200, 25);

    cbrKVFS->addBand(pnlConnection, 26, 56, 69);
    cbrKVFS->addBand(tbrTools, 22, 110, 287);
    cbrKVFS->addBand(pbFreeArea, 0, 200, 200);
    cbrKVFS->setFixedHeight(26);
    deviceLayout->addWidget(cbrKVFS);

    lvKVFS = named(new StyledListView(pnlKVFS), "lvKVFS");
    lvKVFS->setModel(new QStandardItemModel(0, 3, lvKVFS));
    lvKVFS->setColumns({{QStringLiteral("タイトル"), 200, Qt::AlignLeft},
                        {QStringLiteral("ファイル名"), 150, Qt::AlignLeft},
                        {QStringLiteral("ファイルサイズ"), 100, Qt::AlignRight}});
    lvKVFS->setLargeImages(imlKVFS);
    lvKVFS->setSmallImages(imlKVFSSmall);
    lvKVFS->setMultiSelect(true);
    lvKVFS->setRowSelect(true);
    lvKVFS->setDragEnabled(true);
    lvKVFS->setHideSelection(true);
    lvKVFS->setReadOnly(false);
    lvKVFS->setViewStyle(StyledListView::vsIcon);
    deviceLayout->addWidget(lvKVFS, 1);

    stbKVFS = named(new PanelStatusBar(pnlKVFS), "stbKVFS");
    // The status bar keeps the system's font.
    QFont systemFont = QApplication::font("QStatusBar");
    systemFont.setResolveMask(QFont::AllPropertiesResolved);
    stbKVFS->setFont(systemFont);
    stbKVFS->setFixedHeight(19);
    stbKVFS->addPanel(300);
    stbKVFS->addPanel(300);
    deviceLayout->addWidget(stbKVFS);

    slvFiles = named(new TZoShellListView(splHorizontal), "slvFiles");
    slvFiles->setObjectTypes(ShellListView::otNonFolders);
    slvFiles->setAutoRefresh(true);
    slvFiles->setSorted(true);
    slvFiles->setMultiSelect(true);
    slvFiles->setRowSelect(true);
    slvFiles->setHideSelection(false);
    slvFiles->setReadOnly(false);
    slvFiles->setDragEnabled(true);
    slvFiles->setColumns({{QString(), 200, Qt::AlignLeft},
                          {QString(), 80, Qt::AlignRight},
                          {QString(), 100, Qt::AlignLeft},
                          {QString(), 130, Qt::AlignLeft}});
    slvFiles->setViewStyle(StyledListView::vsList);
    splHorizontal->insertWidget(0, slvFiles);
    splHorizontal->setStretchFactor(0, 0);
    splHorizontal->setStretchFactor(1, 1);

    stvDirs = named(new ShellTreeView(splVertical), "stvDirs");
    stvDirs->setAutoRefresh(true);
    stvDirs->setIndentation(19);
    stvDirs->setRootIsDecorated(false);
    splVertical->insertWidget(0, stvDirs);
    splVertical->setStretchFactor(0, 0);
    splVertical->setStretchFactor(1, 1);

    stvDirs->setShellListView(slvFiles);
    stvDirs->setPath(startFolder());
    stvDirs->expand(stvDirs->currentIndex());
}

void TfrmMain::wireEvents() {
    auto wire = [this](QAction* item, void (TfrmMain::*handler)(QObject*)) {
        connect(item, &QAction::triggered, this, [this, item, handler] { (this->*handler)(item); });
    };
    wire(mnuPCStyleLargeIcon, &TfrmMain::mnuPCStyleLargeIconClick);
    wire(mnuPCStyleSmallIcon, &TfrmMain::mnuPCStyleSmallIconClick);
    wire(mnuPCStyleList, &TfrmMain::mnuPCStyleListClick);
    wire(mnuPCStyleDetail, &TfrmMain::mnuPCStyleDetailClick);
    wire(mnuKVFSStyleLargeIcon, &TfrmMain::mnuKVFSStyleLargeIconClick);
    wire(mnuKVFSStyleSmallIcon, &TfrmMain::mnuKVFSStyleSmallIconClick);
    wire(mnuKVFSStyleList, &TfrmMain::mnuKVFSStyleListClick);
    wire(mnuKVFSStyleDetail, &TfrmMain::mnuKVFSStyleDetailClick);
    wire(mnuPCRefresh, &TfrmMain::mnuPCRefreshClick);
    wire(mnuRefreshKVFS, &TfrmMain::mnuRefreshKVFSClick);
    wire(mnuDownloadToKIPPO, &TfrmMain::mnuDownloadToKIPPOClick);
    wire(mnuUploadToPC, &TfrmMain::mnuUploadToPCClick);
    wire(mnuDeleteKVFSItem, &TfrmMain::mnuDeleteKVFSItemClick);
    auto click = [this](QToolButton* button, void (TfrmMain::*handler)(QObject*)) {
        connect(button, &QToolButton::clicked, this, [this, button, handler] { (this->*handler)(button); });
    };
    click(spbConnect, &TfrmMain::spbConnectClick);
    click(btnDownload, &TfrmMain::btnDownloadClick);
    click(btnUpload, &TfrmMain::btnUploadClick);
    click(btnDelete, &TfrmMain::btnDeleteClick);
    click(btnRefresh, &TfrmMain::btnRefreshClick);

    using namespace std::placeholders;
    lvKVFS->OnContextPopup = std::bind(&TfrmMain::lvKVFSContextPopup, this, _1, _2, _3);
    slvFiles->OnContextPopup = std::bind(&TfrmMain::slvFilesContextPopup, this, _1, _2, _3);
    lvKVFS->setDropHandlers(std::bind(&TfrmMain::lvKVFSDragOver, this, _1, _2, _3, _4, _5, _6),
                            std::bind(&TfrmMain::lvKVFSDragDrop, this, _1, _2, _3, _4));
    slvFiles->setDropHandlers(std::bind(&TfrmMain::slvFilesDragOver, this, _1, _2, _3, _4, _5, _6),
                              std::bind(&TfrmMain::slvFilesDragDrop, this, _1, _2, _3, _4));
    stvDirs->setDropHandlers(std::bind(&TfrmMain::stvDirsDragOver, this, _1, _2, _3, _4, _5, _6), nullptr);
}

void TfrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (outerSizeSet_) return;
    outerSizeSet_ = true;
    // 740 x 524 is the window's outer size, its frame included, which is known
    // only once the window is on the screen.
    QTimer::singleShot(0, this, [this] {
        // A window manager frames the window a little later; until the user
        // sizes it, it is sized once its frame is known.
        auto fitFrame = [this, outerSize = outerSizeOn(screen())] {
            const QSize frame = frameGeometry().size() - size();
            const bool framed = frame.width() > 0 || frame.height() > 0;
            if (framed && size() == outerSize) resize(outerSize - frame);
            return framed || size() != outerSize;
        };
        if (!fitFrame()) {
            auto* frameWatch = new QTimer(this);
            connect(frameWatch, &QTimer::timeout, this, [frameWatch, fitFrame, ticks = 0]() mutable {
                if (fitFrame() || ++ticks >= 150) {
                    frameWatch->stop();
                    frameWatch->deleteLater();
                }
            });
            frameWatch->start(20);
        }
        // The tree's width and the PC list's height, once the window has its
        // size; from then on they keep them when the window is resized.
        splVertical->setSizes({169, splVertical->width() - 169 - splVertical->handleWidth()});
        splHorizontal->setSizes({150, splHorizontal->height() - 150 - splHorizontal->handleWidth()});
        stvDirs->scrollTo(stvDirs->currentIndex(), QAbstractItemView::PositionAtCenter);
    });
}

// ---- handlers ----

void TfrmMain::FormCreate(QObject*) { Disconnect(); }

void TfrmMain::FormDestroy(QObject*) { Disconnect(); }

void TfrmMain::mnuPCStyleLargeIconClick(QObject*) { slvFiles->setViewStyle(StyledListView::vsIcon); }
void TfrmMain::mnuPCStyleSmallIconClick(QObject*) { slvFiles->setViewStyle(StyledListView::vsSmallIcon); }
void TfrmMain::mnuPCStyleListClick(QObject*) { slvFiles->setViewStyle(StyledListView::vsList); }
void TfrmMain::mnuPCStyleDetailClick(QObject*) { slvFiles->setViewStyle(StyledListView::vsReport); }
void TfrmMain::mnuKVFSStyleLargeIconClick(QObject*) { lvKVFS->setViewStyle(StyledListView::vsIcon); }
void TfrmMain::mnuKVFSStyleSmallIconClick(QObject*) { lvKVFS->setViewStyle(StyledListView::vsSmallIcon); }
void TfrmMain::mnuKVFSStyleListClick(QObject*) { lvKVFS->setViewStyle(StyledListView::vsList); }
void TfrmMain::mnuKVFSStyleDetailClick(QObject*) { lvKVFS->setViewStyle(StyledListView::vsReport); }

void TfrmMain::mnuPCRefreshClick(QObject*) { slvFiles->Refresh(); }

void TfrmMain::spbConnectClick(QObject* Sender) {
    auto* button = qobject_cast<QToolButton*>(Sender);
    if (!button) return;
    if (button->isChecked()) Connect();
    else Disconnect();
}

void TfrmMain::btnRefreshClick(QObject*) { RefreshKVFSView(); }
void TfrmMain::mnuRefreshKVFSClick(QObject*) { RefreshKVFSView(); }
void TfrmMain::btnDownloadClick(QObject*) { DownloadSelectedFiles(); }
void TfrmMain::mnuDownloadToKIPPOClick(QObject*) { DownloadSelectedFiles(); }
void TfrmMain::lvKVFSDragDrop(QObject*, QObject*, int, int) { DownloadSelectedFiles(); }
void TfrmMain::btnUploadClick(QObject*) { UploadSelectedFiles(); }
void TfrmMain::mnuUploadToPCClick(QObject*) { UploadSelectedFiles(); }
void TfrmMain::slvFilesDragDrop(QObject*, QObject*, int, int) { UploadSelectedFiles(); }
void TfrmMain::btnDeleteClick(QObject*) { DeleteSelectedFiles(); }
void TfrmMain::mnuDeleteKVFSItemClick(QObject*) { DeleteSelectedFiles(); }

void TfrmMain::lvKVFSContextPopup(QObject*, QPoint, bool&) {
    lvKVFS->setPopupMenu(lvKVFS->selectedItems().isEmpty() ? pmnuKVFS : pmnuKVFSItem);
}

void TfrmMain::slvFilesContextPopup(QObject*, QPoint, bool& Handled) {
    const QList<QModelIndex> selected = slvFiles->selectedItems();
    if (selected.isEmpty()) {
        slvFiles->setPopupMenu(pmnuPC);
    } else if (slvFiles->files()->isDir(selected.first())) {
        // A folder gets no menu at all.
        Handled = true;
    } else {
        slvFiles->setPopupMenu(pmnuPCItems);
    }
}

// Device files may be dropped on empty space of the PC list only.
void TfrmMain::slvFilesDragOver(QObject*, QObject* Source, int X, int Y, TDragState, bool& Accept) {
    Accept = Source == lvKVFS;
    if (Accept && slvFiles->itemAt(QPoint(X, Y)).isValid()) {
        slvFiles->setDropTarget(QModelIndex());
        Accept = false;
    }
}

void TfrmMain::stvDirsDragOver(QObject*, QObject*, int, int, TDragState, bool& Accept) { Accept = false; }

void TfrmMain::lvKVFSDragOver(QObject*, QObject*, int X, int Y, TDragState, bool& Accept) {
    Accept = !lvKVFS->itemAt(QPoint(X, Y)).isValid();
}

// ---- the device side ----

namespace {

// The screen's cursor, over all of the program's windows. The default is no
// cursor of the program's own, whatever was set before.
void setScreenCursor(std::optional<Qt::CursorShape> shape) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    if (shape) QApplication::setOverrideCursor(*shape);
}

// "#,##0": the whole number with its digits grouped by three, separated by
// the user's thousands separator.
QString groupedNumber(int64_t number) {
    const QString digits = QString::number(number < 0 ? -number : number);
    const QString separator = QLocale().groupSeparator();
    QString text;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return number < 0 ? QStringLiteral("-") + text : text;
}

// The extension of a device file name: from its last full stop to its end,
// or empty when a path mark follows that stop or there is none.
QByteArray extensionOf(const QByteArray& name) {
    const qsizetype stop = name.lastIndexOf('.');
    if (stop < 0) return {};
    const QByteArray ext = name.mid(stop);
    if (ext.contains('\\') || ext.contains(':')) return {};
    return ext;
}

// A name that names one file in a folder, and nothing else.
bool isPlainFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

// What follows the last path mark of a native path.
QString bareFileName(const QString& path) {
    qsizetype mark = path.lastIndexOf(QDir::separator());
#if defined(_WIN32)
    mark = std::max(mark, path.lastIndexOf(u':'));
#endif
    return path.mid(mark + 1);
}

} // namespace

void TfrmMain::Connect() {
    if (ismInit() != 0) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"),
                        QStringLiteral("KIPPO USB interface initialization error"), QMessageBox::Ok, this);
        box.exec();
        // A failed start leaves slot 0 claimed; the next try searches anew.
        ismExit();
        return;
    }
    pbFreeArea->setValue(0);
    EnableDeviceControls(true);
    RefreshKVFSView();
}

void TfrmMain::Disconnect() {
    ismExit(); // always 0
    lvKVFS->model()->removeRows(0, lvKVFS->model()->rowCount());
    pbFreeArea->setValue(0);
    stbKVFS->setPanelText(0, QString());
    stbKVFS->setPanelText(1, QString());
    EnableDeviceControls(false);
}

void TfrmMain::EnableDeviceControls(bool Enabled) {
    lvKVFS->setEnabled(Enabled);
    for (QWidget* button : {static_cast<QWidget*>(btnDownload), static_cast<QWidget*>(btnUpload),
                            static_cast<QWidget*>(btnDelete), ToolButton4, static_cast<QWidget*>(btnRefresh)})
        button->setEnabled(Enabled);
    tbrTools->setEnabled(Enabled);
}

int TfrmMain::AddKVFSIcon(const QByteArray& deviceName, QString& title, ProgramIcons& earlier) {
    const QByteArray ext = extensionOf(deviceName);
    std::optional<FourBitBitmap> icon;
    int defaultIcon = 0;
    if (ext.compare(".zyb", Qt::CaseInsensitive) == 0)
        icon = ReadProgramInfo(deviceName, title);
    else
        defaultIcon = GetDefaultIconIndex(ext);
    // Both lists get one image an item, in item order: the small icon's
    // index is the large one's. A program's icon holds only palette colours,
    // so it is sampled as it stands; a default icon is drawn and its colours
    // matched once.
    auto addListed = [this](const ListedIcon& listed) {
        const int index = imlKVFS->add(listed.large);
        imlKVFSSmall->add(listed.small);
        return index;
    };
    if (icon) {
        // The images follow from the pixels alone, so a program whose icon
        // changed gets new ones, whatever its name.
        const QByteArray pixels(reinterpret_cast<const char*>(icon->bits().data()),
                                static_cast<qsizetype>(icon->bits().size()));
        if (const auto shown = programIcons_.constFind(pixels); shown != programIcons_.cend())
            return addListed(*shown);
        if (const auto before = earlier.constFind(pixels); before != earlier.cend())
            return addListed(*programIcons_.insert(pixels, *before));
        const int index = imlKVFS->add(icon->toImage());
        imlKVFSSmall->add(icon->sampled(16, 16).toImage());
        programIcons_.insert(pixels, {imlKVFS->entry(index), imlKVFSSmall->entry(index)});
        return index;
    }
    ListedIcon& stored = defaultIcons_[static_cast<size_t>(defaultIcon)];
    if (stored.large.image.isNull()) {
        const int index = imlKVFS->add(imlKVFSDefault->image(defaultIcon));
        imlKVFSSmall->add(FourBitBitmap::drawn(imlKVFS->image(index), 16, 16).toImage());
        stored = {imlKVFS->entry(index), imlKVFSSmall->entry(index)};
        return index;
    }
    return addListed(stored);
}

void TfrmMain::RefreshKVFSView() {
    struct WaitCursor {
        WaitCursor() { setScreenCursor(Qt::WaitCursor); }
        ~WaitCursor() { setScreenCursor(std::nullopt); }
    } waitCursor;

    char name[kippo::KVFS_NAME_SIZE + 1] = {};
    int32_t size = 0;
    const int32_t count = ismKVFSDirEx(kippo::KVFS_DIR_COUNT, nullptr, &size);
    if (count < 0) return;

    auto* items = static_cast<QStandardItemModel*>(lvKVFS->model());
    items->removeRows(0, items->rowCount());
    {
        // The list, its scroll bars included, is drawn again once all its
        // items are in.
        struct UpdateBracket {
            QWidget* list;
            explicit UpdateBracket(QWidget* l) : list(l) { list->setUpdatesEnabled(false); }
            ~UpdateBracket() { list->setUpdatesEnabled(true); }
        } bracket(lvKVFS);
        imlKVFS->clear();
        imlKVFSSmall->clear();
        ProgramIcons earlier;
        earlier.swap(programIcons_);
        for (int32_t i = 0; i < count; ++i) {
            if (ismKVFSDirEx(i, name, &size) != 0) continue;
            const QByteArray deviceName(name);
            const QString shownName = fromDeviceText(deviceName);
            auto* caption = new QStandardItem(shownName);
            auto* nameItem = new QStandardItem(shownName);
            nameItem->setData(deviceName, DeviceNameRole);
            auto* sizeItem = new QStandardItem(QString::asprintf("%d", size));

            QString title;
            caption->setData(AddKVFSIcon(deviceName, title, earlier), StyledListView::ImageIndexRole);
            if (!title.isEmpty()) caption->setText(title);
            // The row goes in whole, so the views hear of it once.
            items->appendRow({caption, nameItem, sizeItem});
            // Other threads and programs get their turn once a file.
            QThread::yieldCurrentThread();
        }
    }
    // Laid out now, the list draws its items with its next paint, not
    // first without them.
    lvKVFS->currentView()->doItemsLayout();

    const int32_t free = ismKVFSDirEx(kippo::KVFS_DIR_FREE_SECTORS, nullptr, &size);
    const auto freeBytes = static_cast<int32_t>(static_cast<uint32_t>(free) * kippo::KVFS_SECTOR_SIZE);
    // A volume that vanished between the two queries leaves the free space
    // as it was shown.
    if (free >= 0)
        stbKVFS->setPanelText(1, groupedNumber(free) + QStringLiteral(" セクタ、") + groupedNumber(freeBytes) +
                                     QStringLiteral(" バイトの空き"));
    UpdateCapacity();
    if (free >= 0)
        pbFreeArea->setValue(static_cast<int>(std::clamp<int64_t>(int64_t{pbFreeArea->maximum()} - freeBytes,
                                                                  pbFreeArea->minimum(), pbFreeArea->maximum())));
}

namespace {

// The device information as the window holds it: eight 32-bit integers, of
// which two are the KVFS area's bounds.
using DeviceInfoWords = std::array<int32_t, kippo::reply::DeviceInfo::size / sizeof(int32_t)>;
constexpr size_t kAreaStartWord = kippo::reply::DeviceInfo::kvfsAreaStart / sizeof(int32_t);
constexpr size_t kAreaEndWord = kippo::reply::DeviceInfo::kvfsAreaEnd / sizeof(int32_t);
static_assert(std::tuple_size_v<DeviceInfoWords> == 8 && kippo::reply::DeviceInfo::kvfsAreaStart % sizeof(int32_t) == 0 &&
              kippo::reply::DeviceInfo::kvfsAreaEnd % sizeof(int32_t) == 0);

} // namespace

void TfrmMain::UpdateCapacity() {
    DeviceInfoWords info{};
    if (ismGetVersion(info.data(), 1) == -1) return;
    // The bounds are flash addresses. An end before the start leaves no
    // area; one of 2 GiB or more fills the gauge's range.
    const int64_t areaSize =
        int64_t{static_cast<uint32_t>(info[kAreaEndWord])} - int64_t{static_cast<uint32_t>(info[kAreaStartWord])};
    const int maximum = static_cast<int>(std::clamp<int64_t>(areaSize, 0, std::numeric_limits<int>::max()));
    pbFreeArea->setRange(0, maximum);
}

void TfrmMain::DownloadSelectedFiles() {
    for (const QModelIndex& item : slvFiles->selectedItems()) {
        const QString path = QDir::toNativeSeparators(slvFiles->filePath(item));
        // The window does not look at the result: the listing shows it.
        ismKVFSWrite(bareFileName(path).toLocal8Bit().constData(), path.toLocal8Bit().constData());
    }
    RefreshKVFSView();
}

void TfrmMain::UploadSelectedFiles() {
    QString folder = QDir::toNativeSeparators(stvDirs->path());
    if (!folder.endsWith(QDir::separator())) folder += QDir::separator();
    for (const QModelIndex& item : lvKVFS->selectedItems()) {
        const QByteArray deviceName = item.siblingAtColumn(1).data(DeviceNameRole).toByteArray();
        // The device's name, which other software may have written, must
        // name a file in the folder and no other place, and no other device
        // file's copy.
        const std::optional<QString> pcName = exactDeviceText(deviceName);
        if (!pcName || !isPlainFileName(*pcName)) continue;
        // The window does not look at the result: the PC list shows it.
        ismKVFSRead(deviceName.constData(), (folder + *pcName).toLocal8Bit().constData());
    }
    RefreshKVFSView();
}

void TfrmMain::DeleteSelectedFiles() {
    // The window does not look at the results: the listing shows them.
    for (const QModelIndex& item : lvKVFS->selectedItems())
        ismKVFSDelete(item.siblingAtColumn(1).data(DeviceNameRole).toByteArray().constData());
    RefreshKVFSView();
}
