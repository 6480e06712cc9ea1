#include "app/korvel_app.h"
#include "app/result_lines.h"
#include "app/run_cursors.h"
#include "app/run_input.h"
#include "app/taskbar_progress.h"

#include "raster/file.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "slicing/encoded_tiles.h"
#include "slicing/failure_trace.h"
#include "slicing/field_path.h"
#include "slicing/paths.h"
#include "slicing/run_pump.h"
#include "slicing/text_fields.h"
#include "slicing/tile_grid.h"
#include "slicing/tile_name.h"

#include <QLineEdit>
#include <QListView>
#include <QMainWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace {

const QString error_title = "错误";

// How long a closed run may go on removing its staged files: the program
// is to end within a second of its window's close, as a user expects and a
// session's end demands, whatever the count of tiles that wait, on a busy
// machine too. What is left then goes with the next run into the folder.
constexpr std::chrono::milliseconds removal_time_after_close{500};

QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Makes the folder and every missing folder above it, unless something is
// there already. Returns the system's description of a failure, or nothing.
std::optional<QString> ensure_output_folder(const QString& folder)
{
    const std::filesystem::path path = korvel::to_path(folder);
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return std::nullopt;
    if (folder.isEmpty())
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        std::filesystem::create_directories(path, ec);
    if (!ec)
        return std::nullopt;
    return from_utf8(raster::system_error_text(ec)) + ": '" + folder + "'";
}

// Opens the source by its content, reading no more than its header; a
// failure names the file.
std::unique_ptr<raster::SourceImage> open_source(const std::filesystem::path& path)
{
    try {
        return std::make_unique<raster::SourceImage>(path);
    } catch (...) {
        std::throw_with_nested(std::runtime_error("opening '" + raster::display_path(path) + "'"));
    }
}

}  // namespace

