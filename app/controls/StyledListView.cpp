#include "StyledListView.h"

#include "ImageList.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace {

// What the style's size of an item follows from, for an item whose icon
// comes from an image list: all of that list's icons have one size.
struct ItemSizeKey {
    QString text;
    QFont font;
    QRect rect;
    QSize decorationSize;
    const ImageList* images;
    const QStyle* style;
    int features, decorationPosition, decorationAlignment, displayAlignment, textElideMode, direction;

    bool operator==(const ItemSizeKey& other) const {
        return text == other.text && font == other.font && rect == other.rect &&
               decorationSize == other.decorationSize && images == other.images && style == other.style &&
               features == other.features && decorationPosition == other.decorationPosition &&
               decorationAlignment == other.decorationAlignment && displayAlignment == other.displayAlignment &&
               textElideMode == other.textElideMode && direction == other.direction;
    }
};

size_t qHash(const ItemSizeKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.text, key.rect.width(), key.rect.height(), key.features, key.decorationPosition);
}

} // namespace

// Draws an item's icon from the image list of the current style, and a
// column's text with the column's alignment.
class StyledListViewDelegate : public QStyledItemDelegate {
public:
    explicit StyledListViewDelegate(StyledListView* list) : QStyledItemDelegate(list), list_(list) {}

    // The style shapes an item's text to measure it, which costs more than
    // the rest of a layout: an item with an icon of an image list is
    // measured once for the same text, font and place.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const ImageList* images = imagesOf(index);
        if (!images || index.data(Qt::SizeHintRole).isValid()) return QStyledItemDelegate::sizeHint(option, index);
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QStyle* style = item.widget ? item.widget->style() : QApplication::style();
        ItemSizeKey key{item.text,
                        item.font,
                        item.rect,
                        item.decorationSize,
                        images,
                        style,
                        int(item.features),
                        int(item.decorationPosition),
                        int(item.decorationAlignment),
                        int(item.displayAlignment),
                        int(item.textElideMode),
                        int(item.direction)};
        if (const auto known = itemSizes_.constFind(key); known != itemSizes_.cend()) return *known;
        const QSize size = style->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), item.widget);
        // Enough for the texts of a few listings.
        if (itemSizes_.size() >= 1024) itemSizes_.clear();
        itemSizes_.insert(std::move(key), size);
        return size;
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (ImageList* images = imagesOf(index)) {
            option->icon = images->icon(index.data(StyledListView::ImageIndexRole).toInt());
            option->features |= QStyleOptionViewItem::HasDecoration;
            option->decorationSize = images->size();
        }
        if (list_->dropTarget().isValid() && index.row() == list_->dropTarget().row() &&
            index.parent() == list_->dropTarget().parent())
            option->state |= QStyle::State_Selected;
        if (list_->viewStyle() == StyledListView::vsReport && index.column() < list_->columns().size())
            option->displayAlignment = list_->columns().at(index.column()).alignment | Qt::AlignVCenter;
    }

private:
    // The image list that an item's icon comes from, or null.
    ImageList* imagesOf(const QModelIndex& index) const {
        ImageList* images = list_->viewStyle() == StyledListView::vsIcon ? list_->largeImages()
                                                                         : list_->smallImages();
        if (!images || index.column() != 0 || !index.data(StyledListView::ImageIndexRole).isValid()) return nullptr;
        return images;
    }

    StyledListView* list_;
    mutable QHash<ItemSizeKey, QSize> itemSizes_;
};

namespace {

// The data of the drag that a list started last, and that list.
QPointer<QMimeData>& draggedData() {
    static QPointer<QMimeData> data;
    return data;
}
QPointer<StyledListView>& draggedFrom() {
    static QPointer<StyledListView> list;
    return list;
}

// Qt shows a drag's picture in a window of its own, 1 x 1 for a drag
// without one, and keeps it hidden until the next drag; its window on the
// screen goes as soon as the drag has ended.
void freeDragPictureWindows() {
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->inherits("QShapedPixmapWindow") && !window->isVisible()) window->destroy();
}

// A view of the list whose drags carry the list's data and are copies.
template <typename View>
class ListItemView : public View {
public:
    explicit ListItemView(StyledListView* list) : View(list), list_(list) {}
    using View::edit;

