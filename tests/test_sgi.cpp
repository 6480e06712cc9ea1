// Silicon Graphics images, made byte by byte: one to four channels of 8 or
// 16 bits, raw and run-length encoded, stored bottom row first, read whole
// and in bands; damaged and unsupported files by kind.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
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
using korvel_test::be;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::operator+;
using korvel_test::ReaderDamage;
using korvel_test::without_last;

Bytes header(int storage, int bpc, int dimension, int x, int y, int z, int colour_map = 0)
{
    Bytes h = be(474, 2) + Bytes{std::uint8_t(storage), std::uint8_t(bpc)} + be(std::uint64_t(dimension), 2) +
              be(std::uint64_t(x), 2) + be(std::uint64_t(y), 2) + be(std::uint64_t(z), 2);
    h.resize(104);
    h = h + be(std::uint64_t(colour_map), 4);
    h.resize(512);
    return h;
}

// An RLE file from its packed rows, given in the order of the table (every
// row of channel 0 from the bottom, then channel 1...), data stored in
// reverse so that the table, not the order, places them.
Bytes rle_file(int bpc, int x, int y, int z, const std::vector<Bytes>& rows)
{
    Bytes starts, lengths, data;
    std::vector<std::uint64_t> at(rows.size());
    const std::uint64_t first = 512 + 8 * rows.size();
    for (std::size_t i = rows.size(); i-- > 0;) {
        at[i] = first + data.size();
        data = data + rows[i];
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        starts = starts + be(at[i], 4);
        lengths = lengths + be(rows[i].size(), 4);
    }
    return header(1, bpc, 3, x, y, z) + starts + lengths + data;
}

struct SgiCase {
    const char* name;
    Bytes file;
    Layout layout;
    int depth;
    Bytes samples;  // the decoded image's, top row first
};

class SgiLayout : public testing::TestWithParam<SgiCase> {};

TEST_P(SgiLayout, IsTheFilesOwnTopRowFirst)
{
    const SgiCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    raster::SourceImage source(dir / "image");
    EXPECT_EQ(source.format(), "SGI");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    Sgi, SgiLayout,
    testing::Values(
        // Planes of rows from the bottom: grey rows {1, 2}, {3, 4}.
        SgiCase{"grey_raw_bottom_up", header(0, 1, 2, 2, 2, 1) + Bytes{1, 2, 3, 4}, Layout::grey, 8, {3, 4, 1, 2}},
        // One dimension: a single row, whatever the height says.
        SgiCase{"one_dimension", header(0, 1, 1, 3, 9, 5) + Bytes{7, 8, 9}, Layout::grey, 8, {7, 8, 9}},
        SgiCase{"grey_alpha_raw", header(0, 1, 3, 2, 1, 2) + Bytes{10, 20, 255, 0}, Layout::grey_alpha, 8,
                {10, 255, 20, 0}},
        SgiCase{"rgb_raw", header(0, 1, 3, 1, 2, 3) + Bytes{1, 2, 3, 4, 5, 6}, Layout::rgb, 8, {2, 4, 6, 1, 3, 5}},
        SgiCase{"rgba_16_bit_raw", header(0, 2, 3, 1, 1, 4) + Bytes{0x12, 0x34, 0, 1, 0xff, 0xfe, 0x80, 0},
                Layout::rgba, 16, {0x12, 0x34, 0, 1, 0xff, 0xfe, 0x80, 0}},
        // A repeat of 3, a literal of 2, the closing count.
        SgiCase{"grey_rle", rle_file(1, 5, 1, 1, {{0x03, 9, 0x82, 1, 2, 0}}), Layout::grey, 8, {9, 9, 9, 1, 2}},
        // A row ends with its bytes, no closing count.
        SgiCase{"rgb_rle_rows_in_any_order",
                rle_file(1, 2, 2, 3, {{0x02, 1}, {0x82, 2, 3}, {0x02, 4}, {0x82, 5, 6, 0}, {0x02, 7}, {0x82, 8, 9}}),
                Layout::rgb, 8, {2, 5, 8, 3, 6, 9, 1, 4, 7, 1, 4, 7}},
        // 16-bit counts: the count in the word's low byte.
        SgiCase{"grey_16_bit_rle", rle_file(2, 3, 1, 1, {{0, 0x02, 0xab, 0xcd, 0, 0x81, 0x01, 0x02, 0, 0}}),
                Layout::grey, 16, {0xab, 0xcd, 0xab, 0xcd, 0x01, 0x02}}),
    [](const testing::TestParamInfo<SgiCase>& info) { return std::string(info.param.name); });

// Rows sharing their data, as some writers store identical rows once.
TEST(Sgi, RowsMayShareTheirData)
{
    const Bytes row = {0x03, 42, 0};
    const Bytes file = header(1, 1, 2, 3, 2, 1) + be(528, 4) + be(528, 4) + be(3, 4) + be(3, 4) + row;
    TempDir dir;
    korvel_test::write_bytes(dir / "image", file);
    raster::SourceImage source(dir / "image");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), Bytes(6, 42));
}

