// Runs the real slicing run, the one the execute button starts, on one
// source and prints wall time, CPU time and peak memory. The boxes are
// answered automatically; a failure box makes the exit status 1.
//
//   korvel_bench SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg]

#include "app/korvel_app.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QRadioButton>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Usage {
    double cpu_s = 0;
    double peak_mb = 0;
};

// CPU time of the whole process (every thread) and its peak memory.
Usage process_usage()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    PROCESS_MEMORY_COUNTERS memory{};
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    return {seconds(kernel) + seconds(user), double(memory.PeakWorkingSetSize) / double(1 << 20)};
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QMainWindow window;
    KorvelApp app(&window);
    QString failure;
    app.dialogs.show_error = [&](const QString&, const QString& text) { failure = text; };
    app.dialogs.show_information = [](const QString&, const QString&) {};

    app.source_entry->setText(QString::fromLocal8Bit(argv[1]));
    app.output_entry->setText(QString::fromLocal8Bit(argv[2]));
    app.size_entry->setText(argc > 3 ? argv[3] : "512");
    const QString format = argc > 4 ? QString(argv[4]).toUpper() : "PNG";
    for (QRadioButton* button : window.findChildren<QRadioButton*>())
        if (button->text() == format)
            button->click();

    const auto start = std::chrono::steady_clock::now();
    app.slice_image();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const Usage usage = process_usage();
    std::printf("tiles %d\nwall_s %.3f\ncpu_s %.3f\npeak_rss_mb %.1f\n", app.result_list->count(), wall,
                usage.cpu_s, usage.peak_mb);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", failure.toUtf8().constData());
        return 1;
    }
    return 0;
}
