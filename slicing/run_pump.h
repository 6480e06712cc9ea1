#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QEvent;

namespace korvel {

// Thrown on the run's thread when a window was asked to close during the
// run: the run unwinds, cleaning up as after a failure but showing nothing.
struct RunClosed {};

// Keeps the window alive but deaf while a slicing run holds the GUI thread:
// pump() lets paint and system events through now and then, so the window
// repaints (the list shows the tiles written so far) and the system never
// takes it for hung; every input event that arrives meanwhile (mouse, keys,
// wheel, touch, a drop) is swallowed, so none reaches a handler during the
// run and none is replayed after it, except those `takes_input` lets
// through (it is asked with the receiver and the event, once for each
// object the event is sent to). A request to close a window (its close
// button, Alt+F4, the system's close message, the application quitting) is
// held back too, and remembered: the run is to stop, close the window
// itself and then clean up.
class RunPump : public QObject {
public:
    using InputFilter = std::function<bool(QObject* receiver, QEvent* input)>;
    explicit RunPump(InputFilter takes_input = {});
    ~RunPump() override;
    RunPump(const RunPump&) = delete;
    RunPump& operator=(const RunPump&) = delete;

    // Processes what is pending when its pause since the last time has
    // passed; cheap to call often.
    void pump();
    // Whether pump() would process events now.
    bool due() const;
    // A window was asked to close since the run began.
    bool close_requested() const { return close_requested_; }
    // From now on a window's close goes through: the run has stopped and
    // closes the window itself before it cleans up, so that the window
    // goes at once.
    void let_windows_close();
    // Processes everything pending now, input still swallowed: a window
    // just closed goes from the screen.
    void flush() { process_pending(); }
    // Processes everything pending now and stops swallowing input: the
    // input that came during the run goes with the run.
    void finish();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void process_pending();

    InputFilter takes_input_;
    std::chrono::steady_clock::time_point next_{};  // no pump before this
    bool active_ = true;
    bool close_requested_ = false;
    bool closing_ = false;
};

}  // namespace korvel
