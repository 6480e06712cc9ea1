// GIF sources built byte by byte: LZW streams assembled code by code (the
// growth of the code size, a full table kept without a clear code) or made
// by a small encoder here, interlaced rows, several images drawn into one
// frame with their disposal, transparency and own colour tables, the first
// frame of an animation without delays, empty images (also ones the file
// ends in), minimum code sizes up to 11; damaged files by kind. Larger
// encoded files are held against Qt's own GIF reader.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::first;
using korvel_test::le16;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

struct Rgb {
    std::uint8_t r, g, b;
};
using Table = std::vector<Rgb>;  // 2, 4, ... 256 entries

// The size field of a table's flags: 2^(field + 1) entries.
int size_field(const Table& table)
{
    int field = 0;
    while ((std::size_t{2} << field) < table.size())
        ++field;
    return field;
}

Bytes table_bytes(const Table& table)
{
    Bytes out;
    for (const Rgb& c : table)
        out = out + Bytes{c.r, c.g, c.b};
    return out;
}

// Header and logical screen descriptor, with the global table if any.
Bytes screen(int width, int height, const Table& global, int background = 0)
{
    const std::uint8_t flags = global.empty() ? 0 : std::uint8_t(0x80 | 0x70 | size_field(global));
    return Bytes{'G', 'I', 'F', '8', '9', 'a'} + le16(width) + le16(height) +
           Bytes{flags, std::uint8_t(background), 0} + table_bytes(global);
}

// A graphic control extension for the image after it.
Bytes control(int disposal, int delay, int transparent = -1)
{
    const std::uint8_t flags = std::uint8_t(disposal << 2 | (transparent >= 0 ? 1 : 0));
    return Bytes{0x21, 0xf9, 4, flags} + le16(delay) + Bytes{std::uint8_t(transparent >= 0 ? transparent : 0), 0};
}

Bytes sub_blocks(const Bytes& data)
{
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}

struct Place {
    int left, top, width, height;
};

// An image descriptor, its local table if any, and its LZW data.
Bytes image(Place p, int min_code_size, const Bytes& lzw_data, const Table& local = {}, bool interlaced = false)
{
    std::uint8_t flags = interlaced ? 0x40 : 0;
    if (!local.empty())
        flags = std::uint8_t(flags | 0x80 | size_field(local));
    return Bytes{0x2c} + le16(p.left) + le16(p.top) + le16(p.width) + le16(p.height) + Bytes{flags} +
           table_bytes(local) + Bytes{std::uint8_t(min_code_size)} + sub_blocks(lzw_data);
}

const Bytes trailer = {0x3b};

