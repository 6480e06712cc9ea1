#pragma once

#include "app/korvel_app.h"

#include <QListView>
#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace korvel_test {

struct ShownBox {
    QString kind;  // "error" or "information"
    QString title;
    QString text;
    std::string trace_so_far;  // what standard error held when the box came up
};

// What a chooser was asked.
struct ChooserCall {
    QString title;
    QString filters;  // empty for the folder chooser
    QString start_folder;
};

// The real window and form, with the boxes and choosers answered by a script
// that records them, and standard error captured.
class AppHarness {
public:
    AppHarness();
    ~AppHarness();

    // Fills the form as a user would type it, then presses the execute button.
    void run(const QString& source, const QString& output, const QString& size = "512",
             const QString& prefix = "slice", const QString& suffix = "", const QString& format = "png");
    void press_execute();
    void choose_format(const QString& format);

    QStringList listed() const;
    // Shows one line in the list as a previous run would leave it, and
    // returns it.
    QString list_an_earlier_run();
    const ShownBox& only_box() const;  // fails the test unless exactly one box came up
    std::string trace() const { return captured_.str(); }

    QMainWindow window;
    KorvelApp app;
    std::vector<ShownBox> boxes;
    // Both choosers answer with chooser_answer (empty: the user cancels).
    std::vector<ChooserCall> chooser_calls;
    QString chooser_answer;

private:
    std::ostringstream captured_;
    std::streambuf* saved_cerr_;
};

QString qpath(const std::filesystem::path& path);

// How long a test waits for a box, a dialog, a menu or a state of the
// window before it fails: generous for sanitizer builds and Wine, and far
// below ctest's timeout.
inline constexpr std::chrono::milliseconds wait_bound{30'000};

// Calls `open`, which brings up a modal dialog or popup menu and returns
// once it is closed. From within that dialog's own event loop the active
// modal widget or popup is looked for every 10 ms; the first one that is a
// `Box` is handed to `answer`, which must close it. When no such box comes
// up while `open` runs, none has come within wait_bound, or `answer` leaves
// it open, the test fails with `awaited` named, and every dialog and menu
// is closed so that `open` returns instead of hanging.
void answer_box_impl(const char* awaited, const std::function<void()>& open,
                     const std::function<bool(QWidget*)>& answer_if_box);

template <typename Box>
void answer_box(const char* awaited, const std::function<void()>& open, const std::function<void(Box*)>& answer)
{
    answer_box_impl(awaited, open, [&answer](QWidget* widget) {
        Box* box = qobject_cast<Box*>(widget);
        if (box)
            answer(box);
        return box != nullptr;
    });
}

// Every listed tile decodes, by a reader other than ours, to its box of
// the source.
void expect_listed_tiles_match(const AppHarness& harness, const QImage& source, int size);

}  // namespace korvel_test
