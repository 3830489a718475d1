#include "PanelStatusBar.h"

#include <QLabel>
#include <QSizeGrip>

#include <algorithm>

namespace {

// Where the panels lie in the bar: from its left end, one next to the other.
constexpr int kPanelsLeft = 2;
constexpr int kPanelsTop = 3;
constexpr int kPanelGap = 2;

} // namespace

PanelStatusBar::PanelStatusBar(QWidget* parent) : QStatusBar(parent) {}

void PanelStatusBar::addPanel(int width) {
    // The panels are placed by the bar itself, not by its layout: each is
    // as wide as it was made while there is room. Where there is not, the
    // panels before the last give way, the nearest to it first, each down to
    // what its own text needs, so that the last one's text stays whole; only
    // then is the last cut off at the bar's end.
    auto* panel = new QLabel(this);
    panel->setObjectName(QStringLiteral("panel%1").arg(panels_.size()));
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    panel->setIndent(2);
    panels_.append(panel);
    widths_.append(width);
    placePanels();
    panel->show();
}

QString PanelStatusBar::panelText(int index) const { return panels_.at(index)->text(); }

void PanelStatusBar::setPanelText(int index, const QString& text) {
    panels_.at(index)->setText(text);
    placePanels();
}

void PanelStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    placePanels();
}

void PanelStatusBar::placePanels() {
    int end = width();
    // The size grip keeps its corner.
    if (const QSizeGrip* grip = findChild<QSizeGrip*>(); grip && grip->isVisibleTo(this)) end = grip->x();
    QList<int> widths = widths_;
    if (!panels_.isEmpty()) {
        auto needs = [this, &widths](qsizetype i) { return std::min(widths[i], panels_[i]->sizeHint().width()); };
        int lastEnd = kPanelsLeft;
        for (qsizetype i = 0; i + 1 < panels_.size(); ++i) lastEnd += widths[i] + kPanelGap;
        int over = lastEnd + needs(panels_.size() - 1) - end;
        for (qsizetype i = panels_.size() - 2; i >= 0 && over > 0; --i) {
            const int giving = std::clamp(widths[i] - needs(i), 0, over);
            widths[i] -= giving;
            over -= giving;
        }
    }
    int x = kPanelsLeft;
    for (qsizetype i = 0; i < panels_.size(); ++i) {
        const int shown = std::clamp(end - x, 0, widths[i]);
        panels_[i]->setGeometry(x, kPanelsTop, shown, std::max(0, height() - kPanelsTop));
        x += widths[i] + kPanelGap;
    }
}
