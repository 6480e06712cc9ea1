// QOI sources, written op by op: every chunk type, a run across rows, the
// index, and files cut short or without their end marker.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

Bytes qoi_header(std::uint32_t width, std::uint32_t height, int channels)
{
    Bytes h = {'q', 'o', 'i', 'f'};
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0})
            h.push_back(std::uint8_t(v >> shift));
    h.push_back(std::uint8_t(channels));
    h.push_back(0);
    return h;
}

// Nine pixels, 3 x 3: RGBA, DIFF, LUMA, INDEX (back to the first pixel),
// RGB (alpha kept), then a run of four that crosses into the last row.
const Bytes ops = {0xff, 10, 20, 30, 40,  // (10, 20, 30, 40)
                   0x76,                  // +1 -1 +0: (11, 19, 30, 40)
                   0xaa, 0x5a,            // green +10, red +7, blue +12: (18, 29, 42, 40)
                   0x0c,                  // index 12: (10, 20, 30, 40)
                   0xfe, 200, 100, 0,     // (200, 100, 0, 40)
                   0xc3};                 // four more of it
const Bytes end_marker = {0, 0, 0, 0, 0, 0, 0, 1};

TEST(Qoi, EveryChunkTypeDecodesRowByRowToThePixelsWritten)
{
    const Bytes rgba = {10, 20, 30, 40, 11, 19, 30, 40, 18, 29, 42, 40, 10, 20, 30, 40, 200, 100, 0, 40,
                        200, 100, 0, 40, 200, 100, 0, 40, 200, 100, 0, 40, 200, 100, 0, 40};
    for (int channels : {4, 3}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.qoi", qoi_header(3, 3, channels) + ops + end_marker);
        EXPECT_EQ(raster::SourceImage(dir / "image.qoi").format(), "QOI");
        // The first row alone, then the rest: the run goes on across bands.
        const raster::Image image = korvel_test::read_in_bands(dir / "image.qoi", 1);
        EXPECT_EQ(image.layout, channels == 4 ? raster::Layout::rgba : raster::Layout::rgb);
        Bytes expected;
        for (std::size_t i = 0; i < rgba.size(); ++i)
            if (channels == 4 || i % 4 != 3)
                expected.push_back(rgba[i]);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Qoi, ReaderDamage,
    testing::Values(
        Damage{"pixels_cut_short", qoi_header(3, 3, 4) + Bytes(ops.begin(), ops.begin() + 7), ErrorKind::truncated},
        Damage{"end_marker_cut_short", qoi_header(3, 3, 4) + ops + Bytes{0, 0, 0}, ErrorKind::truncated},
        Damage{"no_end_marker", qoi_header(3, 3, 4) + ops + Bytes{0xfe, 1, 2, 3, 0, 0, 0, 1}, ErrorKind::corrupt},
        Damage{"five_channels", qoi_header(3, 3, 5) + ops + end_marker, ErrorKind::corrupt},
        // 30 GB of RGB declared, a few bytes given.
        Damage{"huge_header", qoi_header(100000, 100000, 3) + ops + end_marker, ErrorKind::too_large}),
    korvel_test::damage_name);

}  // namespace