// Codes of the given widths, packed from the lowest bit as GIF packs them.
Bytes pack(const std::vector<std::pair<unsigned, unsigned>>& codes)
{
    Bytes out;
    std::uint32_t bits = 0;
    unsigned count = 0;
    for (const auto& [code, width] : codes) {
        bits |= code << count;
        count += width;
        while (count >= 8) {
            out.push_back(std::uint8_t(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0)
        out.push_back(std::uint8_t(bits));
    return out;
}

// A plain LZW encoder: longest match in a map of (prefix code, pixel). The
// code width follows the decoder's table, which lags the encoder's by one
// entry. With `clear_when_full` off, a full table is kept and codes stay
// 12 bits wide ("deferred clear").
Bytes lzw(const Bytes& pixels, int min_code_size, bool clear_when_full = true, bool end_code = true)
{
    const unsigned clear = 1u << min_code_size;
    std::vector<std::pair<unsigned, unsigned>> codes;
    std::map<std::pair<unsigned, unsigned>, unsigned> table;
    unsigned next = clear + 2, width = min_code_size + 1u, decoder_next = clear + 2;
    bool first_after_clear = true;
    auto put = [&](unsigned code) {
        codes.push_back({code, width});
        if (code == clear) {
            table.clear();
            next = decoder_next = clear + 2;
            width = min_code_size + 1u;
            first_after_clear = true;
            return;
        }
        if (!first_after_clear && decoder_next < 4096 && ++decoder_next == 1u << width && width < 12)
            ++width;
        first_after_clear = false;
    };
    put(clear);
    int string = -1;
    for (std::uint8_t p : pixels) {
        if (string < 0) {
            string = p;
            continue;
        }
        const auto found = table.find({unsigned(string), p});
        if (found != table.end()) {
            string = int(found->second);
            continue;
        }
        put(unsigned(string));
        if (next < 4096) {
            table[{unsigned(string), p}] = next++;
        } else if (clear_when_full) {
            put(clear);
        }
        string = p;
    }
    if (string >= 0)
        put(unsigned(string));
    if (end_code)
        put(clear + 1);
    return pack(codes);
}

const Table four = {{0, 0, 0}, {255, 255, 255}, {200, 30, 40}, {10, 120, 250}};

struct GifCase {
    const char* name;
    Bytes file;
    Layout layout;
    Bytes samples;                            // palette indices, or RGB(A)
    std::vector<raster::PaletteEntry> palette = {};  // all entries, for a palette
};

std::vector<raster::PaletteEntry> entries(const Table& table)
{
    std::vector<raster::PaletteEntry> out;
    for (const Rgb& c : table)
        out.push_back({c.r, c.g, c.b, 255});
    return out;
}

void PrintTo(const GifCase& c, std::ostream* out)
{
    *out << c.name;
}

class GifFrame : public testing::TestWithParam<GifCase> {};

// Read whole and read a row at a time, the same pixels.
TEST_P(GifFrame, IsTheFirstFrameAsDisplayed)
{
    const GifCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    EXPECT_EQ(raster::SourceImage(dir / "image").format(), "GIF");
    for (const korvel_test::ReadWay& way : korvel_test::read_ways) {
        SCOPED_TRACE(way.name);
        const raster::Image image = korvel_test::read_image(dir / "image", way);
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, 8);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
        ASSERT_EQ(image.palette.size(), c.palette.size());
        for (std::size_t i = 0; i < c.palette.size(); ++i) {
            const raster::PaletteEntry &got = image.palette[i], &want = c.palette[i];
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a) << "entry " << i;
        }
    }
}

// mcs 2: clear 4, end 5, entries from 6. Worked by hand: 1 | 2, entry 6 =
// 1 2 | 6 = "1 2", entry 7 = 2 1, and the next entry is 8: codes go to 4
// bits | 8, the entry being made: "1 2" + 1 | 7 = "2 1" | 0 | end. The
// string of code 8 runs from the first row into the second.
const Bytes growing_codes = pack({{4, 3}, {1, 3}, {2, 3}, {6, 3}, {8, 4}, {7, 4}, {0, 4}, {5, 4}});

// A clear code, then literals only: each from the second on adds an entry,
// so entry 4095, the last, is made by literal 4091, and from literal 4092
// on the table is full. Then code 4095 (12 bits, the table kept), a
// literal, the end code. 4096 pixels.
const int deferred_literals = 4093;
std::uint8_t deferred_literal(int j)
{
    return std::uint8_t(j % 3);
}
Bytes deferred_clear_codes()
{
    std::vector<std::pair<unsigned, unsigned>> codes = {{4, 3}};
    // The width when code j (from 1) is read: enough bits for the next
    // entry, 6 + (j - 2) from the second code on, at most 12.
    auto width = [](int j) {
        const unsigned next = std::min(4096u, 6u + unsigned(std::max(0, j - 2)));
        unsigned bits = 3;
        while ((1u << bits) <= next && bits < 12)
            ++bits;
        return bits;
    };
    for (int j = 1; j <= deferred_literals; ++j)
        codes.push_back({deferred_literal(j), width(j)});
    codes.push_back({4095, 12});
    codes.push_back({3, 12});
    codes.push_back({5, 12});
    return pack(codes);
}
Bytes deferred_clear_pixels()
{
    Bytes out;
    for (int j = 1; j <= deferred_literals; ++j)
        out.push_back(deferred_literal(j));
    // Entry 4095: literal 4090, then the first pixel of literal 4091.
    return out + Bytes{deferred_literal(4090), deferred_literal(4091), 3};
}

// Rows 0, 8 | 4 | 2, 6 | 1, 3, 5, 7, 9 of a 2 x 10 image whose row y holds
// y % 4, (y + 1) % 4.
Bytes interlaced_rows()
{
    Bytes out;
    for (int y : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9})
        out = out + Bytes{std::uint8_t(y % 4), std::uint8_t((y + 1) % 4)};
    return out;
}
Bytes natural_rows()
{
    Bytes out;
    for (int y = 0; y < 10; ++y)
        out = out + Bytes{std::uint8_t(y % 4), std::uint8_t((y + 1) % 4)};
    return out;
}

