/*
 * Drives the real form from a test and answers whatever it brings up. The harness replaces the
 * form's message and chooser hooks with recorders, so a run started through the widgets leaves its
 * boxes, chooser calls and error output to be examined afterwards. Real modal dialogs and menus
 * are instead answered by a timer that polls from inside their own event loop. The final check
 * compares the listed tiles with the source image.
 */
#include "tests/app_harness.h"
#include "tests/support.h"

#include "app/result_lines.h"
#include "slicing/paths.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>

namespace korvel_test {

// Members are built in declaration order, so the capture buffer exists before std::cerr is pointed
// at it, and what building the form writes to std::cerr is not captured.
AppHarness::AppHarness() : app(&window), saved_cerr_(std::cerr.rdbuf(captured_.rdbuf()))
{
    app.dialogs.show_error = [this](const QString& title, const QString& text) {
        boxes.push_back({"error", title, text, captured_.str()});
    };
    app.dialogs.show_information = [this](const QString& title, const QString& text) {
        boxes.push_back({"information", title, text, captured_.str()});
    };
    // The answer is read when the chooser is called, so a test can change it between two calls.
    app.dialogs.choose_file = [this](const QString& title, const QString& filters, const QString& start_folder) {
        chooser_calls.push_back({title, filters, start_folder});
        return chooser_answer;
    };
    app.dialogs.choose_folder = [this](const QString& title, const QString& start_folder) {
        chooser_calls.push_back({title, QString(), start_folder});
        return chooser_answer;
    };
}

// The old buffer goes back before the members are destroyed, or std::cerr would keep pointing into
// a dead stream.
AppHarness::~AppHarness()
{
    std::cerr.rdbuf(saved_cerr_);
}

void AppHarness::choose_format(const QString& format)
{
    // Labels are lower-cased before comparing, so "png" finds a button labelled "PNG"; a format
    // with capitals matches none and leaves the selection as it was.
    for (QRadioButton* button : window.findChildren<QRadioButton*>())
        if (button->text().toLower() == format)
            button->click();
}

void AppHarness::press_execute()
{
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == "执行分割")
            button->click();
}

void AppHarness::run(const QString& source, const QString& output, const QString& size, const QString& prefix,
                     const QString& suffix, const QString& format)
{
    app.source_entry->setText(source);
    app.output_entry->setText(output);
    app.size_entry->setText(size);
    app.prefix_entry->setText(prefix);
    app.suffix_entry->setText(suffix);
    choose_format(format);
    press_execute();
}

QStringList AppHarness::listed() const
{
    QStringList lines;
    const QAbstractItemModel* model = app.result_list->model();
    for (int i = 0; i < model->rowCount(); ++i)
        lines << model->index(i, 0).data().toString();
    return lines;
}

QString AppHarness::list_an_earlier_run()
{
    app.result_lines->start_run("earlier", "run", "", "png");
    app.result_lines->show_lines(1);
    return app.result_lines->line(0);
}

const ShownBox& AppHarness::only_box() const
{
    // Static, so that the returned reference stays valid when no box came up: the expectation
    // below records a failure but does not end the function.
    static const ShownBox none;
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? none : boxes.back();
}

QString qpath(const std::filesystem::path& path)
{
    return korvel::to_qstring(path);
}

namespace {

QWidget* active_box()
{
    // A popup is looked for first, since a menu opened from a modal dialog lies above it.
    if (QWidget* popup = QApplication::activePopupWidget())
        return popup;
    return QApplication::activeModalWidget();
}

void close_box(QWidget* widget)
{
    if (auto* dialog = qobject_cast<QDialog*>(widget))
        dialog->reject();
    else
        widget->close();
}

// Rejects every dialog and closes every popup menu still up.
void close_every_box()
{
    // Nested boxes close from the innermost out; a box that refuses to
    // close must not keep this loop going.
    for (int i = 0; i < 100; ++i) {
        QWidget* box = active_box();
        if (!box)
            break;
        close_box(box);
    }
    // Dialogs and menus that are visible but neither modal nor the active popup are missed by the
    // loop above.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && (qobject_cast<QDialog*>(widget) || qobject_cast<QMenu*>(widget)))
            close_box(widget);
}

}  // namespace

void answer_box_impl(const char* awaited, const std::function<void()>& open,
                     const std::function<bool(QWidget*)>& answer_if_box)
{
    bool answered = false, gave_up = false;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (answered || gave_up)
            return;
        // The answer may delete the widget; the guarded pointer then turns null and the visibility
        // test below is skipped.
        const QPointer<QWidget> widget = active_box();
        if (widget && answer_if_box(widget)) {
            answered = true;
            if (widget && widget->isVisible()) {
                ADD_FAILURE() << "the answer left " << awaited << " open";
                gave_up = true;
                close_every_box();
            }
            return;
        }
        // A box of another type counts as no answer, so polling goes on until the bound and the
        // failure names its class.
        if (waited.elapsed() >= wait_bound.count()) {
            ADD_FAILURE() << "no " << awaited << " came up within " << wait_bound.count() << " ms"
                          << (widget ? ", only a " + std::string(widget->metaObject()->className()) : std::string());
            gave_up = true;
            close_every_box();
        }
    });
    // Started before the call, because `open` returns only once the box is closed.
    poll.start();
    open();
    poll.stop();
    // Giving up has already reported a failure, so it is not reported twice.
    if (!answered && !gave_up)
        ADD_FAILURE() << "no " << awaited << " came up";
}

// Every listed tile decodes and shows its box of the source.
void expect_listed_tiles_match(const AppHarness& harness, const QImage& source, int size)
{
    // Rounded up to count a short last column: width 1000 and size 512 give 1511 / 512 = 2, so
    // tile n = 3 lies in column 1, row 1, and its box starts at (512, 512).
    const int columns = (source.width() + size - 1) / size;
    const QStringList listed = harness.listed();
    for (int n = 0; n < listed.size(); ++n) {
        const QRect box(n % columns * size, n / columns * size, size, size);
        const auto difference = compare_with_box(decode_independently(korvel::to_path(listed[n])), source,
                                                 box.intersected(source.rect()));
        EXPECT_FALSE(difference) << listed[n].toStdString() << ": " << *difference;
    }
}

}  // namespace korvel_test
