// Truevision TGA sources, made byte by byte: every image type, raw and
// run-length encoded, from either origin, with alpha; found by their header
// although the format has no signature; read whole and in bands.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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

INSTANTIATE_TEST_SUITE_P(
    Tga, ReaderDamage,
    testing::Values(Damage{"raw_rows_cut_short", header(2, 4, 4, 24, 0) + Bytes(30, 1), ErrorKind::truncated},
                    Damage{"rle_packet_cut_short", header(10, 4, 1, 24, 0) + Bytes{0x83, 1, 2}, ErrorKind::truncated},
                    Damage{"index_past_the_colour_map", header(1, 2, 1, 8, 0, {0, 2, 24}) + Bytes(6, 0) + Bytes{1, 2},
                           ErrorKind::corrupt},
                    // Stored bottom row first and read from the end: the damage
                    // is in the first stored row, the last band read.
                    Damage{"index_past_the_colour_map_in_the_bottom_row",
                           header(9, 2, 3, 8, 0, {0, 2, 24}) + Bytes(6, 0) + Bytes{0x81, 2, 0x81, 1, 0x81, 0},
                           ErrorKind::corrupt},
                    // Enough bytes for the least an RLE image needs, not for its rows:
                    // a run over three rows, then a packet cut short.
                    Damage{"rle_bottom_up_cut_short_in_a_later_row",
                           header(10, 2, 4, 24, 0) + Bytes{0x85, 1, 2, 3} + Bytes{0x80, 4}, ErrorKind::truncated},
                    Damage{"rle_top_down_cut_short_in_a_later_row",
                           header(10, 2, 4, 24, 0x20) + Bytes{0x85, 1, 2, 3} + Bytes{0x80, 4}, ErrorKind::truncated},
                    // The largest TGA there is (65535 x 65535, 16 GiB decoded) with no
                    // pixels: refused for its size where memory is short, else found
                    // too short for its pixels; either way before they are allocated.
                    Damage{"largest_header_no_data", header(2, 65535, 65535, 32, 8) + Bytes(3, 0),
                           ErrorKind::too_large}),
    korvel_test::damage_name);

// A TGA image's pixels in one of its forms, from a number per pixel given
// in stored order: the bytes stored for it and the samples it decodes to.
struct TgaForm {
    const char* name;
    int type;  // raw; + 8 for RLE
    int depth;
    int alpha_bits;
    std::vector<int> map;  // {first, length, entry bits}, or none
    std::function<Bytes(int)> stored;
    std::function<Bytes(int)> decoded;
};

void PrintTo(const TgaForm& form, std::ostream* out)
{
    *out << form.name;
}

// Channels of 5 bits at 0 or 31 only, so that they decode to 0 or 255
// whichever way 5 bits are widened.
Bytes rgb555(int v, bool alpha_bit)
{
    const int word = (v & 1) * 0x7c00 + (v >> 1 & 1) * 0x03e0 + (v >> 2 & 1) * 0x001f + (alpha_bit && (v & 8) ? 0x8000 : 0);
    return {std::uint8_t(word & 0xff), std::uint8_t(word >> 8)};
}

const TgaForm tga_forms[] = {
    {"colour_mapped", 1, 8, 0, {0, 7, 24}, [](int v) { return Bytes{std::uint8_t(v % 7)}; },
     [](int v) { return Bytes{std::uint8_t(v % 7)}; }},
    {"grey", 3, 8, 0, {}, [](int v) { return Bytes{std::uint8_t(v)}; }, [](int v) { return Bytes{std::uint8_t(v)}; }},
    {"grey_alpha", 3, 16, 8, {}, [](int v) { return Bytes{std::uint8_t(v), std::uint8_t(v * 3)}; },
     [](int v) { return Bytes{std::uint8_t(v), std::uint8_t(v * 3)}; }},
    {"fifteen_bit", 2, 15, 0, {}, [](int v) { return rgb555(v, false); },
     [](int v) { return Bytes{std::uint8_t(v & 1 ? 255 : 0), std::uint8_t(v & 2 ? 255 : 0), std::uint8_t(v & 4 ? 255 : 0)}; }},
    {"sixteen_bit_alpha", 2, 16, 1, {}, [](int v) { return rgb555(v, true); },
     [](int v) {
         return Bytes{std::uint8_t(v & 1 ? 255 : 0), std::uint8_t(v & 2 ? 255 : 0), std::uint8_t(v & 4 ? 255 : 0),
                      std::uint8_t(v & 8 ? 255 : 0)};
     }},
    {"bgr", 2, 24, 0, {}, [](int v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 3), std::uint8_t(v * 5)}; },
     [](int v) { return Bytes{std::uint8_t(v * 5), std::uint8_t(v >> 3), std::uint8_t(v)}; }},
    {"bgra", 2, 32, 8, {},
     [](int v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 3), std::uint8_t(v * 5), std::uint8_t(~v)}; },
     [](int v) { return Bytes{std::uint8_t(v * 5), std::uint8_t(v >> 3), std::uint8_t(v), std::uint8_t(~v)}; }},
};