Bytes filled(int count, std::uint8_t value)
{
    return Bytes(static_cast<std::size_t>(count), value);
}

// Background 2. A covers the screen in 1 and stays; B is disposed of to the
// background, C back to what was before it; D's index 3 draws nothing; E
// holds the frame for a while, so F is not in it.
Bytes disposal_frame()
{
    return screen(4, 4, four, 2) + control(1, 0) + image({0, 0, 4, 4}, 2, lzw(filled(16, 1), 2)) +
           control(2, 0) + image({0, 0, 2, 2}, 2, lzw(filled(4, 0), 2)) + control(3, 0) +
           image({2, 2, 2, 2}, 2, lzw(filled(4, 3), 2)) + control(0, 0, 3) +
           image({1, 1, 2, 2}, 2, lzw({0, 3, 3, 0}, 2)) + control(0, 5) + image({3, 0, 1, 1}, 2, lzw({0}, 2)) +
           control(0, 0) + image({0, 0, 4, 4}, 2, lzw(filled(16, 3), 2)) + trailer;
}

// Four 2 x 2 blocks, each with a table of its own and no graphic control:
// all four are the first frame.
const Table quadrant_tables[4] = {{{10, 0, 0}, {11, 0, 0}},
                                  {{0, 20, 0}, {0, 21, 0}},
                                  {{0, 0, 30}, {0, 0, 31}},
                                  {{40, 40, 0}, {41, 41, 0}}};
Bytes four_blocks()
{
    Bytes file = screen(4, 4, {});
    const Place places[4] = {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 2, 2}, {2, 2, 2, 2}};
    for (int q = 0; q < 4; ++q)
        file = file + image(places[q], 2, lzw({0, 1, 1, 0}, 2), quadrant_tables[q]);
    return file + trailer;
}
Bytes four_blocks_rgb()
{
    Bytes out;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int q = (y / 2) * 2 + x / 2;
            const Rgb& c = quadrant_tables[q][(x + y) % 2];
            out = out + Bytes{c.r, c.g, c.b};
        }
    return out;
}

// The first of two 1 x 1 images, each with its own table, makes index 1
// transparent and draws it; the second draws colour 0 of its table; the
// third pixel nothing draws.
Bytes two_tables_transparent()
{
    return screen(3, 1, {}) + control(0, 0, 1) + image({0, 0, 1, 1}, 2, lzw({1}, 2), {{1, 2, 3}, {4, 5, 6}}) +
           image({1, 0, 1, 1}, 2, lzw({0}, 2), {{7, 8, 9}, {10, 11, 12}}) + trailer;
}

// A 0 x 0 image without data and a 5 x 0 one with a clear and an end code
// draw nothing; the screen shows the background, white, but where the
// third image draws black.
Bytes empty_images()
{
    const Table two = {{0, 0, 0}, {255, 255, 255}};
    return screen(2, 1, two, 1) + Bytes{0x2c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0} +
           image({0, 0, 5, 0}, 2, pack({{4, 3}, {5, 3}})) + image({1, 0, 1, 1}, 2, lzw({0}, 2)) + trailer;
}

