#pragma once

#include "slicing/leftover_sweep.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class QListView;
class QMainWindow;
class ResultLines;

// The modal dialogs and message boxes the program shows. The constructor
// fills in the platform's own; tests put scripted answers here.
struct KorvelDialogs {
    std::function<void(const QString& title, const QString& text)> show_error;
    std::function<void(const QString& title, const QString& text)> show_information;
    // Each opens in `start_folder` and returns the chosen path, or empty
    // text when the user cancels.
    std::function<QString(const QString& title, const QString& filters, const QString& start_folder)> choose_file;
    std::function<QString(const QString& title, const QString& start_folder)> choose_folder;
};

// The application: the main window's form, the state a slicing run starts
// from, and the three button handlers.
class KorvelApp {
public:
    explicit KorvelApp(QMainWindow* root);

    void create_widgets();
    void browse_source();
    void browse_output();
    void slice_image();
    // Puts one tile of the run, already cut, encoded and `written` to a
    // temporary file in output_dir, under its name there, replacing a file
    // of that name in one step, and lists its path if it is not listed yet.
    void process_slice(const std::filesystem::path& written, const QString& prefix, const QString& suffix,
                       std::uint64_t index, const QString& file_format);

    QMainWindow* root;
    QString source_image_path;
    std::uint64_t slice_size;
    QString output_dir;
    // The folder of the source last chosen in the source chooser, for this
    // session only; empty before the first choice.
    QString last_source_folder;

    QLineEdit* source_entry = nullptr;
    QLineEdit* size_entry = nullptr;
    QLineEdit* prefix_entry = nullptr;
    QLineEdit* suffix_entry = nullptr;
    QString format_var;  // "png" or "jpg", set by the two format radio buttons
    QLineEdit* output_entry = nullptr;
    QListView* result_list = nullptr;
    ResultLines* result_lines = nullptr;  // the lines result_list shows

    KorvelDialogs dialogs;
    // What runs killed earlier left in the output folders of this
    // session's runs, being removed; stopped when the program ends (the
    // rest goes with a later run into the folder).
    std::vector<std::unique_ptr<korvel::LeftoverSweep>> leftover_sweeps;
};
