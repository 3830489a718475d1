#include "ShellControls.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QList>
#include <QListView>
#include <QLocale>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <functional>

#include <sys/inotify.h>
#include <unistd.h>

ShellContextMenu::ShellContextMenu(const QString& path, QWidget* parent) : QMenu(parent) {
    setObjectName(QStringLiteral("shellContextMenu"));
    setAttribute(Qt::WA_DeleteOnClose);
    QAction* open = addAction(QStringLiteral("開く(&O)"));
    connect(open, &QAction::triggered, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    setDefaultAction(open);
}

QString startFolder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir()) return desktop;
    return QDir::homePath();
}

namespace {

// Icons of files and folders from the desktop's icon theme, or from the
// style where the theme has none.
QFileIconProvider* fileIcons() {
    static QFileIconProvider provider;
    return &provider;
}

} // namespace

// Writes to the files of one folder, as the system reports them (inotify):
// one watch for the folder, however many files it holds.
class FolderWrites : public QObject {
public:
    FolderWrites(QObject* parent, std::function<void(const QString& name)> written)
        : QObject(parent), written_(std::move(written)) {}
    ~FolderWrites() override {
        if (events_ >= 0) ::close(events_);
    }

    // Watches `folder` instead of the folder before; an empty path watches
    // none. False where the system gives no watch: the user's watches or
    // instances of inotify are used up.
    bool watch(const QString& folder) {
        if (watch_ >= 0) inotify_rm_watch(events_, watch_);
        watch_ = -1;
        if (folder.isEmpty()) return true;
        if (events_ < 0) {
            events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (events_ < 0) return false;
            auto* notifier = new QSocketNotifier(events_, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &FolderWrites::readEvents);
        }
        watch_ = inotify_add_watch(events_, QFile::encodeName(folder).constData(),
                                   IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR);
        return watch_ >= 0;
    }

private:
    void readEvents() {
        alignas(inotify_event) std::array<char, 16 * 1024> buffer;
        for (;;) {
            const ssize_t got = ::read(events_, buffer.data(), buffer.size());
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Events of a folder watched before may still come.
                if (event->wd == watch_ && event->len > 0) written_(QFile::decodeName(event->name));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::function<void(const QString& name)> written_;
    int events_ = -1;
    int watch_ = -1;
};

// Qt's model takes a new reading of a file only when the file's time, to
// the millisecond, differs from the one it has, and the system's clock of
// file times moves in steps of some milliseconds: a file read while it was
// written, and written on within that step, would keep the size of the
// reading. For such files the model shows the size and time the list read
// once their writing stopped, as long as it has no newer time of its own.
class ShownFolderModel : public QFileSystemModel {
public:
    using QFileSystemModel::QFileSystemModel;

    // Compares the file behind `item` with what the model has of it.
    void check(const QModelIndex& item) {
        const QFileInfo file(filePath(item));
        if (!file.exists() || isDir(item)) return;
        const QDateTime had = lastModified(item);
        if (size(item) == file.size() && had == file.lastModified()) {
            if (read_.remove(file.filePath()) == 0) return;
        } else {
            read_.insert(file.filePath(), {file.size(), file.lastModified(), had});
        }
        emit dataChanged(index(item.row(), SizeColumn, item.parent()), index(item.row(), TimeColumn, item.parent()));
    }

    QVariant data(const QModelIndex& item, int role) const override {
        const bool readColumn = item.column() == SizeColumn || item.column() == TimeColumn;
        if (role == Qt::DisplayRole && readColumn && !read_.isEmpty()) {
            const auto found = read_.constFind(filePath(item));
            if (found != read_.cend() && found->modelHad == lastModified(item)) {
                // As Qt's model writes them.
                const QLocale locale = QLocale::system();
                return item.column() == SizeColumn ? locale.formattedDataSize(found->size)
                                                   : locale.toString(found->lastModified, QLocale::ShortFormat);
            }
        }
        return QFileSystemModel::data(item, role);
    }

private:
    // Qt's model's columns.
    static constexpr int SizeColumn = 1;
    static constexpr int TimeColumn = 3;

    struct Reading {
        qint64 size;
        QDateTime lastModified;
        // The time the model had of the file then.
        QDateTime modelHad;
    };
    QHash<QString, Reading> read_;
};

// ---- the folder tree ----

ShellTreeView::ShellTreeView(QWidget* parent) : QTreeView(parent), folders_(new QFileSystemModel(this)) {
    folders_->setIconProvider(fileIcons());
    folders_->setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    folders_->setRootPath(QDir::rootPath());
    // A shown folder that is deleted, or a folder above it, gives way to the
    // nearest folder above it that is still there, as in a file manager; Qt
    // would make a neighbour current. Connected before the view's own
    // handling, so that it is known before the current folder moves.
    connect(folders_, &QFileSystemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) {
                for (QModelIndex above = currentIndex(); above.isValid(); above = above.parent())
                    if (above.parent() == parent && above.row() >= first && above.row() <= last) {
                        if (removedShown_.isEmpty()) removedShown_ = path();
                        return;
                    }
            });
    setModel(folders_);
    connect(folders_, &QFileSystemModel::rowsRemoved, this, [this] {
        if (removedShown_.isEmpty()) return;
        QString above = removedShown_;
        removedShown_.clear();
        do above = QFileInfo(above).path();
        while (!QFileInfo(above).isDir() && above != QDir::rootPath());
        setPath(above);
        // The folder may have been made current already, while the list
        // did not follow.
        if (shellListView_) shellListView_->setPath(above);
    });
    for (int column = 1; column < folders_->columnCount(); ++column) setColumnHidden(column, true);
    setHeaderHidden(true);
    // Deep folders widen the tree's one column; it then scrolls sideways.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAnimated(false);
    expand(folders_->index(QDir::rootPath()));
    // Folders are read in the background and come in batches; each batch
    // may move the folder set by setPath out of view.
    auto keepInView = [this] {
        if (!keptInView_.isEmpty())
            QTimer::singleShot(0, this, [this] {
                if (!keptInView_.isEmpty()) scrollTo(folders_->index(keptInView_), PositionAtCenter);
            });
    };
    connect(folders_, &QFileSystemModel::rowsInserted, this, keepInView);
    connect(folders_, &QFileSystemModel::layoutChanged, this, keepInView);
    connect(folders_, &QFileSystemModel::directoryLoaded, this, keepInView);
}

// Once the user moves about in the tree, it stays where the user put it.
void ShellTreeView::mousePressEvent(QMouseEvent* event) {
    keptInView_.clear();
    QTreeView::mousePressEvent(event);
}

void ShellTreeView::wheelEvent(QWheelEvent* event) {
    keptInView_.clear();
    QTreeView::wheelEvent(event);
}

void ShellTreeView::setShellListView(ShellListView* list) {
    shellListView_ = list;
    if (list && list->shellTreeView() != this) list->setShellTreeView(this);
}

QString ShellTreeView::path() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? folders_->filePath(current) : QString();
}

