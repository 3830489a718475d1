#include "Application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <csignal>

void setUpApplication(QApplication& application) {
    // The program's title. Not its display name, which Qt would append to
    // every window's title on X11.
    QApplication::setApplicationName(QStringLiteral("Tobrik"));
    // Qt's own texts, such as the PC list's column headers, in the user's
    // language where Qt's translations have it, like the list's cells.
    auto* qtTexts = new QTranslator(&application);
    if (qtTexts->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qtTexts);
    else
        delete qtTexts;
#if defined(SIGXFSZ)
    // A copy to the PC that passes a file-size limit (ulimit -f) then fails
    // its write, and the library counts the bytes not copied; the signal
    // would end the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
