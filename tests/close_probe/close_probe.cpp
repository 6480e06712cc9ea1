// Korvel as a person runs it, closed while a run is still writing: the
// program's own start-up (one application, the main window with its form),
// the form filled in from the arguments, the execute button pressed, and
// the window asked to close the way the window system asks (the title
// bar's close button, Alt+F4 and WM_CLOSE all come to Qt as the window's
// close request), on the first pass of the event loop that finds the list
// showing a line ("first-line") or the first tile under its name
// ("first-tile"), or once SECONDS have passed since the button was pressed
// ("after:SECONDS", to time a close with many tiles waiting). Its exit
// status is the program's; any box that comes up is printed to standard
// output, and with "after:" the time from the close request to the end of
// the event loop goes to standard error as "close_s SECONDS", then the
// count of whole decodes still running, left to finish alone, as
// "decodes_running COUNT".
//
//   korvel_close_probe SOURCE OUTPUT_DIR TILE_SIZE first-line|first-tile|after:SECONDS

#include "app/korvel_app.h"
#include "app/program_end.h"
#include "raster/source.h"

#include <QAbstractItemModel>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT_DIR TILE_SIZE LINES\n", argv[0]);
        return 2;
    }
    const QStringList arguments = [&] {
        QStringList texts;
        for (int i = 1; i < argc; ++i)
            texts << QString::fromLocal8Bit(argv[i]);
        return texts;
    }();
    const bool at_first_tile = arguments[3] == "first-tile";
    const bool after_seconds = arguments[3].startsWith("after:");
    const double close_after_s = after_seconds ? arguments[3].mid(6).toDouble() : 0;
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QMainWindow window;
    KorvelApp app(&window);
    window.show();
    app.source_entry->setText(arguments[0]);
    app.output_entry->setText(arguments[1]);
    app.size_entry->setText(arguments[2]);

    auto print_box = [](const QString& title, const QString& text) {
        std::printf("box: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stdout);
    };
    app.dialogs.show_error = print_box;
    app.dialogs.show_information = print_box;

    // A zero timer fires on every pass of the event loop, which during the
    // run is where the window system's requests come in.
    QTimer watch;
    const QString first_tile = QDir(arguments[1]).filePath("slice_0.png");
    QElapsedTimer since_start;
    since_start.start();
    QElapsedTimer since_close;
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        const bool now = after_seconds  ? since_start.elapsed() >= close_after_s * 1000
                         : at_first_tile ? QFileInfo::exists(first_tile)
                                         : app.result_list->model()->rowCount() > 0;
        if (!now)
            return;
        watch.stop();
        since_close.start();
#ifdef _WIN32
        if (QGuiApplication::platformName() == "windows") {
            PostMessageW(reinterpret_cast<HWND>(window.winId()), WM_CLOSE, 0, 0);
            return;
        }
#endif
        window.windowHandle()->close();
    });
    watch.start(0);
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (button->text() == "执行分割")
            QTimer::singleShot(0, button, &QAbstractButton::click);
    const int status = application.exec();
    if (after_seconds) {
        std::fprintf(stderr, "close_s %.2f\n", since_close.isValid() ? since_close.elapsed() / 1000.0 : -1.0);
        std::fprintf(stderr, "decodes_running %llu\n", static_cast<unsigned long long>(raster::decodes_still_running()));
    }
    return finish_program(status);
}
