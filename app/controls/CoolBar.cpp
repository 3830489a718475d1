#include "CoolBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

#include <algorithm>

CoolBar::CoolBar(QWidget* parent) : QFrame(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CoolBar::addBand(QWidget* control, int minHeight, int minWidth, int width) {
    control->setParent(this);
    bands_.append({control, minHeight > 0 ? minHeight : control->height(), minWidth, width, control->size()});
    updateGeometry();
    arrange();
}

int CoolBar::rowHeight() const {
    int height = 0;
    for (const Band& band : bands_) height = std::max(height, band.minHeight);
    return height;
}

QSize CoolBar::sizeHint() const {
    int width = 0;
    for (const Band& band : bands_) width += band.width;
    return {width, rowHeight()};
}

QSize CoolBar::minimumSizeHint() const {
    int width = 0;
    for (const Band& band : bands_) width += band.minWidth;
    return {width, rowHeight()};
}

QList<int> CoolBar::bandWidths() const {
    QList<int> widths;
    int before = 0;
    for (const Band& band : bands_) widths.append(band.width);
    if (widths.isEmpty()) return widths;
    for (qsizetype i = 0; i + 1 < widths.size(); ++i) before += widths[i];
    widths.last() = std::max(bands_.last().minWidth, width() - before);
    // A row too narrow for that: the last band gives way first, down to its
    // minimum width, then the others, the nearest to it first, each down to
    // its own, and then the last band below its minimum; a control is never
    // cut off at the row's end while it can narrow.
    int over = before + widths.last() - width();
    for (qsizetype i = widths.size() - 2; i >= 0 && over > 0; --i) {
        const int giving = std::clamp(widths[i] - bands_[i].minWidth, 0, over);
        widths[i] -= giving;
        over -= giving;
    }
    if (over > 0) widths.last() = std::max(0, widths.last() - over);
    return widths;
}

QRect CoolBar::bandRect(int index) const {
    const QList<int> widths = bandWidths();
    int x = 0;
    for (int i = 0; i < index; ++i) x += widths[i];
    return {x, 0, widths[index], height()};
}

void CoolBar::arrange() {
    for (int i = 0; i < bands_.size(); ++i) {
        const QRect band = bandRect(i);
        QWidget* control = bands_[i].control;
        // The control keeps its height and is centred in the row. It is as
        // wide as it was made while the band has room for that; the last
        // band's control fills its band.
        const int room = std::max(0, band.width() - gripperSpace - bandGap);
        const QSize made = bands_[i].controlSize;
        const int width = i == bands_.size() - 1 ? room : std::min(room, made.width());
        control->setGeometry(band.x() + gripperSpace, (band.height() - made.height()) / 2, width, made.height());
    }
}

void CoolBar::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    arrange();
}

void CoolBar::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    for (int i = 0; i < bands_.size(); ++i) {
        const QRect band = bandRect(i);
        // An etched edge between bands and a gripper of two raised lines.
        if (i > 0) {
            painter.setPen(palette().color(QPalette::Dark));
            painter.drawLine(band.left() - 1, 1, band.left() - 1, band.bottom() - 1);
            painter.setPen(palette().color(QPalette::Light));
            painter.drawLine(band.left(), 1, band.left(), band.bottom() - 1);
        }
        for (int line = 0; line < 2; ++line) {
            const int x = band.left() + 3 + line * 3;
            painter.setPen(palette().color(QPalette::Light));
            painter.drawLine(x, 3, x, band.bottom() - 3);
            painter.setPen(palette().color(QPalette::Dark));
            painter.drawLine(x + 1, 3, x + 1, band.bottom() - 3);
        }
    }
}

void CoolBar::mouseDoubleClickEvent(QMouseEvent* event) {
    for (int i = 0; i < bands_.size(); ++i) {
        if (!bandRect(i).contains(event->position().toPoint())) continue;
        int others = 0;
        for (int j = 0; j < bands_.size(); ++j)
            if (j != i) others += bands_[j].minWidth;
        for (int j = 0; j < bands_.size(); ++j)
            bands_[j].width = j == i ? std::max(bands_[j].minWidth, width() - others) : bands_[j].minWidth;
        arrange();
        update();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}
