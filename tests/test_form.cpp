#include "app/korvel_app.h"
#include "app/result_lines.h"
#include "tests/app_harness.h"
#include "slicing/paths.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>

namespace {

QWidget* labelled(QMainWindow& window, const QString& text)
{
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->text() == text)
            return label;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (button->text() == text)
            return button;
    ADD_FAILURE() << "no element reads " << text.toStdString();
    return nullptr;
}

QRect in_window(QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

struct ShownWindow {
    ShownWindow() : app(&window)
    {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
    }
    QMainWindow window;
    KorvelApp app;
};

}  // namespace

TEST(Form, StartsWithTheDefaultsAndCreatesNothing)
{
    // In the platform's own separators: C:\users\<name>\Desktop\SlicedImages on Windows.
    const QString default_dir = QDir::toNativeSeparators(QDir::homePath() + "/Desktop/SlicedImages");
    const bool existed = std::filesystem::exists(korvel::to_path(default_dir));
    ShownWindow shown;
    KorvelApp& app = shown.app;
    EXPECT_EQ(shown.window.windowTitle(), "Korvel");
    EXPECT_EQ(shown.window.size(), QSize(600, 500));
    EXPECT_TRUE(app.source_entry->text().isEmpty());
    EXPECT_TRUE(app.source_image_path.isEmpty());
    EXPECT_EQ(app.size_entry->text(), "512");
    EXPECT_EQ(app.slice_size, 512u);
    EXPECT_EQ(app.prefix_entry->text(), "slice");
    EXPECT_TRUE(app.suffix_entry->text().isEmpty());
    EXPECT_EQ(app.format_var, "png");
    EXPECT_EQ(app.output_entry->text(), default_dir);
    EXPECT_EQ(app.output_dir, default_dir);
    EXPECT_EQ(app.result_list->model()->rowCount(), 0);
    EXPECT_EQ(std::filesystem::exists(korvel::to_path(default_dir)), existed);

    // Every fixed text of the form is there.
    for (const char* text : {"源图像:", "分割设置:", "分割大小:", "x", "命名设置:", "前缀:", "后缀:", "排序方式:",
                             "顺序编号 (从左到右，从上到下)", "文件格式:", "PNG", "JPG", "输出目录:", "执行分割",
                             "分割结果:"})
        labelled(shown.window, text);
    EXPECT_EQ(shown.window.findChildren<QPushButton*>().size(), 3);
    const QFont heading = labelled(shown.window, "源图像:")->font();
    EXPECT_EQ(heading.families().value(0), "SimHei");
    EXPECT_EQ(heading.pointSize(), 10);
    EXPECT_TRUE(heading.bold());
    EXPECT_EQ(labelled(shown.window, "命名设置:")->font().pointSize(), 9);
    EXPECT_EQ(labelled(shown.window, "执行分割")->font().pointSize(), 12);
    // The form would like more room than the window opens with.
    EXPECT_GT(shown.window.sizeHint().height(), 500);
}

TEST(Form, FormatRadioButtonsAreOneGroupOverFormatVar)
{
    ShownWindow shown;
    auto* png = qobject_cast<QRadioButton*>(labelled(shown.window, "PNG"));
    auto* jpg = qobject_cast<QRadioButton*>(labelled(shown.window, "JPG"));
    ASSERT_TRUE(png && jpg);
    EXPECT_TRUE(png->isChecked());
    QTest::mouseClick(jpg, Qt::LeftButton);
    EXPECT_FALSE(png->isChecked());
    EXPECT_EQ(shown.app.format_var, "jpg");
    QTest::mouseClick(png, Qt::LeftButton);
    EXPECT_EQ(shown.app.format_var, "png");
}

TEST(Form, GrowingGivesHeightToTheResultsAndWidthToTheFieldsAndList)
{
    ShownWindow shown;
    KorvelApp& app = shown.app;
    QWidget* execute = labelled(shown.window, "执行分割");
    QWidget* size_label = labelled(shown.window, "分割大小:");
    // From the size the form would like, the extra room goes to the growing
    // parts only; below it the toolkit shares the shortage among all.
    const QSize natural = shown.window.sizeHint().expandedTo(QSize(600, 500));
    shown.window.resize(natural);
    QApplication::processEvents();
    const QRect source = in_window(app.source_entry), output = in_window(app.output_entry),
                list = in_window(app.result_list), size = in_window(app.size_entry),
                prefix = in_window(app.prefix_entry), button = in_window(execute),
                label = in_window(size_label);

    shown.window.resize(natural + QSize(200, 200));
    QApplication::processEvents();
    EXPECT_EQ(in_window(app.source_entry).width(), source.width() + 200);
    EXPECT_EQ(in_window(app.output_entry).width(), output.width() + 200);
    EXPECT_EQ(in_window(app.result_list).width(), list.width() + 200);
    EXPECT_EQ(in_window(app.result_list).height(), list.height() + 200);
    EXPECT_EQ(in_window(app.result_list).top(), list.top());
    // Everything else keeps its size and place (the button stays centred).
    EXPECT_EQ(in_window(app.size_entry), size);
    EXPECT_EQ(in_window(app.prefix_entry), prefix);
    EXPECT_EQ(in_window(size_label), label);
    EXPECT_EQ(in_window(execute).size(), button.size());
    EXPECT_EQ(in_window(execute).top(), button.top());
    EXPECT_NEAR(in_window(execute).center().x(), shown.window.width() / 2, 1);
}

