#pragma once

#include <QAbstractScrollArea>
#include <QBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSize>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <type_traits>

namespace korvel {

// The form is laid out the way a packer does it: every element keeps a pad
// of free space on its own sides (h left and right, v above and below), so
// two neighbours with pad 5 stand 10 apart. Layout spacing is therefore 0
// everywhere and the pads are explicit.

enum class Fill {
    none_left,    // natural size, at the left edge
    none_centre,  // natural size, centred
    width,        // as wide as the container
    both,         // takes all spare width and height
};

// A panel whose children are stacked top to bottom, with an inner margin
// above and below its contents.
QVBoxLayout* stacked_panel(QWidget* panel, int margin_top_bottom = 0);
// A panel whose children stand in a row, left to right.
QHBoxLayout* row_panel(QWidget* panel);

void stack(QVBoxLayout* column, QWidget* widget, Fill fill, int pad_h, int pad_v);
// `grows` makes the widget take the row's spare width.
void put_in_row(QHBoxLayout* row, QWidget* widget, int pad_h, bool grows = false);
// Ends a row whose elements all keep their natural widths, so that the
// spare width stays empty at the right.
void end_row(QHBoxLayout* row);

// What the form means by "`chars` characters wide and `lines` lines high":
// the room a block of that many lines of that many zeros takes in the
// widget's own font.
QSize text_block(const QWidget* widget, int chars, int lines = 1);

// A line edit, push button or list whose text area is exactly `chars`
// characters by `lines` lines (a line edit keeps its own height), with the
// frame and margins its style draws around that area. Qt's natural sizes
// would not do: a line edit asks for 17 characters whatever it holds.
template <class Widget>
class CharSized : public Widget {
public:
    CharSized(int chars, int lines, QWidget* parent = nullptr) : Widget(parent), chars_(chars), lines_(lines) {}

    QSize sizeHint() const override
    {
        const QSize text = text_block(this, chars_, std::max(lines_, 1));
        if constexpr (std::is_base_of_v<QLineEdit, Widget>) {
            // As QLineEdit::sizeHint counts, with its 2-pixel inner margin
            // on either side of the text.
            constexpr int inner_margin = 2;
            const QMargins margins = this->textMargins() + this->contentsMargins();
            QStyleOptionFrame option;
            this->initStyleOption(&option);
            const QSize inside(text.width() + 2 * inner_margin + margins.left() + margins.right(), 0);
            const int width = this->style()->sizeFromContents(QStyle::CT_LineEdit, &option, inside, this).width();
            return {width, Widget::sizeHint().height()};
        } else if constexpr (std::is_base_of_v<QPushButton, Widget>) {
            QStyleOptionButton option;
            this->initStyleOption(&option);
            option.rect.setSize(text);
            return this->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, this);
        } else {
            // A scroll area: the text block is its viewport; bars that are
            // always on stand beside it.
            static_assert(std::is_base_of_v<QAbstractScrollArea, Widget>);
            QSize size = text + QSize(2 * this->frameWidth(), 2 * this->frameWidth());
            if (this->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn)
                size.rwidth() += this->verticalScrollBar()->sizeHint().width();
            if (this->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn)
                size.rheight() += this->horizontalScrollBar()->sizeHint().height();
            return size;
        }
    }

private:
    int chars_;
    int lines_;
};

}  // namespace korvel
