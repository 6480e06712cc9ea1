/*
 * Checks how the source and output fields get filled from the two browse buttons and from drops on
 * the window, and in which folder each chooser opens. Most tests click through an AppHarness,
 * which answers from chooser_answer and records each request in chooser_calls, so the answer must
 * be set before the click. One test opens real QFileDialogs and cancels them, and the drag and
 * drop test sends Qt events straight to widgets. Expected results are read from the fields, from
 * the app's stored paths and from the recorded start folders.
 */
#include "tests/app_harness.h"
#include "tests/support.h"
#include "slicing/paths.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QListView>
#include <QMimeData>
#include <QUrl>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace korvel_test;

namespace {

// The six usual patterns, then every other format this build opens.
const QString image_files = "Image files (*.jpg *.jpeg *.png *.bmp *.tiff *.gif *.tif *.webp *.pbm *.pgm *.ppm *.pnm"
                            " *.pam *.qoi *.tga *.ico *.cur *.xbm *.xpm"
                            " *.icns *.psd *.psb *.pcx *.sgi *.rgb *.rgba *.bw *.ras *.sun"
                            " *.dds *.fits *.fit *.fts"
#if KORVEL_READS_HEIF
                            " *.heic *.heif *.avif"
#endif
#if KORVEL_READS_JPEG_XL
                            " *.jxl"
#endif
#if KORVEL_READS_JPEG2000
                            " *.jp2 *.j2k *.j2c *.jpf"
#endif
                            ")";

// Picks a browse button by its height on the screen, 0 for the upper and 1 for the lower, because
// both carry the same text and the order findChildren returns says nothing about the layout.
// Global coordinates make the two comparable even when they have different parents.
QPushButton* browse_button(QMainWindow& window, int which)
{
    QList<QPushButton*> buttons;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == "浏览")
            buttons << button;
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // pointer.
    EXPECT_EQ(buttons.size(), 2);
    // The first one stands beside the source field, the second beside the output field.
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return buttons.value(which);
}

}  // namespace

// A choice must reach both the visible field and the path the app stores, at once and without a
// run. The leading and trailing blanks in the file name would show any trimming on the way.
TEST(Choosers, AConfirmedChoiceReplacesTheFieldAsReturnedInNativeSeparators)
{
    AppHarness harness;
    // Kept as returned, blanks too; Qt's dialogs answer with "/" on every
    // platform, and the field shows the platform's own separator.
    const QString file = QString::fromUtf8("  /图片 文件夹/源 图.PNG ");
    const QString folder = QString::fromUtf8("/输出 目录/");
#ifdef _WIN32
    const QString shown_file = QString::fromUtf8("  \\图片 文件夹\\源 图.PNG ");
    const QString shown_folder = QString::fromUtf8("\\输出 目录\\");
#else
    const QString shown_file = file;
    const QString shown_folder = folder;
#endif
    // Text already in the field shows that the choice replaces it and is not added to it.
    harness.app.source_entry->setText("typed before");
    harness.chooser_answer = file;
    browse_button(harness.window, 0)->click();
    harness.chooser_answer = folder;
    browse_button(harness.window, 1)->click();

    ASSERT_EQ(harness.chooser_calls.size(), 2u);
    EXPECT_EQ(harness.chooser_calls[0].title, "选择源图像");
    EXPECT_EQ(harness.chooser_calls[0].filters, image_files + ";;All files (*.*)");
    EXPECT_EQ(harness.chooser_calls[1].title, "选择输出目录");
    EXPECT_EQ(harness.app.source_entry->text(), shown_file);
    EXPECT_EQ(harness.app.source_image_path, shown_file);
    EXPECT_EQ(harness.app.output_entry->text(), shown_folder);
    EXPECT_EQ(harness.app.output_dir, shown_folder);
    EXPECT_TRUE(harness.boxes.empty());
}

// chooser_answer is left empty here, which stands for a cancelled dialog.
TEST(Choosers, CancelKeepsWhatWasTyped)
{
    AppHarness harness;
    harness.app.source_entry->setText("typed source");
    harness.app.output_entry->setText("typed output");
    // Read before the clicks and compared with itself afterwards, so the test does not depend on
    // what the output folder starts as.
    const QString output_dir = harness.app.output_dir;
    browse_button(harness.window, 0)->click();
    browse_button(harness.window, 1)->click();
    EXPECT_EQ(harness.chooser_calls.size(), 2u);
    EXPECT_EQ(harness.app.source_entry->text(), "typed source");
    EXPECT_EQ(harness.app.output_entry->text(), "typed output");
    // Typing alone does not reach the stored path, so it is still empty although the field holds
    // text.
    EXPECT_TRUE(harness.app.source_image_path.isEmpty());
    EXPECT_EQ(harness.app.output_dir, output_dir);
    EXPECT_TRUE(harness.app.last_source_folder.isEmpty());
}

