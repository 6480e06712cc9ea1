// What a person sees during a long run on a real X display: the list of
// written tiles grows on screen while the run is still writing. The window
// is read back from the X server, so only what was really painted and sent
// to the display counts.

#include "tests/app_harness.h"
#include "tests/support.h"

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QListView>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

// Pixels of the list's viewport, as the X server holds them, that are much
// darker than the list's background: the ink of its lines of text.
int ink_on_screen(QMainWindow& window, QListView& list)
{
    QWidget* viewport = list.viewport();
    const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
    const QImage shot = window.screen()
                            ->grabWindow(window.winId(), origin.x(), origin.y(), viewport->width(),
                                         viewport->height())
                            .toImage()
                            .convertToFormat(QImage::Format_Grayscale8);
    const int background = qGray(list.palette().color(QPalette::Base).rgb());
    int ink = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const uchar* row = shot.constScanLine(y);
        for (int x = 0; x < shot.width(); ++x)
            ink += row[x] + 96 < background;
    }
    return ink;
}

// Lines reach the screen while the run is still writing: before any tile
// has its name, since tiles are put in place only once the whole source has
// decoded. A PNG is read in bands, so its lines show while it decodes; a
// progressive JPEG is read whole, and its lines show as the tiles of the
// decoded image are written.
TEST(Display, ListLinesArePaintedWhileTheRunIsStillWriting)
{
    TempDir dir;
    // Lines reach the screen a few passes of the event loop after they are
    // shown, and during a run a pass comes every tenth of a second at the
    // least: each run writes its tiles for some tenths of a second before
    // the first takes its name, on a loaded machine too. The PNG's 128 x 128
    // tiles of noise are written as its bands decode; the JPEG's 240 x 160
    // tiles of 8 pixels after its whole decode.
    ASSERT_TRUE(noise_image(4096, 4096).save(qpath(dir / "source.png")));
    QImageWriter progressive(qpath(dir / "source.jpg"), "jpeg");
    progressive.setProgressiveScanWrite(true);
    ASSERT_TRUE(progressive.write(pattern_image(1920, 1280, QImage::Format_RGB32)));
    const struct {
        const char* name;
        const char* tile_size;
        int tiles;
    } cases[] = {{"source.png", "32", 128 * 128}, {"source.jpg", "8", 240 * 160}};

    for (const auto& [name, tile_size, tiles] : cases) {
        SCOPED_TRACE(name);
        AppHarness harness;
        harness.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&harness.window));
        QListView& list = *harness.app.result_list;
        ASSERT_EQ(ink_on_screen(harness.window, list), 0) << "the list is not empty on screen before the run";

        // Looks at the screen on every pass of the event loop during the
        // run (a zero timer fires once a pass).
        const fs::path out = dir / (std::string(name) + "-tiles");
        bool painted_before_any_tile = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!fs::exists(out / "slice_0.png") && ink_on_screen(harness.window, list) > 0)
                painted_before_any_tile = true;
        });
        watch.start(0);
        harness.run(qpath(dir / name), qpath(out), tile_size);
        watch.stop();

        ASSERT_EQ(list.model()->rowCount(), tiles) << harness.trace();
        EXPECT_TRUE(painted_before_any_tile) << "no line of the list reached the screen before the first tile had its name";
    }
}

}  // namespace
}  // namespace korvel_test