    // Blank above the items, in the list's colour.
    void setTopMargin(int top) {
        this->setBackgroundRole(QPalette::Base);
        this->setAutoFillBackground(top > 0);
        this->setViewportMargins(0, top, 0, 0);
    }

protected:
    // Only an item's caption, its first column, is edited in place; F2 on
    // another column of its row edits the caption.
    bool edit(const QModelIndex& index, QAbstractItemView::EditTrigger trigger, QEvent* event) override {
        if (index.isValid() && index.column() != 0) {
            if (trigger != QAbstractItemView::EditKeyPressed) return false;
            return View::edit(index.siblingAtColumn(0), trigger, event);
        }
        return View::edit(index, trigger, event);
    }

    void startDrag(Qt::DropActions) override {
        if (list_->selectedItems().isEmpty()) return;
        auto* drag = new QDrag(this);
        drag->setMimeData(list_->dragMimeData());
        drag->exec(Qt::CopyAction, Qt::CopyAction);
        freeDragPictureWindows();
    }

private:
    StyledListView* list_;
};

// The large icons' grid cell: an icon with a line of its label beneath,
// and blank below them up to the next row.
constexpr QSize kIconGrid(84, 68);

// The blank between one row of large icons and the next, with one line of
// label: the first row keeps as much above it.
int blankAboveIconRows(const QListView* view) {
    QStyleOptionViewItem item;
    item.initFrom(view);
    item.font = view->font();
    item.fontMetrics = QFontMetrics(view->font());
    item.decorationPosition = QStyleOptionViewItem::Top;
    item.decorationAlignment = Qt::AlignCenter;
    item.displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
    item.decorationSize = QSize(32, 32);
    item.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration |
                    QStyleOptionViewItem::WrapText;
    item.text = QStringLiteral("X");
    item.rect = QRect(QPoint(0, 0), kIconGrid);
    const QSize used = view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), view);
    return std::max(0, kIconGrid.height() - used.height());
}

} // namespace

StyledListView::StyledListView(QWidget* parent)
    : QStackedWidget(parent), iconView_(new ListItemView<QListView>(this)),
      reportView_(new ListItemView<QTreeView>(this)) {
    iconView_->setObjectName(QStringLiteral("iconView"));
    reportView_->setObjectName(QStringLiteral("reportView"));
    reportView_->setRootIsDecorated(false);
    reportView_->setItemsExpandable(false);
    reportView_->setUniformRowHeights(true);
    reportView_->setAllColumnsShowFocus(true);
    reportView_->header()->setStretchLastSection(false);
    reportView_->header()->setSectionsMovable(false);
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(iconView_),
                                    static_cast<QAbstractItemView*>(reportView_)}) {
        view->setItemDelegate(new StyledListViewDelegate(this));
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
        view->setDefaultDropAction(Qt::CopyAction);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        addWidget(view);
    }
    setFocusPolicy(Qt::StrongFocus);
    setHideSelection(true);
    setViewStyle(vsIcon);
}

void StyledListView::setModel(QAbstractItemModel* model) {
    iconView_->setModel(model);
    QItemSelectionModel* previous = reportView_->selectionModel();
    reportView_->setModel(model);
    reportView_->setSelectionModel(iconView_->selectionModel());
    if (previous && previous != iconView_->selectionModel()) previous->deleteLater();
    setColumns(columns_);
}

QAbstractItemModel* StyledListView::model() const { return iconView_->model(); }

QItemSelectionModel* StyledListView::selectionModel() const { return iconView_->selectionModel(); }

void StyledListView::setRootIndex(const QModelIndex& index) {
    iconView_->setRootIndex(index);
    reportView_->setRootIndex(index);
}

void StyledListView::setViewStyle(ViewStyle style) {
    viewStyle_ = style;
    switch (style) {
    case vsIcon:
        iconView_->setViewMode(QListView::IconMode);
        iconView_->setIconSize(QSize(32, 32));
        iconView_->setGridSize(kIconGrid);
        iconView_->setSpacing(0);
        iconView_->setWordWrap(true);
        break;
    case vsSmallIcon:
    case vsList:
        iconView_->setViewMode(QListView::ListMode);
        iconView_->setIconSize(QSize(16, 16));
        iconView_->setGridSize(QSize());
        iconView_->setSpacing(1);
        iconView_->setWordWrap(false);
        // Small icons run in rows, the list in columns.
        iconView_->setFlow(style == vsSmallIcon ? QListView::LeftToRight : QListView::TopToBottom);
        iconView_->setWrapping(true);
        break;
    case vsReport:
        reportView_->setIconSize(QSize(16, 16));
        break;
    }
    // The large icons' first row keeps the blank that the rows below have
    // above them.
    static_cast<ListItemView<QListView>*>(iconView_)->setTopMargin(style == vsIcon ? blankAboveIconRows(iconView_) : 0);
    // Arrange the items anew whenever the view changes, as they are not moved
    // by hand.
    iconView_->setMovement(QListView::Static);
    iconView_->setResizeMode(QListView::Adjust);
    // Qt's list view sets its own dragging with each view mode.
    setDragEnabled(dragEnabled_);
    QAbstractItemView* shown = currentView();
    const bool hadFocus = hasFocus() || (widget(currentIndex()) && widget(currentIndex())->hasFocus());
    setCurrentWidget(shown);
    setFocusProxy(shown);
    if (hadFocus) shown->setFocus();
    shown->doItemsLayout();
}

