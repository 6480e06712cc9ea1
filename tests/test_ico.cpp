// Windows icons and cursors, made byte by byte: bitmap entries of every
// depth with their AND masks, PNG entries, the choice of the largest entry,
// and damaged directories and entries; and one icon ImageMagick wrote,
// against the PNG it was made from.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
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
using korvel_test::le16;
using korvel_test::le32;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

// BITMAPINFOHEADER of an icon entry: the height counts the mask's rows too.
Bytes dib_header(int width, int height, int bits, std::uint32_t colours_used = 0, std::uint32_t compression = 0,
                 unsigned planes = 1, std::uint32_t size = 40)
{
    return le32(size) + le32(std::uint32_t(width)) + le32(std::uint32_t(2 * height)) + le16(planes) + le16(unsigned(bits)) +
           le32(compression) + le32(0) + le32(0) + le32(0) + le32(colours_used) + le32(0);
}

// Rows given top first, each its bytes before padding; stored bottom first,
// padded to four bytes.
Bytes rows(const std::vector<Bytes>& top_first)
{
    Bytes out;
    for (auto row = top_first.rbegin(); row != top_first.rend(); ++row) {
        Bytes padded = *row;
        padded.resize((padded.size() + 3) / 4 * 4, 0);
        out = out + padded;
    }
    return out;
}

// The AND mask from rows of '.' (shown) and 'x' (transparent), top first.
Bytes mask(const std::vector<std::string>& top_first)
{
    std::vector<Bytes> packed;
    for (const std::string& line : top_first) {
        Bytes row((line.size() + 7) / 8, 0);
        for (std::size_t x = 0; x < line.size(); ++x)
            if (line[x] == 'x')
                row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
        packed.push_back(row);
    }
    return rows(packed);
}

// Palette entries as stored: blue, green, red, unused.
Bytes bgrx(std::initializer_list<std::array<std::uint8_t, 3>> rgb)
{
    Bytes out;
    for (const auto& c : rgb)
        out = out + Bytes{c[2], c[1], c[0], 0};
    return out;
}

struct Entry {
    Bytes data;
    int width = 0;  // as the directory says; 0 for 256
    int height = 0;
    int bits = 0;
    std::int64_t size_delta = 0;  // added to the data's true length in the directory
};

// Type 1 (icon) or 2 (cursor), the directory, then each entry's data.
Bytes icon_file(const std::vector<Entry>& entries, unsigned type = 1)
{
    Bytes out = le16(0) + le16(type) + le16(unsigned(entries.size()));
    std::uint32_t at = 6 + 16 * std::uint32_t(entries.size());
    for (const Entry& e : entries) {
        // A cursor keeps its hot spot where an icon has planes and depth.
        out = out + Bytes{std::uint8_t(e.width), std::uint8_t(e.height), 0, 0} + le16(type == 2 ? 3 : 1) +
              le16(type == 2 ? 4 : unsigned(e.bits)) + le32(std::uint32_t(std::int64_t(e.data.size()) + e.size_delta)) +
              le32(at);
        at += std::uint32_t(e.data.size());
    }
    for (const Entry& e : entries)
        out = out + e.data;
    return out;
}

// A PNG file of the given RGBA pixels, written by Qt.
Bytes png_file(int width, int height, const Bytes& rgba)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgba.data() + std::size_t(y) * std::size_t(width) * 4, std::size_t(width) * 4);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

const Bytes png_pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 9, 8, 7, 0, 50, 60, 70, 200, 1, 2, 3, 254};

struct IcoCase {
    const char* name;
    Bytes file;
    std::string format;
    int width, height;
    Layout layout;
    int depth;
    Bytes samples;  // top row first
    std::vector<raster::PaletteEntry> palette = {};
};

void PrintTo(const IcoCase& c, std::ostream* out)
{
    *out << c.name;
}

class IcoLayout : public testing::TestWithParam<IcoCase> {};

TEST_P(IcoLayout, IsTheLargestEntryAsStored)
{
    const IcoCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "icon", c.file);
    raster::SourceImage source(dir / "icon");
    EXPECT_EQ(source.format(), c.format);
    EXPECT_EQ(source.width(), c.width);
    EXPECT_EQ(source.height(), c.height);
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    ASSERT_EQ(image.palette.size(), c.palette.size());
    for (std::size_t i = 0; i < c.palette.size(); ++i) {
        const raster::PaletteEntry &got = image.palette[i], &want = c.palette[i];
        EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a) << "entry " << i;
    }
}

