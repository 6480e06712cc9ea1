/*
 * Checks how paths reach the source and output fields of the main window: through the two browse
 * buttons, through Qt's file dialogs, and through files dropped on its widgets. The button tests
 * replace dialogs.choose_file or dialogs.choose_folder, click, and compare the visible fields with
 * the stored source_image_path and output_dir. A choice or a drop changes both the field and the
 * stored path at once, while typed source text reaches the stored path when a run starts. The
 * replacements must be in place before the click that calls them.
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
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>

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

// Finds the buttons by their label and orders them by height on the screen, so 0 is the upper one
// and 1 the lower, whatever order findChildren returns. Callers therefore depend on the layout:
// another button with this label, or an output row above the source row, breaks them.
QPushButton* browse_button(QMainWindow& window, int which)
{
    QList<QPushButton*> buttons;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == "浏览")
            buttons << button;
    EXPECT_EQ(buttons.size(), 2);
    // The first one stands beside the source field, the second beside the output field.
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return buttons.value(which);
}

}  // namespace

TEST(Choosers, AConfirmedChoiceReplacesTheFieldAsReturnedInNativeSeparators)
{
    AppHarness harness;
    QString asked_title, asked_filters, asked_folder_title;
    // Kept as returned, blanks too; Qt's dialogs answer with "/" on every
    // platform, and the field shows the platform's own separator.
    const QString file = QString::fromUtf8("  /图片 文件夹/源 图.PNG ");
    const QString folder = QString::fromUtf8("/输出 目录/");
#ifdef _WIN32
    // Only the slashes differ from the returned text. The blanks at both ends and inside the names
    // must survive, so trimming the answer would fail here.
    const QString shown_file = QString::fromUtf8("  \\图片 文件夹\\源 图.PNG ");
    const QString shown_folder = QString::fromUtf8("\\输出 目录\\");
#else
    const QString shown_file = file;
    const QString shown_folder = folder;
#endif
    harness.app.dialogs.choose_file = [&](const QString& title, const QString& filters) {
        asked_title = title;
        asked_filters = filters;
        return file;
    };
    harness.app.dialogs.choose_folder = [&](const QString& title) {
        asked_folder_title = title;
        return folder;
    };
    // Text already in the field shows that a choice replaces it, and is neither appended nor
    // dropped in favour of it.
    harness.app.source_entry->setText("typed before");
    browse_button(harness.window, 0)->click();
    browse_button(harness.window, 1)->click();

    EXPECT_EQ(asked_title, "选择源图像");
    // Qt separates filters with ";;", so the image patterns come first and the catch-all second.
    EXPECT_EQ(asked_filters, image_files + ";;All files (*.*)");
    EXPECT_EQ(asked_folder_title, "选择输出目录");
    EXPECT_EQ(harness.app.source_entry->text(), shown_file);
    EXPECT_EQ(harness.app.source_image_path, shown_file);
    EXPECT_EQ(harness.app.output_entry->text(), shown_folder);
    EXPECT_EQ(harness.app.output_dir, shown_folder);
    EXPECT_TRUE(harness.boxes.empty());
}

TEST(Choosers, CancelKeepsWhatWasTyped)
{
    AppHarness harness;
    // An empty string is how Qt's file dialog functions report a cancel.
    harness.app.dialogs.choose_file = [](const QString&, const QString&) { return QString(); };
    harness.app.dialogs.choose_folder = [](const QString&) { return QString(); };
    harness.app.source_entry->setText("typed source");
    harness.app.output_entry->setText("typed output");
    // Read after the typing and before the clicks, so the last comparison shows only what the
    // cancelled dialogs did.
    const QString output_dir = harness.app.output_dir;
    browse_button(harness.window, 0)->click();
    browse_button(harness.window, 1)->click();
    EXPECT_EQ(harness.app.source_entry->text(), "typed source");
    EXPECT_EQ(harness.app.output_entry->text(), "typed output");
    // Setting the text alone does not store a path, so this is still empty.
    EXPECT_TRUE(harness.app.source_image_path.isEmpty());
    EXPECT_EQ(harness.app.output_dir, output_dir);
}

TEST(Choosers, TextTypedAfterAChoiceWinsAtTheNextRun)
{
    TempDir dir;
    ASSERT_TRUE(pattern_image(4, 4, QImage::Format_RGB888).save(qpath(dir / "typed.png")));
    AppHarness harness;
    // chosen.png is never written, so a run that took the choice instead of the typed path would
    // have no source to slice.
    harness.app.dialogs.choose_file = [&](const QString&, const QString&) { return qpath(dir / "chosen.png"); };
    browse_button(harness.window, 0)->click();
    harness.app.source_entry->setText(qpath(dir / "typed.png"));
    harness.app.output_entry->setText(qpath(dir / "out"));
    harness.press_execute();
    EXPECT_EQ(harness.only_box().title, "完成");
    EXPECT_EQ(harness.app.source_image_path, qpath(dir / "typed.png"));
}

TEST(Choosers, OpenThePlatformsDialogsWithTheirTitles)
{
    QMainWindow window;
    // No dialog function is replaced here, so browse_source and browse_output open actual
    // QFileDialog objects.
    KorvelApp app(&window);
    QStringList seen;
    const std::function<void(QFileDialog*)> answer_with_cancel = [&](QFileDialog* dialog) {
        // Each dialog adds three entries: 0 to 2 belong to the file dialog, 3 to 5 to the folder
        // dialog.
        seen << dialog->windowTitle() << dialog->nameFilters().join("|") << dialog->selectedNameFilter();
        dialog->reject();
    };
    answer_box<QFileDialog>("file dialog", [&] { app.browse_source(); }, answer_with_cancel);
    answer_box<QFileDialog>("folder dialog", [&] { app.browse_output(); }, answer_with_cancel);
    ASSERT_EQ(seen.size(), 6);
    EXPECT_EQ(seen[0], "选择源图像");
    // The dialog has split the filter string at ";;", and the join above puts "|" between its
    // parts. The first part is also the preselected one.
    EXPECT_EQ(seen[1], image_files + "|All files (*.*)");
    EXPECT_EQ(seen[2], image_files);
    EXPECT_EQ(seen[3], "选择输出目录");
    EXPECT_TRUE(app.source_entry->text().isEmpty());
}

namespace {

// Drops `urls` at the middle of `target` as a file manager would.
bool drop_on(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPointF at = QRectF(target->rect()).center();
    // The enter event has to be accepted before a drop is sent, as in a real drag, so a refusal at
    // this stage counts as a refused drop. Both events only point to data, which outlives them
    // because sendEvent returns after delivery.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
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
    // One byte is no decodable image, so the drop must be taken without reading the picture.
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
