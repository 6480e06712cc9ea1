#include "app/korvel_app.h"

#include "app/drop_target.h"
#include "app/form_layout.h"
#include "app/result_lines.h"
#include "app/result_list_view.h"
#include "app/toolkit_texts.h"
#include "slicing/paths.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include <functional>

using namespace korvel;

namespace {

// "SimHei" is the Windows heading font; the rest stand in for it where it is
// missing, family by family and glyph by glyph.
QStringList heading_families()
{
    QStringList families = {"SimHei", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC",
                            "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "PingFang SC", "Heiti SC"};
#ifndef Q_OS_WIN
    // On Linux and macOS none of the names may be installed; then any family
    // that covers Simplified Chinese is better than the default's fallback.
    for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
        if (!families.contains(family)) {
            families.append(family);
            break;
        }
    }
#endif
    return families;
}

QFont heading_font(int point_size)
{
    static const QStringList families = heading_families();
    QFont font;
    font.setFamilies(families);
    font.setPointSize(point_size);
    font.setBold(true);
    return font;
}

QLabel* heading(const QString& text, int point_size)
{
    auto* label = new QLabel(text);
    label->setFont(heading_font(point_size));
    return label;
}

// A label of the naming rows: 8 characters wide, text centred.
QLabel* naming_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setFixedWidth(text_block(label, 8).width());
    return label;
}

// A new panel stacked in `column` whose children stand in a row.
QHBoxLayout* add_row(QVBoxLayout* column, int pad_h, int pad_v)
{
    auto* frame = new QWidget;
    QHBoxLayout* row = row_panel(frame);
    stack(column, frame, Fill::width, pad_h, pad_v);
    return row;
}

// A "浏览" button at the end of a path row.
void add_browse_button(QHBoxLayout* row, QWidget* root, std::function<void()> handler)
{
    auto* button = new QPushButton("浏览");
    put_in_row(row, button, 5);
    QObject::connect(button, &QPushButton::clicked, root, std::move(handler));
}

QLineEdit* text_field(int chars, const QString& text, bool grows)
{
    auto* field = new CharSized<QLineEdit>(chars, 0);
    field->setText(text);
    field->setSizePolicy(grows ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    return field;
}

// A panel with no size of its own, kept so the rows read as the form does.
QWidget* empty_spacer()
{
    auto* spacer = new QWidget;
    spacer->setFixedSize(0, 0);
    return spacer;
}

}  // namespace

KorvelApp::KorvelApp(QMainWindow* root) : root(root)
{
    // Removed from the application again when the window goes.
    QApplication::installTranslator(new ToolkitTexts(root));
    root->setWindowTitle("Korvel");
    root->setWindowIcon(QIcon(":/korvel/korvel.png"));
    root->resize(600, 500);
    // An explicit minimum keeps the layout from raising the window's minimum
    // to what the form would like, so it really opens at 600 x 500; the user
    // may still make it larger or smaller.
    root->setMinimumSize(1, 1);
    source_image_path = QString();
    slice_size = 512;
    output_dir = default_output_dir();
    format_var = "png";

    dialogs.show_error = [root](const QString& title, const QString& text) {
        QMessageBox::critical(root, title, text);
    };
    dialogs.show_information = [root](const QString& title, const QString& text) {
        QMessageBox::information(root, title, text);
    };
    dialogs.choose_file = [root](const QString& title, const QString& filters, const QString& start_folder) {
        return QFileDialog::getOpenFileName(root, title, start_folder, filters);
    };
    dialogs.choose_folder = [root](const QString& title, const QString& start_folder) {
        return QFileDialog::getExistingDirectory(root, title, start_folder);
    };

    create_widgets();
}