// Two opaque images that each cover the screen and no delays: frames of an
// animation, the first shown first. With `zero_delays`, graphic controls
// that say 0.
Bytes animation_without_delays(bool zero_delays)
{
    const Bytes hold = zero_delays ? control(0, 0) : Bytes{};
    return screen(2, 2, four) + hold + image({0, 0, 2, 2}, 2, lzw({0, 1, 2, 3}, 2)) + hold +
           image({0, 0, 2, 2}, 2, lzw({3, 3, 3, 3}, 2)) + trailer;
}

// Empty images the file ends in, after the descriptor, with nothing or
// only the trailer of what should follow; the screen shows background 1.
const Table black_white = {{0, 0, 0}, {255, 255, 255}};
const Bytes empty_image_ends_file[] = {
    // 1 x 0, a local table of 2 entries said to follow.
    screen(1, 1, black_white, 1) + Bytes{0x2c, 0, 0, 0, 0, 1, 0, 0, 0, 0x80} + trailer,
    // 0 x 1 without a table: the trailer stands where the code size should.
    screen(1, 1, black_white, 1) + Bytes{0x2c, 0, 0, 0, 0, 0, 0, 1, 0, 0} + trailer,
    // 0 x 0, the file ending in its data sub-blocks.
    screen(1, 1, black_white, 1) + Bytes{0x2c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 1, 2},
};

// 2,046 entries made from 12-bit codes from the start, kept once full.
Bytes widest_start_pixels()
{
    Bytes out;
    std::uint32_t state = 7;
    for (int i = 0; i < 48 * 48; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(std::uint8_t(state >> 30));
    }
    return out;
}

