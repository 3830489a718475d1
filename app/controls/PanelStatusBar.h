// A status bar of text panels of fixed widths, numbered from 0.
#ifndef TOBRIK_PANELSTATUSBAR_H
#define TOBRIK_PANELSTATUSBAR_H

#include <QList>
#include <QStatusBar>

class QLabel;

class PanelStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit PanelStatusBar(QWidget* parent = nullptr);

    void addPanel(int width);
    int panelCount() const { return panels_.size(); }
    // at() requires an index from 0 to panelCount() - 1; Qt asserts on any other index in debug
    // builds, so check panelCount() before asking for a panel.
    QLabel* panel(int index) const { return panels_.at(index); }
    QString panelText(int index) const;
    void setPanelText(int index, const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePanels();

    QList<QLabel*> panels_;
    QList<int> widths_;
};

#endif
