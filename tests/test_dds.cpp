// DirectDraw Surface sources, made byte by byte: pixels described by channel
// masks in any order and width, the DX10 header's DXGI formats, BC1 to BC5
// blocks (their expected colours worked out by the D3D rule below, by hand),
// only the first surface of a cube map, damaged files, and refusals that
// name the variant. ImageMagick's own DDS files are checked against its own
// decode of them.

#include "raster/error.h"
#include "raster/floating_point.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::first;
using korvel_test::le32;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

constexpr std::uint32_t fourcc(const char (&c)[5])
{
    return std::uint32_t(std::uint8_t(c[0])) | std::uint32_t(std::uint8_t(c[1])) << 8 |
           std::uint32_t(std::uint8_t(c[2])) << 16 | std::uint32_t(std::uint8_t(c[3])) << 24;
}

constexpr std::uint32_t alpha_pixels = 0x1, alpha_only = 0x2, has_fourcc = 0x4, rgb = 0x40, yuv = 0x200,
                        luminance = 0x20000;

struct PixelFormat {
    std::uint32_t flags = 0;
    std::uint32_t code = 0;  // FourCC
    std::uint32_t bits = 0;
    std::uint32_t r = 0, g = 0, b = 0, a = 0;
};

// "DDS " and the 124-byte header; `caps2` says cube map or volume.
Bytes header(std::uint32_t width, std::uint32_t height, const PixelFormat& pf, std::uint32_t caps2 = 0,
             std::uint32_t mip_levels = 1, std::uint32_t pf_size = 32)
{
    Bytes h = {'D', 'D', 'S', ' '};
    h = h + le32(124) + le32(0x1007) + le32(height) + le32(width) + le32(0) + le32(0) + le32(mip_levels);
    h.resize(h.size() + 44, 0);
    h = h + le32(pf_size) + le32(pf.flags) + le32(pf.code) + le32(pf.bits) + le32(pf.r) + le32(pf.g) + le32(pf.b) +
        le32(pf.a);
    h = h + le32(0x1000) + le32(caps2) + le32(0) + le32(0) + le32(0);
    return h;
}

PixelFormat masks(std::uint32_t flags, std::uint32_t bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                  std::uint32_t a)
{
    return {flags, 0, bits, r, g, b, a};
}

PixelFormat four_cc(std::uint32_t code)
{
    return {has_fourcc, code, 0, 0, 0, 0, 0};
}

// The header and the DX10 header behind it.
Bytes dx10(std::uint32_t width, std::uint32_t height, std::uint32_t dxgi, std::uint32_t dimension = 3,
           std::uint32_t alpha_mode = 0)
{
    return header(width, height, four_cc(fourcc("DX10"))) + le32(dxgi) + le32(dimension) + le32(0) + le32(1) +
           le32(alpha_mode);
}

// Colour blocks of BC1 to BC3. End colours 0xffe0 (255, 255, 0) and 0x081f
// (8, 0, 255), 5-6-5 widened by repeating the top bits. With c0 > c1 the
// colours between are (2 c0 + c1) / 3 and (c0 + 2 c1) / 3, rounded down:
// (518/3, 510/3, 255/3) = (172, 170, 85) and (271/3, 255/3, 510/3) =
// (90, 85, 170). Rounding to nearest would give 173 for the first red.
// Indices: row 0 is 0 1 2 3, row 1 is 3 2 1 0.
const Bytes yellow_blue = {0xe0, 0xff, 0x1f, 0x08, 0xe4, 0x1b, 0xff, 0xff};
// The same ends swapped (c0 < c1): in BC1 three colours, the middle one
// (c0 + c1) / 2 = (131, 127, 127), and transparent black; in BC2 and BC3
// still four colours, now (90, 85, 170) and (172, 170, 85).
const Bytes blue_yellow = {0x1f, 0x08, 0xe0, 0xff, 0xe4, 0x1b, 0xff, 0xff};