// A 5 x 3 image on a 3 x 2 screen: rows and columns beyond it are decoded
// and dropped. Pixel (x, y) is (x + 2 y) % 4.
Bytes pattern(int width, int height)
{
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.push_back(std::uint8_t((x + 2 * y) % 4));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Gif, GifFrame,
    testing::Values(
        GifCase{"one_image", screen(4, 3, four) + image({0, 0, 4, 3}, 2, lzw(pattern(4, 3), 2)) + trailer,
                Layout::palette, pattern(4, 3), entries(four)},
        GifCase{"code_size_grows_and_a_string_crosses_rows",
                screen(5, 2, four) + image({0, 0, 5, 2}, 2, growing_codes) + trailer, Layout::palette,
                {1, 2, 1, 2, 1, 2, 1, 2, 1, 0}, entries(four)},
        GifCase{"full_table_kept_without_clear",
                screen(64, 64, four) + image({0, 0, 64, 64}, 2, deferred_clear_codes()) + trailer, Layout::palette,
                deferred_clear_pixels(), entries(four)},
        GifCase{"interlaced", screen(2, 10, four) + image({0, 0, 2, 10}, 2, lzw(interlaced_rows(), 2), {}, true) + trailer,
                Layout::palette, natural_rows(), entries(four)},
        GifCase{"disposal_of_several_images", disposal_frame(), Layout::palette,
                {2, 2, 1, 0, 2, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, entries(four)},
        GifCase{"four_blocks_with_own_tables", four_blocks(), Layout::rgb, four_blocks_rgb()},
        GifCase{"own_tables_and_transparency", two_tables_transparent(), Layout::rgba,
                {0, 0, 0, 0, 7, 8, 9, 255, 0, 0, 0, 0}},
        GifCase{"empty_images", empty_images(), Layout::palette, {1, 0}, entries({{0, 0, 0}, {255, 255, 255}})},
        // An empty image needs no colour table, and a table of its own
        // does not take the frame out of the first image's palette.
        GifCase{"empty_images_without_or_with_other_colours",
                screen(2, 1, {}) + image({0, 0, 2, 1}, 2, lzw({1, 0}, 2), {{1, 2, 3}, {4, 5, 6}}) +
                    Bytes{0x2c, 1, 0, 0, 0, 0, 0, 3, 0, 0, 2, 0} + image({0, 0, 0, 0}, 2, {}, {{7, 8, 9}, {0, 0, 0}}) +
                    trailer,
                Layout::palette, {1, 0}, entries({{1, 2, 3}, {4, 5, 6}})},
        GifCase{"image_beyond_the_screen_is_cut",
                screen(3, 2, four) + image({0, 0, 5, 3}, 2, lzw(pattern(5, 3), 2)) + trailer, Layout::palette,
                {0, 1, 2, 2, 3, 0}, entries(four)},
        // At (2, 1), 3 x 3: the screen's other pixels are background 0.
        GifCase{"image_overhanging_the_screen", screen(4, 3, four) + image({2, 1, 3, 3}, 2, lzw(pattern(3, 3), 2)) + trailer,
                Layout::palette, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 3}, entries(four)},
        // Text is not drawn, but the delay of its graphic control ends the
        // frame before the second image; the rest is background 2.
        GifCase{"text_held_on_screen_ends_the_frame",
                screen(2, 1, four, 2) + image({0, 0, 1, 1}, 2, lzw({1}, 2)) + control(0, 10) +
                    Bytes{0x21, 0x01, 12, 0, 0, 0, 0, 2, 0, 1, 0, 8, 8, 1, 0, 2, 'h', 'i', 0} +
                    image({1, 0, 1, 1}, 2, lzw({0}, 2)) + trailer,
                Layout::palette, {1, 2}, entries(four)},
        // Transparent index 5 of a 2-colour table: the palette grows to it.
        GifCase{"transparent_index_beyond_the_table",
                screen(2, 1, {{0, 0, 0}, {255, 255, 255}}) + control(0, 0, 5) +
                    image({0, 0, 2, 1}, 3, pack({{8, 4}, {5, 4}, {1, 4}, {9, 4}})) + trailer,
                Layout::palette, {5, 1},
                {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                 {0, 0, 0, 0}}},
        GifCase{"animation_without_graphic_controls", animation_without_delays(false), Layout::palette, {0, 1, 2, 3},
                entries(four)},
        GifCase{"animation_with_zero_delays", animation_without_delays(true), Layout::palette, {0, 1, 2, 3},
                entries(four)},
        // What shows before the covering image is the first frame: the
        // first image on background 2.
        GifCase{"covering_image_after_a_smaller_one",
                screen(2, 1, four, 2) + image({0, 0, 1, 1}, 2, lzw({1}, 2)) + image({0, 0, 2, 1}, 2, lzw({0, 0}, 2)) +
                    trailer,
                Layout::palette, {1, 2}, entries(four)},
        // One with a transparent index is laid over what is there.
        GifCase{"covering_image_with_transparency",
                screen(2, 1, four) + image({0, 0, 2, 1}, 2, lzw({1, 1}, 2)) + control(0, 0, 3) +
                    image({0, 0, 2, 1}, 2, lzw({3, 2}, 2)) + trailer,
                Layout::palette, {1, 2}, entries(four)},
        // An empty image draws nothing: the covering one after it is drawn.
        GifCase{"covering_image_after_an_empty_one",
                screen(2, 1, four) + image({0, 0, 0, 0}, 2, pack({{4, 3}, {5, 3}})) +
                    image({0, 0, 2, 1}, 2, lzw({2, 3}, 2)) + trailer,
                Layout::palette, {2, 3}, entries(four)},
        GifCase{"empty_image_ends_the_file_without_its_table", empty_image_ends_file[0], Layout::palette, {1},
                entries(black_white)},
        GifCase{"empty_image_ends_the_file_without_its_data", empty_image_ends_file[1], Layout::palette, {1},
                entries(black_white)},
        GifCase{"empty_image_ends_the_file_in_its_data", empty_image_ends_file[2], Layout::palette, {1},
                entries(black_white)},
        GifCase{"empty_image_ends_the_file_after_a_drawn_one",
                screen(2, 1, black_white, 1) + image({1, 0, 1, 1}, 2, lzw({0}, 2)) +
                    Bytes{0x2c, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0},
                Layout::palette, {1, 0}, entries(black_white)},
        // Minimum code size 11: clear code 2048, 12-bit codes throughout.
        GifCase{"code_size_11", screen(4, 3, four) + image({0, 0, 4, 3}, 11, lzw(pattern(4, 3), 11)) + trailer,
                Layout::palette, pattern(4, 3), entries(four)},
        GifCase{"code_size_11_full_table_kept",
                screen(48, 48, four) + image({0, 0, 48, 48}, 11, lzw(widest_start_pixels(), 11, false)) + trailer,
                Layout::palette, widest_start_pixels(), entries(four)}),
    [](const testing::TestParamInfo<GifCase>& info) { return std::string(info.param.name); });

