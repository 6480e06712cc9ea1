// Runs a slicing run from the real window, as the execute button does, with
// the completion box answered at once: the form filled in, the run started,
// the list filled while the tiles are written. Prints the lines listed,
// wall time, CPU time, peak memory, the longest time the window went
// without a pass of its event loop during the run, and when the list
// showed its first line. Beside korvel_bench on
// the same source and settings it shows what the window adds to the engine.
//
//   korvel_window_bench SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg]
//
// Qt's platform is the usual choice (QT_QPA_PLATFORM=offscreen, or xcb
// under a display).

#include "app/korvel_app.h"
#include "bench/process_usage.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg]\n", argv[0]);
        return 2;
    }
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QMainWindow window;
    KorvelApp app(&window);
    window.show();
    app.source_entry->setText(QString::fromLocal8Bit(argv[1]));
    app.output_entry->setText(QString::fromLocal8Bit(argv[2]));
    app.size_entry->setText(argc > 3 ? QString::fromLocal8Bit(argv[3]) : "512");
    app.format_var = argc > 4 ? QString::fromLocal8Bit(argv[4]) : "png";

    using Clock = std::chrono::steady_clock;
    Clock::time_point start, end, last_pass, first_line;
    Clock::duration longest_gap{};
    bool failed = false;
    app.dialogs.show_information = [&](const QString&, const QString&) { end = Clock::now(); };
    app.dialogs.show_error = [&](const QString&, const QString& text) {
        end = Clock::now();
        failed = true;
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    };
    // A zero timer fires once on every pass of the event loop.
    QTimer pass;
    QObject::connect(&pass, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longest_gap = std::max(longest_gap, now - last_pass);
        last_pass = now;
        if (first_line == Clock::time_point{} && app.result_list->model()->rowCount() > 0)
            first_line = now;
    });
    // The button is pressed once the window is up, as a person would.
    QTimer::singleShot(500, &window, [&] {
        start = last_pass = Clock::now();
        pass.start(0);
        app.slice_image();
        pass.stop();
        longest_gap = std::max(longest_gap, end - last_pass);
        application.quit();
    });
    application.exec();
    if (failed)
        return 1;

    const korvel_bench::Usage usage = korvel_bench::process_usage();
    if (first_line == Clock::time_point{})
        first_line = end;  // the lines came with the last pass
    std::printf("lines %d\nwall_s %.6f\ncpu_s %.3f\npeak_rss_mb %.1f\nlongest_gap_ms %.1f\nfirst_line_s %.3f\n",
                app.result_list->model()->rowCount(), std::chrono::duration<double>(end - start).count(),
                usage.cpu_s, usage.peak_mb, std::chrono::duration<double, std::milli>(longest_gap).count(),
                std::chrono::duration<double>(first_line - start).count());
    return 0;
}
