#include "PanelStatusBar.h"

#include <QLabel>

namespace {

// A panel is as wide as it was made while there is room, and is cut off at
// the bar's end when there is not.
class StatusPanel : public QLabel {
public:
    StatusPanel(int width, QWidget* parent) : QLabel(parent), width_(width) {
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return {width_, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

private:
    int width_;
};

} // namespace

PanelStatusBar::PanelStatusBar(QWidget* parent) : QStatusBar(parent) {}

void PanelStatusBar::addPanel(int width) {
    auto* panel = new StatusPanel(width, this);
    panel->setObjectName(QStringLiteral("panel%1").arg(panels_.size()));
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    panel->setIndent(2);
    addWidget(panel);
    panels_.append(panel);
}

QString PanelStatusBar::panelText(int index) const { return panels_.at(index)->text(); }

void PanelStatusBar::setPanelText(int index, const QString& text) { panels_.at(index)->setText(text); }
