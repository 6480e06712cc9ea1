// JPEG XL sources, written losslessly by Debian's cjxl from the PNGs they
// are compared with (the sRGB ones from copies without gAMA and cHRM, the
// animation from an APNG of two frames); and
// lossy ones of 600 x 540 pixels (cjxl -e 3 -d 3), whose groups of 256 x 256
// libjxl hands over out of order, one stored centre first
// (--group_order=1).

#include "raster/decoders/jpeg_xl_rows.h"
#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvel_test::TempDir;
using korvel_test::test_data;
using raster::ErrorKind;
using raster::Layout;

// The store behind the reader, fed as libjxl feeds it: runs of pixels in any
// order, from several threads at once, the band asked for changing only
// between decoder calls.
TEST(JpegXlRows, AreHandedOutOnlyWholeEachPixelAsDelivered)
{
    constexpr int width = 10;
    constexpr int height = 9;
    // Byte `at` of row y.
    auto sample = [](int y, int at) { return static_cast<std::uint8_t>(y * 31 + at * 7); };
    struct Run {
        int x, y, count;
    };
    // Each row comes as a left and a right run.
    auto left = [](int y) { return Run{0, y, 4}; };
    auto right = [](int y) { return Run{4, y, width - 4}; };
    raster::ScatteredRows rows(width, height, 2);
    auto deliver = [&](std::vector<Run> runs) {
        std::shuffle(runs.begin(), runs.end(), std::mt19937(7));
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < runs.size(); i += 3) {
                    const Run& run = runs[i];
                    std::uint8_t* at = rows.place(run.x, run.y, run.count);
                    ASSERT_NE(at, nullptr);
                    for (int byte = 0; byte < 2 * run.count; ++byte)
                        at[byte] = sample(run.y, 2 * run.x + byte);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        rows.check("test");
    };
    auto expect_rows = [&](const raster::Image& band, int from, int until) {
        for (int y = from; y < until; ++y)
            for (int at = 0; at < 2 * width; ++at)
                ASSERT_EQ(band.row(y)[at], sample(y, at)) << "byte " << at << " of row " << y;
    };
    raster::Image description;
    description.width = width;
    description.height = height;
    description.layout = Layout::grey;
    description.depth = 16;

    raster::Image first = raster::Image::band_of(description, 0, 3);
    rows.aim_at(first, 3);
    // Rows past the band come too, and are held; row 1 and row 4 are half
    // there.
    deliver({left(0), right(0), left(1), left(2), right(2), left(3), right(3), right(4), left(5), right(5)});
    EXPECT_EQ(rows.whole_rows(), 1);
    deliver({right(1)});
    EXPECT_EQ(rows.whole_rows(), 4);
    rows.hand_over();
    expect_rows(first, 0, 3);

    raster::Image second = raster::Image::band_of(description, 3, height - 3);
    rows.aim_at(second, height);
    deliver({left(4), left(6), right(6), left(7), right(7), left(8), right(8)});
    EXPECT_EQ(rows.whole_rows(), height);
    rows.hand_over();
    expect_rows(second, 3, height);

    // A row already given, and one whole already, take nothing more.
    EXPECT_EQ(rows.place(0, 2, 1), nullptr);
    EXPECT_THROW(rows.check("test"), raster::Error);
    raster::ScatteredRows more(width, height, 2);
    raster::Image band = raster::Image::band_of(description, 0, height);
    more.aim_at(band, height);
    ASSERT_NE(more.place(0, 0, width), nullptr);
    for (const Run run : {Run{0, 0, 1}, Run{0, height, 1}, Run{width - 1, 1, 2}}) {
        SCOPED_TRACE("at " + std::to_string(run.x) + ", " + std::to_string(run.y));
        EXPECT_EQ(more.place(run.x, run.y, run.count), nullptr);
    }
    try {
        more.check("JPEG XL 'a.jxl'");
        ADD_FAILURE() << "no failure";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::corrupt) << error.what();
    }
}

#if KORVEL_READS_JPEG_XL

TEST(JpegXl, LosslessFilesDecodeToTheirSourcePixels)
{
    const struct {
        const char* file;
        const char* source;
        Layout layout;
        int depth;
        bool profile;
        int width = 37;
        int height = 23;
    } cases[] = {
        {"jxl-rgba8.jxl", "rgba8.png", Layout::rgba, 8, false},
        {"jxl-grey16.jxl", "grey16.png", Layout::grey, 16, false},
        // Written from a PNG that declares gamma 1/2.2 rather than sRGB: the
        // profile that says so goes with the tiles.
        {"jxl-gamma-rgba8.jxl", "rgba8.png", Layout::rgba, 8, true},
        // Two by two groups, whose rows come in pieces.
        {"jxl-groups-rgba8.jxl", "groups-rgba8.png", Layout::rgba, 8, false, 300, 270},
        // Two frames, from an APNG whose default image (all Qt reads) is
        // the first: that frame is the image.
        {"jxl-animation-rgb8.jxl", "animation-rgb8.png", Layout::rgb, 8, false, 40, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        EXPECT_EQ(source.format(), "JPEG XL");
        EXPECT_EQ(source.width(), c.width);
        EXPECT_EQ(source.height(), c.height);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(!image.icc_profile.empty(), c.profile) << "sRGB gets no profile, anything else its own";
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(c.source)), std::nullopt);
    }
}