void KorvelApp::slice_image()
{
    source_image_path = korvel::field_path(source_entry->text());
    output_dir = korvel::field_path(output_entry->text());
    try {
        slice_size = korvel::read_tile_size(korvel::trimmed_text(size_entry->text()));
    } catch (const korvel::NumberFormatError& error) {
        dialogs.show_error(error_title, "分割大小设置错误: " + from_utf8(error.what()));
        return;
    }
    if (source_image_path.isEmpty()) {
        dialogs.show_error(error_title, "请选择源图像");
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(korvel::to_path(source_image_path), ec)) {
        dialogs.show_error(error_title, "源图像文件不存在");
        return;
    }
    if (const auto failure = ensure_output_folder(output_dir)) {
        dialogs.show_error(error_title, "无法创建输出目录: " + *failure);
        return;
    }

    // The busy cursor goes before any box comes up.
    RunCursors busy(root, result_list);
    // The window repaints during the run and takes no input but the list's,
    // which can be looked through; a request to close it stops the run.
    korvel::RunPump pump([list = result_list](QObject* receiver, QEvent* input) {
        return list_takes_input(list, receiver, input);
    });
    std::exception_ptr failure;
    bool closed = false;
    std::uint64_t current = 0;
    try {
        const QString prefix = korvel::trimmed_text(prefix_entry->text());
        const QString suffix = korvel::trimmed_text(suffix_entry->text());
        const QString file_format = format_var.toLower();

        // What runs into this folder left when they were killed goes while
        // this one works, and after it if need be.
        std::erase_if(leftover_sweeps, [](const auto& sweep) { return sweep->done(); });
        leftover_sweeps.push_back(std::make_unique<korvel::LeftoverSweep>(korvel::to_path(output_dir)));
        raster::lift_pixel_limits();
        // Where the samples of a source read whole, or of a band too large
        // for the free memory, may go; set before the source, which it
        // outlives.
        const raster::BufferFolders buffer_folders = raster::BufferFolders::beside(korvel::to_path(output_dir));
        const std::filesystem::path source_path = korvel::to_path(source_image_path);
        const std::unique_ptr<raster::SourceImage> img = open_source(source_path);
        const std::int64_t width = img->width();
        const std::int64_t height = img->height();
        const korvel::TileGrid grid(width, height, slice_size);
        const std::uint64_t x_count = grid.columns;
        const std::uint64_t y_count = grid.rows;
        const std::uint64_t total_slices = grid.count();

        result_lines->start_run(output_dir, prefix, suffix, file_format);
        korvel::EncodedTiles* running = nullptr;
        // Gone with the workers, before the box.
        std::optional<TaskbarProgress> taskbar(std::in_place, root);
        auto keep_window_alive = [&] {
            if (!pump.due())
                return;
            if (running)
                result_lines->show_lines(std::max(result_lines->shown(), running->written()));
            if (taskbar)
                taskbar->show(result_lines->shown(), total_slices);
            pump.pump();
            if (pump.close_requested()) {
                // The window goes at once; the run cleans up after it, for
                // half a second at most, and the program ends when it
                // returns to the event loop. The decode is not waited for:
                // it stops, or where it cannot, finishes alone on a thread
                // of its own (finish_program).
                if (running)
                    running->remove_by(std::chrono::steady_clock::now() + removal_time_after_close);
                pump.let_windows_close();
                root->close();
                pump.flush();
                throw korvel::RunClosed{};
            }
        };
        {
            // Tiles are cut, encoded and written to the run's staging
            // folder on every core, ahead of process_slice, which puts
            // them in place in order once the whole source has decoded.
            // Meanwhile the list shows each tile whose file is complete,
            // so that a long decode is seen to progress.
            auto tile_path = [folder = output_dir, prefix, suffix, file_format](std::uint64_t index) {
                return korvel::to_path(korvel::join_path(folder, korvel::tile_name(prefix, suffix, index, file_format)));
            };
            korvel::EncodedTiles tiles(*img, grid, file_format, korvel::to_path(output_dir), tile_path,
                                       keep_window_alive);
            running = &tiles;
            for (std::uint64_t y = 0; y < y_count; ++y) {
                for (std::uint64_t x = 0; x < x_count; ++x) {
                    ++current;
                    try {
                        process_slice(tiles.take(current), prefix, suffix, current, file_format);
                        keep_window_alive();
                    } catch (const korvel::RunClosed&) {
                        throw;
                    } catch (...) {
                        std::throw_with_nested(std::runtime_error(
                            "cutting tile " + std::to_string(current) + " of " + std::to_string(total_slices) +
                            " (column " + std::to_string(x) + ", row " + std::to_string(y) + ") of '" +
                            raster::display_path(source_path) + "' (" + img->format() + ", " +
                            std::to_string(width) + " x " + std::to_string(height) + ") into " +
                            output_dir.toStdString()));
                    }
                }
            }
            running = nullptr;
        }  // the workers end here, before the box
        taskbar.reset();

        pump.finish();
        if (pump.close_requested())
            throw korvel::RunClosed{};
        busy.end();
        dialogs.show_information("完成", "图像分割完成！\n共生成 " + QString::number(total_slices) +
                                             " 个图像块\n保存路径: " + output_dir);
        // The source image is released here, after the box is dismissed.
    } catch (const korvel::RunClosed&) {
        closed = true;
    } catch (...) {
        // Unwinding has released the source image already.
        failure = std::current_exception();
    }
    if (closed) {
        // The window is closed, and every file of the run's staging folder
        // gone with the workers: the program may end.
        pump.finish();
        busy.end();
        return;
    }
    if (failure) {
        if (current > 0) {
            // The list keeps the tiles that are in place: those before the
            // one that failed, none when the source proved damaged.
            result_lines->show_lines(std::min(result_lines->shown(), current - 1));
        }
        pump.finish();
        busy.end();
        dialogs.show_error(error_title, "分割图像时出错: " + from_utf8(korvel::root_description(failure)));
        korvel::write_failure_trace(std::cerr, failure);
    }
}