// Value blocks of BC3 alpha, BC4 and BC5, indices 0 to 7 over the first
// two rows (3 bits each, 0xfac688 little-endian), the rest 0.
// Ends 200 > 10: six between, ((8 - k) 200 + (k - 1) 10) / 7 rounded down:
// 172 145 118 91 64 37.
const Bytes values_200_10 = {200, 10, 0x88, 0xc6, 0xfa, 0, 0, 0};
const Bytes alpha_200_10 = {200, 10, 172, 145, 118, 91, 64, 37};
// Ends 10 <= 200: four between, ((6 - k) 10 + (k - 1) 200) / 5: 48 86 124
// 162, then 0 and 255.
const Bytes values_10_200 = {10, 200, 0x88, 0xc6, 0xfa, 0, 0, 0};
const Bytes alpha_10_200 = {10, 200, 48, 86, 124, 162, 0, 255};

struct DdsCase {
    const char* name;
    Bytes file;
    Layout layout;
    int depth;
    Bytes samples;  // the decoded image's, top row first; 16-bit big-endian
};

class DdsLayout : public testing::TestWithParam<DdsCase> {};

TEST_P(DdsLayout, IsTheTopLevelOfTheFirstSurface)
{
    const DdsCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image.dds", c.file);
    EXPECT_EQ(raster::SourceImage(dir / "image.dds").format(), "DDS");
    // One row first, then the rest: blocks cover four rows at a time.
    const raster::Image image = korvel_test::read_in_bands(dir / "image.dds", 1);
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    Dds, DdsLayout,
    testing::Values(
        // Masks in the usual BGR byte order, then in RGB order.
        DdsCase{"rgb24_bgr", header(2, 1, masks(rgb, 24, 0xff0000, 0xff00, 0xff, 0)) + Bytes{1, 2, 3, 4, 5, 6},
                Layout::rgb, 8, {3, 2, 1, 6, 5, 4}},
        DdsCase{"rgb24_rgb", header(1, 2, masks(rgb, 24, 0xff, 0xff00, 0xff0000, 0)) + Bytes{1, 2, 3, 4, 5, 6},
                Layout::rgb, 8, {1, 2, 3, 4, 5, 6}},
        // X8R8G8B8: the fourth byte is no alpha without the alpha flag.
        DdsCase{"xrgb32", header(1, 1, masks(rgb, 32, 0xff0000, 0xff00, 0xff, 0xff000000)) + Bytes{1, 2, 3, 4},
                Layout::rgb, 8, {3, 2, 1}},
        // A8B8G8R8; colour under zero alpha kept as stored.
        DdsCase{"abgr32_alpha_as_stored",
                header(2, 1, masks(rgb | alpha_pixels, 32, 0xff, 0xff00, 0xff0000, 0xff000000)) +
                    Bytes{10, 20, 30, 0, 40, 50, 60, 128},
                Layout::rgba, 8, {10, 20, 30, 0, 40, 50, 60, 128}},
        DdsCase{"luminance8", header(3, 1, masks(luminance, 8, 0xff, 0, 0, 0)) + Bytes{0, 128, 255}, Layout::grey, 8,
                {0, 128, 255}},
        DdsCase{"luminance8_alpha8", header(1, 1, masks(luminance | alpha_pixels, 16, 0xff, 0, 0, 0xff00)) +
                                         Bytes{7, 200},
                Layout::grey_alpha, 8, {7, 200}},
        // Alpha alone is alpha over black.
        DdsCase{"alpha8", header(2, 1, masks(alpha_only, 8, 0, 0, 0, 0xff)) + Bytes{9, 250}, Layout::grey_alpha, 8,
                {0, 9, 0, 250}},
        // 5-6-5 widened by repeating the top bits: red 16 -> 132, green 32
        // -> 130, blue 1 -> 8; all ones -> 255.
        DdsCase{"r5g6b5", header(2, 1, masks(rgb, 16, 0xf800, 0x7e0, 0x1f, 0)) + Bytes{0x01, 0x84, 0xff, 0xff},
                Layout::rgb, 8, {132, 130, 8, 255, 255, 255}},
        DdsCase{"a1r5g5b5", header(2, 1, masks(rgb | alpha_pixels, 16, 0x7c00, 0x3e0, 0x1f, 0x8000)) +
                                Bytes{0x00, 0x7c, 0x1f, 0x80},
                Layout::rgba, 8, {255, 0, 0, 0, 0, 0, 255, 255}},
        // Each 4-bit value v becomes 17 v.
        DdsCase{"a4r4g4b4", header(1, 1, masks(rgb | alpha_pixels, 16, 0xf00, 0xf0, 0xf, 0xf000)) + Bytes{0x34, 0x12},
                Layout::rgba, 8, {34, 51, 68, 17}},
        DdsCase{"luminance16", header(2, 1, masks(luminance, 16, 0xffff, 0, 0, 0)) + Bytes{0x34, 0x12, 0xff, 0xff},
                Layout::grey, 16, {0x12, 0x34, 0xff, 0xff}},
        // A2B10G10R10: 10-bit channels make a 16-bit image: 0x200 -> 0x8020,
        // alpha 1 of 2 bits -> 0x5555.
        DdsCase{"a2b10g10r10",
                header(1, 1, masks(rgb | alpha_pixels, 32, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000)) +
                    le32(0x3ff | 0x200u << 20 | 1u << 30),
                Layout::rgba, 16, {0xff, 0xff, 0, 0, 0x80, 0x20, 0x55, 0x55}},
        // D3DFMT_A16B16G16R16 by its number as FourCC.
        DdsCase{"fourcc_36_rgba16", header(1, 1, four_cc(36)) + Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Layout::rgba, 16,
                {2, 1, 4, 3, 6, 5, 8, 7}},
        // A cube map with mip levels: the first level of the first face only.
        DdsCase{"cube_map_first_face", header(1, 1, masks(luminance, 8, 0xff, 0, 0, 0), 0xfe00, 2) +
                                           Bytes{11, 99, 21, 99, 31, 99, 41, 99, 51, 99, 61, 99},
                Layout::grey, 8, {11}},
        DdsCase{"dx10_r8g8b8a8_srgb", dx10(1, 1, 29) + Bytes{1, 2, 3, 4}, Layout::rgba, 8, {1, 2, 3, 4}},
        DdsCase{"dx10_b8g8r8a8", dx10(1, 1, 87) + Bytes{1, 2, 3, 4}, Layout::rgba, 8, {3, 2, 1, 4}},
        DdsCase{"dx10_b8g8r8x8", dx10(1, 1, 88) + Bytes{1, 2, 3, 4}, Layout::rgb, 8, {3, 2, 1}},
        DdsCase{"dx10_r8", dx10(2, 1, 61) + Bytes{5, 6}, Layout::grey, 8, {5, 6}},
        DdsCase{"dx10_r8g8_blue_zero", dx10(1, 1, 49) + Bytes{5, 6}, Layout::rgb, 8, {5, 6, 0}},
        DdsCase{"dx10_r16", dx10(1, 1, 56) + Bytes{0xcd, 0xab}, Layout::grey, 16, {0xab, 0xcd}},
        // A 1-D texture array is read like a 2-D one.
        DdsCase{"dx10_texture1d", dx10(2, 1, 61, 2) + Bytes{5, 6}, Layout::grey, 8, {5, 6}},
        // 5 x 2 pixels in two blocks, cropped: the second block is BC1's
        // three-colour mode, its index 3 transparent black.
        DdsCase{"bc1_cropped_with_transparent_black",
                header(5, 2, four_cc(fourcc("DXT1"))) + yellow_blue +
                    Bytes{0x1f, 0x08, 0xe0, 0xff, 0x02, 0x03, 0x00, 0x00},
                Layout::rgba, 8,
                {255, 255, 0, 255, 8,   0,   255, 255, 172, 170, 85, 255, 90, 85, 170, 255, 131, 127, 127, 255,
                 90,  85,  170, 255, 172, 170, 85, 255, 8,  0,   255, 255, 255, 255, 0,  255, 0,   0,   0,   0}},
        DdsCase{"dx10_bc1", dx10(4, 1, 71) + yellow_blue, Layout::rgba, 8,
                {255, 255, 0, 255, 8, 0, 255, 255, 172, 170, 85, 255, 90, 85, 170, 255}},
        // Explicit 4-bit alpha 0, 5, 10, 15 -> 0, 85, 170, 255; colours
        // always four, even with c0 < c1.
        DdsCase{"bc2_four_colours_whatever_the_order",
                header(4, 1, four_cc(fourcc("DXT3"))) + Bytes{0x50, 0xfa, 0, 0, 0, 0, 0, 0} + blue_yellow,
                Layout::rgba, 8, {8, 0, 255, 0, 255, 255, 0, 85, 90, 85, 170, 170, 172, 170, 85, 255}},
        // 8 x 2 pixels: alpha blocks with both orderings of their ends.
        DdsCase{"bc3_both_alpha_modes",
                header(8, 2, four_cc(fourcc("DXT5"))) + values_200_10 + blue_yellow + values_10_200 + yellow_blue,
                Layout::rgba, 8,
                {8,   0,   255, alpha_200_10[0], 255, 255, 0,   alpha_200_10[1], 90,  85,  170, alpha_200_10[2],
                 172, 170, 85,  alpha_200_10[3], 255, 255, 0,   alpha_10_200[0], 8,   0,   255, alpha_10_200[1],
                 172, 170, 85,  alpha_10_200[2], 90,  85,  170, alpha_10_200[3], 172, 170, 85,  alpha_200_10[4],
                 90,  85,  170, alpha_200_10[5], 255, 255, 0,   alpha_200_10[6], 8,   0,   255, alpha_200_10[7],
                 90,  85,  170, alpha_10_200[4], 172, 170, 85,  alpha_10_200[5], 8,   0,   255, alpha_10_200[6],
                 255, 255, 0,   alpha_10_200[7]}},
        DdsCase{"bc4_ati1", header(4, 2, four_cc(fourcc("ATI1"))) + values_10_200, Layout::grey, 8, alpha_10_200},
        DdsCase{"bc4_dx10", dx10(4, 2, 80) + values_200_10, Layout::grey, 8, alpha_200_10},
        // Red from the first value block, green from the second, blue 0;
        // 2 x 1 pixels of a single block.
        DdsCase{"bc5_ati2", header(2, 1, four_cc(fourcc("ATI2"))) + values_200_10 + values_10_200, Layout::rgb, 8,
                {200, 10, 0, 10, 200, 0}}),
    [](const testing::TestParamInfo<DdsCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Dds, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", first(header(4, 4, four_cc(fourcc("DXT1"))), 60), ErrorKind::truncated},
        Damage{"dx10_header_cut_short", header(4, 4, four_cc(fourcc("DX10"))) + le32(71), ErrorKind::truncated},
        // 8 x 8 pixels are four blocks; three given.
        Damage{"blocks_cut_short", header(8, 8, four_cc(fourcc("DXT1"))) + yellow_blue + yellow_blue + yellow_blue,
               ErrorKind::truncated},
        Damage{"rows_cut_short", header(3, 2, masks(rgb, 24, 0xff0000, 0xff00, 0xff, 0)) + Bytes(17, 1),
               ErrorKind::truncated},
        Damage{"no_width", header(0, 4, four_cc(fourcc("DXT1"))) + yellow_blue, ErrorKind::corrupt},
        Damage{"pixel_format_size_24", header(4, 4, four_cc(fourcc("DXT1")), 0, 1, 24) + yellow_blue,
               ErrorKind::corrupt},
        Damage{"overlapping_masks", header(1, 1, masks(rgb, 32, 0xff0000, 0xffff, 0xff, 0)) + Bytes(4, 1),
               ErrorKind::corrupt},
        Damage{"mask_in_two_runs", header(1, 1, masks(rgb, 32, 0xff00ff, 0xff00, 0, 0)) + Bytes(4, 1),
               ErrorKind::corrupt},
        Damage{"mask_past_the_pixel", header(1, 1, masks(rgb, 16, 0xff0000, 0xff00, 0xff, 0)) + Bytes(4, 1),
               ErrorKind::corrupt},
        Damage{"twelve_bit_pixels", header(1, 1, masks(rgb, 12, 0xf00, 0xf0, 0xf, 0)) + Bytes(4, 1),
               ErrorKind::corrupt},
        Damage{"no_pixel_format_flags", header(1, 1, masks(0, 8, 0xff, 0, 0, 0)) + Bytes(4, 1), ErrorKind::corrupt},
        Damage{"dx10_buffer", dx10(1, 1, 28, 1) + Bytes(4, 1), ErrorKind::corrupt},
        Damage{"bc7", dx10(4, 4, 98) + Bytes(16, 0), ErrorKind::unsupported, "BC7 compression"},
        Damage{"bc6h", dx10(4, 4, 95) + Bytes(16, 0), ErrorKind::unsupported, "BC6H compression"},
        Damage{"dxgi_half_floats", dx10(1, 1, 10) + Bytes(8, 0), ErrorKind::unsupported,
               "DXGI format 10 (R16G16B16A16_FLOAT): " + std::string(raster::floating_point_refusal)},
        Damage{"dxgi_signed", dx10(1, 1, 31) + Bytes(4, 0), ErrorKind::unsupported,
               "DXGI format 31 (R8G8B8A8_SNORM)"},
        Damage{"dxgi_premultiplied", dx10(1, 1, 28, 3, 2) + Bytes(4, 0), ErrorKind::unsupported, "premultiplied"},
        Damage{"dxt2_premultiplied", header(4, 4, four_cc(fourcc("DXT2"))) + Bytes(16, 0), ErrorKind::unsupported,
               "premultiplied alpha (FourCC 'DXT2')"},
        Damage{"fourcc_float", header(1, 1, four_cc(113)) + Bytes(8, 0), ErrorKind::unsupported,
               std::string(raster::floating_point_refusal)},
        Damage{"fourcc_unknown", header(4, 4, four_cc(fourcc("ETC1"))) + Bytes(8, 0), ErrorKind::unsupported,
               "FourCC 'ETC1'"},
        Damage{"yuv", header(1, 1, masks(yuv, 32, 0xff, 0xff00, 0xff0000, 0)) + Bytes(4, 0), ErrorKind::unsupported,
               "YUV"},
        // 2^32 - 1 pixels each way: more than 64 bits of pixels.
        Damage{"huge_header", header(0xffffffff, 0xffffffff, four_cc(fourcc("DXT5"))) + Bytes(64, 0),
               ErrorKind::too_large},
        // 100000 x 100000 BC1 (40 GB decoded) with one block of data.
        Damage{"large_header_one_block", header(100000, 100000, four_cc(fourcc("DXT1"))) + yellow_blue,
               ErrorKind::too_large}),
    korvel_test::damage_name);

// ImageMagick 6.9.11 wrote these without mip maps, the DXT files from a
// 9 x 6 plasma over an alpha gradient (blocks cropped both ways, in-between
// colours that are not whole thirds), the BGRA one from a 7 x 5 gradient,
// and decoded them to RGBA PNGs. Its BC decoder rounds the in-between
// colours and alpha values down, as we do, so they agree exactly. Its DXT3
// option writes DXT5, so BC2 is covered by the tests above only.
TEST(Dds, ImageMagickFilesDecodeAsImageMagickDecodesThem)
{
    for (const char* stem : {"imagemagick_dxt1", "imagemagick_dxt5", "imagemagick_bgra"}) {
        SCOPED_TRACE(stem);
        raster::SourceImage source(korvel_test::test_data(std::string(stem) + ".dds"));
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, Layout::rgba);
        EXPECT_EQ(image.depth, 8);
        EXPECT_EQ(korvel_test::compare_with_reference(image, korvel_test::test_data(std::string(stem) + ".png")),
                  std::nullopt);
    }
}

}  // namespace
