/*
 * Draws at run time, with QPainter, the images of the file list and the tool buttons: six 32-pixel
 * file icons and four 16-pixel button images, each returned as a list in a fixed order. Every
 * image starts from blank(), a square premultiplied ARGB image filled with one colour. The page
 * icons share drawPage, a sheet with a folded corner, and then paint their own picture over it.
 * Coordinates ending in .5 put 1-pixel outlines on pixel centres, so lines drawn without
 * antialiasing stay one pixel wide.
 */
#include "StoredImages.h"

#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kOutline(64, 64, 64);
const QColor kNavy(0, 0, 128);

// The 32-pixel icons get a white ground; the 16-pixel button images get Qt::transparent.
QImage blank(int size, QColor ground) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(ground);
    return image;
}

// A sheet of paper with its top right corner folded over.
void drawPage(QPainter& painter, QRectF sheet, qreal fold) {
    // Five sides: the top edge stops fold short of the right, and a diagonal cuts the corner. With
    // kSheet and fold 6 it runs from (20.5, 2.5) down to (26.5, 8.5).
    QPainterPath outline;
    outline.moveTo(sheet.topLeft());
    outline.lineTo(sheet.right() - fold, sheet.top());
    outline.lineTo(sheet.right(), sheet.top() + fold);
    outline.lineTo(sheet.bottomRight());
    outline.lineTo(sheet.bottomLeft());
    outline.closeSubpath();
    painter.setPen(QPen(kOutline, 1));
    painter.setBrush(Qt::white);
    painter.drawPath(outline);
    // Drawn after the outline and over it: a grey triangle whose right angle sits at (right -
    // fold, top + fold).
    QPainterPath corner;
    corner.moveTo(sheet.right() - fold, sheet.top());
    corner.lineTo(sheet.right() - fold, sheet.top() + fold);
    corner.lineTo(sheet.right(), sheet.top() + fold);
    corner.closeSubpath();
    painter.setBrush(QColor(208, 208, 208));
    painter.drawPath(corner);
}

// Spans x 6.5 to 26.5 and y 2.5 to 29.5, inside the 32-pixel image.
const QRectF kSheet(6.5, 2.5, 20, 27);

QImage applicationWindow() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(kOutline, 1));
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(2.5, 4.5, 27, 23));
    // The gradient runs along x from 3 to 29, the same span as the title strip it fills.
    QLinearGradient title(3, 0, 29, 0);
    title.setColorAt(0, kNavy);
    title.setColorAt(1, QColor(16, 132, 208));
    // The frame's outline is at x 2.5 and 29.5, so this fill from 3 to 29 leaves it showing.
    painter.fillRect(QRectF(3, 5, 26, 6), title);
    for (int button = 0; button < 3; ++button) {
        // Boxes at x 16.5, 20.5 and 24.5; the last ends at 27.5, inside the frame.
        const QRectF box(16.5 + button * 4, 6.5, 3, 3);
        painter.setPen(QPen(kOutline, 1));
        painter.setBrush(QColor(212, 208, 200));
        painter.drawRect(box);
    }
    painter.setPen(QPen(QColor(160, 160, 160), 1));
    // Just below the title strip, which ends at y 11.
    painter.drawLine(QPointF(3, 11.5), QPointF(29, 11.5));
    return image;
}

QImage folderWithPapers() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor back(214, 164, 24), front(252, 214, 92);
    // The folder's back with its tab.
    QPainterPath rear;
    // Drawn first, so that the papers and then the front flap cover it.
    rear.moveTo(2.5, 8.5);
    rear.lineTo(10.5, 8.5);
    rear.lineTo(12.5, 10.5);
    rear.lineTo(25.5, 10.5);
    rear.lineTo(25.5, 27.5);
    rear.lineTo(2.5, 27.5);
    rear.closeSubpath();
    painter.setPen(QPen(QColor(128, 92, 0), 1));
    painter.setBrush(back);
    painter.drawPath(rear);
    // Two papers standing in it.
    for (int sheet = 0; sheet < 2; ++sheet) {
        // The second paper sits 5 right and 2 down, at (12.5, 6.5), and overlaps the first.
        const QRectF paper(7.5 + sheet * 5, 4.5 + sheet * 2, 13, 16);
        painter.setPen(QPen(kOutline, 1));
        painter.setBrush(Qt::white);
        painter.drawRect(paper);
        painter.setPen(QPen(QColor(120, 140, 200), 1));
        // Rules at top + 3, 6, 9 and 12, all inside the paper's 16-pixel height.
        for (int line = 0; line < 4; ++line)
            painter.drawLine(QPointF(paper.left() + 2, paper.top() + 3 + line * 3),
                             QPointF(paper.right() - 2, paper.top() + 3 + line * 3));
    }
    // The open front, tilted forward.
    QPainterPath flap;
    // The top edge (6.5 to 30.5) is shifted right of the bottom edge (2.5 to 25.5), which makes
    // the slant; drawn last, it hides the papers' lower parts.
    flap.moveTo(6.5, 15.5);
    flap.lineTo(30.5, 15.5);
    flap.lineTo(25.5, 27.5);
    flap.lineTo(2.5, 27.5);
    flap.closeSubpath();
    painter.setPen(QPen(QColor(128, 92, 0), 1));
    painter.setBrush(front);
    painter.drawPath(flap);
    return image;
}

