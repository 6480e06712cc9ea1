// BMP sources built byte by byte: every bitmap header size, every depth,
// bit fields of odd masks, RLE8 and RLE4 with deltas and early ends, a V5
// colour profile, JPEG and PNG streams inside; damaged files by kind. Each
// read whole and in bands, the pixels worked out by hand.

#include "raster/encoders/encoders.h"
#include "raster/error.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::first;
using korvel_test::le;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

// LE 16-bit or 32-bit pixels, as a row's bytes.
Bytes words16(std::initializer_list<std::uint32_t> values)
{
    Bytes out;
    for (std::uint32_t v : values)
        out = out + le(v, 2);
    return out;
}
Bytes words32(std::initializer_list<std::uint32_t> values)
{
    Bytes out;
    for (std::uint32_t v : values)
        out = out + le(v, 4);
    return out;
}

struct Rgb {
    std::uint8_t r, g, b;
};

// Palette entries as stored: blue, green, red, and a reserved byte (none
// in OS/2 1.x files).
Bytes entries(const std::vector<Rgb>& colours, bool four_bytes = true)
{
    Bytes out;
    for (const Rgb& c : colours) {
        out = out + Bytes{c.b, c.g, c.r};
        if (four_bytes)
            out.push_back(0x55);
    }
    return out;
}

constexpr std::uint32_t mbed = 0x4d424544;

// A bitmap file: its header of `size` bytes, masks in the header where it
// has room for them (else after it), palette, pixels, and an embedded
// profile after the pixels.
struct Dib {
    std::uint32_t size = 40;
    std::int32_t width = 1, height = 1;
    int bits = 8;
    std::uint32_t compression = 0;
    std::uint32_t colours_used = 0;
    std::vector<std::uint32_t> masks = {};
    Bytes palette = {};
    Bytes pixels = {};
    Bytes profile = {};
    int planes = 1;
    std::int64_t pixels_at = -1;  // else right after the palette
};

Bytes file(const Dib& d)
{
    Bytes h(d.size, 0);
    auto put = [&h](std::size_t at, std::uint64_t value, int bytes) {
        const Bytes b = le(value, bytes);
        std::copy(b.begin(), b.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, d.size, 4);
    if (d.size == 12) {
        put(4, std::uint32_t(d.width), 2);
        put(6, std::uint32_t(d.height), 2);
        put(8, std::uint32_t(d.planes), 2);
        put(10, std::uint32_t(d.bits), 2);
    } else {
        put(4, std::uint32_t(d.width), 4);
        put(8, std::uint32_t(d.height), 4);
        put(12, std::uint32_t(d.planes), 2);
        put(14, std::uint32_t(d.bits), 2);
    }
    if (d.size >= 40) {
        put(16, d.compression, 4);
        put(20, d.pixels.size(), 4);
        put(32, d.colours_used, 4);
    }
    const std::size_t held = d.size >= 52 && d.size != 64 ? std::min<std::size_t>(d.masks.size(), d.size >= 56 ? 4 : 3) : 0;
    for (std::size_t i = 0; i < held; ++i)
        put(40 + 4 * i, d.masks[i], 4);
    Bytes after;
    for (std::size_t i = held; i < d.masks.size(); ++i)
        after = after + le(d.masks[i], 4);
    if (!d.profile.empty()) {
        put(56, mbed, 4);
        put(112, d.size + after.size() + d.palette.size() + d.pixels.size(), 4);
        put(116, d.profile.size(), 4);
    }
    const std::size_t data_at = 14 + d.size + after.size() + d.palette.size();
    const std::size_t total = data_at + d.pixels.size() + d.profile.size();
    return Bytes{'B', 'M'} + le(total, 4) + le(0, 4) + le(d.pixels_at >= 0 ? std::uint64_t(d.pixels_at) : data_at, 4) +
           h + after + d.palette + d.pixels + d.profile;
}

const std::vector<Rgb> three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
const std::vector<Rgb> two = {{10, 20, 30}, {200, 100, 50}};

struct BmpCase {
    const char* name;
    Bytes file;
    Layout layout;
    int depth;
    Bytes samples;                // palette indices, or RGB(A) (16-bit big-endian)
    std::vector<Rgb> colours = {};  // the palette's first entries, opaque
    std::size_t palette_size = 0;   // the rest are opaque black, but for a last transparent one
    bool transparent_last = false;
    Bytes profile = {};
};

void PrintTo(const BmpCase& c, std::ostream* out)
{
    *out << c.name;
}

class BmpPixels : public testing::TestWithParam<BmpCase> {};

TEST_P(BmpPixels, AreAsWorkedOutByHand)
{
    const BmpCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image.bmp", c.file);
    EXPECT_EQ(raster::SourceImage(dir / "image.bmp").format(), "BMP");
    for (const korvel_test::ReadWay& way : korvel_test::read_ways) {
        SCOPED_TRACE(way.name);
        const raster::Image image = korvel_test::read_image(dir / "image.bmp", way);
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
        EXPECT_EQ(image.icc_profile, c.profile);
        ASSERT_EQ(image.palette.size(), c.palette_size);
        for (std::size_t i = 0; i < c.palette_size; ++i) {
            const raster::PaletteEntry& got = image.palette[i];
            const bool clear = c.transparent_last && i + 1 == c.palette_size;
            const Rgb want = i < c.colours.size() ? c.colours[i] : Rgb{0, 0, 0};
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == (clear ? 0 : 255))
                << "entry " << i;
        }
    }
}

