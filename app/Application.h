// What the program sets up in its application object before it makes its
// window.
#ifndef TOBRIK_APPLICATION_H
#define TOBRIK_APPLICATION_H

class QApplication;

// The program's title and Qt's own texts in the user's language.
void setUpApplication(QApplication& application);

#endif
