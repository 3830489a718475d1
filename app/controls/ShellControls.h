// The PC side of the window: a folder tree and a file list over the file
// system, bound to each other. The tree selects the folder that the list
// shows; the list navigates on its own (Backspace to the parent folder) and
// the tree follows. Both watch the shown folder for changes.
#ifndef TOBRIK_SHELLCONTROLS_H
#define TOBRIK_SHELLCONTROLS_H

#include "StyledListView.h"

#include <QMenu>
#include <QSet>
#include <QTreeView>

#include <optional>
#include <utility>

class QFileSystemModel;
class QTimer;
class FolderWrites;
class ShellListView;
class ShownFolderModel;

// The desktop's own menu for one file or folder: open it with the desktop's
// default application.
class ShellContextMenu : public QMenu {
    Q_OBJECT
public:
    ShellContextMenu(const QString& path, QWidget* parent);
};

// The folder to start in: the user's desktop folder, or the home folder
// where there is none.
QString startFolder();

class ShellTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit ShellTreeView(QWidget* parent = nullptr);

    void setShellListView(ShellListView* list);
    ShellListView* shellListView() const { return shellListView_; }

    // The selected folder's path; empty when none is selected.
    QString path() const;
    // Expands the tree down to path and selects it.
    void setPath(const QString& path);

    void setAutoRefresh(bool on);
    // Scrolls sideways too, so that a deep folder's name shows.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    // With autoContextMenus on, a right click opens the desktop's menu of the
    // folder under the pointer.
    bool autoContextMenus = true;
    QFileSystemModel* folders() const { return folders_; }

    // Drags over the tree and drops on it; the tree takes drops while
    // OnDragOver is set.
    DragOverEvent OnDragOver;
    DragDropEvent OnDragDrop;
    void setDropHandlers(DragOverEvent over, DragDropEvent drop);

protected:
    bool viewportEvent(QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The sideways scrolling that shows a folder's name, as far as the tree
    // is wide, from the least to the most: the one that puts its start at
    // the left edge. None when the folder is not laid out.
    std::optional<std::pair<int, int>> sidewaysToShow(const QModelIndex& index) const;

    QFileSystemModel* folders_;
    // The folder set by setPath, kept in view while the folders above it
    // are still being read.
    QString keptInView_;
    // The shown folder while it, or a folder above it, is being taken out
    // of the tree.
    QString removedShown_;
    ShellListView* shellListView_ = nullptr;
};

class ShellListView : public StyledListView {
    Q_OBJECT
public:
    enum ObjectType { otFolders = 1, otNonFolders = 2 };
    Q_DECLARE_FLAGS(ObjectTypes, ObjectType)

    explicit ShellListView(QWidget* parent = nullptr);

    void setShellTreeView(ShellTreeView* tree);
    ShellTreeView* shellTreeView() const { return shellTreeView_; }

    // The folder whose items the list shows.
    QString path() const { return path_; }
    void setPath(const QString& path);

    void setObjectTypes(ObjectTypes types);
    ObjectTypes objectTypes() const { return objectTypes_; }
    // Watching the shown folder for files that appear, change or vanish.
    void setAutoRefresh(bool on);
    bool autoRefresh() const { return autoRefresh_; }
    void setSorted(bool on);
    bool sorted() const { return sorted_; }
    // With autoNavigate on, a double click or Enter opens the item, Backspace
    // shows the parent folder and F5 re-reads the folder.
    bool autoNavigate = true;
    // With autoContextMenus on, the context-popup step opens the desktop's
    // menu of the selected item.
    bool autoContextMenus = true;

    // Re-reads the shown folder.
    void Refresh();
    // The full path of the file behind an item.
    QString filePath(const QModelIndex& index) const;
    QFileSystemModel* files() const;

    void setReadOnly(bool on);

signals:
    void pathChanged(const QString& path);

protected:
    void RaiseContextPopup(QPoint mousePos, bool& handled) override;
    bool keyDown(QKeyEvent* event) override;

private:
    void makeModel();
    void openItem(const QModelIndex& index);
    // Reads the shown folder again into the same model, so that the items
    // keep their selection and place.
    void rereadFolder();
    // Compares the files read again since they were written on with what
    // the model has of them.
    void checkWrittenFiles();

    ShownFolderModel* files_ = nullptr;
    // The writes to the shown folder's files: a file rewritten in place
    // changes nothing in its folder, so the model's watch of the folder does
    // not see it.
    FolderWrites* writes_;
    // The files written on since the folder was last read, and those of
    // the reading under way.
    QSet<QString> written_;
    QSet<QString> rereading_;
    // Writes come one after another; the folder is read once, a little
    // after the first of them.
    QTimer* rereadDelay_;
    ShellTreeView* shellTreeView_ = nullptr;
    QString path_;
    ObjectTypes objectTypes_ = ObjectTypes(otFolders | otNonFolders);
    bool autoRefresh_ = true;
    bool sorted_ = true;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ShellListView::ObjectTypes)

#endif