std::vector<Rgb> ramp256()
{
    std::vector<Rgb> out;
    for (int i = 0; i < 256; ++i)
        out.push_back({std::uint8_t(i), 0, 0});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, BmpPixels,
    testing::Values(
        // Stored bottom row first, rows padded to 4 bytes, 3-byte entries.
        BmpCase{"core_header_8_bit", file({12, 2, 2, 8, 0, 0, {}, entries(three, false), {0, 1, 0, 0, 2, 0, 0, 0}}),
                Layout::palette, 8, {2, 0, 0, 1}, three, 256},
        // No count in 16 bytes: 16 entries by default, cut to the two that
        // fit before the pixels. Top-down.
        BmpCase{"os2_short_header_4_bit_top_down",
                file({16, 3, -2, 4, 0, 0, {}, entries(two), {0x10, 0x10, 0, 0, 0x01, 0x00, 0, 0}}), Layout::palette, 4,
                {1, 0, 1, 0, 1, 0}, two, 16},
        BmpCase{"os2_header_1_bit_across_bytes", file({64, 9, 1, 1, 0, 2, {}, entries(two), {0xb3, 0x80, 0, 0}}),
                Layout::palette, 1, {1, 0, 1, 1, 0, 0, 1, 1, 1}, two, 2},
        BmpCase{"info_header_2_bit", file({40, 5, 1, 2, 0, 4, {}, entries({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}), {0x1b, 0xc0, 0, 0}}),
                Layout::palette, 2, {0, 1, 2, 3, 3}, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, 4},
        // Index 5 of a palette of two: opaque black.
        BmpCase{"index_beyond_the_palette", file({40, 3, 1, 8, 0, 2, {}, entries(two), {0, 1, 5, 0}}), Layout::palette, 8,
                {0, 1, 5}, two, 256},
        BmpCase{"v2_header_bit_fields_in_the_high_bytes",
                file({52, 2, 1, 32, 3, 0, {0xff000000, 0x00ff0000, 0x0000ff00}, {}, words32({0x11223344, 0xaabbccdd})}),
                Layout::rgb, 8, {0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc}},
        BmpCase{"v3_header_alpha_mask",
                file({56, 2, 1, 32, 3, 0, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, {}, words32({0x80102030, 0x00ffffff})}),
                Layout::rgba, 8, {0x10, 0x20, 0x30, 0x80, 0xff, 0xff, 0xff, 0x00}},
        // 5-6-5: green 32 of 63 is 129.5 rounded up, blue 16 of 31 is 131.6.
        BmpCase{"v4_header_565", file({108, 2, 1, 16, 3, 0, {0xf800, 0x07e0, 0x001f, 0}, {}, words16({0xf800, 0x0410})}),
                Layout::rgb, 8, {255, 0, 0, 0, 130, 132}},
        BmpCase{"v5_header_embedded_profile",
                file({124, 2, 1, 24, 0, 0, {}, {}, {3, 2, 1, 6, 5, 4, 0, 0}, {'p', 'r', 'o', 'f', 'i', 'l', 'e'}}),
                Layout::rgb, 8, {1, 2, 3, 4, 5, 6}, {}, 0, false, {'p', 'r', 'o', 'f', 'i', 'l', 'e'}},
        BmpCase{"24_bit_top_down_padded",
                file({40, 3, -2, 24, 0, 0, {}, {}, {3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0, 30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0}}),
                Layout::rgb, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        // The fourth byte of uncompressed 32-bit pixels is not alpha.
        BmpCase{"32_bit_fourth_byte_ignored", file({40, 2, 1, 32, 0, 0, {}, {}, {3, 2, 1, 0x80, 6, 5, 4, 0xff}}),
                Layout::rgb, 8, {1, 2, 3, 4, 5, 6}},
        // 5-5-5 with the top bit set, which is not alpha; 1 of 31 is 8.2.
        BmpCase{"16_bit_555", file({40, 2, 1, 16, 0, 0, {}, {}, words16({0xfc00, 0x0421})}), Layout::rgb, 8,
                {255, 0, 0, 8, 8, 8}},
        // 10-10-10-2 to 16 bits: green 512 of 1023 is 32800.03, alpha 1 of 3 a third.
        BmpCase{"bit_fields_10_10_10_2",
                file({124, 1, 1, 32, 3, 0, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000}, {}, words32({0x7ff80000})}),
                Layout::rgba, 16, {0xff, 0xff, 0x80, 0x20, 0x00, 0x00, 0x55, 0x55}},
        // One bit of red, one of green, two of blue (1 of 3 is 85).
        BmpCase{"bit_fields_of_one_and_two_bits", file({40, 2, 1, 16, 3, 0, {0x1, 0x2, 0xc}, {}, words16({0x5, 0xe})}),
                Layout::rgb, 8, {255, 0, 85, 0, 255, 255}},
        // 16 bits of red kept exactly; 8-bit green and blue widened by 257.
        BmpCase{"bit_fields_16_bits_wide",
                file({40, 1, 1, 32, 3, 0, {0xffff0000, 0x0000ff00, 0x000000ff}, {}, words32({0x12348001})}), Layout::rgb,
                16, {0x12, 0x34, 0x80, 0x80, 0x01, 0x01}},
        BmpCase{"alpha_bit_fields_after_an_info_header",
                file({40, 1, 1, 32, 6, 0, {0xff000000, 0x0000ff00, 0x000000ff, 0x00ff0000}, {}, words32({0x11223344})}),
                Layout::rgba, 8, {0x11, 0x33, 0x44, 0x22}},
        // Bottom row: 1 1, then a delta of (1, 1) to the middle row's last
        // pixel: 0, end of line; top row absolute 1 0 1, end of bitmap.
        // The rest is the added transparent entry 2.
        BmpCase{"rle8_delta_and_early_end",
                file({40, 4, 3, 8, 1, 2, {}, entries(two),
                      {2, 1, 0, 2, 1, 1, 1, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1}}),
                Layout::palette, 8, {1, 0, 1, 2, 2, 2, 2, 0, 1, 1, 2, 2}, two, 3, true},
        // Absolute 5 pixels in 3 bytes, padded to 4; a run alternating
        // nibbles; the data ends with the last row complete.
        BmpCase{"rle4_absolute_and_run",
                file({40, 5, 2, 4, 2, 3, {}, entries(three), {0, 5, 0x12, 0x01, 0x20, 0, 0, 0, 5, 0x21}}),
                Layout::palette, 4, {2, 1, 2, 1, 2, 1, 2, 0, 1, 2}, three, 3},
        // 256 colours leave no entry for the skipped pixel: RGBA.
        BmpCase{"rle8_skip_with_a_full_palette", file({40, 2, 1, 8, 1, 0, {}, entries(ramp256()), {1, 255, 0, 1}}),
                Layout::rgba, 8, {255, 0, 0, 255, 0, 0, 0, 0}},
        BmpCase{"rle8_top_down", file({40, 2, -2, 8, 1, 2, {}, entries(two), {2, 1, 0, 0, 1, 0, 1, 1}}), Layout::palette,
                8, {1, 1, 0, 1}, two, 2}),
    [](const testing::TestParamInfo<BmpCase>& info) { return std::string(info.param.name); });

