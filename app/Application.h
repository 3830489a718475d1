// What the program sets up in its application object before it makes its
// window.
#ifndef TOBRIK_APPLICATION_H
#define TOBRIK_APPLICATION_H

class QApplication;

// The program's title, Qt's own texts in the user's language, and file
// writes that fail at a file-size limit instead of ending the program.
void setUpApplication(QApplication& application);

#endif
