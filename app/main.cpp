// Tobrik: copies files between the PC and a KIPPO.
#include "Application.h"
#include "MainWnd.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    setUpApplication(application);
    TfrmMain frmMain;
    frmMain.show();
    return QApplication::exec();
}