// Just typed.png exists on disk; chosen.png is never made. A run that still used the chosen path
// would have no source to cut, so the success box already tells the two apart, and the stored path
// confirms it.
TEST(Choosers, TextTypedAfterAChoiceWinsAtTheNextRun)
{
    TempDir dir;
    ASSERT_TRUE(pattern_image(4, 4, QImage::Format_RGB888).save(qpath(dir / "typed.png")));
    AppHarness harness;
    harness.chooser_answer = qpath(dir / "chosen.png");
    browse_button(harness.window, 0)->click();
    harness.app.source_entry->setText(qpath(dir / "typed.png"));
    harness.app.output_entry->setText(qpath(dir / "out"));
    harness.press_execute();
    EXPECT_EQ(harness.only_box().title, "完成");
    EXPECT_EQ(harness.app.source_image_path, qpath(dir / "typed.png"));
}

namespace {

QString native(const fs::path& folder)
{
    return QDir::toNativeSeparators(qpath(folder));
}

// The expected start when neither the field nor an earlier choice gives a folder. Qt can name a
// pictures folder that does not exist, or return an empty string, and both cases lead to the home
// folder.
QString pictures_or_home()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QDir::toNativeSeparators(!pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : QDir::homePath());
}

}  // namespace

// Each case gives the text of both fields and the folder each chooser must open in. A source whose
// folder is missing falls back on the last chosen folder, then on pictures or home. An output
// climbs to its nearest existing parent: for a/x/y/z just a exists, so a is expected, and gone/out
// leads to the temporary folder itself. Blanks or an empty pair of quotes count as no output and
// lead to home.
TEST(Choosers, OpenWhereTheFieldsPointOrWhereTheLastSourceWasChosen)
{
    TempDir dir;
    fs::create_directories(dir / "a");
    write_bytes(dir / "a" / "img.png", {1});
    fs::create_directories(dir / "chosen");
    fs::create_directories(dir / "current" / "sub");
    const CurrentFolder current(dir / "current");
    // Asked back from the system after the change of folder, because its spelling can differ from
    // dir / "current" where the temporary path goes through a symbolic link.
    const fs::path here = fs::current_path();
    const QString in_a = native(dir / "a");
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    const struct {
        const char* name;
        QString source;
        bool chosen_before;
        QString source_start;
        QString output;
        QString output_start;
    } cases[] = {
        {"existing file, existing folder", qpath(dir / "a" / "img.png"), true, in_a, qpath(dir / "a"), in_a},
        {"missing file, output several levels missing", qpath(dir / "a" / "new.png"), true, in_a,
         qpath(dir / "a" / "x" / "y" / "z"), in_a},
        {"a file as the output", qpath(dir / "a" / "none.png"), false, in_a, qpath(dir / "a" / "img.png"), in_a},
        {"missing folder, chosen before", qpath(dir / "gone" / "img.png"), true, native(dir / "chosen"),
         qpath(dir / "gone" / "out"), native(dir.path())},
        {"missing folder, nothing chosen", qpath(dir / "gone" / "img.png"), false, pictures_or_home(), "", home},
        {"empty, chosen before", "  ", true, native(dir / "chosen"), " \t", home},
        {"empty, nothing chosen", "", false, pictures_or_home(), "\"\"", home},
        {"quoted", " \"" + qpath(dir / "a" / "img.png") + "\"", false, in_a, "\"" + qpath(dir / "a" / "x") + "\"",
         in_a},
        {"relative to the current folder", "sub/img.png", false, native(here / "sub"), "sub/new/deeper",
         native(here / "sub")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness harness;
        // An earlier choice is made first, while the fields are untouched, so that the app
        // remembers its folder. The file earlier.png need not exist, just its folder. Clearing the
        // answer turns the two clicks below into cancels.
        if (c.chosen_before) {
            harness.chooser_answer = qpath(dir / "chosen" / "earlier.png");
            browse_button(harness.window, 0)->click();
            harness.chooser_answer.clear();
        }
        harness.app.source_entry->setText(c.source);
        harness.app.output_entry->setText(c.output);
        browse_button(harness.window, 0)->click();
        browse_button(harness.window, 1)->click();
        ASSERT_GE(harness.chooser_calls.size(), 2u);
        // Counted from the end, since a case with an earlier choice records three calls and the
        // others two. The last two are always the source chooser, then the output chooser.
        EXPECT_EQ(harness.chooser_calls.rbegin()[1].start_folder, c.source_start);
        EXPECT_EQ(harness.chooser_calls.back().start_folder, c.output_start);
        // A cancel leaves the fields as typed.
        EXPECT_EQ(harness.app.source_entry->text(), c.source);
        EXPECT_EQ(harness.app.output_entry->text(), c.output);
    }
}

#ifndef _WIN32
namespace {

// Sets an environment variable, or unsets it for no value, while it lives.
class ScopedVariable {
public:
    // The old value is read before it is overwritten. had_ is kept besides it because qgetenv
    // returns an empty array both for an unset variable and for an empty one, and the destructor
    // must restore the right one. The name is stored as a pointer, so it must outlive the object,
    // as a string literal does.
    ScopedVariable(const char* name, const QByteArray* value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        before_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, before_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray before_;
};

}  // namespace

// With nothing to go on, the source chooser opens in the user's pictures,
// or at home where there is no such folder.
TEST(Choosers, TheSourceChooserFallsBackOnPicturesThenHome)
{
    TempDir dir;
    const QByteArray home = QFile::encodeName(qpath(dir / "home"));
    const ScopedVariable set_home("HOME", &home);
    // On Linux Qt looks in this configuration folder for a user-dirs.dirs file that can place the
    // pictures elsewhere. Unset, it falls back to .config under the new HOME, where there is none.
    const ScopedVariable no_config("XDG_CONFIG_HOME", nullptr);
    fs::create_directories(dir / "home");
    AppHarness harness;
    browse_button(harness.window, 0)->click();
    // Created between the two clicks on the same window, so the second click also shows that the
    // folder is looked up anew each time.
    fs::create_directories(dir / "home" / "Pictures");
    browse_button(harness.window, 0)->click();
    ASSERT_EQ(harness.chooser_calls.size(), 2u);
    EXPECT_EQ(harness.chooser_calls[0].start_folder, qpath(dir / "home"));
    EXPECT_EQ(harness.chooser_calls[1].start_folder, qpath(dir / "home" / "Pictures"));
}
#endif

TEST(Choosers, OpenThePlatformsDialogsWithTheirTitlesWhereTheFieldsPoint)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    QMainWindow window;
    // Built without the harness, so that browse_source and browse_output bring up real dialogs.
    KorvelApp app(&window);
    app.source_entry->setText(qpath(dir / "in" / "source.png"));
    app.output_entry->setText(qpath(dir / "out" / "missing"));
    QStringList seen;
    std::vector<fs::path> opened_in;
    // Runs while a dialog is open, notes three strings and one folder from it, then rejects it so
    // that the browse call can return. Two dialogs give six strings: 0 to 2 from the file dialog,
    // 3 to 5 from the folder dialog.
    const std::function<void(QFileDialog*)> answer_with_cancel = [&](QFileDialog* dialog) {
        seen << dialog->windowTitle() << dialog->nameFilters().join("|") << dialog->selectedNameFilter();
        opened_in.push_back(korvel::to_path(dialog->directory().absolutePath()));
        dialog->reject();
    };
    answer_box<QFileDialog>("file dialog", [&] { app.browse_source(); }, answer_with_cancel);
    answer_box<QFileDialog>("folder dialog", [&] { app.browse_output(); }, answer_with_cancel);
    ASSERT_EQ(seen.size(), 6);
    EXPECT_EQ(seen[0], "选择源图像");
    EXPECT_EQ(seen[1], image_files + "|All files (*.*)");
    EXPECT_EQ(seen[2], image_files);
    EXPECT_EQ(seen[3], "选择输出目录");
    ASSERT_EQ(opened_in.size(), 2u);
    std::error_code ec;
    // Compares the folders themselves and not their spelling. With an error code, a path that
    // cannot be looked up fails the expectation instead of throwing.
    EXPECT_TRUE(fs::equivalent(opened_in[0], dir / "in", ec)) << opened_in[0];
    EXPECT_TRUE(fs::equivalent(opened_in[1], dir / "out", ec)) << opened_in[1];
    EXPECT_EQ(app.source_entry->text(), qpath(dir / "in" / "source.png"));
}

namespace {

// Drops `urls` at the middle of `target` as a file manager would.
bool drop_on(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPointF at = QRectF(target->rect()).center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Qt gives a drop to the widget that accepted the enter event, so after a refusal no drop is
    // sent. False therefore means refused at either step.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

}  // namespace

TEST(DragAndDrop, AFileFillsTheSourceAndAFolderTheOutput)
{
    TempDir dir;
    const fs::path image = dir / korvel::to_path(QString::fromUtf8("源 图.png"));
    // One byte is no image, which is enough because a drop just fills the field and decodes
    // nothing.
    write_bytes(image, {1});
    fs::create_directories(dir / "out");
    AppHarness harness;
    KorvelApp& app = harness.app;

    EXPECT_TRUE(drop_on(&harness.window, {QUrl::fromLocalFile(qpath(image))}));
    EXPECT_EQ(app.source_entry->text(), qpath(image));
    EXPECT_EQ(app.source_image_path, qpath(image));
    // Dropped onto a field, a folder still goes to the output field only.
    EXPECT_TRUE(drop_on(app.source_entry, {QUrl::fromLocalFile(qpath(dir / "out"))}));
    EXPECT_EQ(app.output_entry->text(), qpath(dir / "out"));
    EXPECT_EQ(app.output_dir, qpath(dir / "out"));
    EXPECT_EQ(app.source_entry->text(), qpath(image));

    // Several files, or a remote one, are not taken; nothing runs on a drop.
    EXPECT_FALSE(drop_on(&harness.window, {QUrl::fromLocalFile("/a.png"), QUrl::fromLocalFile("/b.png")}));
    EXPECT_FALSE(drop_on(&harness.window, {QUrl("https://example.invalid/a.png")}));
    EXPECT_EQ(app.source_entry->text(), qpath(image));
    EXPECT_TRUE(harness.boxes.empty());
    EXPECT_EQ(app.result_list->model()->rowCount(), 0);
}
