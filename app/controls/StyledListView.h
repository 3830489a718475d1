// A list of items that shows one model in four view styles: large icons,
// small icons, a list, and details in columns. Qt's list view gives the first
// three, its tree view the fourth; this keeps the two over one model and one
// selection, draws icons from image lists by index, and gives the list a
// popup menu of the window's own with a context-popup step before it.
#ifndef TOBRIK_STYLEDLISTVIEW_H
#define TOBRIK_STYLEDLISTVIEW_H

#include <QList>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStackedWidget>

#include <functional>

class ImageList;
class QAbstractItemModel;
class QDropEvent;
class QMimeData;
class QAbstractItemView;
class QAction;
class QItemSelectionModel;
class QKeyEvent;
class QListView;
class QModelIndex;
class QTreeView;

// Drags over a control and drops on it. Positions are in the control's
// client coordinates (an item view's viewport); the source is the control
// where the drag started, or whatever object the drag carries.
// The events are std::functions with out-parameters, not signals: each holds
// one handler of the window, whose answer (Accept, Handled) the control reads
// back before it goes on, which a signal cannot return.
enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };
using DragOverEvent =
    std::function<void(QObject* Sender, QObject* Source, int X, int Y, TDragState State, bool& Accept)>;
using DragDropEvent = std::function<void(QObject* Sender, QObject* Source, int X, int Y)>;

// The control that started a drag: the list whose view it came from.
QObject* dragSourceControl(const QDropEvent* event);
// Whether a drag's source is a list in the same window as `control`. Drags
// from other programs and other windows are never taken.
bool dragFromListOfWindow(QObject* control, QObject* source);
// Runs a drag or drop event on `sender` through the handlers: a drag of
// one of the window's lists over it is followed from its enter on, asks
// OnDragOver at its enter and at every move, is accepted where OnDragOver
// accepts it, and is always a copy. A control without OnDragOver takes no
// drags. True when the event was one of these.
bool dispatchDragEvent(QObject* sender, QEvent* event, const DragOverEvent& OnDragOver,
                       const DragDropEvent& OnDragDrop);

class StyledListView : public QStackedWidget {
    Q_OBJECT
public:
    enum ViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };
    Q_ENUM(ViewStyle)

    // The item data role that holds an item's index in the image lists.
    static constexpr int ImageIndexRole = Qt::UserRole + 1;

    struct Column {
        QString caption;
        int width;
        Qt::Alignment alignment;
    };

    explicit StyledListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model);
    QAbstractItemModel* model() const;
    QItemSelectionModel* selectionModel() const;
    void setRootIndex(const QModelIndex& index);

    ViewStyle viewStyle() const { return viewStyle_; }
    void setViewStyle(ViewStyle style);

    // Columns of the details style; the model's headers take the captions.
    void setColumns(const QList<Column>& columns);
    const QList<Column>& columns() const { return columns_; }

    // Where item icons come from when an item holds an image index: the large
    // images in the large-icon style, the small ones in the others.
    void setLargeImages(ImageList* images);
    void setSmallImages(ImageList* images);
    ImageList* largeImages() const { return largeImages_; }
    ImageList* smallImages() const { return smallImages_; }

    void setMultiSelect(bool on);
    void setRowSelect(bool on);
    // With hideSelection on, the selection is not shown while the list lacks
    // the focus.
    void setHideSelection(bool on);
    bool hideSelection() const { return hideSelection_; }
    // With readOnly off, a caption can be edited in place (F2, or a click on
    // a selected item).
    void setReadOnly(bool on);
    bool readOnly() const { return readOnly_; }
    void setDragEnabled(bool on);

    // The menu shown on a context request unless the context-popup step
    // handled it. The shortcuts of its items act while the list has the
    // focus and the menu is attached.
    QMenu* popupMenu() const { return popupMenu_; }
    void setPopupMenu(QMenu* menu);

    // Called with the list, the position of the request in the list's
    // coordinates ((-1, -1) from the keyboard) and the handled flag.
    std::function<void(QObject* sender, QPoint mousePos, bool& handled)> OnContextPopup;

    // Drags over the list and drops on it; the list takes drops while
    // OnDragOver is set.
    DragOverEvent OnDragOver;
    DragDropEvent OnDragDrop;
    void setDropHandlers(DragOverEvent over, DragDropEvent drop);
    // What a drag of the selected items carries: the model's data of them,
    // known to come from this list.
    QMimeData* dragMimeData() const;
    // The item at a point of the current view's viewport; invalid over
    // empty space.
    QModelIndex itemAt(QPoint point) const;
    // The item a drag is over is shown highlighted until the drag moves on,
    // unless a handler clears it.
    QModelIndex dropTarget() const { return dropTarget_; }
    void setDropTarget(const QModelIndex& item);

    // The view that shows the current style, and the two behind it.
    QAbstractItemView* currentView() const;
    QListView* iconView() const { return iconView_; }
    QTreeView* reportView() const { return reportView_; }

    // The selected items of the first column, in row order.
    QList<QModelIndex> selectedItems() const;

protected:
    // The context-popup step, run before the popup menu is shown.
    virtual void RaiseContextPopup(QPoint mousePos, bool& handled);
    // Keys on the list before the view's own handling; true when taken.
    virtual bool keyDown(QKeyEvent* event);

    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyHideSelection(QAbstractItemView* view);
    // The viewports take drops while OnDragOver is set.
    void applyAcceptDrops();

    QListView* iconView_;
    QTreeView* reportView_;
    ViewStyle viewStyle_ = vsIcon;
    QList<Column> columns_;
    ImageList* largeImages_ = nullptr;
    ImageList* smallImages_ = nullptr;
    bool hideSelection_ = true;
    bool readOnly_ = true;
    bool dragEnabled_ = false;
    QPointer<QMenu> popupMenu_;
    QPersistentModelIndex dropTarget_;
    QList<QAction*> menuShortcuts_;

    friend class StyledListViewDelegate;
};

#endif
