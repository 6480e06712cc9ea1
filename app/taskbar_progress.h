#pragma once

#include <QtGlobal>

#include <cstdint>

class QWidget;

// A run's progress on the window's taskbar button, as Windows shows a copy
// made in Explorer: the bar fills with the tiles written and goes when the
// run ends, whichever way. Nothing elsewhere than on Windows, nor where the
// shell has no taskbar (some Wine setups); the run goes on the same.
class TaskbarProgress {
public:
    explicit TaskbarProgress(const QWidget* window);
    ~TaskbarProgress();  // takes the bar off the button
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    void show(std::uint64_t done, std::uint64_t total);

private:
    quintptr window_ = 0;  // the native window; 0: none to show on
    bool showing_ = false;
    std::uint64_t done_ = 0;
};