QImage pageWithLoudspeaker() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawPage(painter, kSheet, 6);
    QPainterPath speaker;
    speaker.moveTo(10, 14);
    speaker.lineTo(13, 14);
    speaker.lineTo(18, 10);
    speaker.lineTo(18, 24);
    speaker.lineTo(13, 20);
    speaker.lineTo(10, 20);
    speaker.closeSubpath();
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(QColor(64, 64, 64));
    painter.drawPath(speaker);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 160), 1.4));
    // Angles are in sixteenths of a degree: each arc runs from -60 to +60 degrees, on the
    // speaker's right side.
    painter.drawArc(QRectF(15, 13, 6, 8), -60 * 16, 120 * 16);
    painter.drawArc(QRectF(14, 10, 10, 14), -60 * 16, 120 * 16);
    return image;
}

QImage pageWithMusic() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    drawPage(painter, kSheet, 6);
    painter.setPen(QPen(QColor(96, 96, 96), 1));
    // Staff lines at y 11.5 to 23.5, three apart, drawn before antialiasing is switched on so that
    // they stay sharp.
    for (int line = 0; line < 5; ++line) painter.drawLine(QPointF(8, 11.5 + line * 3), QPointF(25, 11.5 + line * 3));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Two eighth notes joined by a beam.
    painter.drawEllipse(QRectF(10, 21, 4.5, 3.4));
    painter.drawEllipse(QRectF(17, 18, 4.5, 3.4));
    painter.setPen(QPen(Qt::black, 1.2));
    // The stems rise from the heads' right sides (x 14 and 21), and the thick line between their
    // tops is the beam.
    painter.drawLine(QPointF(14, 22.5), QPointF(14, 10));
    painter.drawLine(QPointF(21, 19.5), QPointF(21, 8));
    painter.setPen(QPen(Qt::black, 2.2));
    painter.drawLine(QPointF(14, 10.5), QPointF(21, 8.5));
    return image;
}

QImage pageWithPens() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawPage(painter, kSheet, 6);
    // A red pen, a blue pen and a brush, leaning out of the cup.
    struct Stick { QPointF foot, head; QColor colour, tip; };
    const Stick sticks[] = {
        {{14, 22}, {9, 7}, QColor(200, 30, 30), QColor(60, 0, 0)},
        {{16.5, 22}, {17, 5}, QColor(40, 70, 200), QColor(0, 0, 60)},
        {{19, 22}, {24, 8}, QColor(190, 140, 60), QColor(40, 40, 40)},
    };
    for (const Stick& stick : sticks) {
        painter.setPen(QPen(stick.colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(stick.foot, stick.head);
        painter.setPen(QPen(stick.tip, 2.4, Qt::SolidLine, Qt::RoundCap));
        // A point 15% of the way from head to foot; for the red pen that is (9, 7) + (5, 15) *
        // 0.15 = (9.75, 9.25).
        const QPointF towards = stick.head + (stick.foot - stick.head) * 0.15;
        painter.drawLine(stick.head, towards);
    }
    painter.setPen(QPen(QColor(0, 64, 96), 1));
    painter.setBrush(QColor(80, 160, 200));
    // The cup is drawn after the sticks and covers their feet at y 22.
    painter.drawRect(QRectF(11.5, 18.5, 10, 9));
    painter.setPen(QPen(QColor(170, 220, 240), 1));
    painter.drawLine(QPointF(13, 20.5), QPointF(13, 26));
    return image;
}

QImage blankPage() {
    QImage image = blank(32, Qt::white);
    QPainter painter(&image);
    drawPage(painter, kSheet, 6);
    return image;
}

// A thick arrow pointing down (or up), white inside a dark blue outline.
QImage arrow(bool down) {
    QImage image = blank(16, Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The arrow points down: its tip is at (8, 14.5).
    QPolygonF shape({{5.5, 1.5}, {10.5, 1.5}, {10.5, 7.5}, {14.5, 7.5}, {8, 14.5}, {1.5, 7.5}, {5.5, 7.5}});
    if (!down)
        for (QPointF& point : shape) point.setY(16 - point.y());
    painter.setPen(QPen(kNavy, 1.2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(Qt::white);
    painter.drawPolygon(shape);
    return image;
}

QImage redCross() {
    QImage image = blank(16, Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Two passes: a wide dark stroke, then a narrower bright one over it, which leaves (4.2 - 2.6)
    // / 2 = 0.8 pixels of dark rim on each side.
    painter.setPen(QPen(QColor(128, 0, 0), 4.2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
    painter.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    painter.setPen(QPen(QColor(230, 20, 20), 2.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
    painter.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    return image;
}

QImage pageWithGreenArrows() {
    QImage image = blank(16, Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawPage(painter, QRectF(1.5, 0.5, 11, 14), 3.5);
    const QColor green(0, 150, 40);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(green, 1.8, Qt::SolidLine, Qt::FlatCap));
    const QRectF circle(5, 5, 9, 9);
    // The arcs go counterclockwise from 20 and from 200 degrees, 140 degrees each, leaving gaps on
    // the left and right of the circle.
    painter.drawArc(circle, 20 * 16, 140 * 16);
    painter.drawArc(circle, 200 * 16, 140 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(green);
    // The heads, one at the end of each arc.
    painter.drawPolygon(QPolygonF({{3.2, 9.6}, {7.4, 9.6}, {5.3, 12.2}}));
    painter.drawPolygon(QPolygonF({{11.6, 9.4}, {15.8, 9.4}, {13.7, 6.8}}));
    return image;
}

} // namespace

// Application window, folder, sound page, music page, drawing page, blank page, in that order.
QList<QImage> drawDefaultFileIcons() {
    return {applicationWindow(), folderWithPapers(), pageWithLoudspeaker(), pageWithMusic(), pageWithPens(),
            blankPage()};
}

// Down arrow, up arrow, red cross, page with green arrows, in that order.
QList<QImage> drawToolButtonImages() { return {arrow(true), arrow(false), redCross(), pageWithGreenArrows()}; }
