// During a run the result list can be looked through, as the lines come,
// with the wheel, its bars and the keys, while the rest of the form stays
// locked; the cursor tells the two apart.

#include "tests/app_harness.h"
#include "tests/support.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

using namespace korvel_test;

namespace {

// The centre of one of a scroll bar's controls (an arrow, the handle, the
// page area) as the bar is laid out now.
QPoint centre_of(const QScrollBar* bar, QStyle::SubControl control)
{
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    if (bar->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->orientation() == Qt::Horizontal && option.direction == Qt::RightToLeft;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, control, bar).center();
}

// Input as the system gives it to the window, which hands it on to its
// widgets: a run sees it first where the window gets it.
class WindowInput {
public:
    explicit WindowInput(QMainWindow& window) : window_(window) {}

    QWindow* handle() const { return window_.windowHandle(); }
    QPoint at(const QWidget* widget, QPoint point) const { return widget->mapTo(&window_, point); }
    QPoint centre(const QWidget* widget) const { return at(widget, widget->rect().center()); }

    void click(QPoint point) const { QTest::mouseClick(handle(), Qt::LeftButton, {}, point); }
    void move(QPoint point) const { QTest::mouseMove(handle(), point); }
    void drag(QPoint from, QPoint to) const
    {
        QTest::mousePress(handle(), Qt::LeftButton, {}, from);
        QTest::mouseMove(handle(), to);
        QTest::mouseRelease(handle(), Qt::LeftButton, {}, to);
    }
    void key(Qt::Key key, const QString& text = {}) const { QTest::sendKeyEvent(QTest::Click, handle(), key, text, Qt::NoModifier); }
    // One notch of the wheel towards the user, which scrolls down.
    void wheel(QPoint point) const
    {
        QWheelEvent event(point, handle()->mapToGlobal(point), {}, {0, -QWheelEvent::DefaultDeltasPerStep},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(handle(), &event);
    }
    void drop(QPoint point, const QMimeData* data) const
    {
        QDragEnterEvent enter(point, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(handle(), &enter);
        QDropEvent drop(point, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(handle(), &drop);
    }
    Qt::CursorShape cursor_over(const QWidget* widget, QPoint point) const
    {
        move(at(widget, point));
        return handle()->cursor().shape();
    }

private:
    QMainWindow& window_;
};

QPushButton* execute_button(QMainWindow& window)
{
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == "执行分割")
            return button;
    return nullptr;
}

}  // namespace

// Once the list holds a few dozen lines, it is scrolled by everything a
// person would try, and the form is clicked and typed into, all through the
// window. The form takes none of it, the list all of it, and the lines that
// come after are added below without moving the view.
TEST(ListDuringRun, IsLookedThroughWhileTheFormStaysLocked)
{
    TempDir dir;
    ASSERT_TRUE(noise_image(2048, 2048).save(qpath(dir / "source.png"), "PNG"));
    // Tiles of 16 px: a run of many pumps on any machine. The workers write
    // a few thousand tiles before the list is first looked through, on 15
    // cores under load as on 2.
    const int total = 16384;
    // Lines wider than the list, for its horizontal bar.
    const QString output = qpath(dir / "a-folder-whose-name-is-long-enough-to-make-every-line-wider-than-the-list");

    AppHarness harness;
    // Taller than it opens, so that the bar's arrows, handle and page area
    // each have room for a click.
    harness.window.resize(600, 900);
    harness.window.show();
    harness.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.window));
    const WindowInput input(harness.window);
    QListView* list = harness.app.result_list;
    QScrollBar* vertical = list->verticalScrollBar();
    QScrollBar* horizontal = list->horizontalScrollBar();
    QLineEdit* size_field = harness.app.size_entry;
    QPushButton* execute = execute_button(harness.window);
    ASSERT_TRUE(execute);
    const QLabel* heading = harness.window.findChild<QLabel*>();
    size_field->setFocus();

    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(qpath(dir / "other.png"))});

    bool running = true;
    const auto record_box = harness.app.dialogs.show_information;
    harness.app.dialogs.show_information = [&](const QString& title, const QString& text) {
        running = false;
        record_box(title, text);
    };
    bool looked = false;
    int lines_then = 0;  // listed when the view was last moved
    int top_then = 0;
    std::function<void()> watch = [&] {
        if (!running || looked)
            return;
        // The bars are laid out for the lines from the pump after they come.
        if (vertical->maximum() < 30 || horizontal->maximum() == 0) {
            QTimer::singleShot(0, &harness.window, [&] { watch(); });
            return;
        }
        looked = true;
        SCOPED_TRACE("during the run");
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(input.cursor_over(heading, {5, 5}), Qt::BusyCursor);
        EXPECT_EQ(input.cursor_over(size_field, {5, 5}), Qt::BusyCursor);
        EXPECT_EQ(input.cursor_over(execute, {5, 5}), Qt::BusyCursor);
        EXPECT_EQ(input.cursor_over(list->viewport(), {5, 5}), Qt::ArrowCursor);
        EXPECT_EQ(input.cursor_over(vertical, vertical->rect().center()), Qt::ArrowCursor);

        // The form: a key in the field with the focus, a click on another
        // field (which keeps the focus where it was) and on the button.
        input.key(Qt::Key_9, "9");
        input.click(input.centre(harness.app.prefix_entry));
        input.key(Qt::Key_9, "9");
        input.click(input.centre(execute));
        EXPECT_EQ(harness.window.focusWidget(), size_field);
        // A file dropped on the list would go to the window, which takes
        // it as the source.
        input.drop(input.centre(list->viewport()), &dropped);

        EXPECT_EQ(vertical->value(), 0);
        input.wheel(input.centre(list->viewport()));
        const int wheeled = vertical->value();
        EXPECT_GT(wheeled, 0) << "the wheel did not scroll the list";
        input.click(input.at(vertical, centre_of(vertical, QStyle::SC_ScrollBarAddLine)));
        EXPECT_EQ(vertical->value(), wheeled + 1) << "the bar's arrow";
        input.click(input.at(vertical, centre_of(vertical, QStyle::SC_ScrollBarAddPage)));
        EXPECT_EQ(vertical->value(), wheeled + 1 + vertical->pageStep()) << "the bar's page area";
        const int before_drag = vertical->value();
        const QPoint handle = input.at(vertical, centre_of(vertical, QStyle::SC_ScrollBarSlider));
        input.drag(handle, handle + QPoint(0, 20));
        EXPECT_GT(vertical->value(), before_drag) << "dragging the bar's handle";
        input.click(input.at(horizontal, centre_of(horizontal, QStyle::SC_ScrollBarAddLine)));
        EXPECT_GT(horizontal->value(), 0) << "the horizontal bar's arrow";

        // A click on a line gives the list the focus; the keys then move
        // through the lines, and Tab does not take the focus away.
        const int top = vertical->value();
        input.click(input.at(list->viewport(), {5, 2}));
        EXPECT_EQ(harness.window.focusWidget(), list);
        EXPECT_EQ(list->currentIndex().row(), top);
        // Page Down moves the current line a page on; whether the view
        // follows at once is the style's (Windows' first goes to the foot
        // of the page in view).
        input.key(Qt::Key_PageDown);
        EXPECT_GT(list->currentIndex().row(), top) << "Page Down";
        input.key(Qt::Key_Home);
        EXPECT_EQ(vertical->value(), 0) << "Home";
        input.key(Qt::Key_Tab);
        EXPECT_EQ(harness.window.focusWidget(), list);
        input.key(Qt::Key_End);
        lines_then = list->model()->rowCount();
        EXPECT_EQ(list->currentIndex().row(), lines_then - 1) << "End";
        EXPECT_EQ(vertical->value(), vertical->maximum()) << "End";
        top_then = vertical->value();
    };
    QTimer::singleShot(0, &harness.window, [&] { watch(); });
    harness.run(qpath(dir / "source.png"), output, "16");
    running = false;
    QApplication::processEvents();
    QApplication::processEvents();

    ASSERT_TRUE(looked) << "the list never held enough lines to look through during the run";
    ASSERT_EQ(harness.boxes.size(), 1u) << "the click ran the slicing again";
    EXPECT_EQ(harness.listed().size(), total);
    EXPECT_LT(lines_then, total) << "every line was listed before the list was scrolled";
    EXPECT_EQ(vertical->value(), top_then) << "the list scrolled itself as lines were added";
    EXPECT_EQ(size_field->text(), "16");
    EXPECT_EQ(harness.app.prefix_entry->text(), "slice");
    EXPECT_EQ(harness.app.source_entry->text(), qpath(dir / "source.png"));
    // Each widget has its own cursor back.
    EXPECT_EQ(input.cursor_over(heading, {5, 5}), Qt::ArrowCursor);
    EXPECT_EQ(input.cursor_over(size_field, {5, 5}), Qt::IBeamCursor);
    EXPECT_EQ(input.cursor_over(execute, {5, 5}), Qt::ArrowCursor);
}