void ShellTreeView::setPath(const QString& path) {
    const QModelIndex target = folders_->index(path);
    if (!target.isValid()) return;
    for (QModelIndex above = target.parent(); above.isValid(); above = above.parent()) expand(above);
    setCurrentIndex(target);
    scrollTo(target, PositionAtCenter);
    keptInView_ = path;
}

void ShellTreeView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // Up and down as asked; sideways only as far as the folder's name needs,
    // and never past its start.
    QScrollBar* sideways = horizontalScrollBar();
    const int before = sideways->value();
    QTreeView::scrollTo(index, hint);
    sideways->setValue(before);
    if (const std::optional<std::pair<int, int>> range = sidewaysToShow(index))
        sideways->setValue(std::clamp(before, range->first, range->second));
}

std::optional<std::pair<int, int>> ShellTreeView::sidewaysToShow(const QModelIndex& index) const {
    const QRect item = visualRect(index);
    if (!item.isValid()) return std::nullopt;
    const int nameWidth = fontMetrics().horizontalAdvance(index.data().toString()) +
                          style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this) + 8;
    const int start = horizontalScrollBar()->value() + item.left();
    return std::pair{std::max(0, std::min(start + nameWidth - viewport()->width(), start)), start};
}

// A tree made wider needs less of its sideways scrolling to show the shown
// folder's name; it gives the rest back, so that the folders above show
// again.
void ShellTreeView::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    if (event->size().width() <= event->oldSize().width()) return;
    if (const std::optional<std::pair<int, int>> range = sidewaysToShow(currentIndex()))
        horizontalScrollBar()->setValue(std::min(horizontalScrollBar()->value(), range->first));
}

