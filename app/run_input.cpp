#include "app/run_input.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {

bool in_list(const QWidget* list, const QObject* object)
{
    if (!object->isWidgetType())
        return false;
    const auto* widget = static_cast<const QWidget*>(object);
    return widget == list || list->isAncestorOf(widget);
}

// A window hands a press on to the widget under it, but gives that widget
// the focus first, before an event filter sees the press there: a press is
// judged by where it falls while it is still the window's.
bool pressed_on_list(const QWidget* list, const QWindow* window, const QMouseEvent* press)
{
    const QWidget* top = list->window();
    if (top->windowHandle() != window)
        return false;
    const QWidget* under = top->childAt(press->position().toPoint());
    return under && in_list(list, under);
}

// Any other key would search the lines for its text, every line worked out
// on the run's thread, or (Tab) take the focus out of the list.
bool moves_through_lines(const QKeyEvent* key)
{
    switch (key->key()) {
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool list_takes_input(const QWidget* list, QObject* receiver, QEvent* input)
{
    switch (input->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (receiver->isWindowType())
            return pressed_on_list(list, static_cast<QWindow*>(receiver), static_cast<QMouseEvent*>(input));
        return in_list(list, receiver);
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        // A window hands these on to the widget under the pointer, or to
        // the one holding the mouse, and they are judged there; passing
        // over the form, moves also set the cursor of the widget beneath.
        return receiver->isWindowType() || in_list(list, receiver);
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
        return in_list(list, receiver);
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
        // A window hands keys on to the widget with the focus.
        return (receiver->isWindowType() || in_list(list, receiver)) &&
               moves_through_lines(static_cast<QKeyEvent*>(input));
    default:
        // Drags and drops (the window would take a dropped file as its
        // source), context menus (a scroll bar's would hold the run in its
        // own event loop), shortcuts, input methods, touch and tablets.
        return false;
    }
}
