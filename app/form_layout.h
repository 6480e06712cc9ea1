#pragma once

#include <QBoxLayout>
#include <QFontMetrics>
#include <QSize>
#include <QWidget>

#include <algorithm>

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

// Width of `chars` average characters ("0") in the widget's font.
int chars_width(const QWidget* widget, int chars);

// A widget whose preferred size is given in characters and text lines of
// its own font, as the form asks; its content may still need more.
template <class Widget>
class CharSized : public Widget {
public:
    CharSized(int chars, int lines, QWidget* parent = nullptr) : Widget(parent), chars_(chars), lines_(lines) {}

    QSize sizeHint() const override
    {
        const QSize natural = Widget::sizeHint();
        const int frame = 8;  // frame and text margins around the characters
        const int width = chars_width(this, chars_) + frame;
        const int height = lines_ > 0 ? this->fontMetrics().lineSpacing() * lines_ + frame : natural.height();
        return {std::max(width, natural.width()), std::max(height, natural.height())};
    }

private:
    int chars_;
    int lines_;
};

}  // namespace korvel
