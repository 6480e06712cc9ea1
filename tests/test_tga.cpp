// Truevision TGA sources, made byte by byte: every image type, raw and
// run-length encoded, from either origin, with alpha; found by their header
// although the format has no signature.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using Bytes = std::vector<std::uint8_t>;

// The 18-byte header; `map` is {first index, length, entry bits}.
Bytes header(int type, int width, int height, int depth, int descriptor, std::vector<int> map = {})
{
    auto le = [](int v) { return std::vector<std::uint8_t>{std::uint8_t(v & 0xff), std::uint8_t(v >> 8)}; };
    Bytes h = {0, std::uint8_t(map.empty() ? 0 : 1), std::uint8_t(type)};
    for (int v : {map.empty() ? 0 : map[0], map.empty() ? 0 : map[1]})
        for (std::uint8_t b : le(v))
            h.push_back(b);
    h.push_back(std::uint8_t(map.empty() ? 0 : map[2]));
    for (int v : {0, 0, width, height})
        for (std::uint8_t b : le(v))
            h.push_back(b);
    h.push_back(std::uint8_t(depth));
    h.push_back(std::uint8_t(descriptor));
    return h;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TgaCase {
    const char* name;
    Bytes file;
    Layout layout;
    Bytes samples;                         // the decoded image's, top row first
    std::vector<raster::PaletteEntry> palette = {};
};

class TgaLayout : public testing::TestWithParam<TgaCase> {};

TEST_P(TgaLayout, IsTheFilesOwnTopRowFirst)
{
    const TgaCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    raster::SourceImage source(dir / "image");
    EXPECT_EQ(source.format(), "TGA");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, 8);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    ASSERT_EQ(image.palette.size(), c.palette.size());
    for (std::size_t i = 0; i < c.palette.size(); ++i) {
        const raster::PaletteEntry &got = image.palette[i], &want = c.palette[i];
        EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tga, TgaLayout,
    testing::Values(
        // Stored bottom row first, BGR.
        TgaCase{"true_colour_bottom_up", header(2, 2, 2, 24, 0) + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                Layout::rgb, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
        // Top row first, right to left, 8 bits of alpha.
        TgaCase{"bgra_top_down_right_to_left", header(2, 2, 1, 32, 0x38) + Bytes{1, 2, 3, 4, 5, 6, 7, 8},
                Layout::rgba, {7, 6, 5, 8, 3, 2, 1, 4}},
        // A run of 3 and a raw packet of 1, the run crossing into the second row.
        TgaCase{"rle_true_colour_run_across_rows", header(10, 2, 2, 24, 0x20) + Bytes{0x82, 1, 2, 3, 0x00, 4, 5, 6},
                Layout::rgb, {3, 2, 1, 3, 2, 1, 3, 2, 1, 6, 5, 4}},
        // Entries 2 and 3 of a map given from index 2; index 2 and 3 used.
        TgaCase{"colour_mapped_rle", header(9, 3, 1, 8, 0x20, {2, 2, 24}) + Bytes{10, 20, 30, 40, 50, 60} +
                                          Bytes{0x01, 3, 2, 0x80, 3},
                Layout::palette, {3, 2, 3},
                {{0, 0, 0, 255}, {0, 0, 0, 255}, {30, 20, 10, 255}, {60, 50, 40, 255}}},
        TgaCase{"grey_with_alpha", header(3, 2, 1, 16, 0x28) + Bytes{100, 255, 7, 0}, Layout::grey_alpha,
                {100, 255, 7, 0}},
        // 1-5-5-5: the top bit is alpha where the descriptor gives one alpha bit.
        TgaCase{"sixteen_bit_with_alpha_bit", header(2, 2, 1, 16, 0x21) + Bytes{0x1f, 0x80, 0xe0, 0x03},
                Layout::rgba, {0, 0, 255, 255, 0, 255, 0, 0}}),
    [](const testing::TestParamInfo<TgaCase>& info) { return std::string(info.param.name); });

struct BadTga {
    const char* name;
    Bytes file;
    ErrorKind kind;
};

class TgaFailure : public testing::TestWithParam<BadTga> {};

TEST_P(TgaFailure, IsToldByItsKind)
{
    const BadTga& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    try {
        raster::SourceImage source(dir / "image");
        EXPECT_EQ(source.format(), "TGA");
        source.pixels();
        FAIL() << "decoded";
    } catch (const raster::Error& error) {
        const bool memory_or_data = c.kind == ErrorKind::too_large && error.kind() == ErrorKind::truncated;
        EXPECT_TRUE(error.kind() == c.kind || memory_or_data) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tga, TgaFailure,
    testing::Values(BadTga{"raw_rows_cut_short", header(2, 4, 4, 24, 0) + Bytes(30, 1), ErrorKind::truncated},
                    BadTga{"rle_packet_cut_short", header(10, 4, 1, 24, 0) + Bytes{0x83, 1, 2}, ErrorKind::truncated},
                    BadTga{"index_past_the_colour_map", header(1, 2, 1, 8, 0, {0, 2, 24}) + Bytes(6, 0) + Bytes{1, 2},
                           ErrorKind::corrupt},
                    // The largest TGA there is (65535 x 65535, 16 GiB decoded) with no
                    // pixels: refused for its size where memory is short, else found
                    // too short for its pixels; either way before they are allocated.
                    BadTga{"largest_header_no_data", header(2, 65535, 65535, 32, 8) + Bytes(3, 0),
                           ErrorKind::too_large}),
    [](const testing::TestParamInfo<BadTga>& info) { return std::string(info.param.name); });

}  // namespace
