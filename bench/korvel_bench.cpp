// Runs the engine of a slicing run on one source, without the window: the
// source opened by content, every tile cut and encoded on the workers and
// written in order under the run's default names, as the execute button
// does; then prints wall time, CPU time and peak memory. With "decode" in
// place of the format it only decodes the source, the floor of any run.
//
//   korvel_bench SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg|decode]

#include "bench/process_usage.h"
#include "raster/file.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "slicing/encoded_tiles.h"
#include "slicing/failure_trace.h"
#include "slicing/paths.h"
#include "slicing/text_fields.h"
#include "slicing/tile_grid.h"
#include "slicing/tile_name.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT_DIR [TILE_SIZE] [png|jpg|decode]\n", argv[0]);
        return 2;
    }
    int qt_argc = 1;
    QCoreApplication application(qt_argc, argv);  // for Qt's image readers
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output_dir = QString::fromLocal8Bit(argv[2]);
    const QString format = argc > 4 ? QString(argv[4]).toLower() : "png";

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t tiles = 0;
    try {
        const std::uint64_t size = korvel::read_tile_size(argc > 3 ? argv[3] : "512");
        std::filesystem::create_directories(korvel::to_path(output_dir));
        raster::lift_pixel_limits();
        const raster::BufferFolders buffer_folders = raster::BufferFolders::beside(korvel::to_path(output_dir));
        raster::SourceImage img(korvel::to_path(source));
        if (format == "decode") {
            img.pixels();
        } else {
            const korvel::TileGrid grid(img.width(), img.height(), size);
            auto tile_path = [&](std::uint64_t index) {
                return korvel::to_path(korvel::join_path(output_dir, korvel::tile_name("slice", {}, index, format)));
            };
            korvel::EncodedTiles encoded(img, grid, format, korvel::to_path(output_dir), tile_path);
            for (std::uint64_t index = 1; index <= grid.count(); ++index) {
                raster::move_into_place(encoded.take(index), tile_path(index));
                ++tiles;
            }
        }
    } catch (...) {
        std::fprintf(stderr, "%s\n", korvel::root_description(std::current_exception()).c_str());
        return 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const korvel_bench::Usage usage = korvel_bench::process_usage();
    std::printf("tiles %llu\nwall_s %.6f\ncpu_s %.3f\npeak_rss_mb %.1f\n", static_cast<unsigned long long>(tiles),
                wall, usage.cpu_s, usage.peak_mb);
    return 0;
}
