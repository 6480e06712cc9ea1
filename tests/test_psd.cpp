// Photoshop PSD and PSB sources, made byte by byte: the composite image of
// every colour mode we read, raw and PackBits, with alpha, palette
// transparency and an ICC profile, whole and in bands; damaged and
// unsupported files by kind.

#include "raster/convert.h"
#include "raster/error.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "tests/png_reference.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::be;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::operator+;
using korvel_test::ReaderDamage;
using korvel_test::without_last;

// PackBits written plainly: runs of three or more equal bytes repeat, the
// rest go as literals; at most 128 bytes a packet.
Bytes packbits(const Bytes& row)
{
    Bytes out;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t same = 1;
        while (i + same < row.size() && same < 128 && row[i + same] == row[i])
            ++same;
        if (same >= 3) {
            out.push_back(std::uint8_t(257 - same));
            out.push_back(row[i]);
            i += same;
            continue;
        }
        std::size_t end = i;
        while (end < row.size() && end - i < 128 &&
               !(end + 2 < row.size() && row[end] == row[end + 1] && row[end] == row[end + 2]))
            ++end;
        out.push_back(std::uint8_t(end - i - 1));
        out.insert(out.end(), row.begin() + std::ptrdiff_t(i), row.begin() + std::ptrdiff_t(end));
        i = end;
    }
    return out;
}

struct Psd {
    int version = 1;
    int width = 1, height = 1, depth = 8, mode = 3;
    std::vector<Bytes> planes;  // each channel's rows, one after another
    int compression = 0;
    Bytes colour_data = {};
    Bytes resources = {};
    Bytes layers = {};

    Bytes bytes() const
    {
        Bytes out = Bytes{'8', 'B', 'P', 'S'} + be(std::uint64_t(version), 2) + Bytes(6, 0) + be(planes.size(), 2) +
                    be(std::uint64_t(height), 4) + be(std::uint64_t(width), 4) + be(std::uint64_t(depth), 2) +
                    be(std::uint64_t(mode), 2);
        out = out + be(colour_data.size(), 4) + colour_data + be(resources.size(), 4) + resources;
        out = out + be(layers.size(), version == 2 ? 8 : 4) + layers + be(std::uint64_t(compression), 2);
        if (compression == 0) {
            for (const Bytes& plane : planes)
                out = out + plane;
            return out;
        }
        Bytes counts, data;
        for (const Bytes& plane : planes) {
            const std::size_t row_bytes = plane.size() / std::size_t(height);
            for (int y = 0; y < height; ++y) {
                const auto row = plane.begin() + std::ptrdiff_t(std::size_t(y) * row_bytes);
                const Bytes packed = packbits(Bytes(row, row + std::ptrdiff_t(row_bytes)));
                const Bytes count = be(packed.size(), version == 2 ? 4 : 2);
                counts.insert(counts.end(), count.begin(), count.end());
                data.insert(data.end(), packed.begin(), packed.end());
            }
        }
        return out + counts + data;
    }
};

// An image resource block with an empty name.
Bytes resource(int id, const Bytes& data, const std::string& name = "")
{
    Bytes block = Bytes{'8', 'B', 'I', 'M'} + be(std::uint64_t(id), 2);
    block.push_back(std::uint8_t(name.size()));
    block.insert(block.end(), name.begin(), name.end());
    if (block.size() % 2)
        block.push_back(0);
    block = block + be(data.size(), 4) + data;
    if (data.size() % 2)
        block.push_back(0);
    return block;
}

Bytes colour_table()
{
    Bytes table(768);
    for (int i = 0; i < 256; ++i) {
        table[std::size_t(i)] = std::uint8_t(i);
        table[std::size_t(256 + i)] = std::uint8_t(255 - i);
        table[std::size_t(512 + i)] = std::uint8_t(i / 2);
    }
    return table;
}

// A layer and mask section holding only the count of layers.
Bytes layer_info(int count)
{
    return be(2, 4) + be(std::uint16_t(count), 2);
}

