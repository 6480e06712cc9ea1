#pragma once

#include <QObject>

#include <chrono>

class QEvent;

namespace korvel {

// Keeps the window alive but deaf while a slicing run holds the GUI thread:
// pump() lets paint and system events through now and then, so the window
// repaints (the list shows the tiles written so far) and the system never
// takes it for hung; every input event that arrives meanwhile (mouse, keys,
// wheel, touch, a drop, closing the window) is swallowed, so none reaches a
// handler during the run and none is replayed after it.
class RunPump : public QObject {
public:
    RunPump();
    ~RunPump() override;
    RunPump(const RunPump&) = delete;
    RunPump& operator=(const RunPump&) = delete;

    // Processes what is pending when its pause since the last time has
    // passed; cheap to call often.
    void pump();
    // Processes everything pending now and stops swallowing input: the
    // input that came during the run goes with the run.
    void finish();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void process_pending();

    std::chrono::steady_clock::time_point next_{};  // no pump before this
    bool active_ = true;
};

}  // namespace korvel