QAbstractItemView* StyledListView::currentView() const {
    if (viewStyle_ == vsReport) return reportView_;
    return iconView_;
}

void StyledListView::setColumns(const QList<Column>& columns) {
    columns_ = columns;
    QAbstractItemModel* items = model();
    if (!items) return;
    for (int i = 0; i < columns_.size() && i < items->columnCount(); ++i) {
        items->setHeaderData(i, Qt::Horizontal, columns_[i].caption, Qt::DisplayRole);
        items->setHeaderData(i, Qt::Horizontal, QVariant::fromValue(columns_[i].alignment | Qt::AlignVCenter),
                             Qt::TextAlignmentRole);
        reportView_->setColumnWidth(i, columns_[i].width);
    }
}

void StyledListView::setLargeImages(ImageList* images) {
    largeImages_ = images;
    currentView()->doItemsLayout();
}

void StyledListView::setSmallImages(ImageList* images) {
    smallImages_ = images;
    currentView()->doItemsLayout();
}

void StyledListView::setMultiSelect(bool on) {
    const auto mode = on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection;
    iconView_->setSelectionMode(mode);
    reportView_->setSelectionMode(mode);
}

void StyledListView::setRowSelect(bool on) {
    reportView_->setSelectionBehavior(on ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
}

void StyledListView::setHideSelection(bool on) {
    hideSelection_ = on;
    applyHideSelection(iconView_);
    applyHideSelection(reportView_);
}

void StyledListView::applyHideSelection(QAbstractItemView* view) {
    QPalette colours = palette();
    if (hideSelection_) {
        colours.setColor(QPalette::Inactive, QPalette::Highlight, colours.color(QPalette::Inactive, QPalette::Base));
        colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                         colours.color(QPalette::Inactive, QPalette::Text));
    }
    view->setPalette(colours);
}

void StyledListView::setReadOnly(bool on) {
    readOnly_ = on;
    const auto triggers = on ? QAbstractItemView::NoEditTriggers
                             : QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked;
    iconView_->setEditTriggers(triggers);
    reportView_->setEditTriggers(triggers);
}

void StyledListView::setDragEnabled(bool on) {
    dragEnabled_ = on;
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(iconView_),
                                    static_cast<QAbstractItemView*>(reportView_)}) {
        view->setDragEnabled(on);
        view->setDragDropMode(on ? QAbstractItemView::DragOnly : QAbstractItemView::NoDragDrop);
    }
    // Qt's own drag settings clear the viewports' drops.
    applyAcceptDrops();
}

void StyledListView::setPopupMenu(QMenu* menu) {
    for (QAction* action : std::as_const(menuShortcuts_)) removeAction(action);
    menuShortcuts_.clear();
    popupMenu_ = menu;
    if (!menu) return;
    // The menu's shortcuts act while the list holds the focus.
    std::function<void(QMenu*)> collect = [&](QMenu* from) {
        for (QAction* action : from->actions()) {
            if (action->menu()) collect(action->menu());
            else if (!action->shortcut().isEmpty()) menuShortcuts_.append(action);
        }
    };
    collect(menu);
    for (QAction* action : std::as_const(menuShortcuts_)) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }
}