// Packets as writers make them, without regard for rows: runs of up to
// 128 equal pixels, literals of up to `most_literal`.
Bytes rle_packets(const std::vector<Bytes>& pixels, std::size_t most_literal)
{
    Bytes out;
    for (std::size_t i = 0; i < pixels.size();) {
        std::size_t same = 1;
        while (i + same < pixels.size() && same < 128 && pixels[i + same] == pixels[i])
            ++same;
        if (same > 1) {
            out.push_back(std::uint8_t(0x80 | (same - 1)));
            out = out + pixels[i];
            i += same;
            continue;
        }
        std::size_t count = 1;
        while (i + count < pixels.size() && count < most_literal && pixels[i + count] != pixels[i + count - 1] &&
               (i + count + 1 == pixels.size() || pixels[i + count + 1] != pixels[i + count]))
            ++count;
        out.push_back(std::uint8_t(count - 1));
        for (std::size_t j = 0; j < count; ++j)
            out = out + pixels[i + j];
        i += count;
    }
    return out;
}

// A number per pixel in stored order: runs that span rows where i / 30 is
// even, all different elsewhere.
int stored_value(int i)
{
    return (i / 30) % 2 == 0 ? i / 15 : i * 7 + 1;
}

// The file and the samples it decodes to, top row first.
std::pair<Bytes, Bytes> tga_file(const TgaForm& form, bool rle, int descriptor, int width, int height)
{
    std::vector<Bytes> stored;
    for (int i = 0; i < width * height; ++i)
        stored.push_back(form.stored(stored_value(i)));
    Bytes samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int row = descriptor & 0x20 ? y : height - 1 - y;
            const int column = descriptor & 0x10 ? width - 1 - x : x;
            samples = samples + form.decoded(stored_value(row * width + column));
        }
    Bytes file = header(form.type + (rle ? 8 : 0), width, height, form.depth, descriptor | form.alpha_bits, form.map);
    if (!form.map.empty())
        for (int i = 0; i < form.map[1]; ++i)
            file = file + Bytes{std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(3 * i)};
    if (rle) {
        file = file + rle_packets(stored, 5);
    } else {
        for (const Bytes& pixel : stored)
            file = file + pixel;
    }
    return {file, samples};
}

class TgaBands : public testing::TestWithParam<TgaForm> {};

// Every origin, raw and RLE, with runs and literals across rows: the
// image whole and in bands of 1 and 3 rows, then twice as many, is the
// one the pixels were made from.
TEST_P(TgaBands, AreTheImageInEveryOriginRawAndRunLengthEncoded)
{
    const TgaForm& form = GetParam();
    TempDir dir;
    for (const bool rle : {false, true})
        for (const int descriptor : {0x00, 0x10, 0x20, 0x30}) {
            SCOPED_TRACE(std::string(rle ? "RLE" : "raw") + ", descriptor " + std::to_string(descriptor));
            const auto [file, samples] = tga_file(form, rle, descriptor, 7, 9);
            korvel_test::write_bytes(dir / "image", file);
            raster::SourceImage source(dir / "image");
            const raster::Image& whole = source.pixels();
            EXPECT_EQ(Bytes(whole.samples.begin(), whole.samples.end()), samples);
            for (const std::int64_t first_rows : {1, 3}) {
                const raster::Image banded = korvel_test::read_in_bands(dir / "image", first_rows);
                EXPECT_EQ(Bytes(banded.samples.begin(), banded.samples.end()), samples) << "first band " << first_rows;
                EXPECT_EQ(banded.palette.size(), whole.palette.size());
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Tga, TgaBands, testing::ValuesIn(tga_forms),
                         [](const testing::TestParamInfo<TgaForm>& info) { return std::string(info.param.name); });

// An RLE image stored bottom row first, larger than both the memory and
// the disk left, is still read: a band at a time, from the places of its
// stored rows.
TEST(TgaBands, AnRleImageBeyondTheMemoryAndDiskLeftIsReadBandByBand)
{
    constexpr int width = 4800, height = 4700;  // 68 MB, past the size whose room is checked
    // Runs of 8 pixels, some across rows; stored bottom row first.
    auto colour = [](std::int64_t x, std::int64_t y) {
        return Bytes{std::uint8_t(x / 8), std::uint8_t(y), std::uint8_t((x / 8) ^ y)};
    };
    Bytes file = header(10, width, height, 24, 0);
    for (std::int64_t y = height - 1; y >= 0; --y)
        for (std::int64_t x = 0; x < width; x += 8) {
            const Bytes c = colour(x, y);
            file.insert(file.end(), {0x87, c[2], c[1], c[0]});
        }
    TempDir dir;
    korvel_test::write_bytes(dir / "large.tga", file);

    const raster::BufferFolders no_disk({dir / "no such folder"});
    const korvel_test::NoMemoryLeft no_memory;
    const std::int64_t rows = korvel_test::read_band_by_band(dir / "large.tga", 64, [&](const raster::Image& band) {
        for (std::int64_t y = band.top; y < band.top + korvel_test::rows_held(band); y += 61)
            for (std::int64_t x = 0; x < width; x += 97) {
                const std::uint8_t* got = band.row(y) + 3 * x;
                ASSERT_EQ(Bytes(got, got + 3), colour(x, y)) << "pixel " << x << ", " << y;
            }
    });
    EXPECT_EQ(rows, height);
}

}  // namespace
