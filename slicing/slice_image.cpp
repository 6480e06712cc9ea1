#include "app/korvel_app.h"

#include "raster/file.h"
#include "raster/source.h"
#include "slicing/failure_trace.h"
#include "slicing/paths.h"
#include "slicing/run_pump.h"
#include "slicing/text_fields.h"
#include "slicing/tile_encoding.h"
#include "slicing/tile_grid.h"
#include "slicing/tiles_ahead.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace {

const QString error_title = "错误";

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

// The wait cursor while a run works; it goes before any box comes up.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { end(); }
    void end()
    {
        if (active_)
            QApplication::restoreOverrideCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

// Starts cutting and encoding every tile on worker threads while another
// decodes the source band by band; its first band allocates the pixels, so
// an image too large for memory fails at the first tile. `idle` runs on
// this thread while it waits for a tile.
std::unique_ptr<korvel::TilesAhead> start_tiles(raster::SourceImage& img, std::uint64_t x_count,
                                                std::uint64_t total, std::uint64_t size, const QString& file_format,
                                                std::function<void()> idle)
{
    const std::int64_t width = img.width();
    const std::int64_t height = img.height();
    const auto band = static_cast<std::int64_t>(std::clamp<std::uint64_t>(size, 64, 1024));
    auto feed = [&img, rows = std::int64_t{0}, x_count, total, size, height, band]() mutable -> std::uint64_t {
        rows = img.decode_rows(rows + band);
        return rows == height ? total : static_cast<std::uint64_t>(rows) / size * x_count;
    };
    // Only called for tiles whose rows are fed, so the pixels exist by then.
    auto produce = [&img, x_count, width, height, size, file_format](std::uint64_t index) {
        const std::uint64_t n = index - 1;
        return korvel::encode_tile(img.partial_pixels(),
                                   korvel::tile_box(n % x_count, n / x_count, width, height, size), file_format);
    };
    korvel::TilesAhead::Limits limits;
    limits.threads = korvel::worker_count();
    limits.most_tiles = 1024;
    limits.most_bytes = std::uint64_t{8} << 20;
    return std::make_unique<korvel::TilesAhead>(produce, total, limits, feed, std::move(idle));
}

}  // namespace

void KorvelApp::slice_image()
{
    source_image_path = korvel::trimmed_text(source_entry->text());
    output_dir = korvel::trimmed_text(output_entry->text());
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

    BusyCursor busy;
    // The window repaints during the run but takes no input.
    korvel::RunPump pump;
    std::exception_ptr failure;
    try {
        const QString prefix = korvel::trimmed_text(prefix_entry->text());
        const QString suffix = korvel::trimmed_text(suffix_entry->text());
        const QString file_format = format_var.toLower();

        raster::lift_pixel_limits();
        const std::filesystem::path source_path = korvel::to_path(source_image_path);
        std::unique_ptr<raster::SourceImage> img;
        try {
            img = std::make_unique<raster::SourceImage>(source_path);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("opening '" + raster::display_path(source_path) + "'"));
        }
        const std::int64_t width = img->width();
        const std::int64_t height = img->height();
        const std::uint64_t x_count = korvel::tiles_needed(width, slice_size);
        const std::uint64_t y_count = korvel::tiles_needed(height, slice_size);
        const std::uint64_t total_slices = x_count * y_count;

        result_list->clear();
        // Tiles are cut and encoded on every core, ahead of process_slice,
        // which writes and lists them here in row-major order.
        std::unique_ptr<korvel::TilesAhead> ahead;
        struct Detach {
            KorvelApp& app;
            ~Detach() { app.tiles_ahead_ = nullptr; }
        } detach{*this};
        std::uint64_t current = 0;
        for (std::uint64_t y = 0; y < y_count; ++y) {
            for (std::uint64_t x = 0; x < x_count; ++x) {
                ++current;
                try {
                    if (!ahead) {
                        ahead = start_tiles(*img, x_count, total_slices, slice_size, file_format,
                                            [&pump] { pump.pump(); });
                        tiles_ahead_ = ahead.get();
                    }
                    process_slice(*img, static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), width, height,
                                  prefix, suffix, current, file_format);
                    pump.pump();
                } catch (...) {
                    std::throw_with_nested(std::runtime_error(
                        "cutting tile " + std::to_string(current) + " of " + std::to_string(total_slices) +
                        " (column " + std::to_string(x) + ", row " + std::to_string(y) + ") of '" +
                        raster::display_path(source_path) + "' (" + img->format() + ", " + std::to_string(width) +
                        " x " + std::to_string(height) + ") into " + output_dir.toStdString()));
                }
            }
        }

        tiles_ahead_ = nullptr;
        ahead.reset();
        pump.finish();
        busy.end();
        dialogs.show_information("完成", "图像分割完成！\n共生成 " + QString::number(total_slices) +
                                             " 个图像块\n保存路径: " + output_dir);
        // The source image is released here, after the box is dismissed.
    } catch (...) {
        // Unwinding has released the source image already.
        failure = std::current_exception();
    }
    if (failure) {
        pump.finish();
        busy.end();
        dialogs.show_error(error_title, "分割图像时出错: " + from_utf8(korvel::root_description(failure)));
        korvel::write_failure_trace(std::cerr, failure);
    }
}