// One RLE grey row of width 4 at offset 520 with the given bytes.
Bytes one_rle_row(const Bytes& row, std::uint64_t length)
{
    return header(1, 1, 2, 4, 1, 1) + be(520, 4) + be(length, 4) + row;
}

INSTANTIATE_TEST_SUITE_P(
    Sgi, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", without_last(header(0, 1, 2, 2, 2, 1), 212), ErrorKind::truncated},
        Damage{"raw_pixels_cut_short", header(0, 1, 2, 2, 2, 1) + Bytes{1, 2, 3}, ErrorKind::truncated},
        Damage{"dithered", header(0, 1, 2, 1, 1, 1, 1) + Bytes{0}, ErrorKind::unsupported, "dithered"},
        Damage{"screen", header(0, 1, 2, 1, 1, 1, 2) + Bytes{0}, ErrorKind::unsupported, "screen"},
        Damage{"colour_map", header(0, 1, 2, 1, 1, 1, 3) + Bytes{0}, ErrorKind::unsupported, "colour map"},
        Damage{"five_channels", header(0, 1, 3, 1, 1, 5) + Bytes(5, 0), ErrorKind::unsupported, "5 channels"},
        Damage{"dimension_4", header(0, 1, 4, 1, 1, 1) + Bytes{0}, ErrorKind::corrupt},
        Damage{"no_width", header(0, 1, 2, 0, 1, 1), ErrorKind::corrupt},
        Damage{"row_table_cut_short", header(1, 1, 3, 4, 100, 3) + Bytes(100, 0), ErrorKind::truncated},
        Damage{"row_past_the_end_of_file", one_rle_row({0x04, 1, 0}, 20), ErrorKind::truncated},
        Damage{"row_starting_in_the_header", header(1, 1, 2, 4, 1, 1) + be(12, 4) + be(3, 4) + Bytes{0x04, 1, 0},
               ErrorKind::corrupt},
        Damage{"row_longer_than_any_packing", one_rle_row(Bytes(30, 0x81), 30), ErrorKind::corrupt},
        Damage{"run_past_the_row", one_rle_row({0x05, 1, 0}, 3), ErrorKind::corrupt},
        Damage{"literal_past_its_bytes", one_rle_row({0x84, 1, 2}, 3), ErrorKind::corrupt},
        Damage{"row_closed_early", one_rle_row({0x03, 1, 0}, 3), ErrorKind::corrupt},
        Damage{"row_ends_short", one_rle_row({0x03, 1}, 2), ErrorKind::corrupt},
        // The bottom row of the second channel, the last row read in bands.
        Damage{"run_past_the_row_in_the_bottom_row",
               rle_file(1, 2, 3, 2, {{0x02, 1, 0}, {0x02, 2, 0}, {0x02, 3, 0}, {0x03, 4, 0}, {0x02, 5, 0}, {0x02, 6, 0}}),
               ErrorKind::corrupt, "row 0 of channel 1"},
        // 65535 x 65535 x 4 channels of 16 bits (32 GiB decoded) and no pixels.
        Damage{"largest_header_no_data", header(0, 2, 3, 65535, 65535, 4) + Bytes(8, 0), ErrorKind::too_large}),
    korvel_test::damage_name);

// Files written by ImageMagick (RGBA run-length encoded, 16-bit grey raw)
// against PNGs ImageMagick made of them.
TEST(Sgi, ImageMagickFilesMatchTheirPngTwins)
{
    for (const char* stem : {"sgi_rgba", "sgi_grey16"}) {
        SCOPED_TRACE(stem);
        const auto dir = korvel_test::test_data_dir();
        const auto reference = korvel_test::read_png_reference(dir / (std::string(stem) + ".png"));
        ASSERT_TRUE(reference);
        raster::SourceImage source(dir / (std::string(stem) + ".sgi"));
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.width, reference->width);
        EXPECT_EQ(image.height, reference->height);
        EXPECT_EQ(image.depth, reference->depth);
        EXPECT_EQ(raster::channel_count(image.layout), reference->channels);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), reference->samples);
    }
}

// Packed rows of 8- or 16-bit samples (big-endian): repeats of up to 127
// equal samples and literals of up to 127, then the closing count.
Bytes rle_row(const std::vector<int>& samples, int bpc)
{
    auto put = [&](Bytes& out, int v) { out = out + be(std::uint64_t(v), bpc); };
    Bytes out;
    for (std::size_t i = 0; i < samples.size();) {
        std::size_t same = 1;
        while (i + same < samples.size() && same < 127 && samples[i + same] == samples[i])
            ++same;
        if (same > 1) {
            put(out, int(same));
            put(out, samples[i]);
            i += same;
            continue;
        }
        std::size_t count = 1;
        while (i + count < samples.size() && count < 127 && samples[i + count] != samples[i + count - 1])
            ++count;
        put(out, int(0x80 | count));
        for (std::size_t j = 0; j < count; ++j)
            put(out, samples[i + j]);
        i += count;
    }
    put(out, 0);
    return out;
}