// An RLE bitmap whose data ends early: its bottom row in index 5 of a
// palette of two, then the end of bitmap. Entries 2 to 5 are opaque black;
// the rows never reached are the transparent entry after them, the same on
// every run.
TEST(BmpRle, EarlyEndIsTransparentAndIndicesPastThePaletteBlack)
{
    const int side = 16;
    TempDir dir;
    korvel_test::write_bytes(dir / "early-end.bmp",
                             file({40, side, side, 8, 1, 2, {}, entries(two), {side, 5, 0, 1}}));
    raster::SourceImage source(dir / "early-end.bmp");
    const raster::Image& image = source.pixels();
    ASSERT_EQ(image.layout, Layout::palette);
    ASSERT_EQ(image.palette.size(), 7u);
    EXPECT_EQ(image.palette[0].r, 10);
    EXPECT_EQ(image.palette[1].r, 200);
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_TRUE(image.palette[i].r == 0 && image.palette[i].g == 0 && image.palette[i].b == 0 &&
                    image.palette[i].a == 255);
    EXPECT_EQ(image.palette[6].a, 0);
    for (std::int64_t y = 0; y < side; ++y)
        for (std::int64_t x = 0; x < side; ++x)
            ASSERT_EQ(image.row(y)[x], y == side - 1 ? 5 : 6) << "pixel " << x << ", " << y;
}

