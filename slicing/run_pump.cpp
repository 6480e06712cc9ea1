#include "slicing/run_pump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <algorithm>
#include <utility>

namespace korvel {
namespace {

bool is_input(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// Often enough for the list to grow smoothly (up to 40 times a second),
// and at least about ten times a second, so that the window answers the
// system and the user's close at once. A pump costs what painting the
// window costs, not more as the list grows (the list places its lines by
// arithmetic); the pause after a pump is nineteen times what the pump
// took, so that the window's share of the run stays near a twentieth
// where painting is slow (a remote display, a busy machine), up to the
// most.
constexpr std::chrono::milliseconds least_pause{25};
constexpr std::chrono::milliseconds most_pause{100};
constexpr int pause_per_pump_time = 19;

}  // namespace

RunPump::RunPump(InputFilter takes_input) : takes_input_(std::move(takes_input))
{
    QCoreApplication::instance()->installEventFilter(this);
}

RunPump::~RunPump()
{
    finish();
}

void RunPump::process_pending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // A pass of the event loop may run timers that ask for a repaint, and a
    // repaint request is a posted event. The list is the case in point: the
    // lines added since the last pump clear its layout, which a zero timer
    // then redoes. Qt's X11 event dispatchers deliver posted events before
    // timers, so within the pass the window painted the list while its
    // layout was cleared (empty), and the repaint asked for by the new
    // layout waited for the next pump, by which time new lines had cleared
    // it again: on X11 the list stayed empty for the whole run. Delivering
    // the posted events once more paints what the timers have just laid out.
    QCoreApplication::sendPostedEvents();
}

bool RunPump::due() const
{
    return active_ && std::chrono::steady_clock::now() >= next_;
}

void RunPump::pump()
{
    const auto start = std::chrono::steady_clock::now();
    if (!active_ || start < next_)
        return;
    process_pending();
    const auto end = std::chrono::steady_clock::now();
    const auto pause = std::clamp<std::chrono::steady_clock::duration>((end - start) * pause_per_pump_time,
                                                                       least_pause, most_pause);
    next_ = end + pause;
}

void RunPump::finish()
{
    if (!active_)
        return;
    process_pending();
    QCoreApplication::instance()->removeEventFilter(this);
    active_ = false;
}

void RunPump::let_windows_close()
{
    closing_ = true;
}

bool RunPump::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && !closing_ && (watched->isWidgetType() || watched->isWindowType())) {
        close_requested_ = true;
        event->ignore();  // the run closes the window once it has stopped
        return true;
    }
    if (is_input(event->type()) && !(takes_input_ && takes_input_(watched, event))) {
        // A drag refused here is refused to the one who drags, too.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace korvel