void KorvelApp::create_widgets()
{
    auto* main_frame = new QWidget;
    main_frame->setObjectName("main_frame");
    root->setCentralWidget(main_frame);
    auto* main_layout = stacked_panel(main_frame);
    main_layout->setContentsMargins(20, 20, 20, 20);

    auto* source_frame = new QWidget;
    auto* source_layout = stacked_panel(source_frame, 10);
    stack(main_layout, source_frame, Fill::width, 0, 0);
    stack(source_layout, heading("源图像:", 10), Fill::none_left, 0, 0);
    QHBoxLayout* source_path_row = add_row(source_layout, 0, 5);
    source_entry = text_field(50, QString(), true);
    put_in_row(source_path_row, source_entry, 5, true);
    add_browse_button(source_path_row, root, [this] { browse_source(); });

    auto* settings_frame = new QWidget;
    auto* settings_layout = stacked_panel(settings_frame, 10);
    stack(main_layout, settings_frame, Fill::width, 0, 0);
    stack(settings_layout, heading("分割设置:", 10), Fill::none_left, 0, 0);

    QHBoxLayout* size_row = add_row(settings_layout, 0, 5);
    put_in_row(size_row, new QLabel("分割大小:"), 5);
    size_entry = text_field(10, QString::number(slice_size), false);
    put_in_row(size_row, size_entry, 5);
    put_in_row(size_row, new QLabel("x"), 5);
    end_row(size_row);

    auto* naming_frame = new QWidget;
    auto* naming_layout = stacked_panel(naming_frame);
    stack(settings_layout, naming_frame, Fill::width, 0, 5);
    stack(naming_layout, heading("命名设置:", 9), Fill::none_left, 5, 0);

    auto naming_row = [naming_layout](const QString& label) {
        QHBoxLayout* row = add_row(naming_layout, 10, 2);
        put_in_row(row, naming_label(label), 5);
        return row;
    };
    QHBoxLayout* prefix_row = naming_row("前缀:");
    prefix_entry = text_field(20, "slice", false);
    put_in_row(prefix_row, prefix_entry, 5);
    end_row(prefix_row);

    QHBoxLayout* suffix_row = naming_row("后缀:");
    suffix_entry = text_field(20, QString(), false);
    put_in_row(suffix_row, suffix_entry, 5);
    end_row(suffix_row);

    QHBoxLayout* sort_row = naming_row("排序方式:");
    put_in_row(sort_row, empty_spacer(), 5);
    put_in_row(sort_row, new QLabel("顺序编号 (从左到右，从上到下)"), 5);
    end_row(sort_row);

    QHBoxLayout* format_row = naming_row("文件格式:");
    put_in_row(format_row, empty_spacer(), 5);
    auto* format_group = new QButtonGroup(root);
    const std::pair<const char*, const char*> formats[] = {{"PNG", "png"}, {"JPG", "jpg"}};
    for (const auto& [text, value] : formats) {
        auto* button = new QRadioButton(text);
        button->setChecked(format_var == value);
        format_group->addButton(button);
        put_in_row(format_row, button, 5);
        QObject::connect(button, &QRadioButton::toggled, root, [this, value = QString(value)](bool checked) {
            if (checked)
                format_var = value;
        });
    }
    end_row(format_row);

    QHBoxLayout* output_row = add_row(settings_layout, 0, 5);
    put_in_row(output_row, new QLabel("输出目录:"), 5);
    output_entry = text_field(40, output_dir, true);
    put_in_row(output_row, output_entry, 5, true);
    add_browse_button(output_row, root, [this] { browse_output(); });

    auto* execute_button = new CharSized<QPushButton>(20, 2);
    execute_button->setText("执行分割");
    execute_button->setFont(heading_font(12));
    execute_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stack(main_layout, execute_button, Fill::none_centre, 0, 20);
    QObject::connect(execute_button, &QPushButton::clicked, root, [this] { slice_image(); });

    auto* result_frame = new QWidget;
    auto* result_layout = stacked_panel(result_frame, 10);
    stack(main_layout, result_frame, Fill::both, 0, 0);
    stack(result_layout, heading("分割结果:", 10), Fill::none_left, 0, 0);
    auto* list_frame = new QWidget;
    auto* list_layout = stacked_panel(list_frame);
    stack(result_layout, list_frame, Fill::both, 0, 0);
    result_lines = new ResultLines(root);
    // Every line is one path of one run: all as tall as each other, the
    // last one the widest, which lets the view place any line without
    // measuring those before it.
    result_list = new CharSized<ResultListView>(70, 10);
    result_list->setModel(result_lines);
    result_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // When the window is shorter than the form would like, the list gives up
    // its height first and the rows above keep their natural sizes.
    result_list->setMinimumHeight(1);
    result_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    result_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list's own bars are always there and follow every change of the
    // view or the content, and scroll it when moved.
    result_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    result_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    result_list->verticalScrollBar()->setObjectName("vscrollbar");
    result_list->horizontalScrollBar()->setObjectName("hscrollbar");
    stack(list_layout, result_list, Fill::both, 0, 0);

    // A dropped file fills the source field and a dropped folder the output
    // field, just as the choosers would; nothing else happens on a drop.
    auto* drop_target = new DropTarget(
        root,
        [this](const QString& file) {
            source_entry->setText(file);
            source_image_path = file;
        },
        [this](const QString& folder) {
            output_entry->setText(folder);
            output_dir = folder;
        });
    root->setAcceptDrops(true);
    root->installEventFilter(drop_target);
    for (QLineEdit* field : {source_entry, size_entry, prefix_entry, suffix_entry, output_entry})
        field->installEventFilter(drop_target);
}
