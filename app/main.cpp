#include "app/korvel_app.h"
#include "app/parent_console.h"
#include "app/program_end.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    // The program reads no command line: Qt sees only the program's name.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication application(qt_argc, argv);
    attach_parent_console();
    QMainWindow window;
    KorvelApp app(&window);
    window.show();
    return finish_program(application.exec());
}