// Widths in characters and heights in lines are the element's own font's:
// N zeros side by side, L lines of text. Around that text each element has
// what Qt gives it anyway: a line edit the frame of its natural size (17
// times 'x' plus the frame), a button its style's margins, the list its
// frame and its two bars.
TEST(Form, ElementsSizedInCharactersHaveExactlyThoseSizes)
{
    ShownWindow shown;
    KorvelApp& app = shown.app;
    shown.window.resize(shown.window.sizeHint().expandedTo(QSize(600, 500)));
    QApplication::processEvents();
    auto zeros = [](const QWidget* widget, int chars) {
        return widget->fontMetrics().size(0, QString(chars, QLatin1Char('0'))).width();
    };

    const struct {
        const char* name;
        QLineEdit* field;
        int chars;
        bool grows;
    } fields[] = {
        {"source_entry", app.source_entry, 50, true}, {"size_entry", app.size_entry, 10, false},
        {"prefix_entry", app.prefix_entry, 20, false}, {"suffix_entry", app.suffix_entry, 20, false},
        {"output_entry", app.output_entry, 40, true},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        QLineEdit natural;
        natural.setFont(f.field->font());
        const int frame = natural.sizeHint().width() - 17 * natural.fontMetrics().horizontalAdvance(QLatin1Char('x'));
        const int expected = zeros(f.field, f.chars) + frame;
        EXPECT_EQ(f.field->sizeHint().width(), expected);
        // Fields that grow take spare width; the others stand at their size.
        EXPECT_EQ(f.field->width(), f.grows ? std::max(expected, f.field->width()) : expected);
    }

    for (const char* text : {"前缀:", "后缀:", "排序方式:", "文件格式:"}) {
        QWidget* label = labelled(shown.window, text);
        EXPECT_EQ(label->width(), zeros(label, 8)) << text;
    }

    QWidget* execute = labelled(shown.window, "执行分割");
    QPushButton two_lines(QString(20, QLatin1Char('0')) + "\n0");
    two_lines.setFont(execute->font());
    EXPECT_EQ(execute->size(), two_lines.sizeHint());

    QListView* list = app.result_list;
    QStringList ten_lines;
    for (int i = 0; i < 10; ++i)
        ten_lines << "0";
    const QSize text(zeros(list, 70), list->fontMetrics().size(0, ten_lines.join('\n')).height());
    const int frame = 2 * list->frameWidth();
    EXPECT_EQ(list->sizeHint(), text + QSize(frame + list->verticalScrollBar()->sizeHint().width(),
                                             frame + list->horizontalScrollBar()->sizeHint().height()));
}

TEST(Form, ListHasLinkedScrollBarsAndNeverScrollsByItself)
{
    ShownWindow shown;
    QListView* list = shown.app.result_list;
    QScrollBar* vertical = list->verticalScrollBar();
    QScrollBar* horizontal = list->horizontalScrollBar();
    EXPECT_EQ(vertical->objectName(), "vscrollbar");
    EXPECT_EQ(horizontal->objectName(), "hscrollbar");
    shown.app.result_lines->start_run("/a/path/" + QString(40, 'x') + "/that/is/too/long/for/the/list/and/needs/its/bar",
                                      "slice", "", "png");
    shown.app.result_lines->show_lines(200);
    // The list lays its items out and shows its bars from the event loop.
    const auto bars_up = [&] {
        return vertical->isVisible() && horizontal->isVisible() && vertical->maximum() > 0 && horizontal->maximum() > 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(bars_up, static_cast<int>(korvel_test::wait_bound.count())))
        << "the bars did not come up within the bound";
    EXPECT_TRUE(vertical->isVisible());
    EXPECT_TRUE(horizontal->isVisible());
    EXPECT_GT(vertical->maximum(), 0);
    EXPECT_GT(horizontal->maximum(), 0);
    EXPECT_EQ(vertical->value(), 0);  // lines were added without moving the view
    // Moving a bar scrolls the list, and scrolling the list moves the bar.
    vertical->setValue(50);
    EXPECT_EQ(list->indexAt(QPoint(5, 5)).row(), 50);
    list->scrollToBottom();
    EXPECT_EQ(vertical->value(), vertical->maximum());
    shown.app.result_lines->start_run("/a", "slice", "", "png");
    QApplication::processEvents();
    EXPECT_EQ(vertical->maximum(), 0);
}

