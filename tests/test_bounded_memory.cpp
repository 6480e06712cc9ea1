// A source whose pixels take more memory than a run may use is still cut
// into exact tiles: its rows are decoded a band at a time and each band is
// let go once its tiles are written. The run happens in a child process
// whose address space is capped below the decoded image.

#include "tests/app_harness.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QImageWriter>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#if defined(__linux__)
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

void write_png(const fs::path& path)
{
    QImage image(side, side, QImage::Format_RGB888);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            put_pixel(x, y, image.scanLine(y) + x * 3);
    QImageWriter writer(qpath(path), "png");
    writer.setQuality(80);  // zlib level 1: the fixture need not be small
    ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
}

// Read back by Qt, every tile must hold exactly the pixels of its box.
void expect_exact_tiles(const fs::path& folder)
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
                std::uint8_t expected[3];
                put_pixel(left + x, top + y, expected);
                const std::uint8_t* got = read.constScanLine(y) + x * 3;
                if (got[0] != expected[0] || got[1] != expected[1] || got[2] != expected[2]) {
                    ADD_FAILURE() << path << " differs at (" << x << ", " << y << ")";
                    return;
                }
            }
    }
}

// Ends the process: 0 when the run under the cap cut every tile.
[[noreturn]] void cut_in_capped_memory(const fs::path& source, const fs::path& out)
{
    AppHarness harness;
    const rlimit cap{korvel_test::process_status_bytes("VmSize:") + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &cap);
    harness.run(qpath(source), qpath(out), QString::number(tile));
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
    const fs::path sources = given ? fs::path(given) : made.path();
    if (!given) {
        write_ppm(sources / "source.ppm");
        write_png(sources / "source.png");
        setenv("KORVEL_TEST_BOUNDED_SOURCES", sources.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"source.ppm", "source.png"}) {
        SCOPED_TRACE(name);
        const fs::path out = sources / (std::string(name) + "-tiles");
        EXPECT_EXIT(cut_in_capped_memory(sources / name, out), testing::ExitedWithCode(0), "");
        if (!given)
            expect_exact_tiles(out);
    }
    if (!given)
        unsetenv("KORVEL_TEST_BOUNDED_SOURCES");
#endif
}
