// main.cpp: the desktop program's entry. Sets the application name "Pondrel" (the title of the
// plain message boxes and the error box), creates the main window, whose construction runs the
// start-up, and runs the event loop until the main window closes. There are no command-line
// options and no environment variables of its own.
//
// The display name is left to follow the application name: setting it explicitly would make the
// X11 platform append it to every window title.

#include <QApplication>

#include "app/main_window.h"
#include "builder/program_file.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pondrel"));
    TForm1 form(pondrel::ProgramFile());
    // A refused start-up never shows the window; its Abort tick ends the program.
    QObject::connect(&form, &TForm1::Aborted, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    return QApplication::exec();
}
