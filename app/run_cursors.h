#pragma once

#include <QCursor>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

// The cursors while a run holds the window: the busy cursor (an arrow with
// an hourglass) over the form, which takes no input, and the arrow over
// the result list, which does. Each widget gets its own cursor back with
// end(), before any box comes up, or at the latest with the destructor.
class RunCursors {
public:
    RunCursors(QWidget* window, QWidget* list);
    ~RunCursors();
    RunCursors(const RunCursors&) = delete;
    RunCursors& operator=(const RunCursors&) = delete;

    void end();

private:
    void set(QWidget* widget, Qt::CursorShape shape);

    struct Saved {
        QPointer<QWidget> widget;
        std::optional<QCursor> own;  // none: it took its parent's
    };
    std::vector<Saved> saved_;
};