QList<QModelIndex> StyledListView::selectedItems() const {
    QList<QModelIndex> items;
    if (!selectionModel()) return items;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        if (index.column() == 0) items.append(index);
    std::sort(items.begin(), items.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    return items;
}

void StyledListView::RaiseContextPopup(QPoint mousePos, bool& handled) {
    if (OnContextPopup) OnContextPopup(this, mousePos, handled);
}

bool StyledListView::keyDown(QKeyEvent*) { return false; }

void StyledListView::contextMenuEvent(QContextMenuEvent* event) {
    const QPoint mousePos =
        event->reason() == QContextMenuEvent::Keyboard ? QPoint(-1, -1) : mapFromGlobal(event->globalPos());
    bool handled = false;
    RaiseContextPopup(mousePos, handled);
    if (!handled && popupMenu_) popupMenu_->popup(event->globalPos());
    event->accept();
}

QMimeData* StyledListView::dragMimeData() const {
    QMimeData* data = model()->mimeData(selectedItems());
    if (!data) data = new QMimeData;
    draggedData() = data;
    draggedFrom() = const_cast<StyledListView*>(this);
    return data;
}

QObject* dragSourceControl(const QDropEvent* event) {
    QObject* source = event->source();
    if (!source && draggedData() && event->mimeData() == draggedData()) source = draggedFrom();
    for (QObject* above = source; above; above = above->parent())
        if (auto* list = qobject_cast<StyledListView*>(above)) return list;
    return source;
}

bool dragFromListOfWindow(QObject* control, QObject* source) {
    auto* list = qobject_cast<StyledListView*>(source);
    auto* widget = qobject_cast<QWidget*>(control);
    return list && widget && list->window() == widget->window();
}

bool dispatchDragEvent(QObject* sender, QEvent* event, const DragOverEvent& OnDragOver,
                       const DragDropEvent& OnDragDrop) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        QObject* source = dragSourceControl(drag);
        if (!OnDragOver || !dragFromListOfWindow(sender, source)) {
            drag->ignore(QRect());
            return true;
        }
        bool accept = false;
        const QPoint at = drag->position().toPoint();
        OnDragOver(sender, source, at.x(), at.y(), event->type() == QEvent::DragEnter ? dsDragEnter : dsDragMove,
                   accept);
        // Qt sends a drag's moves, its leave and its drop only to a control
        // that took its enter, so the enter is taken whatever the answer;
        // a move right after it and every later one answer for their point.
        // The empty rectangle asks for every move.
        drag->setDropAction(accept ? Qt::CopyAction : Qt::IgnoreAction);
        if (accept || event->type() == QEvent::DragEnter) drag->accept(QRect());
        else drag->ignore(QRect());
        return true;
    }
    case QEvent::DragLeave:
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        QObject* source = dragSourceControl(drop);
        if (!dragFromListOfWindow(sender, source)) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        const QPoint at = drop->position().toPoint();
        if (OnDragDrop) OnDragDrop(sender, source, at.x(), at.y());
        return true;
    }
    default:
        return false;
    }
}

void StyledListView::setDropHandlers(DragOverEvent over, DragDropEvent drop) {
    OnDragOver = std::move(over);
    OnDragDrop = std::move(drop);
    applyAcceptDrops();
}

void StyledListView::applyAcceptDrops() {
    iconView_->viewport()->setAcceptDrops(bool(OnDragOver));
    reportView_->viewport()->setAcceptDrops(bool(OnDragOver));
}

QModelIndex StyledListView::itemAt(QPoint point) const {
    const QModelIndex item = currentView()->indexAt(point);
    return item.isValid() ? item.siblingAtColumn(0) : item;
}

void StyledListView::setDropTarget(const QModelIndex& item) {
    if (QPersistentModelIndex(item) == dropTarget_) return;
    dropTarget_ = item;
    currentView()->viewport()->update();
}

bool StyledListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == currentView()->viewport()) {
        const QEvent::Type type = event->type();
        // Only a drag that the list follows shows its item: another's enter
        // is refused, and no leave comes to clear it.
        if (type == QEvent::DragEnter || type == QEvent::DragMove) {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (OnDragOver && dragFromListOfWindow(this, dragSourceControl(drag)))
                setDropTarget(itemAt(drag->position().toPoint()));
        } else if (type == QEvent::DragLeave || type == QEvent::Drop)
            setDropTarget(QModelIndex());
        if (dispatchDragEvent(this, event, OnDragOver, OnDragDrop)) return true;
    }
    if (event->type() == QEvent::KeyPress && (watched == iconView_ || watched == reportView_)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Shift+F10 asks for the context menu as the context-menu key does:
        // the window places the request at the focused item, as it does
        // for that key.
        if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier && window()->windowHandle()) {
            QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), QPoint(), key->modifiers());
            QCoreApplication::sendEvent(window()->windowHandle(), &request);
            return true;
        }
        return keyDown(key);
    }
    return QStackedWidget::eventFilter(watched, event);
}
