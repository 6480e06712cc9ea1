/*
 * Builds box layouts with zero spacing, so that the gaps come from pads put on both sides of a
 * widget. A column takes each widget wrapped in a horizontal line of its own, while a row takes it
 * directly. Sizes given in characters are measured in the widget's own font.
 */
#include "app/form_layout.h"

#include <QFontMetrics>
#include <QStringList>

namespace korvel {

QVBoxLayout* stacked_panel(QWidget* panel, int margin_top_bottom)
{
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, margin_top_bottom, 0, margin_top_bottom);
    layout->setSpacing(0);
    return layout;
}

QHBoxLayout* row_panel(QWidget* panel)
{
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

void stack(QVBoxLayout* column, QWidget* widget, Fill fill, int pad_h, int pad_v)
{
    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    line->addSpacing(pad_h);
    switch (fill) {
    case Fill::none_left:
        line->addWidget(widget);
        line->addStretch(1);
        break;
    case Fill::none_centre:
        // Equal stretches on both sides split the spare width, which centres the widget.
        line->addStretch(1);
        line->addWidget(widget);
        line->addStretch(1);
        break;
    case Fill::width:
    case Fill::both:
        line->addWidget(widget, 1);
        break;
    }
    line->addSpacing(pad_h);
    column->addSpacing(pad_v);
    // Only a Fill::both line has a stretch factor, so spare height goes to such lines.
    column->addLayout(line, fill == Fill::both ? 1 : 0);
    column->addSpacing(pad_v);
}

void put_in_row(QHBoxLayout* row, QWidget* widget, int pad_h, bool grows)
{
    row->addSpacing(pad_h);
    row->addWidget(widget, grows ? 1 : 0);
    row->addSpacing(pad_h);
}

void end_row(QHBoxLayout* row)
{
    row->addStretch(1);
}

QSize text_block(const QWidget* widget, int chars, int lines)
{
    QStringList block;
    for (int i = 0; i < lines; ++i)
        block << QString(chars, QLatin1Char('0'));
    // Without Qt::TextSingleLine the line breaks count: 20 by 2 measures two lines of twenty
    // zeros.
    return widget->fontMetrics().size(0, block.join(QLatin1Char('\n')));
}

}  // namespace korvel
