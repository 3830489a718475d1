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
    // as wide as it was made while there is room, and the last ones are cut
    // off at the bar's end when there is not.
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

void PanelStatusBar::setPanelText(int index, const QString& text) { panels_.at(index)->setText(text); }

void PanelStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    placePanels();
}

void PanelStatusBar::placePanels() {
    int end = width();
    // The size grip keeps its corner.
    if (const QSizeGrip* grip = findChild<QSizeGrip*>(); grip && grip->isVisibleTo(this)) end = grip->x();
    int x = kPanelsLeft;
    for (qsizetype i = 0; i < panels_.size(); ++i) {
        const int shown = std::clamp(end - x, 0, widths_[i]);
        panels_[i]->setGeometry(x, kPanelsTop, shown, std::max(0, height() - kPanelsTop));
        x += widths_[i] + kPanelGap;
    }
}
