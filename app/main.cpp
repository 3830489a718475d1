// Tobrik: copies files between the PC and a KIPPO.
#include "MainWnd.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tobrik"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tobrik"));
    TfrmMain frmMain;
    frmMain.show();
    return QApplication::exec();
}