const std::vector<std::string> no_mask_3x2 = {"...", "..."};

INSTANTIATE_TEST_SUITE_P(
    Ico, IcoLayout,
    testing::Values(
        // 1 bit: two colours, nothing masked: the palette as it is.
        IcoCase{"one_bit_palette",
                icon_file({{dib_header(3, 2, 1) + bgrx({{10, 20, 30}, {40, 50, 60}}) +
                                rows({{0b10100000}, {0b01000000}}) + mask(no_mask_3x2),
                            3, 2, 1}}),
                "ICO", 3, 2, Layout::palette, 1, {1, 0, 1, 0, 1, 0},
                {{10, 20, 30, 255}, {40, 50, 60, 255}}},
        // 4 bits with three colours used: the masked pixels take an added
        // transparent entry, and the depth stays.
        IcoCase{"four_bit_palette_with_room_for_transparency",
                icon_file({{dib_header(3, 2, 4, 3) + bgrx({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}) +
                                rows({{0x01, 0x20}, {0x22, 0x10}}) + mask({"x..", "..x"}),
                            3, 2, 4}}),
                "ICO", 3, 2, Layout::palette, 4, {3, 1, 2, 2, 2, 3},
                {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {0, 0, 0, 0}}},
        // 1 bit with both colours used and a pixel masked: no room in the
        // palette, so RGBA.
        IcoCase{"full_palette_with_transparency_becomes_rgba",
                icon_file({{dib_header(2, 1, 1) + bgrx({{10, 20, 30}, {40, 50, 60}}) + rows({{0b01000000}}) +
                                mask({".x"}),
                            2, 1, 1}}),
                "ICO", 2, 1, Layout::rgba, 8, {10, 20, 30, 255, 40, 50, 60, 0}},
        // 8 bits; rows of 3 bytes padded to 4.
        IcoCase{"eight_bit_palette",
                icon_file({{dib_header(3, 2, 8, 4) + bgrx({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}) +
                                rows({{3, 2, 1}, {0, 1, 2}}) + mask(no_mask_3x2),
                            3, 2, 8}}),
                "ICO", 3, 2, Layout::palette, 8, {3, 2, 1, 0, 1, 2},
                {{0, 0, 0, 255}, {1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}}},
        // 16 bits: 5-5-5, little-endian, the top bit unused.
        IcoCase{"sixteen_bit",
                icon_file({{dib_header(2, 1, 16) + rows({{0x1f, 0x80, 0xe0, 0x03}}) + mask({".."}), 2, 1, 16}}), "ICO",
                2, 1, Layout::rgb, 8, {0, 0, 255, 0, 255, 0}},
        IcoCase{"twenty_four_bit",
                icon_file({{dib_header(2, 2, 24) + rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}) +
                                mask({"..", ".."}),
                            2, 2, 24}}),
                "ICO", 2, 2, Layout::rgb, 8, {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
        IcoCase{"twenty_four_bit_with_a_mask_becomes_rgba",
                icon_file({{dib_header(2, 1, 24) + rows({{1, 2, 3, 4, 5, 6}}) + mask({"x."}), 2, 1, 24}}), "ICO", 2,
                1, Layout::rgba, 8, {3, 2, 1, 0, 6, 5, 4, 255}},
        // Partial alpha kept as stored, colours not premultiplied; the mask
        // says nothing once there is alpha.
        IcoCase{"thirty_two_bit_partial_alpha",
                icon_file({{dib_header(2, 1, 32) + rows({{50, 100, 200, 128, 1, 2, 3, 0}}) + mask({"xx"}), 2, 1, 32}}),
                "ICO", 2, 1, Layout::rgba, 8, {200, 100, 50, 128, 3, 2, 1, 0}},
        // Every alpha 0: an icon from before alpha, masked by its AND mask.
        IcoCase{"thirty_two_bit_without_alpha_uses_the_mask",
                icon_file({{dib_header(2, 1, 32) + rows({{50, 100, 200, 0, 1, 2, 3, 0}}) + mask({".x"}), 2, 1, 32}}),
                "ICO", 2, 1, Layout::rgba, 8, {200, 100, 50, 255, 3, 2, 1, 0}},
        // Some writers leave the mask out of 32-bit entries.
        IcoCase{"thirty_two_bit_without_a_mask",
                icon_file({{dib_header(1, 2, 32) + rows({{1, 2, 3, 4}, {5, 6, 7, 8}}), 1, 2, 32}}), "ICO", 1, 2,
                Layout::rgba, 8, {3, 2, 1, 4, 7, 6, 5, 8}},
        // The larger area wins over the greater depth, and the entry's own
        // header over the directory, which calls the 3 x 1 entry 1 x 1 and
        // the 2 x 1 one 256 x 256.
        IcoCase{"largest_area_by_the_entrys_own_header",
                icon_file({{dib_header(2, 1, 32) + rows({{1, 1, 1, 1, 2, 2, 2, 2}}) + mask({".."}), 0, 0, 32},
                           {dib_header(3, 1, 24) + rows({{1, 2, 3, 4, 5, 6, 7, 8, 9}}) + mask({"..."}), 1, 1, 24},
                           {dib_header(1, 1, 32) + rows({{9, 9, 9, 9}}) + mask({"."}), 1, 1, 32}}),
                "ICO", 3, 1, Layout::rgb, 8, {3, 2, 1, 6, 5, 4, 9, 8, 7}},
        // Of two entries of one size, the deeper; the cursor's hot spot in
        // the directory does not count as a depth.
        IcoCase{"cursor_deepest_of_equal_size",
                icon_file({{dib_header(1, 1, 1) + bgrx({{0, 0, 0}, {255, 255, 255}}) + rows({{0x80}}) + mask({"."}),
                            1, 1, 1},
                           {dib_header(1, 1, 24) + rows({{7, 8, 9}}) + mask({"."}), 1, 1, 24},
                           {dib_header(1, 1, 4, 1) + bgrx({{5, 5, 5}}) + rows({{0x00}}) + mask({"."}), 1, 1, 4}},
                          2),
                "CUR", 1, 1, Layout::rgb, 8, {9, 8, 7}},
        // A PNG entry, the largest (its directory says 256 x 256, the
        // smaller bitmap 16 x 16), read by the PNG reader from its offset.
        IcoCase{"png_entry",
                icon_file({{dib_header(1, 1, 32) + rows({{9, 9, 9, 9}}) + mask({"."}), 16, 16, 32},
                           {png_file(3, 2, png_pixels), 0, 0, 32},
                           {dib_header(2, 1, 32) + rows({{1, 1, 1, 1, 2, 2, 2, 2}}) + mask({".."}), 2, 1, 32}}),
                "ICO", 3, 2, Layout::rgba, 8, png_pixels}),
    [](const testing::TestParamInfo<IcoCase>& info) { return std::string(info.param.name); });

