// Tobrik: copies files between the PC and a KIPPO.
#include "MainWnd.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The program's title. Not its display name, which Qt would append to
    // every window's title on X11.
    QApplication::setApplicationName(QStringLiteral("Tobrik"));
    TfrmMain frmMain;
    frmMain.show();
    return QApplication::exec();
}
