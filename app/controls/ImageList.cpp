#include "ImageList.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <utility>

namespace {

// An icon of one image. Qt's own icon of a pixmap keeps every pixmap it
// draws in the program's pixmap cache, under the key of the pixmap, which
// outlives a listing's images until the cache is full; this one draws the
// image's pixmap as it is, and a selected or disabled one as the style
// shows it, each time.
class ImageIconEngine : public QIconEngine {
public:
    explicit ImageIconEngine(const QImage& image) : pixmap_(QPixmap::fromImage(image)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        const QSize shown = actualSize(size, mode, state);
        const QPixmap drawn =
            shown == pixmap_.size() ? pixmap_ : pixmap_.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (mode == QIcon::Normal) return drawn;
        QStyleOption option;
        option.palette = QGuiApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, drawn, &option);
    }
    // Never larger than the image, as Qt's icon of a pixmap.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        QSize shown = pixmap_.size();
        if (shown.width() > size.width() || shown.height() > size.height()) shown.scale(size, Qt::KeepAspectRatio);
        return shown;
    }
    QIconEngine* clone() const override { return new ImageIconEngine(*this); }

private:
    QPixmap pixmap_;
};

} // namespace

ImageList::ImageList(QSize size, bool masked, QColor background, QObject* parent)
    : QObject(parent), size_(size), masked_(masked), background_(background) {}

int ImageList::add(const QImage& image) {
    QImage stored(size_, QImage::Format_ARGB32_Premultiplied);
    stored.fill(masked_ ? QColor(Qt::transparent) : background_);
    QPainter painter(&stored);
    painter.drawImage(QRect(QPoint(0, 0), size_), image);
    painter.end();
    QIcon icon(new ImageIconEngine(stored));
    return add(Entry{std::move(stored), std::move(icon)});
}

int ImageList::add(const Entry& entry) {
    entries_.append(entry);
    return entries_.size() - 1;
}

void ImageList::clear() { entries_.clear(); }

QIcon ImageList::icon(int index) const {
    if (index < 0 || index >= entries_.size()) return {};
    return entries_.at(index).icon;
}
