// A bar of bands in one row, each band a gripper and one control. A band
// keeps its width, the last one takes the rest of the row, and a double
// click on a band widens it as far as the others' minimum widths allow. In
// a row narrower than the bands, the last band narrows first.
#ifndef TOBRIK_COOLBAR_H
#define TOBRIK_COOLBAR_H

#include <QFrame>
#include <QList>

class CoolBar : public QFrame {
    Q_OBJECT
public:
    struct Band {
        QWidget* control;
        int minHeight;
        int minWidth;
        int width;
        QSize controlSize;  // as the control was made
    };

    explicit CoolBar(QWidget* parent = nullptr);

    // Adds a band at the row's end; the control becomes the bar's child.
    // A minimum height of 0 takes the control's own height.
    void addBand(QWidget* control, int minHeight, int minWidth, int width);
    const QList<Band>& bands() const { return bands_; }
    // The band's place in the bar, its gripper included.
    QRect bandRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The space a band's gripper takes at its left, and the gap at its right.
    static constexpr int gripperSpace = 11;
    static constexpr int bandGap = 2;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    int rowHeight() const;
    // The bands' widths in the bar as wide as it is now.
    QList<int> bandWidths() const;
    void arrange();

    QList<Band> bands_;
};

#endif
