// A source whose pixels take more memory than a run may use is still cut
// into exact tiles. Rows read in order are decoded a band at a time and each
// band is let go once its tiles are written: the run happens in a child
// process whose address space is capped below the decoded image. A source
// read whole (interlaced PNG, progressive JPEG) goes to a memory-mapped
// file instead: a mapping takes address space too, so that child's cap is
// on its private memory (RLIMIT_DATA), which a mapped file is not part of.

#include "tests/app_harness.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QImage>
#include <QImageWriter>

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;
using korvel_test::AppHarness;
using korvel_test::qpath;
using korvel_test::TempDir;

namespace {

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// 8000 x 8000 RGB: 192 MB decoded, against 128 MB the run may add.
constexpr int side = 8000;
constexpr int tile = 512;
constexpr std::uint64_t headroom = std::uint64_t{128} << 20;

// Every pixel differs from its neighbours and every row from the others,
// so a tile cut from the wrong rows or columns shows.
void put_pixel(int x, int y, std::uint8_t* out)
{
    out[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
    out[1] = static_cast<std::uint8_t>(x ^ y);
    out[2] = static_cast<std::uint8_t>((x >> 4) + (y >> 2) * 5);
}

void write_ppm(const fs::path& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << side << " " << side << "\n255\n";
    std::vector<std::uint8_t> row(static_cast<std::size_t>(side) * 3);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x)
            put_pixel(x, y, &row[static_cast<std::size_t>(x) * 3]);
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
}

QImage made_image()
{
    QImage image(side, side, QImage::Format_RGB888);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            put_pixel(x, y, image.scanLine(y) + x * 3);
    return image;
}

void write_with_qt(const fs::path& path, const char* format, bool progressive)
{
    QImageWriter writer(qpath(path), format);
    writer.setQuality(80);  // PNG: zlib level 1, the fixture need not be small
    writer.setProgressiveScanWrite(progressive);
    ASSERT_TRUE(writer.write(made_image())) << writer.errorString().toStdString();
}

// Qt writes no interlaced PNG.
void write_interlaced_png(const fs::path& path)
{
    const QImage image = made_image();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng could not write " << path;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_bytep> rows(side);
    for (int y = 0; y < side; ++y)
        rows[y] = const_cast<png_bytep>(image.constScanLine(y));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Read back by Qt, every tile must hold exactly the pixels of its box in
// the source, as Qt decodes that too.
void expect_exact_tiles(const fs::path& folder, const QImage& source)
{
    const int per_side = (side + tile - 1) / tile;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, static_cast<std::size_t>(per_side * per_side)) << "no more files than tiles";
    for (int index = 0; index < per_side * per_side; ++index) {
        const fs::path path = folder / ("slice_" + std::to_string(index) + ".png");
        const QImage read = korvel_test::decode_independently(path).convertToFormat(QImage::Format_RGB888);
        const int left = index % per_side * tile;
        const int top = index / per_side * tile;
        ASSERT_EQ(read.width(), std::min(tile, side - left)) << path;
        ASSERT_EQ(read.height(), std::min(tile, side - top)) << path;
        for (int y = 0; y < read.height(); ++y)
            for (int x = 0; x < read.width(); ++x) {
                const std::uint8_t* expected = source.constScanLine(top + y) + (left + x) * 3;
                const std::uint8_t* got = read.constScanLine(y) + x * 3;
                if (got[0] != expected[0] || got[1] != expected[1] || got[2] != expected[2]) {
                    ADD_FAILURE() << path << " differs at (" << x << ", " << y << ")";
                    return;
                }
            }
    }
}

struct Source {
    const char* name;
    bool read_whole;  // capped in private memory, not address space
};
const Source sources[] = {{"source.ppm", false},
                          {"source.png", false},
                          {"interlaced.png", true},
                          {"progressive.jpg", true}};

// The run starts a worker for each core it may use, each with its stack and
// buffers; the headroom is for two, as on the smallest machine this runs on,
// so that what the test measures is the source's share, not the core count.
void keep_to_two_cores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    sched_setaffinity(0, sizeof two, &two);
}

