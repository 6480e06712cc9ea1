// ZSoft PCX sources, made byte by byte: monochrome, bit-plane and packed
// palette images, 8-bit palette and grey, RGB and RGBA, with runs that
// cross planes and lines; damaged and unsupported files by kind.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/png_reference.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::operator+;
using korvel_test::ReaderDamage;
using korvel_test::without_last;

// The 128-byte header of a width x height image; `colours` fills the
// 16-entry palette in the header.
Bytes header(int bits, int planes, int width, int height, int line_bytes, Bytes colours = {}, int version = 5,
             int encoding = 1)
{
    auto le = [](int v) { return Bytes{std::uint8_t(v & 0xff), std::uint8_t(v >> 8)}; };
    Bytes h = Bytes{0x0a, std::uint8_t(version), std::uint8_t(encoding), std::uint8_t(bits)} + le(0) + le(0) +
              le(width - 1) + le(height - 1) + le(72) + le(72);
    colours.resize(48);
    h = h + colours + Bytes{0, std::uint8_t(planes)} + le(line_bytes) + le(1);
    h.resize(128);
    return h;
}

// Header colour i is (16 i, 255 - i, i).
Bytes header_colours()
{
    Bytes c;
    for (int i = 0; i < 16; ++i)
        c = c + Bytes{std::uint8_t(16 * i), std::uint8_t(255 - i), std::uint8_t(i)};
    return c;
}

// The palette after the pixels: colour i is (i, 255 - i, 7).
Bytes end_palette()
{
    Bytes p = {0x0c};
    for (int i = 0; i < 256; ++i)
        p = p + Bytes{std::uint8_t(i), std::uint8_t(255 - i), 7};
    return p;
}

struct PcxCase {
    const char* name;
    Bytes file;
    Layout layout;
    int depth;
    Bytes samples;                     // the decoded image's, top row first
    std::vector<raster::PaletteEntry> palette_start = {};  // the palette's first entries
    std::size_t palette_size = 0;
};

class PcxLayout : public testing::TestWithParam<PcxCase> {};

TEST_P(PcxLayout, IsTheFilesOwn)
{
    const PcxCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    raster::SourceImage source(dir / "image");
    EXPECT_EQ(source.format(), "PCX");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    ASSERT_EQ(image.palette.size(), c.palette_size);
    for (std::size_t i = 0; i < c.palette_start.size(); ++i) {
        const raster::PaletteEntry &got = image.palette[i], &want = c.palette_start[i];
        EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == 255) << "entry " << i;
    }
}