const Bytes two_by_two = screen(2, 2, four) + image({0, 0, 2, 2}, 2, lzw({0, 1, 2, 3}, 2)) + trailer;

INSTANTIATE_TEST_SUITE_P(
    Gif, ReaderDamage,
    testing::Values(
        Damage{"cut_in_the_header", first(two_by_two, 9), ErrorKind::truncated, "header"},
        Damage{"cut_in_the_global_table", first(two_by_two, 20), ErrorKind::truncated, "global colour table"},
        Damage{"cut_in_the_image_descriptor", first(two_by_two, 30), ErrorKind::truncated, "image 1's descriptor"},
        Damage{"cut_in_the_pixel_data", first(two_by_two, two_by_two.size() - 3), ErrorKind::truncated,
               "image 1's pixel data"},
        Damage{"end_code_before_the_last_pixel",
               screen(2, 2, four) + image({0, 0, 2, 2}, 2, lzw({0, 1, 2}, 2)) + trailer, ErrorKind::truncated,
               "(end code) after 3 of 4 pixels"},
        // Four codes filling two bytes exactly: no stray bits to take for a code.
        Damage{"data_blocks_end_before_the_last_pixel",
               screen(3, 2, four) + image({0, 0, 3, 2}, 2, pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}})) + trailer,
               ErrorKind::truncated, "(last data block) after 4 of 6 pixels"},
        // Entries 6 and 7 exist and 8 is the next one (codes are 4 bits
        // now): 9 is neither.
        Damage{"code_beyond_the_table",
               screen(2, 2, four) + image({0, 0, 2, 2}, 2, pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {9, 4}})) + trailer,
               ErrorKind::corrupt, "code 9 where the code table has 8 entries"},
        // Right after a clear code, the next entry cannot be made yet.
        Damage{"next_code_right_after_a_clear",
               screen(2, 2, four) + image({0, 0, 2, 2}, 2, pack({{4, 3}, {6, 3}, {5, 3}})) + trailer,
               ErrorKind::corrupt, "code 6"},
        Damage{"pixel_beyond_the_colour_table",
               screen(2, 1, {{0, 0, 0}, {255, 255, 255}}) + image({0, 0, 2, 1}, 2, lzw({1, 3}, 2)) + trailer,
               ErrorKind::corrupt, "colour 3 of a colour table of 2"},
        // The image leaves a pixel to the background, entry 7 of 4.
        Damage{"background_beyond_the_colour_table",
               screen(2, 1, four, 7) + image({0, 0, 1, 1}, 2, lzw({1}, 2)) + trailer, ErrorKind::corrupt,
               "background colour is entry 7"},
        Damage{"extensions_and_no_image",
               screen(2, 2, four) + control(0, 0) + Bytes{0x21, 0xfe, 2, 'h', 'i', 0} + trailer, ErrorKind::corrupt,
               "holds no image"},
        Damage{"extensions_then_the_end", screen(2, 2, four) + control(0, 0), ErrorKind::truncated,
               "before its first image"},
        Damage{"no_colour_table", screen(2, 2, {}) + image({0, 0, 2, 2}, 2, lzw({0, 1, 1, 0}, 2)) + trailer,
               ErrorKind::corrupt, "no colour table"},
        // 12 would start codes at 13 bits, past GIF's 12.
        Damage{"code_size_above_11", screen(2, 2, four) + image({0, 0, 2, 2}, 12, lzw({0, 1, 1, 0}, 2)) + trailer,
               ErrorKind::corrupt, "minimum code size is 12"},
        // Only an empty image may end the file early, as it draws nothing.
        Damage{"cut_in_a_drawn_image_s_own_table",
               screen(2, 1, four) + image({0, 0, 1, 1}, 2, lzw({1}, 2)) + Bytes{0x2c, 1, 0, 0, 0, 1, 0, 1, 0, 0x80, 9},
               ErrorKind::truncated, "image 2's colour table"},
        // No delay on the first image, so what follows it belongs to the frame.
        Damage{"unknown_block", screen(2, 2, four) + image({0, 0, 2, 2}, 2, lzw({0, 1, 1, 0}, 2)) + Bytes{0x99},
               ErrorKind::corrupt, "where a block should start"},
        Damage{"short_graphic_control", screen(2, 2, four) + Bytes{0x21, 0xf9, 2, 0, 0, 0} + trailer,
               ErrorKind::corrupt, "graphic control extension of 2 bytes"},
        Damage{"empty_screen", screen(0, 2, four) + image({0, 0, 2, 2}, 2, lzw({0, 1, 1, 0}, 2)) + trailer,
               ErrorKind::corrupt, "0 x 2"}),
    korvel_test::damage_name);