// A sample of channel `c` at (x, y) of the image, top row first: runs in
// some rows, all different in others.
int sgi_sample(int c, int x, int y, int bpc)
{
    const int v = y % 3 == 0 ? 40 * c + y : 50 * c + 7 * x + 3 * y;
    return bpc == 2 ? v * 251 : v & 0xff;
}

// The file and the samples it decodes to, top row first.
std::pair<Bytes, Bytes> sgi_file(bool rle, int bpc, int channels, int width, int height)
{
    Bytes samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                samples = samples + be(std::uint64_t(sgi_sample(c, x, y, bpc)), bpc);
    std::vector<Bytes> raw_rows;
    std::vector<Bytes> packed_rows;
    for (int c = 0; c < channels; ++c)
        for (int stored = 0; stored < height; ++stored) {
            std::vector<int> row;
            Bytes raw;
            for (int x = 0; x < width; ++x) {
                row.push_back(sgi_sample(c, x, height - 1 - stored, bpc));
                raw = raw + be(std::uint64_t(row.back()), bpc);
            }
            raw_rows.push_back(raw);
            packed_rows.push_back(rle_row(row, bpc));
        }
    if (rle)
        return {rle_file(bpc, width, height, channels, packed_rows), samples};
    Bytes file = header(0, bpc, 3, width, height, channels);
    for (const Bytes& row : raw_rows)
        file = file + row;
    return {file, samples};
}

// One to four channels of 8 and 16 bits, raw and RLE: the image whole and
// in bands of 1 and 3 rows, then twice as many, is the one the samples
// were made from.
TEST(SgiBands, AreTheImageInEveryLayoutRawAndRunLengthEncoded)
{
    static const Layout layouts[] = {Layout::grey, Layout::grey_alpha, Layout::rgb, Layout::rgba};
    TempDir dir;
    for (const bool rle : {false, true})
        for (const int bpc : {1, 2})
            for (int channels = 1; channels <= 4; ++channels) {
                SCOPED_TRACE(std::string(rle ? "RLE" : "raw") + ", " + std::to_string(8 * bpc) + " bits, " +
                             std::to_string(channels) + " channels");
                const auto [file, samples] = sgi_file(rle, bpc, channels, 6, 11);
                korvel_test::write_bytes(dir / "image", file);
                raster::SourceImage source(dir / "image");
                const raster::Image& whole = source.pixels();
                EXPECT_EQ(whole.layout, layouts[channels - 1]);
                EXPECT_EQ(whole.depth, 8 * bpc);
                EXPECT_EQ(Bytes(whole.samples.begin(), whole.samples.end()), samples);
                for (const std::int64_t first_rows : {1, 3}) {
                    const raster::Image banded = korvel_test::read_in_bands(dir / "image", first_rows);
                    EXPECT_EQ(Bytes(banded.samples.begin(), banded.samples.end()), samples)
                        << "first band " << first_rows;
                }
            }
}

// An RLE image larger than both the memory and the disk left is still
// read: a band at a time, each channel's rows found from the table.
TEST(SgiBands, AnRleImageBeyondTheMemoryAndDiskLeftIsReadBandByBand)
{
    constexpr int width = 4800, height = 4700, channels = 3;  // 68 MB, past the size whose room is checked
    auto sample = [](int c, std::int64_t x, std::int64_t y) { return std::uint8_t((x / 8) * (c + 1) + y); };
    // Every stored row of each channel in runs of 8, at the place the
    // table gives.
    const std::uint64_t rows = std::uint64_t{height} * channels;
    const std::uint64_t row_bytes = 2 * (width / 8) + 1;
    Bytes starts, lengths, data;
    for (int c = 0; c < channels; ++c)
        for (int stored = 0; stored < height; ++stored) {
            starts.insert(starts.end(), {0, 0, 0, 0});
            const Bytes at = be(512 + 8 * rows + data.size(), 4);
            std::copy(at.begin(), at.end(), starts.end() - 4);
            const Bytes length = be(row_bytes, 4);
            lengths.insert(lengths.end(), length.begin(), length.end());
            for (int x = 0; x < width; x += 8)
                data.insert(data.end(), {0x08, sample(c, x, height - 1 - stored)});
            data.push_back(0);
        }
    TempDir dir;
    korvel_test::write_bytes(dir / "large.sgi", header(1, 1, 3, width, height, channels) + starts + lengths + data);

    const raster::BufferFolders no_disk({dir / "no such folder"});
    const korvel_test::NoMemoryLeft no_memory;
    const std::int64_t rows_read = korvel_test::read_band_by_band(dir / "large.sgi", 64, [&](const raster::Image& band) {
        for (std::int64_t y = band.top; y < band.top + korvel_test::rows_held(band); y += 61)
            for (std::int64_t x = 0; x < width; x += 97) {
                const std::uint8_t* got = band.row(y) + 3 * x;
                ASSERT_EQ(Bytes(got, got + 3), (Bytes{sample(0, x, y), sample(1, x, y), sample(2, x, y)}))
                    << "pixel " << x << ", " << y;
            }
    });
    EXPECT_EQ(rows_read, height);
}

}  // namespace