struct PsdCase {
    const char* name;
    Bytes file;
    const char* format;
    Layout layout;
    int depth;
    Bytes samples;  // the decoded image's, row after row
    std::vector<int> palette_checked = {};   // entries compared with colour_table(), index 5 transparent
    Bytes icc = {};
};

class PsdLayout : public testing::TestWithParam<PsdCase> {};

TEST_P(PsdLayout, IsTheCompositesOwn)
{
    const PsdCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    raster::SourceImage source(dir / "image");
    EXPECT_EQ(source.format(), c.format);
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    EXPECT_EQ(image.icc_profile, c.icc);
    if (c.palette_checked.empty()) {
        EXPECT_TRUE(image.palette.empty());
        return;
    }
    ASSERT_EQ(image.palette.size(), 256u);
    for (int i : c.palette_checked) {
        const raster::PaletteEntry& e = image.palette[std::size_t(i)];
        EXPECT_EQ(e.r, i);
        EXPECT_EQ(e.g, 255 - i);
        EXPECT_EQ(e.b, i / 2);
        EXPECT_EQ(e.a, i == 5 ? 0 : 255) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Psd, PsdLayout,
    testing::Values(
        // Photoshop's bitmaps store ink, 1 for black; ours hold 1 for white.
        PsdCase{"bitmap_inverted", Psd{1, 10, 2, 1, 0, {{0xa0, 0x40, 0xff, 0xc0}}}.bytes(), "PSD", Layout::grey, 1,
                {0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        PsdCase{"grey_packbits", Psd{1, 3, 2, 8, 1, {{10, 20, 30, 7, 7, 7}}, 1}.bytes(), "PSD", Layout::grey, 8,
                {10, 20, 30, 7, 7, 7}},
        PsdCase{"grey_16_bit", Psd{1, 2, 1, 16, 1, {{0x12, 0x34, 0xab, 0xcd}}}.bytes(), "PSD", Layout::grey, 16,
                {0x12, 0x34, 0xab, 0xcd}},
        // The colours of partly transparent pixels are stored blended onto
        // white: 200 at alpha 128 is (200 - 127) * 255 / 128 = 145.4 unblended;
        // fully transparent and opaque pixels keep theirs.
        PsdCase{"grey_alpha_unblended", Psd{1, 3, 1, 8, 1, {{128, 200, 9}, {255, 128, 0}}}.bytes(), "PSD",
                Layout::grey_alpha, 8, {128, 255, 145, 128, 9, 0}},
        PsdCase{"indexed_with_transparent_entry",
                Psd{1, 3, 1, 8, 2, {{0, 5, 200}}, 0, colour_table(), resource(1047, {0, 5})}.bytes(), "PSD",
                Layout::palette, 8, {0, 5, 200}, {0, 5, 200, 255}},
        // Alpha is the first channel past the colours; a fifth is a spot
        // channel and left out.
        PsdCase{"rgba_packbits_spot_channel_ignored",
                Psd{1, 2, 2, 8, 3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}, {255, 0, 255, 255}, {77, 77, 77, 77}}, 1}
                    .bytes(),
                "PSD", Layout::rgba, 8, {1, 5, 9, 255, 2, 6, 9, 0, 3, 7, 9, 255, 4, 8, 9, 255}},
        PsdCase{"rgb_16_bit", Psd{1, 1, 1, 16, 3, {{0x01, 0x02}, {0x03, 0x04}, {0xfe, 0xff}}}.bytes(), "PSD",
                Layout::rgb, 16, {1, 2, 3, 4, 0xfe, 0xff}},
        // Stored as 0 for full ink; ours 255. CMYK's extra channel is not alpha.
        PsdCase{"cmyk_inverted", Psd{1, 2, 1, 8, 4, {{0, 255}, {255, 128}, {10, 20}, {255, 0}, {1, 2}}}.bytes(), "PSD",
                Layout::cmyk, 8, {255, 0, 245, 0, 0, 127, 235, 255}},
        PsdCase{"cmyk_16_bit", Psd{1, 1, 1, 16, 4, {{0, 0}, {0xff, 0xff}, {0x12, 0x34}, {0x80, 0x00}}}.bytes(), "PSD",
                Layout::cmyk, 16, {0xff, 0xff, 0, 0, 0xed, 0xcb, 0x7f, 0xff}},
        // PSB: an 8-byte layer section length and 4-byte row lengths.
        PsdCase{"psb_packbits", Psd{2, 3, 1, 8, 3, {{1, 1, 1}, {2, 3, 4}, {5, 5, 6}}, 1, {}, {}, {9, 9, 9, 9, 9}}.bytes(),
                "PSB", Layout::rgb, 8, {1, 2, 5, 1, 3, 5, 1, 4, 6}},
        // Resources with a name and odd lengths before the profile.
        PsdCase{"icc_profile_after_named_resource",
                Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}}, 0, {}, resource(1005, {1, 2, 3}, "ab") + resource(1039, {5, 4, 3, 2, 1})}
                    .bytes(),
                "PSD", Layout::rgb, 8, {1, 2, 3}, {}, {5, 4, 3, 2, 1}},
        // With layers, their count tells whether the extra channel is the
        // composite's transparency (negative) or a saved selection.
        PsdCase{"transparency_beside_layers", Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}, {0}}, 0, {}, {}, layer_info(-1)}.bytes(),
                "PSD", Layout::rgba, 8, {1, 2, 3, 0}},
        PsdCase{"saved_selection_beside_layers", Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}, {0}}, 0, {}, {}, layer_info(2)}.bytes(),
                "PSD", Layout::rgb, 8, {1, 2, 3}},
        // Layers are skipped whatever they hold.
        PsdCase{"layer_section_skipped", Psd{1, 2, 1, 8, 1, {{4, 5}}, 0, {}, {}, Bytes(37, 0xee)}.bytes(), "PSD",
                Layout::grey, 8, {4, 5}}),
    [](const testing::TestParamInfo<PsdCase>& info) { return std::string(info.param.name); });

