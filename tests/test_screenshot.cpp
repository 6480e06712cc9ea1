// The form as a person sees it on opening: rendered offscreen at 600 x 500
// and saved as <build>/artifacts/korvel-form.png, with every text checked to
// have the room it needs.

#include "app/korvel_app.h"
#include "tests/app_harness.h"
#include "tests/support.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The width a button's text and the style's margins around it take.
int needed_width(QAbstractButton* button, QStyle::ContentsType type)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QFontMetrics metrics = button->fontMetrics();
    const QSize text(metrics.horizontalAdvance(button->text()), metrics.height());
    return button->style()->sizeFromContents(type, &option, text, button).width();
}

TEST(Screenshot, FormAtItsOpeningSizeGivesEveryTextRoom)
{
    QMainWindow window;
    KorvelApp app(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    ASSERT_EQ(window.size(), QSize(600, 500));
    EXPECT_FALSE(window.windowIcon().isNull());

    const QString folder = korvel_test::qpath(korvel_test::artifacts_dir());
    ASSERT_TRUE(QDir().mkpath(folder));
    const QImage shot = window.grab().toImage();
    EXPECT_EQ(shot.size(), QSize(600, 500) * shot.devicePixelRatio());
    EXPECT_TRUE(shot.save(folder + "/korvel-form.png")) << folder.toStdString();

    // The headings ask for SimHei first; where it is missing, for a family
    // that is really installed and covers Simplified Chinese.
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() != QString::fromUtf8("源图像:"))
            continue;
        const QStringList families = label->font().families();
        EXPECT_EQ(families.value(0), "SimHei");
        const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        EXPECT_TRUE(std::any_of(families.begin(), families.end(),
                                [&](const QString& family) { return chinese.contains(family); }))
            << families.join(", ").toStdString();
    }

    const QRect inside = window.rect();
    auto check = [&](QWidget* widget, const QString& text, int needed) {
        SCOPED_TRACE(text.toStdString());
        const QRect box(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        EXPECT_GE(widget->width(), needed);
        EXPECT_TRUE(inside.contains(box)) << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
    };
    int checked = 0;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin();
        check(label, label->text(), needed + label->width() - label->contentsRect().width());
        ++checked;
    }
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        check(button, button->text(), needed_width(button, QStyle::CT_PushButton));
        ++checked;
    }
    for (QRadioButton* button : window.findChildren<QRadioButton*>()) {
        check(button, button->text(), needed_width(button, QStyle::CT_RadioButton));
        ++checked;
    }
    EXPECT_EQ(checked, 12 + 3 + 2);  // every label, button and radio button of the form
}

}  // namespace