void ShellTreeView::setDropHandlers(DragOverEvent over, DragDropEvent drop) {
    OnDragOver = std::move(over);
    OnDragDrop = std::move(drop);
    viewport()->setAcceptDrops(bool(OnDragOver));
}

bool ShellTreeView::viewportEvent(QEvent* event) {
    if (dispatchDragEvent(this, event, OnDragOver, OnDragDrop)) return true;
    return QTreeView::viewportEvent(event);
}

void ShellTreeView::setAutoRefresh(bool on) { folders_->setOption(QFileSystemModel::DontWatchForChanges, !on); }

void ShellTreeView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeView::currentChanged(current, previous);
    if (!removedShown_.isEmpty()) return;
    if (folders_->filePath(current) != keptInView_) keptInView_.clear();
    if (shellListView_ && current.isValid()) shellListView_->setPath(folders_->filePath(current));
}

void ShellTreeView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex under = indexAt(event->pos());
    if (!under.isValid() || !autoContextMenus) {
        event->ignore();
        return;
    }
    setCurrentIndex(under);
    (new ShellContextMenu(folders_->filePath(under), this))->popup(event->globalPos());
    event->accept();
}

// ---- the file list ----

ShellListView::ShellListView(QWidget* parent)
    : StyledListView(parent),
      writes_(new FolderWrites(this,
                               [this](const QString& name) {
                                   written_.insert(name);
                                   if (!rereadDelay_->isActive()) rereadDelay_->start();
                               })),
      rereadDelay_(new QTimer(this)) {
    rereadDelay_->setSingleShot(true);
    rereadDelay_->setInterval(100);
    connect(rereadDelay_, &QTimer::timeout, this, &ShellListView::rereadFolder);
    makeModel();
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(iconView()),
                                    static_cast<QAbstractItemView*>(reportView())})
        connect(view, &QAbstractItemView::activated, this, &ShellListView::openItem);
}

QFileSystemModel* ShellListView::files() const { return files_; }

void ShellListView::makeModel() {
    ShownFolderModel* previous = files_;
    files_ = new ShownFolderModel(this);
    files_->setIconProvider(fileIcons());
    QDir::Filters filter = QDir::NoDotAndDotDot;
    if (objectTypes_ & otFolders) filter |= QDir::AllDirs;
    if (objectTypes_ & otNonFolders) filter |= QDir::Files;
    files_->setFilter(filter);
    files_->setOption(QFileSystemModel::DontWatchForChanges, !autoRefresh_);
    files_->setReadOnly(readOnly());
    // The writes are watched before the folder is read, so that none
    // between its reading and the watch goes unseen.
    written_.clear();
    rereading_.clear();
    writes_->watch(autoRefresh_ ? path_ : QString());
    if (!path_.isEmpty()) files_->setRootPath(path_);
    setModel(files_);
    if (!path_.isEmpty()) setRootIndex(files_->index(path_));
    if (sorted_) files_->sort(0, Qt::AscendingOrder);
    delete previous;
    connect(files_, &QFileSystemModel::directoryLoaded, this, [this](const QString& folder) {
        if (folder == path_) checkWrittenFiles();
    });
    // A name edited in place is the model's own change, of which the views
    // hear nothing: they would keep the old name's width and place.
    connect(files_, &QFileSystemModel::fileRenamed, this, [this] { rereadDelay_->start(); });
}

