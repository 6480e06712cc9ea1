// What a person sees during a long run on a real X display: the list of
// written tiles grows on screen while the run is still writing. The window
// is read back from the X server, so only what was really painted and sent
// to the display counts.

#include "tests/app_harness.h"
#include "tests/support.h"

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace korvel_test {
namespace {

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

TEST(Display, ListLinesArePaintedWhileTheRunIsStillWriting)
{
    TempDir dir;
    // 120 x 80 tiles of 8 pixels: long enough a run for many repaints.
    const QImage source = pattern_image(960, 640, QImage::Format_RGB32);
    ASSERT_TRUE(source.save(qpath(dir / "source.png")));
    constexpr int tiles = 120 * 80;

    AppHarness harness;
    harness.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&harness.window));
    QListView& list = *harness.app.result_list;
    ASSERT_EQ(ink_on_screen(harness.window, list), 0) << "the list is not empty on screen before the run";

    // Looks at the screen every 200 tiles while the run adds lines.
    int painted_at = 0;
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, &list, [&] {
        const int rows = list.model()->rowCount();
        if (painted_at == 0 && rows % 200 == 0 && rows < tiles && ink_on_screen(harness.window, list) > 0)
            painted_at = rows;
    });
    harness.run(qpath(dir / "source.png"), qpath(dir / "tiles"), "8");

    ASSERT_EQ(list.model()->rowCount(), tiles) << harness.trace();
    EXPECT_GT(painted_at, 0) << "no line of the list reached the screen before the run's last tile";
}

}  // namespace
}  // namespace korvel_test
