#include "ZoShellListView.h"

// Only the list's OnContextPopup handler runs; the shell list's own step,
// which would open the desktop's menu of the selected file, does not.
void TZoShellListView::RaiseContextPopup(QPoint mousePos, bool& handled) {
    if (OnContextPopup) OnContextPopup(this, mousePos, handled);
}