// Larger files from the encoder above, read by us whole and in bands and by
// Qt's reader: every pixel must be the pattern's colour. Qt vouches for the
// encoder; the pattern for both.
TEST(Gif, EncodedFilesDecodeAsQtDecodesThem)
{
    Table grey(256);
    for (int i = 0; i < 256; ++i)
        grey[static_cast<std::size_t>(i)] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)};
    const int width = 300, height = 200;
    // Runs and repeats for long strings, noise for a table that fills.
    Bytes pixels;
    std::uint32_t state = 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            pixels.push_back(y < 60 ? std::uint8_t((x / 7 + y / 5) % 256) : std::uint8_t(state >> 24));
        }
    Bytes interlaced;
    const std::pair<int, int> passes[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    for (const auto& [start, step] : passes)
        for (int y = start; y < height; y += step)
            interlaced.insert(interlaced.end(), pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    const struct {
        const char* name;
        Bytes file;
    } files[] = {
        {"clear_when_full.gif", screen(width, height, grey) + image({0, 0, width, height}, 8, lzw(pixels, 8)) + trailer},
        {"full_table_kept.gif",
         screen(width, height, grey) + image({0, 0, width, height}, 8, lzw(pixels, 8, false)) + trailer},
        {"interlaced.gif",
         screen(width, height, grey) + image({0, 0, width, height}, 8, lzw(interlaced, 8), {}, true) + trailer},
    };
    TempDir dir;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        korvel_test::write_bytes(dir / f.name, f.file);
        const QImage theirs = korvel_test::decode_independently(dir / f.name);
        ASSERT_EQ(theirs.size(), QSize(width, height));
        for (const std::int64_t first_rows : {std::int64_t{7}, std::int64_t{height}}) {
            const raster::Image ours = korvel_test::read_in_bands(dir / f.name, first_rows);
            ASSERT_EQ(ours.layout, Layout::palette);
            EXPECT_TRUE(Bytes(ours.samples.begin(), ours.samples.end()) == pixels);
        }
        int differences = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Rgb& c = grey[pixels[static_cast<std::size_t>(y * width + x)]];
                if (theirs.pixel(x, y) != qRgb(c.r, c.g, c.b))
                    ++differences;
            }
        EXPECT_EQ(differences, 0);
    }
}

}  // namespace