// A JPEG or PNG stream inside goes to that reader: the pixels are the
// stream's own, read whole and in bands.
TEST(BmpEmbedded, JpegAndPngStreamsAreReadByTheirReaders)
{
    const QImage picture = korvel_test::pattern_image(16, 8, QImage::Format_RGB888);
    for (const char* format : {"PNG", "JPEG"}) {
        SCOPED_TRACE(format);
        QByteArray stream;
        QBuffer buffer(&stream);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(picture.save(&buffer, format));
        const Bytes bytes(stream.begin(), stream.end());
        TempDir dir;
        korvel_test::write_bytes(dir / "bare", bytes);
        korvel_test::write_bytes(dir / "inside.bmp",
                                 file({124, 16, 8, 0, std::string(format) == "PNG" ? 5u : 4u, 0, {}, {}, bytes}));
        raster::SourceImage bare(dir / "bare");
        raster::SourceImage inside(dir / "inside.bmp");
        EXPECT_EQ(inside.format(), "BMP");
        const raster::Image& want = bare.pixels();
        const raster::Image& got = inside.pixels();
        EXPECT_EQ(got.layout, want.layout);
        EXPECT_TRUE(got.samples == want.samples);
        const raster::Image banded = korvel_test::read_in_bands(dir / "inside.bmp", 1);
        EXPECT_TRUE(banded.samples == want.samples);
    }
}

// Uncompressed rows are read a band at a time, so a bitmap larger than both
// the memory and the disk left is still read: only its bands need room.
TEST(BmpBands, AnImageBeyondTheMemoryAndDiskLeftIsReadBandByBand)
{
    constexpr std::int32_t width = 4800, height = 4700;  // 68 MB, past the size whose room is checked
    auto colour = [](std::int64_t x, std::int64_t y) {
        return Rgb{std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y)};
    };
    Bytes pixels;
    pixels.reserve(std::size_t{width} * height * 3);
    for (std::int64_t y = height - 1; y >= 0; --y)  // bottom row first
        for (std::int64_t x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            pixels.insert(pixels.end(), {c.b, c.g, c.r});
        }
    TempDir dir;
    korvel_test::write_bytes(dir / "large.bmp", file({40, width, height, 24, 0, 0, {}, {}, std::move(pixels)}));

    const raster::BufferFolders no_disk({dir / "no such folder"});
    const korvel_test::NoMemoryLeft no_memory;
    const std::int64_t rows = korvel_test::read_band_by_band(dir / "large.bmp", 64, [&](const raster::Image& band) {
        for (std::int64_t y = band.top; y < band.top + korvel_test::rows_held(band); y += 61)
            for (std::int64_t x = 0; x < width; x += 97) {
                const Rgb want = colour(x, y);
                const std::uint8_t* got = band.row(y) + 3 * x;
                ASSERT_EQ(Bytes(got, got + 3), (Bytes{want.r, want.g, want.b})) << "pixel " << x << ", " << y;
            }
    });
    EXPECT_EQ(rows, height);
}

const Bytes plain = file({40, 2, 2, 8, 0, 2, {}, entries(two), {0, 1, 0, 0, 1, 0, 0, 0}});
const Bytes masked = file({40, 1, 1, 32, 3, 0, {0xff0000, 0xff00, 0xff}, {}, words32({0})});

Bytes rle8(int width, int height, const Bytes& data)
{
    return file({40, width, height, 8, 1, 2, {}, entries(two), data});
}

