#include "ImageList.h"

#include <QPainter>
#include <QPixmap>

ImageList::ImageList(QSize size, bool masked, QColor background, QObject* parent)
    : QObject(parent), size_(size), masked_(masked), background_(background) {}

int ImageList::add(const QImage& image) {
    QImage stored(size_, QImage::Format_ARGB32_Premultiplied);
    stored.fill(masked_ ? QColor(Qt::transparent) : background_);
    QPainter painter(&stored);
    painter.drawImage(QRect(QPoint(0, 0), size_), image);
    painter.end();
    images_.append(stored);
    return images_.size() - 1;
}

int ImageList::addStored(const QImage& stored) {
    images_.append(stored);
    return images_.size() - 1;
}

void ImageList::clear() { images_.clear(); }

QIcon ImageList::icon(int index) const {
    if (index < 0 || index >= images_.size()) return {};
    return QIcon(QPixmap::fromImage(images_.at(index)));
}
