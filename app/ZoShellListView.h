// The window's PC file list: a shell file list whose context-popup step
// shows only the window's own menus, never the desktop's menu of a file.
#ifndef TOBRIK_ZOSHELLLISTVIEW_H
#define TOBRIK_ZOSHELLLISTVIEW_H

#include "controls/ShellControls.h"

class TZoShellListView : public ShellListView {
    Q_OBJECT
public:
    using ShellListView::ShellListView;

protected:
    void RaiseContextPopup(QPoint mousePos, bool& handled) override;
};

#endif