Bytes masks16(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return file({40, 1, 1, 16, 3, 0, {r, g, b}, {}, {0, 0, 0, 0}});
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, ReaderDamage,
    testing::Values(
        Damage{"cut_in_the_file_header", first(plain, 10), ErrorKind::truncated, "file header"},
        Damage{"cut_in_the_bitmap_header", first(plain, 30), ErrorKind::truncated, "bitmap header"},
        Damage{"cut_in_the_masks", first(masked, 14 + 40 + 6), ErrorKind::truncated, "bit masks"},
        Damage{"cut_in_the_palette", first(plain, 14 + 40 + 5), ErrorKind::truncated, "palette"},
        Damage{"cut_in_the_pixels", first(plain, plain.size() - 2), ErrorKind::truncated, "pixels need"},
        Damage{"pixels_beyond_the_end", file({40, 2, 2, 24, 0, 0, {}, {}, Bytes(16, 0), {}, 1, 1 << 30}),
               ErrorKind::truncated, "pixels need"},
        Damage{"pixels_inside_the_headers", file({40, 2, 2, 24, 0, 0, {}, {}, Bytes(16, 0), {}, 1, 20}),
               ErrorKind::corrupt, "inside the headers"},
        Damage{"rle_run_past_the_row", rle8(2, 1, {3, 1, 0, 1}), ErrorKind::corrupt, "past the end of its row"},
        Damage{"rle_absolute_run_past_the_row", rle8(2, 1, {0, 3, 1, 1, 1, 0, 0, 1}), ErrorKind::corrupt,
               "past the end of its row"},
        Damage{"rle_run_past_the_image", rle8(2, 1, {2, 1, 0, 0, 2, 1}), ErrorKind::corrupt, "past the image"},
        Damage{"rle_delta_past_the_image", rle8(2, 2, {0, 2, 0, 5}), ErrorKind::corrupt, "delta"},
        Damage{"rle_delta_past_the_row", rle8(2, 2, {0, 2, 3, 0}), ErrorKind::corrupt, "delta"},
        Damage{"rle_data_ends_early", rle8(2, 2, {2, 1}), ErrorKind::truncated, "without an end of bitmap"},
        Damage{"rle_ends_in_an_absolute_run", rle8(4, 1, {0, 4, 1, 1}), ErrorKind::truncated, "run of 4"},
        Damage{"masks_overlap", masks16(0xf800, 0x0fe0, 0x001f), ErrorKind::corrupt, "overlap"},
        Damage{"mask_not_one_run", masks16(0xf800, 0x07e0, 0x0015), ErrorKind::corrupt, "not one run"},
        Damage{"mask_without_bits", masks16(0xf800, 0, 0x001f), ErrorKind::corrupt, "bit masks"},
        Damage{"mask_beyond_the_pixel", masks16(0xf8000, 0x07e0, 0x001f), ErrorKind::corrupt, "beyond the pixel"},
        Damage{"zero_width", file({40, 0, 2, 24}), ErrorKind::corrupt, "0 x 2"},
        Damage{"negative_width", file({40, -3, 2, 24}), ErrorKind::corrupt, "-3 x 2"},
        Damage{"zero_height", file({40, 2, 0, 24}), ErrorKind::corrupt, "2 x 0"},
        Damage{"no_planes", file({40, 1, 1, 24, 0, 0, {}, {}, {0, 0, 0, 0}, {}, 0}), ErrorKind::corrupt, "planes"},
        Damage{"7_bits_per_pixel", file({40, 1, 1, 7, 0, 0, {}, {}, {0, 0, 0, 0}}), ErrorKind::corrupt, "7 bits"},
        Damage{"64_bits_per_pixel", file({40, 1, 1, 64, 0, 0, {}, {}, Bytes(8, 0)}), ErrorKind::unsupported, "64 bits"},
        Damage{"rle8_of_4_bits", file({40, 1, 1, 4, 1, 0, {}, {}, {0, 1}}), ErrorKind::corrupt, "compression 1"},
        Damage{"unknown_compression", file({40, 1, 1, 24, 9, 0, {}, {}, {0, 0, 0, 0}}), ErrorKind::unsupported,
               "compression 9"},
        Damage{"os2_huffman", file({64, 8, 1, 1, 3, 0, {}, {}, {0, 0, 0, 0}}), ErrorKind::unsupported, "Huffman"},
        Damage{"header_of_66_bytes", file({66, 1, 1, 24, 0, 0, {}, {}, {0, 0, 0, 0}}), ErrorKind::corrupt, "66 bytes"},
        Damage{"palette_count_beyond_its_room", file({40, 1, 1, 8, 0, 300, {}, entries(two), {0, 0, 0, 0}}),
               ErrorKind::corrupt, "palette of 300"},
        Damage{"profile_past_the_end",
               first(file({124, 1, 1, 24, 0, 0, {}, {}, {0, 0, 0, 0}, Bytes(64, 1)}), 14 + 124 + 4 + 10),
               ErrorKind::truncated, "colour profile"},
        // Read in bands, it needs no room for its whole: what it lacks is data.
        Damage{"huge_dimensions", file({40, 0x7fffffff, -0x7fffffff, 32, 0, 0, {}, {}, Bytes(64, 0)}),
               ErrorKind::truncated, "pixels need"},
        Damage{"huge_dimensions_rle", file({40, 0x7fffffff, -0x7fffffff, 8, 1, 0, {}, {}, Bytes(64, 0)}),
               ErrorKind::too_large, ""}),
    korvel_test::damage_name);

}  // namespace
