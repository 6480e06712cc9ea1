// Sun raster sources, made byte by byte: 1-bit, 8-bit with and without a
// colour map, 24- and 32-bit in both byte orders, raw and run-length
// encoded; damaged and unsupported files by kind.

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
using korvel_test::be32;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::ReaderDamage;
using korvel_test::operator+;
using korvel_test::without_last;

// The header, the colour map and the pixel data, the length field set from
// the data.
Bytes sun(int width, int height, int depth, int type, const Bytes& data, int map_type = 0, const Bytes& map = {})
{
    return be32(0x59a66a95) + be32(std::uint32_t(width)) + be32(std::uint32_t(height)) + be32(std::uint32_t(depth)) +
           be32(std::uint32_t(data.size())) + be32(std::uint32_t(type)) + be32(std::uint32_t(map_type)) +
           be32(std::uint32_t(map.size())) + map + data;
}

struct SunCase {
    const char* name;
    Bytes file;
    Layout layout;
    int depth;
    Bytes samples;  // the decoded image's, top row first
    std::vector<raster::PaletteEntry> palette = {};
};

class SunRasterLayout : public testing::TestWithParam<SunCase> {};

TEST_P(SunRasterLayout, IsTheFilesOwn)
{
    const SunCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    EXPECT_EQ(raster::SourceImage(dir / "image").format(), "Sun raster");
    for (const korvel_test::ReadWay& way : korvel_test::read_ways) {
        SCOPED_TRACE(way.name);
        const raster::Image image = korvel_test::read_image(dir / "image", way);
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
        ASSERT_EQ(image.palette.size(), c.palette.size());
        for (std::size_t i = 0; i < c.palette.size(); ++i) {
            const raster::PaletteEntry &got = image.palette[i], &want = c.palette[i];
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == 255) << "entry " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    SunRaster, SunRasterLayout,
    testing::Values(
        // 1 is black; 10 pixels take two bytes, a row of 16 bits.
        SunCase{"one_bit_ink", sun(10, 2, 1, 1, {0xa0, 0x40, 0xff, 0xc0}), Layout::grey, 1,
                {0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        SunCase{"one_bit_with_a_map", sun(3, 1, 1, 1, {0x40, 0}, 1, {10, 20, 30, 40, 50, 60}), Layout::palette, 1,
                {0, 1, 0}, {{10, 30, 50}, {20, 40, 60}}},
        // Three pixels padded to four bytes a row.
        SunCase{"eight_bit_map_padded_rows", sun(3, 2, 8, 1, {0, 1, 2, 99, 2, 1, 0, 99}, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                Layout::palette, 8, {0, 1, 2, 2, 1, 0}, {{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}},
        SunCase{"eight_bit_grey", sun(2, 1, 8, 0, {7, 200}), Layout::grey, 8, {7, 200}},
        SunCase{"bgr", sun(1, 1, 24, 1, {1, 2, 3, 0}), Layout::rgb, 8, {3, 2, 1}},
        SunCase{"rgb_format", sun(1, 1, 24, 3, {1, 2, 3, 0}), Layout::rgb, 8, {1, 2, 3}},
        // The first byte of four is padding, not alpha.
        SunCase{"xbgr", sun(2, 1, 32, 1, {9, 1, 2, 3, 9, 4, 5, 6}), Layout::rgb, 8, {3, 2, 1, 6, 5, 4}},
        SunCase{"xrgb_format", sun(1, 1, 32, 3, {9, 1, 2, 3}), Layout::rgb, 8, {1, 2, 3}},
        // Rows of 3 bytes padded to 4: a run of 6 across the two rows, an
        // escaped 0x80, a literal for the padding.
        SunCase{"run_length_encoded", sun(3, 2, 8, 2, {0x80, 5, 7, 0x80, 0, 1}), Layout::grey, 8, {7, 7, 7, 7, 7, 0x80}},
        // 24-bit rows of 3 bytes padded to 4, the padding in the runs.
        SunCase{"run_length_encoded_bgr", sun(1, 2, 24, 2, {0x80, 7, 5}), Layout::rgb, 8, {5, 5, 5, 5, 5, 5}},
        // A map beside 24-bit pixels is skipped.
        SunCase{"map_beside_true_colour", sun(1, 1, 24, 1, {1, 2, 3, 0}, 1, {1, 2, 3}), Layout::rgb, 8, {3, 2, 1}}),
    [](const testing::TestParamInfo<SunCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SunRaster, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", without_last(sun(1, 1, 8, 1, {}), 10), ErrorKind::truncated},
        Damage{"rows_cut_short", without_last(sun(4, 4, 24, 1, Bytes(48, 1)), 1), ErrorKind::truncated},
        Damage{"colour_map_cut_short", without_last(sun(1, 1, 8, 1, {}, 1, Bytes(30, 0)), 3), ErrorKind::truncated},
        Damage{"run_cut_short", sun(4, 1, 8, 2, {0x80, 2}), ErrorKind::truncated},
        // The length field ends the encoded data before the rows do.
        Damage{"runs_past_the_encoded_length", sun(4, 1, 8, 2, {1, 2}) + Bytes{3, 4}, ErrorKind::truncated},
        Damage{"index_past_the_map", sun(2, 1, 8, 1, {0, 1}, 1, {1, 2, 3}), ErrorKind::corrupt},
        Damage{"map_not_in_threes", sun(2, 1, 8, 1, {0, 0}, 1, {1, 2, 3, 4}), ErrorKind::corrupt},
        Damage{"map_too_long_for_one_bit", sun(2, 1, 1, 1, {0, 0}, 1, Bytes(9, 0)), ErrorKind::corrupt},
        Damage{"raw_map", sun(1, 1, 8, 1, {0, 0}, 2, {1, 2}), ErrorKind::unsupported, "raw colour map"},
        Damage{"tiff_type", sun(1, 1, 8, 4, {0, 0}), ErrorKind::unsupported, "TIFF"},
        Damage{"iff_type", sun(1, 1, 8, 5, {0, 0}), ErrorKind::unsupported, "IFF"},
        Damage{"experimental_type", sun(1, 1, 8, 0xffff, {0, 0}), ErrorKind::unsupported, "experimental"},
        Damage{"unknown_type", sun(1, 1, 8, 6, {0, 0}), ErrorKind::corrupt},
        Damage{"depth_4", sun(1, 1, 4, 1, {0, 0}), ErrorKind::unsupported, "depth 4"},
        Damage{"no_width", sun(0, 1, 8, 1, {}), ErrorKind::corrupt},
        // 4 G x 4 G pixels of 32 bits, a few bytes given.
        Damage{"huge_header_little_data", sun(-1, -1, 32, 1, Bytes(8, 0)), ErrorKind::too_large}),
    korvel_test::damage_name);

// Files written by ImageMagick (RGB-format 24-bit, and 8-bit with a colour
// map and odd rows) against PNGs ImageMagick made of them.
TEST(SunRaster, ImageMagickFilesMatchTheirPngTwins)
{
    for (const char* stem : {"sun_rgb", "sun_palette"}) {
        SCOPED_TRACE(stem);
        const auto dir = korvel_test::test_data_dir();
        const auto reference = korvel_test::read_png_reference(dir / (std::string(stem) + ".png"));
        ASSERT_TRUE(reference);
        raster::SourceImage source(dir / (std::string(stem) + ".ras"));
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