// Ends the process: 0 when the run under the cap cut every tile.
[[noreturn]] void cut_in_capped_memory(const Source& source, const fs::path& folder, const fs::path& out)
{
    AppHarness harness;
    keep_to_two_cores();
    const auto [resource, counted] = source.read_whole ? std::pair(RLIMIT_DATA, "VmData:") : std::pair(RLIMIT_AS, "VmSize:");
    const rlimit cap{korvel_test::process_status_bytes(counted) + headroom, RLIM_INFINITY};
    setrlimit(resource, &cap);
    harness.run(qpath(folder / source.name), qpath(out), QString::number(tile));
    const bool done = harness.boxes.size() == 1 && harness.boxes[0].title == "完成";
    if (!done)
        for (const auto& box : harness.boxes)
            std::cerr << box.text.toStdString() << "\n";
    std::_Exit(done ? 0 : 2);
}
#endif

}  // namespace

TEST(BoundedMemory, ASourceLargerThanTheMemoryAllowedIsCutExactly)
{
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs Linux's address-space limit; AddressSanitizer maps its shadow memory past any such limit";
#else
    // The child process runs this test again up to the run: the sources
    // are made once, in a folder it is told of.
    TempDir made;
    const char* given = std::getenv("KORVEL_TEST_BOUNDED_SOURCES");
    const fs::path folder = given ? fs::path(given) : made.path();
    if (!given) {
        write_ppm(folder / "source.ppm");
        write_with_qt(folder / "source.png", "png", false);
        write_interlaced_png(folder / "interlaced.png");
        write_with_qt(folder / "progressive.jpg", "jpeg", true);
        setenv("KORVEL_TEST_BOUNDED_SOURCES", folder.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Source& source : sources) {
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer keeps shadow memory for all the process touches,
        // mapped private: a cap on private memory leaves it none.
        if (source.read_whole)
            continue;
#endif
        SCOPED_TRACE(source.name);
        const fs::path out = folder / (std::string(source.name) + "-tiles");
        const int results_before = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        EXPECT_EXIT(cut_in_capped_memory(source, folder, out), testing::ExitedWithCode(0), "");
        const bool cut = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == results_before;
        if (!given && cut)
            expect_exact_tiles(out, korvel_test::decode_independently(folder / source.name)
                                        .convertToFormat(QImage::Format_RGB888));
    }
    if (!given)
        unsetenv("KORVEL_TEST_BOUNDED_SOURCES");
#endif
}

namespace {

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// 100,000 tiles of one pixel. A list that stored its lines (some 240 bytes
// each in a QListWidget) and per-tile bookkeeping in the engine would need
// over 24 MB for them; the run may add 16 MB besides the stacks of its
// threads.
constexpr int many_columns = 400, many_rows = 250;
constexpr std::uint64_t list_headroom = std::uint64_t{16} << 20;

// Ends the process: 0 when the run under the cap listed every tile.
[[noreturn]] void cut_many_tiles_in_capped_memory(const fs::path& source, const fs::path& out)
{
    AppHarness harness;
    keep_to_two_cores();
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    // The workers and the decoding thread each have a stack of this size.
    const std::uint64_t thread_stacks = 3 * (stack.rlim_cur == RLIM_INFINITY ? std::uint64_t{8} << 20 : stack.rlim_cur);
    const rlimit cap{korvel_test::process_status_bytes("VmData:") + thread_stacks + list_headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_DATA, &cap);
    harness.run(qpath(source), qpath(out), "1");
    const bool done = harness.boxes.size() == 1 && harness.boxes[0].title == "完成" &&
                      harness.app.result_list->model()->rowCount() == many_columns * many_rows;
    if (!done)
        for (const auto& box : harness.boxes)
            std::cerr << box.text.toStdString() << "\n";
    std::_Exit(done ? 0 : 2);
}
#endif

}  // namespace

TEST(BoundedMemory, AListOfManyTilesCostsNoMemoryPerLine)
{
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs Linux's limit on private memory, which the sanitizers' shadow memory would exceed";
#else
    TempDir dir;
    ASSERT_TRUE(korvel_test::pattern_image(many_columns, many_rows, QImage::Format_RGB888)
                    .save(qpath(dir.path() / "source.png")));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cut_many_tiles_in_capped_memory(dir.path() / "source.png", dir.path() / "tiles"),
                testing::ExitedWithCode(0), "");
#endif
}
