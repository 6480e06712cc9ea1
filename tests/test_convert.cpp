/*
 * Checks raster::prepare_for_jpeg on images of one pixel and raster::crop on a small image with
 * numbered bytes. Each conversion case is built by one_pixel, converted, and read back by rgb_of,
 * so the expected result is three 8-bit RGB samples whatever layout and depth went in.
 */
#include "raster/convert.h"
#include "raster/crop.h"

#include <gtest/gtest.h>

#include <array>

using raster::Image;
using raster::Layout;

namespace {

// The samples must already fit the layout and depth, since nothing is checked here. Samples below
// 8 bits take a whole byte each, unpacked; 16-bit ones take two bytes, high byte first, so {0x12,
// 0x34} becomes 18.
Image one_pixel(Layout layout, int depth, raster::Samples samples)
{
    Image image;
    image.width = 1;
    image.height = 1;
    image.layout = layout;
    image.depth = depth;
    image.samples = std::move(samples);
    return image;
}

std::array<int, 3> rgb_of(const Image& image)
{
    EXPECT_EQ(image.layout, Layout::rgb);
    EXPECT_EQ(image.depth, 8);
    return {image.samples[0], image.samples[1], image.samples[2]};
}

}  // namespace

// Each channel is (c * a + 255 * (255 - a)) / 255, rounded to nearest. For c = 0 and a = 128 that
// is 255 * 127 / 255 = 127.
TEST(Convert, FlattensRgbaOntoWhiteWithExactRounding)
{
    const struct {
        raster::Samples rgba;
        std::array<int, 3> rgb;
    } cases[] = {
        {{255, 0, 0, 128}, {255, 127, 127}},
        {{0, 0, 0, 0}, {255, 255, 255}},
        {{12, 34, 56, 0}, {255, 255, 255}},
        {{12, 34, 56, 255}, {12, 34, 56}},
        {{0, 100, 200, 1}, {254, 254, 255}},  // 254.0, 254.39, 254.78 to the nearest
        {{0, 0, 0, 127}, {128, 128, 128}},    // 128.0
        {{0, 0, 0, 254}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rgba));
        EXPECT_EQ(rgb_of(raster::prepare_for_jpeg(one_pixel(Layout::rgba, 8, c.rgba))), c.rgb);
    }
    // 16-bit RGBA goes the same way after scaling to 8 bits.
    EXPECT_EQ(rgb_of(raster::prepare_for_jpeg(one_pixel(Layout::rgba, 16, {255, 255, 0, 0, 0, 0, 128, 128}))),
              (std::array<int, 3>{255, 127, 127}));
}

TEST(Convert, OtherLayoutsBecomeRgbWithoutFlattening)
{
    // Index 1 picks the transparent black entry, which blending onto white would turn to 255.
    Image palette = one_pixel(Layout::palette, 2, {1});
    palette.palette = {{1, 2, 3, 255}, {0, 0, 0, 0}};
    Image bad_index = one_pixel(Layout::palette, 8, {9});
    bad_index.palette = {{1, 2, 3, 255}};
    // Grey of 4 bits scales by 255 / 15, so 7 becomes 119. A CMYK channel is (255 - ink) * (255 -
    // K) / 255: in "CMYK half" green is 127 * 127 / 255 = 63.25, hence 63.
    const struct {
        const char* name;
        Image image;
        std::array<int, 3> rgb;
    } cases[] = {
        {"1-bit white", one_pixel(Layout::grey, 1, {1}), {255, 255, 255}},
        {"4-bit grey", one_pixel(Layout::grey, 4, {7}), {119, 119, 119}},
        {"16-bit grey", one_pixel(Layout::grey, 16, {0x80, 0x80}), {128, 128, 128}},
        {"grey + alpha drops alpha", one_pixel(Layout::grey_alpha, 8, {90, 0}), {90, 90, 90}},
        {"transparent black stays black", palette, {0, 0, 0}},
        {"index past the palette", bad_index, {0, 0, 0}},
        {"16-bit RGB", one_pixel(Layout::rgb, 16, {0xff, 0xff, 0x00, 0x00, 0x12, 0x34}), {255, 0, 18}},
        {"CMYK white", one_pixel(Layout::cmyk, 8, {0, 0, 0, 0}), {255, 255, 255}},
        {"CMYK black", one_pixel(Layout::cmyk, 8, {0, 0, 0, 255}), {0, 0, 0}},
        {"CMYK cyan", one_pixel(Layout::cmyk, 8, {255, 0, 0, 0}), {0, 255, 255}},
        {"CMYK half", one_pixel(Layout::cmyk, 8, {0, 128, 0, 128}), {127, 63, 127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rgb_of(raster::prepare_for_jpeg(c.image)), c.rgb);
    }
}

TEST(Crop, CutsTheBoxAndKeepsLayoutPaletteAndProfile)
{
    // Two 16-bit channels make 4 bytes per pixel, 20 per row and 80 in all, so every byte can hold
    // its own offset without wrapping.
    Image image;
    image.width = 5;
    image.height = 4;
    image.layout = Layout::grey_alpha;
    image.depth = 16;
    image.icc_profile = {1, 2, 3};
    image.colour_key = std::array<std::uint16_t, 3>{7, 0, 0};
    image.allocate();
    for (std::size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = static_cast<std::uint8_t>(i);
    // The box is left, top, right, bottom with the last two exclusive: 5 - 3 = 2 columns and 4 - 1
    // = 3 rows.
    const Image tile = raster::crop(image, {3, 1, 5, 4});
    EXPECT_EQ(tile.width, 2);
    EXPECT_EQ(tile.height, 3);
    EXPECT_EQ(tile.layout, Layout::grey_alpha);
    EXPECT_EQ(tile.depth, 16);
    EXPECT_EQ(tile.icc_profile, image.icc_profile);
    EXPECT_EQ(tile.colour_key, image.colour_key);
    ASSERT_EQ(tile.samples.size(), 2u * 3u * 4u);
    // Row 1 starts at byte 20 of the source; column 3 is 12 bytes into it.
    EXPECT_EQ(tile.samples[0], 32);
    // The second tile row starts 8 bytes in and comes from source row 2: 40 + 12 = 52.
    EXPECT_EQ(tile.samples[8], 52);
    EXPECT_EQ(tile.samples.back(), 79);
}
