#include "app/run_cursors.h"

RunCursors::RunCursors(QWidget* window, QWidget* list)
{
    set(window, Qt::BusyCursor);
    set(list, Qt::ArrowCursor);
    // Widgets with a cursor of their own (a text field's I-beam) would
    // show it over the window's or the list's.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget != list && widget->testAttribute(Qt::WA_SetCursor))
            set(widget, list->isAncestorOf(widget) ? Qt::ArrowCursor : Qt::BusyCursor);
    }
}

RunCursors::~RunCursors()
{
    end();
}

void RunCursors::set(QWidget* widget, Qt::CursorShape shape)
{
    saved_.push_back({widget, widget->testAttribute(Qt::WA_SetCursor) ? std::optional(widget->cursor()) : std::nullopt});
    widget->setCursor(shape);
}

void RunCursors::end()
{
    for (const Saved& saved : saved_) {
        if (!saved.widget)
            continue;
        if (saved.own)
            saved.widget->setCursor(*saved.own);
        else
            saved.widget->unsetCursor();
    }
    saved_.clear();
}