std::vector<raster::PaletteEntry> first_header_colours(int n)
{
    std::vector<raster::PaletteEntry> p;
    for (int i = 0; i < n; ++i)
        p.push_back({std::uint8_t(16 * i), std::uint8_t(255 - i), std::uint8_t(i), 255});
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Pcx, PcxLayout,
    testing::Values(
        // 1 is white; a line of two bytes for 10 pixels.
        PcxCase{"monochrome_grey", header(1, 1, 10, 1, 2) + Bytes{0xa0, 0x40}, Layout::grey, 1,
                {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        PcxCase{"monochrome_two_colours", header(1, 1, 3, 1, 2, header_colours()) + Bytes{0x40, 0}, Layout::palette, 1,
                {0, 1, 0}, first_header_colours(2), 2},
        // Four planes of one bit: pixels 5, 10 and 15.
        PcxCase{"sixteen_colours_in_planes",
                header(1, 4, 3, 1, 2, header_colours()) + Bytes{0xa0, 0, 0x60, 0, 0xa0, 0, 0x60, 0}, Layout::palette, 4,
                {5, 10, 15}, first_header_colours(16), 16},
        PcxCase{"version_3_uses_the_ega_colours",
                header(1, 4, 1, 1, 2, header_colours(), 3) + Bytes{0x80, 0, 0, 0, 0x80, 0, 0, 0}, Layout::palette, 4,
                {5},
                {{0, 0, 0, 255}, {0, 0, 0xaa, 255}, {0, 0xaa, 0, 255}, {0, 0xaa, 0xaa, 255}, {0xaa, 0, 0, 255},
                 {0xaa, 0, 0xaa, 255}},
                16},
        PcxCase{"eight_colours_in_three_planes", header(1, 3, 1, 1, 2, header_colours()) + Bytes{0x80, 0, 0, 0, 0x80, 0},
                Layout::palette, 4, {5}, first_header_colours(8), 8},
        PcxCase{"four_colours_packed", header(2, 1, 5, 1, 2, header_colours()) + Bytes{0x1b, 0x80}, Layout::palette, 2,
                {0, 1, 2, 3, 2}, first_header_colours(4), 4},
        PcxCase{"sixteen_colours_packed", header(4, 1, 3, 1, 2, header_colours()) + Bytes{0x1f, 0x70}, Layout::palette,
                4, {1, 15, 7}, first_header_colours(16), 16},
        // Lines padded to 4 bytes; a run of 3, then literals, the last
        // needing a run of one as it is above 0xbf.
        PcxCase{"eight_bit_palette_at_the_end",
                header(8, 1, 3, 2, 4) + Bytes{0xc3, 9, 0} + Bytes{1, 0xc1, 0xc8, 3, 0} + end_palette(), Layout::palette,
                8, {9, 9, 9, 1, 0xc8, 3}, {{0, 255, 7, 255}, {1, 254, 7, 255}}, 256},
        PcxCase{"eight_bit_grey_without_palette", header(8, 1, 2, 1, 2) + Bytes{72, 0xc1, 0xd0}, Layout::grey, 8,
                {72, 0xd0}},
        // A run from the red plane into the green.
        PcxCase{"rgb_run_crosses_planes", header(8, 3, 2, 1, 2) + Bytes{0xc4, 5, 9, 8}, Layout::rgb, 8,
                {5, 5, 9, 5, 5, 8}},
        PcxCase{"rgba", header(8, 4, 1, 1, 1) + Bytes{1, 2, 3, 4}, Layout::rgba, 8, {1, 2, 3, 4}},
        PcxCase{"run_crosses_lines", header(8, 1, 2, 2, 2) + Bytes{0xc4, 7}, Layout::grey, 8, {7, 7, 7, 7}},
        // Lines long enough for the decoder to take eight bytes at once:
        // literals up to a run, an empty run (0xc0), a run of one, a run
        // of 9 and one of 8, eight literals in a row, and a run of 5 with
        // 2 left in its line, going on into the next.
        PcxCase{"every_packet_kind_in_wide_lines",
                header(8, 1, 20, 3, 20) +
                    Bytes{1, 2, 3, 4, 5, 6, 7, 0xc3, 0xf0, 0xc0, 0x55, 0xc1, 0xc8, 0xc9, 0x11} +
                    Bytes{0xc2, 0x22, 10, 11, 12, 13, 14, 15, 16, 17, 0xc8, 0x33, 0xc5, 0x44} +
                    Bytes{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116},
                Layout::grey, 8,
                Bytes{1, 2, 3, 4, 5, 6, 7, 0xf0, 0xf0, 0xf0, 0xc8} + Bytes(9, 0x11) +
                    Bytes{0x22, 0x22, 10, 11, 12, 13, 14, 15, 16, 17} + Bytes(8, 0x33) + Bytes(5, 0x44) +
                    Bytes{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116}},
        // Raw data: 0xc5 is a value, not a run.
        PcxCase{"unencoded", header(8, 1, 2, 1, 2, {}, 5, 0) + Bytes{0xc5, 0xff}, Layout::grey, 8, {0xc5, 0xff}}),
    [](const testing::TestParamInfo<PcxCase>& info) { return std::string(info.param.name); });

Bytes with_window(Bytes h, int xmin, int xmax)
{
    h[4] = std::uint8_t(xmin);
    h[8] = std::uint8_t(xmax);
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Pcx, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", without_last(header(8, 3, 2, 1, 2), 50), ErrorKind::truncated},
        Damage{"rows_cut_short", header(8, 3, 4, 4, 4) + Bytes(40, 1), ErrorKind::truncated},
        Damage{"run_without_its_value", header(8, 1, 2, 1, 2) + Bytes{0xc2}, ErrorKind::truncated},
        // A run that would fill the lines up to the end palette's marker.
        Damage{"rows_run_into_the_end_palette", header(8, 1, 4, 1, 4) + Bytes{0xc2, 1} + end_palette(),
               ErrorKind::truncated},
        Damage{"window_backwards", with_window(header(8, 1, 2, 1, 2), 5, 2) + Bytes{1, 2}, ErrorKind::corrupt},
        Damage{"lines_too_short_for_the_width", header(8, 1, 9, 1, 8) + Bytes(9, 1), ErrorKind::corrupt},
        Damage{"two_planes_of_eight_bits", header(8, 2, 1, 1, 1) + Bytes{1, 2}, ErrorKind::unsupported, "2 planes"},
        Damage{"four_planes_of_four_bits", header(4, 4, 1, 1, 1) + Bytes{1, 2, 3, 4}, ErrorKind::unsupported,
               "4 planes of 4 bits"},
        // 65535 x 65535 RGBA (16 GiB decoded), a few bytes given.
        Damage{"largest_header_no_data", header(8, 4, 65535, 65535, 65535) + Bytes(8, 0xc1), ErrorKind::too_large}),
    korvel_test::damage_name);

// Files written by ImageMagick (24-bit, and 8-bit with the palette at the
// end) against PNGs ImageMagick made of them.
TEST(Pcx, ImageMagickFilesMatchTheirPngTwins)
{
    for (const char* stem : {"pcx_rgb", "pcx_palette"}) {
        SCOPED_TRACE(stem);
        const auto dir = korvel_test::test_data_dir();
        const auto reference = korvel_test::read_png_reference(dir / (std::string(stem) + ".png"));
        ASSERT_TRUE(reference);
        raster::SourceImage source(dir / (std::string(stem) + ".pcx"));
        const raster::Image& image = source.pixels();
        ASSERT_EQ(image.width, reference->width);
        ASSERT_EQ(image.height, reference->height);
        Bytes rgb;
        for (std::uint8_t sample : image.samples) {
            if (image.layout == Layout::palette) {
                const raster::PaletteEntry& e = image.palette.at(sample);
                rgb = rgb + Bytes{e.r, e.g, e.b};
            } else {
                rgb.push_back(sample);
            }
        }
        EXPECT_EQ(reference->channels, 3);
        EXPECT_EQ(rgb, reference->samples);
    }
}

}  // namespace