// A row packed by hand as ImageMagick writes them, with a no-op 0x80 after
// a repeat and a literal.
TEST(Psd, PackBitsNoOperationIsSkipped)
{
    // No planes: a header of no channels, to which one packed row is added.
    Bytes bytes = Psd{1, 5, 1, 8, 1, {}}.bytes();
    bytes[13] = 1;                // one channel
    bytes[bytes.size() - 1] = 1;  // PackBits
    const Bytes row = {0xfe, 0xc8, 0x01, 0x00, 0x07, 0x80};
    bytes = bytes + be(row.size(), 2) + row;
    TempDir dir;
    korvel_test::write_bytes(dir / "image", bytes);
    raster::SourceImage source(dir / "image");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), (Bytes{200, 200, 200, 0, 7}));
}

// A plane of `row_bytes` a row whose rows pack to different lengths: row y
// opens with a run of y equal bytes, then varies byte by byte.
Bytes plane(std::size_t row_bytes, int height, int seed)
{
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (std::size_t x = 0; x < row_bytes; ++x)
            out.push_back(std::uint8_t(int(x) < y ? seed : int(x) * 37 + y * 11 + seed * 5));
    return out;
}

std::vector<Bytes> planes(int count, std::size_t row_bytes, int height)
{
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i)
        out.push_back(plane(row_bytes, height, 40 * i + 3));
    return out;
}

// The planes' samples pixel after pixel, as a grey or RGB image holds them.
Bytes interleaved(const std::vector<Bytes>& planes, std::size_t sample_bytes)
{
    Bytes out;
    for (std::size_t at = 0; at < planes[0].size(); at += sample_bytes)
        for (const Bytes& p : planes)
            out.insert(out.end(), p.begin() + std::ptrdiff_t(at), p.begin() + std::ptrdiff_t(at + sample_bytes));
    return out;
}

struct BandCase {
    const char* name;
    Psd psd;
    bool plain = false;  // grey or RGB, every channel a colour: the planes interleaved
};

void PrintTo(const BandCase& c, std::ostream* out)
{
    *out << c.name;
}