const Bytes small_bitmap = dib_header(2, 1, 24) + rows({{1, 2, 3, 4, 5, 6}}) + mask({".."});

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

// A 3 x 1 PNG file whose IHDR gives another size, its CRC made anew.
Bytes png_sized(std::uint32_t width, std::uint32_t height)
{
    Bytes png = png_file(3, 1, Bytes(png_pixels.begin(), png_pixels.begin() + 12));
    for (std::size_t i = 0; i < 4; ++i) {
        png[16 + i] = std::uint8_t(width >> (24 - 8 * i));
        png[20 + i] = std::uint8_t(height >> (24 - 8 * i));
    }
    const std::uint32_t crc = korvel_test::crc32(png.data() + 12, 17);
    for (std::size_t i = 0; i < 4; ++i)
        png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    return png;
}

// The entry's data starts at byte 22 of a one-entry icon, its bitmap
// header's fields at 22 + 4 (width), + 8 (height), + 12 (planes), + 14 (bits).
INSTANTIATE_TEST_SUITE_P(
    Ico, ReaderDamage,
    testing::Values(
        Damage{"no_entries", le16(0) + le16(1) + le16(0), ErrorKind::corrupt},
        Damage{"directory_cut_short", first(icon_file({{small_bitmap, 2, 1, 24}, {small_bitmap, 2, 1, 24}}), 30),
               ErrorKind::truncated},
        Damage{"entry_past_the_end", first(icon_file({{small_bitmap, 2, 1, 24}}), 22 + 50), ErrorKind::truncated},
        // The second entry's offset (byte 34) points into the directory.
        Damage{"entry_inside_the_directory",
               with_byte(icon_file({{small_bitmap, 2, 1, 24}, {small_bitmap, 2, 1, 24}}), 34, 10), ErrorKind::corrupt},
        Damage{"smaller_entry_past_the_end",
               icon_file({{dib_header(3, 3, 24) + rows({Bytes(9), Bytes(9), Bytes(9)}) + mask({"...", "...", "..."}),
                           3, 3, 24},
                          {small_bitmap, 2, 1, 24, 1}}),
               ErrorKind::truncated},
        Damage{"bitmap_header_too_short", icon_file({{Bytes{12, 0, 0, 0} + Bytes(60), 2, 1, 24}}), ErrorKind::corrupt},
        Damage{"odd_bitmap_height", with_byte(icon_file({{small_bitmap, 2, 1, 24}}), 30, 3), ErrorKind::corrupt},
        Damage{"no_planes", with_byte(icon_file({{small_bitmap, 2, 1, 24}}), 34, 0), ErrorKind::corrupt},
        Damage{"seven_bits", with_byte(icon_file({{small_bitmap, 2, 1, 24}}), 36, 7), ErrorKind::corrupt},
        Damage{"bit_fields", icon_file({{dib_header(1, 1, 32, 0, 3) + Bytes(12) + rows({Bytes(4)}) + mask({"."}),
                                         1, 1, 32}}),
               ErrorKind::unsupported},
        Damage{"colour_past_the_table",
               icon_file({{dib_header(2, 1, 4, 2) + bgrx({{1, 1, 1}, {2, 2, 2}}) + rows({{0x12}}) + mask({".."}), 2, 1,
                           4}}),
               ErrorKind::corrupt},
        Damage{"pixels_larger_than_the_entry", icon_file({{dib_header(4, 4, 24) + Bytes(20), 4, 4, 24}}),
               ErrorKind::corrupt},
        Damage{"no_room_for_the_mask", icon_file({{dib_header(2, 1, 24) + rows({{1, 2, 3, 4, 5, 6}}), 2, 1, 24}}),
               ErrorKind::corrupt},
        Damage{"png_entry_without_ihdr", icon_file({{Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'} + Bytes(30),
                                                     0, 0, 32}}),
               ErrorKind::corrupt},
        Damage{"png_entry_cut_short", first(icon_file({{png_file(3, 2, png_pixels), 3, 2, 32}}), 22 + 40),
               ErrorKind::truncated},
        // 100000 x 100000 declared, in a bitmap and in a PNG entry, with
        // nearly no data: refused by the memory check before any allocation.
        Damage{"huge_bitmap", icon_file({{dib_header(100000, 100000, 32) + Bytes(64), 0, 0, 32}}),
               ErrorKind::too_large},
        Damage{"huge_png_entry",
               icon_file({{first(png_sized(100000, 100000), 33) + Bytes(20), 0, 0, 32}}), ErrorKind::too_large},
        // A PNG entry whose image data holds one row of the two its header
        // promises, followed by another entry: cut short, not damaged.
        Damage{"png_entry_with_a_row_missing",
               icon_file({{png_sized(3, 2), 0, 0, 32}, {dib_header(1, 1, 32) + rows({Bytes(4)}) + mask({"."}), 1, 1, 32}}),
               ErrorKind::truncated}),
    korvel_test::damage_name);

// ImageMagick's icon of a 16 x 16 and a 24 x 24 image, 32-bit entries with
// partial alpha: the larger is the PNG it was made from, alpha and all.
TEST(Ico, WrittenByImageMagickIsItsLargerSource)
{
    raster::SourceImage source(korvel_test::test_data("icon-16-24.ico"));
    const raster::Image& image = source.pixels();
    EXPECT_EQ(source.format(), "ICO");
    EXPECT_EQ(image.layout, Layout::rgba);
    EXPECT_EQ(korvel_test::compare_with_reference(image, korvel_test::test_data("icon-24.png")), std::nullopt);
}

}  // namespace
