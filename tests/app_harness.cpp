#include "tests/app_harness.h"

#include "slicing/paths.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <iostream>

namespace korvel_test {

AppHarness::AppHarness() : app(&window), saved_cerr_(std::cerr.rdbuf(captured_.rdbuf()))
{
    app.dialogs.show_error = [this](const QString& title, const QString& text) {
        boxes.push_back({"error", title, text, captured_.str()});
    };
    app.dialogs.show_information = [this](const QString& title, const QString& text) {
        boxes.push_back({"information", title, text, captured_.str()});
    };
}

AppHarness::~AppHarness()
{
    std::cerr.rdbuf(saved_cerr_);
}

void AppHarness::choose_format(const QString& format)
{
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
    for (int i = 0; i < app.result_list->count(); ++i)
        lines << app.result_list->item(i)->text();
    return lines;
}

const ShownBox& AppHarness::only_box() const
{
    static const ShownBox none;
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? none : boxes.back();
}

QString qpath(const std::filesystem::path& path)
{
    return korvel::to_qstring(path);
}

}  // namespace korvel_test