TEST(JpegXl, BandsAreTheWholeDecodeRowForRow)
{
    for (const char* file : {"jxl-rgba8.jxl", "jxl-grey16.jxl", "jxl-groups-rgba8.jxl", "jxl-lossy-rgb8.jxl",
                             "jxl-centre-first-rgb8.jxl"}) {
        raster::SourceImage whole_source(test_data(file));
        const raster::Image& whole = whole_source.pixels();
        for (const std::int64_t first_rows : {1, 3, 100}) {
            SCOPED_TRACE(std::string(file) + " from bands of " + std::to_string(first_rows));
            const raster::Image banded = korvel_test::read_in_bands(test_data(file), first_rows);
            EXPECT_EQ(banded.layout, whole.layout);
            EXPECT_EQ(banded.depth, whole.depth);
            EXPECT_EQ(banded.icc_profile, whole.icc_profile);
            EXPECT_TRUE(banded.samples == whole.samples);
        }
    }
}

// The file is fed to libjxl in pieces, so the first bands come while the
// rest is unread; a cut shows in the band that needs what is missing, and
// every band before it is exactly what the whole file gives.
TEST(JpegXl, ACutMidFrameGivesOnlyWholeBandsBeforeItIsToldAsTruncated)
{
    const std::filesystem::path path = test_data("jxl-lossy-rgb8.jxl");
    const std::vector<std::uint8_t> jxl = korvel_test::read_bytes(path);
    raster::SourceImage whole_source(path);
    const raster::Image& whole = whole_source.pixels();
    for (const std::size_t kept : {jxl.size() / 2, jxl.size() * 3 / 4, jxl.size() - 200, jxl.size() - 1}) {
        SCOPED_TRACE("the first " + std::to_string(kept) + " bytes of " + std::to_string(jxl.size()));
        TempDir dir;
        korvel_test::write_bytes(dir / "cut.jxl", std::vector<std::uint8_t>(jxl.begin(), jxl.begin() + kept));
        raster::SourceImage source(dir / "cut.jxl");
        try {
            while (const auto band = source.next_band(16)) {
                const std::size_t from = static_cast<std::size_t>(band->top) * band->row_bytes();
                ASSERT_TRUE(std::equal(band->samples.begin(), band->samples.end(), whole.samples.begin() + from))
                    << "rows from " << band->top;
            }
            ADD_FAILURE() << "read to the end";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::truncated) << error.what();
        }
        if (kept >= jxl.size() * 3 / 4) {
            EXPECT_GT(source.rows_done(), 0) << "no band before the cut";
        }
        EXPECT_LT(source.rows_done(), source.height());
    }
}

TEST(JpegXl, DamageAndFloatingPointAreToldByTheirKind)
{
    const std::vector<std::uint8_t> jxl = korvel_test::read_bytes(test_data("jxl-rgba8.jxl"));
    std::vector<std::uint8_t> damaged = jxl;
    // Bytes 0 to 39 stay as they were, so the file still begins as JPEG XL; XOR with a nonzero
    // value is sure to change each of the 40 bytes after them. The file must be at least 80 bytes
    // long here, and over 300 for the cut below.
    for (std::size_t i = 40; i < 80; ++i)
        damaged[i] ^= 0x5a;
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"cut short", std::vector<std::uint8_t>(jxl.begin(), jxl.end() - 300), ErrorKind::truncated},
        {"header only", std::vector<std::uint8_t>(jxl.begin(), jxl.begin() + 4), ErrorKind::truncated},
        {"damaged", damaged, ErrorKind::corrupt},
        {"floating point", korvel_test::read_bytes(test_data("jxl-float.jxl")), ErrorKind::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.jxl", c.file);
        // Opening and decoding share the try block, since the error may come from either.
        // ADD_FAILURE, unlike FAIL, does not return, so the remaining rows still run.
        try {
            raster::SourceImage source(dir / "image.jxl");
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

#else

TEST(JpegXl, RefusedByNameWhereTheBuildHasNoReader)
{
    try {
        raster::SourceImage source(test_data("jxl-rgba8.jxl"));
        ADD_FAILURE() << "opened";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::unsupported);
        // The kind alone does not say which format was refused, so the message has to name it.
        EXPECT_NE(std::string(error.what()).find("JPEG XL"), std::string::npos) << error.what();
    }
}

#endif

}  // namespace