// Lines are worked out when shown and placed by arithmetic: ten million of
// them are placed, selected with the mouse and the keys, never edited, and
// read by screen readers, as a short list's are.
TEST(Form, AListOfMillionsOfLinesWorksAsAShortOne)
{
    ShownWindow shown;
    QListView* list = shown.app.result_list;
    shown.app.result_lines->start_run("out", "slice", "", "png");
    constexpr int count = 10'000'000;
    shown.app.result_lines->show_lines(count);
    QApplication::processEvents();
    const QString last_line = korvel::join_path("out", "slice_9999999.png");

    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    const QModelIndex last = list->currentIndex();
    EXPECT_EQ(last.row(), count - 1);
    EXPECT_EQ(last.data().toString(), last_line);
    EXPECT_TRUE(list->selectionModel()->isSelected(last));
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(last)));
    EXPECT_EQ(list->indexAt(list->visualRect(last).center()), last);
    QTest::keyClick(list, Qt::Key_F2);
    EXPECT_TRUE(list->findChildren<QLineEdit*>().isEmpty()) << "a line was opened for editing";

    const QPoint top_line(5, 2);
    const QModelIndex top = list->indexAt(top_line);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, top_line);
    EXPECT_EQ(list->currentIndex(), top);
    EXPECT_TRUE(list->selectionModel()->isSelected(top));
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), 1);

    // The horizontal bar reaches the end of the last, longest line.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(),
              std::max(0, list->sizeHintForIndex(last).width() - list->viewport()->width()));

    QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(list);
    ASSERT_TRUE(seen && seen->tableInterface());
    EXPECT_EQ(seen->tableInterface()->rowCount(), count);
    QAccessibleInterface* line = seen->tableInterface()->cellAt(count - 1, 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(QAccessible::Name), last_line);
}

TEST(Form, EnterInAFieldDoesNothing)
{
    ShownWindow shown;
    int boxes = 0;
    shown.app.dialogs.show_error = [&](const QString&, const QString&) { ++boxes; };
    shown.app.dialogs.show_information = [&](const QString&, const QString&) { ++boxes; };
    for (QLineEdit* field : {shown.app.source_entry, shown.app.size_entry, shown.app.prefix_entry,
                             shown.app.suffix_entry, shown.app.output_entry}) {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Enter);
    }
    EXPECT_EQ(boxes, 0);
}

namespace {

// The entries of a context menu without their access keys and shortcuts
// ("撤销(&U)\tCtrl+Z" reads "撤销(U)").
QStringList entry_texts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text().section('\t', 0, 0).remove('&');
    return texts;
}

bool has_latin_word(const QString& text)
{
    static const QRegularExpression word("[A-Za-z]{2,}");
    return word.match(text).hasMatch();
}

}  // namespace

TEST(Form, TheToolkitsOwnMenusSpeakChinese)
{
    ShownWindow shown;
    // The text fields' context menu.
    std::unique_ptr<QMenu> field_menu(shown.app.source_entry->createStandardContextMenu());
    const QStringList field_entries = entry_texts(field_menu.get());
    EXPECT_EQ(field_entries, QStringList({"撤销(U)", "重做(R)", "剪切(T)", "复制(C)", "粘贴(P)", "删除", "全选"}));

    // The list's scroll bars build theirs when asked; it is read while it is up.
    for (QScrollBar* bar : {shown.app.result_list->verticalScrollBar(), shown.app.result_list->horizontalScrollBar()}) {
        QStringList bar_entries;
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), bar->mapToGlobal(QPoint(2, 2)));
        korvel_test::answer_box<QMenu>(
            "scroll bar menu", [&] { QApplication::sendEvent(bar, &event); },
            [&](QMenu* menu) {
                bar_entries = entry_texts(menu);
                menu->close();
            });
        ASSERT_EQ(bar_entries.size(), 7) << bar->objectName().toStdString();
        for (const QString& entry : bar_entries)
            EXPECT_FALSE(has_latin_word(entry)) << entry.toStdString();
    }
}