void ShellListView::rereadFolder() {
    if (path_.isEmpty()) return;
    rereading_ += written_;
    written_.clear();
    // The model reads its root folder anew, and sorts it, when it becomes
    // its root again; the items it has already keep their place.
    files_->setRootPath(QString());
    files_->setRootPath(path_);
}

void ShellListView::checkWrittenFiles() {
    const QDir folder(path_);
    for (const QString& name : std::as_const(rereading_)) {
        const QModelIndex item = files_->index(folder.filePath(name));
        if (item.isValid()) files_->check(item);
    }
    rereading_.clear();
}

void ShellListView::setShellTreeView(ShellTreeView* tree) {
    shellTreeView_ = tree;
    if (tree && tree->shellListView() != this) tree->setShellListView(this);
}

void ShellListView::setPath(const QString& path) {
    if (path == path_) return;
    path_ = path;
    // A new model for each folder. A file system model shows every folder on
    // the way to a root it was given, whatever its filter, so one kept from
    // folder to folder would list the folders visited below this one. The
    // new model also leaves nothing of the folder before selected. The
    // details columns keep the widths they had.
    QList<int> widths;
    for (int column = 0; column < files_->columnCount(); ++column) widths << reportView()->columnWidth(column);
    makeModel();
    for (int column = 0; column < widths.size(); ++column) reportView()->setColumnWidth(column, widths[column]);
    if (shellTreeView_ && shellTreeView_->path() != path) shellTreeView_->setPath(path);
    emit pathChanged(path);
}

void ShellListView::setObjectTypes(ObjectTypes types) {
    objectTypes_ = types;
    makeModel();
}

void ShellListView::setAutoRefresh(bool on) {
    autoRefresh_ = on;
    files_->setOption(QFileSystemModel::DontWatchForChanges, !on);
    writes_->watch(on ? path_ : QString());
}

void ShellListView::setSorted(bool on) {
    sorted_ = on;
    if (on) files_->sort(0, Qt::AscendingOrder);
}

void ShellListView::setReadOnly(bool on) {
    StyledListView::setReadOnly(on);
    files_->setReadOnly(on);
}

void ShellListView::Refresh() { makeModel(); }

QString ShellListView::filePath(const QModelIndex& index) const { return files_->filePath(index); }

void ShellListView::openItem(const QModelIndex& index) {
    if (!autoNavigate || !index.isValid()) return;
    const QString item = files_->filePath(index);
    if (files_->isDir(index)) setPath(item);
    else QDesktopServices::openUrl(QUrl::fromLocalFile(item));
}

void ShellListView::RaiseContextPopup(QPoint mousePos, bool& handled) {
    StyledListView::RaiseContextPopup(mousePos, handled);
    const QList<QModelIndex> selected = selectedItems();
    if (handled || !autoContextMenus || selected.isEmpty()) return;
    const QPoint at = mousePos == QPoint(-1, -1) ? rect().center() : mousePos;
    (new ShellContextMenu(files_->filePath(selected.first()), this))->popup(mapToGlobal(at));
    handled = true;
}

bool ShellListView::keyDown(QKeyEvent* event) {
    if (!autoNavigate || event->modifiers() != Qt::NoModifier) return false;
    if (event->key() == Qt::Key_Backspace) {
        QDir folder(path_);
        if (folder.cdUp()) setPath(folder.absolutePath());
        return true;
    }
    if (event->key() == Qt::Key_F5) {
        Refresh();
        return true;
    }
    return false;
}