class PsdBands : public testing::TestWithParam<BandCase> {};

// Bands of 1 and 3 rows, then twice that, cut the planes' rows apart; the
// image is the one read whole.
TEST_P(PsdBands, AreTheWholeImagesRows)
{
    const BandCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.psd.bytes());
    raster::SourceImage source(dir / "image");
    const raster::Image& whole = source.pixels();
    if (c.plain) {
        EXPECT_EQ(Bytes(whole.samples.begin(), whole.samples.end()),
                  interleaved(c.psd.planes, c.psd.depth == 16 ? 2 : 1));
    }
    for (const std::int64_t first_rows : {1, 3}) {
        SCOPED_TRACE(first_rows);
        const raster::Image banded = korvel_test::read_in_bands(dir / "image", first_rows);
        EXPECT_EQ(banded.layout, whole.layout);
        EXPECT_EQ(banded.depth, whole.depth);
        EXPECT_EQ(banded.icc_profile, whole.icc_profile);
        EXPECT_EQ(banded.palette.size(), whole.palette.size());
        EXPECT_TRUE(banded.samples == whole.samples);
    }
}

constexpr int band_width = 5, band_height = 7;

INSTANTIATE_TEST_SUITE_P(
    Psd, PsdBands,
    testing::Values(
        BandCase{"grey_raw", Psd{1, band_width, band_height, 8, 1, planes(1, band_width, band_height)}, true},
        BandCase{"grey_packbits", Psd{1, band_width, band_height, 8, 1, planes(1, band_width, band_height), 1}, true},
        BandCase{"grey_16_bit_packbits",
                 Psd{1, band_width, band_height, 16, 1, planes(1, 2 * band_width, band_height), 1}, true},
        BandCase{"grey_alpha_packbits", Psd{1, band_width, band_height, 8, 1, planes(2, band_width, band_height), 1}},
        BandCase{"grey_alpha_16_bit_raw",
                 Psd{1, band_width, band_height, 16, 1, planes(2, 2 * band_width, band_height)}},
        BandCase{"bitmap_raw", Psd{1, 10, band_height, 1, 0, planes(1, 2, band_height)}},
        BandCase{"bitmap_packbits", Psd{1, 10, band_height, 1, 0, planes(1, 2, band_height), 1}},
        BandCase{"indexed_packbits",
                 Psd{1, band_width, band_height, 8, 2, planes(1, band_width, band_height), 1, colour_table(),
                     resource(1047, {0, 3})}},
        BandCase{"rgb_raw_with_profile",
                 Psd{1, band_width, band_height, 8, 3, planes(3, band_width, band_height), 0, {},
                     resource(1039, {9, 8, 7})},
                 true},
        BandCase{"rgb_packbits", Psd{1, band_width, band_height, 8, 3, planes(3, band_width, band_height), 1}, true},
        BandCase{"rgb_16_bit_packbits",
                 Psd{1, band_width, band_height, 16, 3, planes(3, 2 * band_width, band_height), 1}, true},
        BandCase{"rgba_packbits_spot_channel",
                 Psd{1, band_width, band_height, 8, 3, planes(5, band_width, band_height), 1}},
        BandCase{"rgba_16_bit_raw", Psd{1, band_width, band_height, 16, 3, planes(4, 2 * band_width, band_height)}},
        BandCase{"saved_selection_beside_layers_packbits",
                 Psd{1, band_width, band_height, 8, 3, planes(4, band_width, band_height), 1, {}, {}, layer_info(2)}},
        BandCase{"cmyk_packbits_extra_channel",
                 Psd{1, band_width, band_height, 8, 4, planes(5, band_width, band_height), 1}},
        BandCase{"cmyk_16_bit_raw", Psd{1, band_width, band_height, 16, 4, planes(4, 2 * band_width, band_height)}},
        BandCase{"psb_rgba_packbits",
                 Psd{2, band_width, band_height, 8, 3, planes(4, band_width, band_height), 1, {}, {}, Bytes(9, 1)}},
        BandCase{"psb_grey_16_bit_raw",
                 Psd{2, band_width, band_height, 16, 1, planes(1, 2 * band_width, band_height)}, true}),
    [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// A PSB larger than the memory left, and no folder to buffer it in, is
// still read: only its bands need room.
TEST(Psd, AnImageBeyondTheMemoryAndDiskLeftIsReadBandByBand)
{
    constexpr int width = 4800, height = 4700;  // 68 MB, past the size whose room is checked
    auto colour = [](std::int64_t x, std::int64_t y) {
        return Bytes{std::uint8_t(x / 16), std::uint8_t(y), std::uint8_t((x + y) / 7)};
    };
    Psd psd{2, width, height, 8, 3, std::vector<Bytes>(3), 1};
    for (Bytes& p : psd.planes)
        p.reserve(std::size_t{width} * height);
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x) {
            const Bytes c = colour(x, y);
            for (std::size_t i = 0; i < 3; ++i)
                psd.planes[i].push_back(c[i]);
        }
    TempDir dir;
    korvel_test::write_bytes(dir / "large.psb", psd.bytes());
    psd.planes.clear();

    const raster::BufferFolders no_disk({dir / "no such folder"});
    const korvel_test::NoMemoryLeft no_memory;
    EXPECT_THROW(raster::SourceImage(dir / "large.psb").pixels(), raster::Error);
    const std::int64_t rows = korvel_test::read_band_by_band(dir / "large.psb", 64, [&](const raster::Image& band) {
        for (std::int64_t y = band.top; y < band.top + korvel_test::rows_held(band); y += 13)
            for (std::int64_t x = 0; x < width; x += 97) {
                const std::uint8_t* got = band.row(y) + 3 * x;
                ASSERT_EQ(Bytes(got, got + 3), colour(x, y)) << "pixel " << x << ", " << y;
            }
    });
    EXPECT_EQ(rows, height);
}

// The library's CMYK counts ink up from 0; Photoshop's down from 255. A
// white pixel (no ink), a black one (full K) and a cyan one, in 16 bits,
// reach a JPEG tile as those colours.
TEST(Psd, CmykReachesTilesAsTheColoursStored)
{
    const Bytes file = Psd{1, 3, 1, 16, 4,
                           {{0xff, 0xff, 0xff, 0xff, 0, 0},
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                            {0xff, 0xff, 0, 0, 0xff, 0xff}}}
                           .bytes();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", file);
    raster::SourceImage source(dir / "image");
    const raster::Image rgb = raster::prepare_for_jpeg(source.pixels());
    EXPECT_EQ(Bytes(rgb.samples.begin(), rgb.samples.end()), (Bytes{255, 255, 255, 0, 0, 0, 0, 255, 255}));
}

// A 5 x 7 PackBits RGB file whose last row, of the last channel, is one
// repeat packet with its length byte set to `repeat_header`: found only by
// the last band read.
Bytes last_row_repeat(std::uint8_t repeat_header)
{
    std::vector<Bytes> p = planes(3, 5, 7);
    std::fill(p[2].end() - 5, p[2].end(), 9);
    Bytes bytes = Psd{1, 5, 7, 8, 3, p, 1}.bytes();
    EXPECT_EQ(bytes[bytes.size() - 2], 257 - 5);
    bytes[bytes.size() - 2] = repeat_header;
    return bytes;
}

Bytes rgb_2x2()
{
    return Psd{1, 2, 2, 8, 3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}}.bytes();
}

