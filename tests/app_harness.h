#pragma once

#include "app/korvel_app.h"

#include <QListWidget>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <filesystem>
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

// The real window and form, with the boxes answered by a script that records
// them and standard error captured.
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
    const ShownBox& only_box() const;  // fails the test unless exactly one box came up
    std::string trace() const { return captured_.str(); }

    QMainWindow window;
    KorvelApp app;
    std::vector<ShownBox> boxes;

private:
    std::ostringstream captured_;
    std::streambuf* saved_cerr_;
};

QString qpath(const std::filesystem::path& path);

}  // namespace korvel_test