// The same file with its compression field (after the three empty sections
// of rgb_2x2) set to `compression` and `data` behind it.
Bytes with_data(int compression, const Bytes& data)
{
    Bytes b = rgb_2x2();
    b.resize(26 + 12);
    return b + be(std::uint64_t(compression), 2) + data;
}

INSTANTIATE_TEST_SUITE_P(
    Psd, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", without_last(rgb_2x2(), 30), ErrorKind::truncated},
        Damage{"pixels_cut_short", without_last(rgb_2x2(), 1), ErrorKind::truncated},
        Damage{"floating_point", Psd{1, 1, 1, 32, 3, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}.bytes(),
               ErrorKind::unsupported, "floating-point"},
        Damage{"lab", Psd{1, 1, 1, 8, 9, {{0}, {0}, {0}}}.bytes(), ErrorKind::unsupported, "Lab"},
        Damage{"multichannel", Psd{1, 1, 1, 8, 7, {{0}, {0}}}.bytes(), ErrorKind::unsupported, "multichannel"},
        Damage{"duotone", Psd{1, 1, 1, 8, 8, {{0}}}.bytes(), ErrorKind::unsupported, "duotone"},
        Damage{"zip", with_data(2, Bytes(40, 0)), ErrorKind::unsupported, "ZIP"},
        Damage{"zip_with_prediction", with_data(3, Bytes(40, 0)), ErrorKind::unsupported, "ZIP"},
        Damage{"unknown_compression", with_data(4, Bytes(40, 0)), ErrorKind::corrupt},
        Damage{"unknown_mode", Psd{1, 1, 1, 8, 5, {{0}}}.bytes(), ErrorKind::corrupt},
        Damage{"depth_7", Psd{1, 1, 1, 7, 1, {{0}}}.bytes(), ErrorKind::corrupt},
        Damage{"too_few_channels_for_rgb", Psd{1, 1, 1, 8, 3, {{0}, {0}}}.bytes(), ErrorKind::corrupt},
        Damage{"colour_table_short", Psd{1, 1, 1, 8, 2, {{0}}, 0, Bytes(767, 0)}.bytes(), ErrorKind::corrupt},
        Damage{"resource_longer_than_its_section",
               Psd{1, 1, 1, 8, 1, {{0}}, 0, {}, Bytes{'8', 'B', 'I', 'M', 4, 0x0f, 0, 0, 0, 0, 0, 9, 1, 2}}.bytes(),
               ErrorKind::corrupt},
        // Six row lengths of two bytes each, then the rows.
        Damage{"run_past_the_row", with_data(1, Bytes{0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2} + Bytes{0xfd, 1} + Bytes(10, 0)),
               ErrorKind::corrupt},
        Damage{"row_packed_short", with_data(1, Bytes{0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2} + Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
               ErrorKind::corrupt},
        Damage{"row_lengths_cut_short", with_data(1, Bytes{0, 2, 0, 2, 0}), ErrorKind::truncated},
        Damage{"last_row_run_past_the_row", last_row_repeat(257 - 6), ErrorKind::corrupt, "row 6 of channel 2"},
        Damage{"last_row_packed_short", last_row_repeat(257 - 4), ErrorKind::corrupt, "row 6 of channel 2 ends 1"},
        Damage{"wider_than_psd_allows", Psd{1, 30001, 1, 8, 1, {Bytes(30001, 0)}}.bytes(), ErrorKind::corrupt},
        // The largest PSB (300000 x 300000 16-bit RGBA, 720 GB decoded) with no
        // pixels: refused for its size, or found too short for its pixels.
        Damage{"largest_psb_no_data", Psd{2, 300000, 300000, 16, 3, {{}, {}, {}, {}}}.bytes() + Bytes(8, 0),
               ErrorKind::too_large}),
    korvel_test::damage_name);

// Files written by ImageMagick (with a layer of their own before the
// composite) against PNGs ImageMagick made of them.
TEST(Psd, ImageMagickFilesMatchTheirPngTwins)
{
    for (const char* stem : {"psd_rgba", "psd_grey16"}) {
        SCOPED_TRACE(stem);
        const auto dir = korvel_test::test_data_dir();
        const auto reference = korvel_test::read_png_reference(dir / (std::string(stem) + ".png"));
        ASSERT_TRUE(reference);
        raster::SourceImage source(dir / (std::string(stem) + ".psd"));
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.width, reference->width);
        EXPECT_EQ(image.height, reference->height);
        EXPECT_EQ(image.depth, reference->depth);
        EXPECT_EQ(raster::channel_count(image.layout), reference->channels);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), reference->samples);
    }
}

}  // namespace
